// Shared by the host-setup commands: operator lines, quiet external
// programs and file copies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace install {

// One line for the operator on standard output, at once.
template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
  std::string line = fmt::format(f, std::forward<A>(a)...);
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// How long any external program may take.
inline constexpr std::chrono::seconds kRunLimit{60};

// Runs a program with its output discarded; its failure.
common::Status run(const std::vector<std::string>& argv);

// Copies a file's content to `to` with `mode`, replacing it atomically.
common::Status copyFile(const std::string& from, const std::string& to, mode_t mode);

}  // namespace install
