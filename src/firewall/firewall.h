// The host firewall: the nftables ruleset that admits the kick API only from
// the centers. Applying it is a step of every configuration the center sends.
#pragma once

#include <string>
#include <vector>

#include "config/center.h"
#include "config/local.h"

namespace firewall {

struct ApplyResult {
  bool ok = true;
  std::string message;
};

// Brings the ruleset in line with the center's address lists. When the local
// settings leave the firewall to the operator, nothing is touched.
ApplyResult Apply(const config::Firewall& fw, const config::Local& local);
// Puts back the ruleset the probe replaced; what it did.
std::string Restore();
// Active firewall managers: "ufw", "firewalld", "docker".
std::vector<std::string> Conflicts();

}  // namespace firewall
