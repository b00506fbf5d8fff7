// The parts of the firewall module below its public operations: the element
// filter, the port check, the conflict rule and the program runner. The
// module's tests use them directly.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "config/local.h"

namespace firewall {

// Every program gets this long, or until the caller's deadline if that is
// sooner, then it is killed.
inline constexpr std::chrono::seconds kRunLimit{30};
// Output of a program kept beyond this is dropped.
inline constexpr size_t kMaxRunOutput = 4 << 20;

// Standard output and error of one program run together, and why it failed:
// empty when it exited with 0, else the start failure, "exit status N", or
// "timeout" (killed at the limit; `output` holds what it printed so far).
struct RunResult {
  std::string output;
  common::Error err;
};
RunResult run(const common::Ctx& ctx, const std::vector<std::string>& argv);

// Whether `systemctl is-active --quiet <unit>` exits with 0.
bool active(const common::Ctx& ctx, std::string_view unit);

// One address set's elements: each trimmed, kept when it is an address, a
// prefix whose length fits the family, or a range "a-b" with a <= b, all of
// the set's family, and written in canonical form. An element inside another
// kept one (nft refuses overlapping intervals) is left out: the set admits
// the same sources without it. `rejected` holds what was not an element of
// the family (trimmed, in order); empty entries are neither.
struct SetElements {
  std::vector<std::string> kept;
  std::vector<std::string> rejected;
};
SetElements setElements(const std::vector<std::string>& list, bool v6);

// The first local port outside 1-65535, named by its config.yaml key:
// "ssh_port 70000 out of range 1-65535".
common::Status checkPorts(const config::Local& local);

// The conflict rule over its inputs: ufw.conf's content (none when it could
// not be read) and whether a unit is active.
std::vector<std::string> conflicts(const std::optional<std::string>& ufwConf,
                                   const std::function<bool(std::string_view)>& isActive);

}  // namespace firewall
