// What installation and the recovery of an interrupted update share: paths
// in the home, and the programs they run (systemctl, sysctl, cp) within one
// time limit.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace release::files {

inline constexpr std::chrono::seconds kRunLimit{120};

inline std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Runs a program with its output discarded; its failure, if any.
inline common::Status run(const std::vector<std::string>& argv) { return common::RunQuiet(argv, kRunLimit); }

}  // namespace release::files
