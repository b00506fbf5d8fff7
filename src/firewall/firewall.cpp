#include "firewall/firewall.h"

namespace firewall {

ApplyResult Apply(const config::Firewall&, const config::Local& local) {
  if (!local.FirewallManaged) return {true, "firewall_managed=false"};
  // Ruleset management arrives with the nftables support; until then the
  // probe says plainly that it left the firewall alone.
  return {false, "nftables management is not available in this build; set firewall_managed: false"};
}

std::string Restore() { return "not managed by velto-probe, left untouched"; }

std::vector<std::string> Conflicts() { return {}; }

}  // namespace firewall
