// Shared by the host-setup commands: operator lines, external programs whose
// failure names the command and what it printed, and file copies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"

namespace install {

// One line for the operator on standard output, at once. The set-up
// commands write only such lines: "• " for a step done, "⚠ " for a problem
// that does not stop them, "✅ " for the end.
template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
  std::string line = fmt::format(f, std::forward<A>(a)...);
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Sends the log lines of the modules a set-up command uses (firewall, center
// client) to logs/install.log in the home instead of standard output, so
// that the operator sees only the lines above; a failure is said as ⚠.
void logToFile();

// Says "⚠ <what failed>" when st failed; whether it succeeded.
bool okOrWarn(const common::Status& st);

// How long any external program may take, and how much of what a failed one
// printed an error quotes.
inline constexpr std::chrono::seconds kRunLimit{60};
inline constexpr size_t kQuotedOutput = 300;

// The error of a failed command: its command line, how it ended, and what it
// printed (trimmed, cut to kQuotedOutput bytes, quoted with escapes):
//   systemctl daemon-reload: exit status 1: "Failed to reload daemon: Access denied"
common::Error commandError(const std::vector<std::string>& argv, std::string_view how, std::string_view output);

// Runs a program with standard input from /dev/null, killed after
// kRunLimit; Ok when it exited with 0, else commandError.
common::Status run(const std::vector<std::string>& argv);

// What a program printed on standard output, trimmed, whatever its exit
// status (as `systemctl is-enabled` answers); an error only when it could
// not run.
common::Result<std::string> answer(const std::vector<std::string>& argv);

// Copies a file's content to `to` with `mode`, replacing it atomically.
common::Status copyFile(const std::string& from, const std::string& to, mode_t mode);

// Removes a file; one that is not there is no failure.
common::Status removeFile(const std::string& path);

}  // namespace install
