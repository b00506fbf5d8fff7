// Local settings (config.yaml) and the token (secrets.env): what the probe
// knows before it has talked to any center.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace config {

// Built-in default center URL (a build setting), without trailing slash.
std::string_view DefaultCenter();

struct Sources {
  std::string Primary;
  std::vector<std::string> Extra;
  std::vector<std::string> Exclude;
};

struct Local {
  std::vector<std::string> Centers;
  int LocalPort = 8710;
  int SSHPort = 22;
  bool FirewallManaged = true;
  std::vector<int64_t> ExtraInbound;
  config::Sources Sources;
};

Local DefaultLocal();

// Parses config.yaml.
common::Result<Local> ParseLocal(std::string_view yaml);
// Reads ConfigYAML(); a missing file gives the defaults.
common::Result<Local> LoadLocal();

// config.yaml read for a caller that goes on with a broken file (the agent
// daemon, status and diagnostic reports): the settings as far as the file
// was read, defaults for the rest, and why it was not read whole (empty
// when it was).
struct PartialLocal {
  Local asFarAsRead;
  common::Error err;
};
PartialLocal ParsePartialLocal(std::string_view yaml);
PartialLocal LoadPartialLocal();

// The keys of a config.yaml that no setting reads ("sources.primry" for one
// under "sources"), in file order; empty when it does not parse.
std::vector<std::string> UnknownLocalKeys(std::string_view yaml);

// The commented config.yaml the installer writes.
std::string RenderLocal(const std::vector<std::string>& centers, int localPort, int sshPort,
                        bool firewallManaged, const std::vector<int64_t>& extraInbound,
                        std::string_view primary, const std::vector<std::string>& extra,
                        const std::vector<std::string>& exclude);

// The token: PROBE_TOKEN from the environment, else the secrets.env line.
std::string LoadToken();
// Replaces secrets.env with the token line, mode 0600, through a temporary
// file and a rename so that a crash never leaves a torn token.
common::Status SaveToken(std::string_view token);
// Lower-case hex SHA-256 of the token: the 64-character kick key.
std::string KickKey(std::string_view token);

}  // namespace config
