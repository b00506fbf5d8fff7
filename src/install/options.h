// Parameters of installation and enrollment, filled from the install/enroll
// flags or the interactive dialogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace install {

struct Options {
  std::string Name, Country, City, Email, Org, Center;
  int SSHPort = 0;
  // Absent unless the flag was given; present and empty clears the setting.
  std::optional<std::vector<int64_t>> ExtraInbound;
  std::optional<std::vector<std::string>> Sources;
  std::string Primary;
  bool ForceFirewall = false;
};

}  // namespace install
