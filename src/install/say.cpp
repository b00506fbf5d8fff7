#include "install/say.h"

#include "common/process.h"
#include "config/paths.h"

namespace install {

common::Status run(const std::vector<std::string>& argv) { return common::RunQuiet(argv, kRunLimit); }

common::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto data = config::ReadFile(from);
  if (!data) return common::Fail(data.error());
  return config::atomicWrite(to, *data, mode);
}

}  // namespace install
