// The process-wide log.
//
// Every role writes its diagnostics as single lines
//   "YYYY-MM-DD HH:MM:SS LEVEL component message"
// (local time) through one logger that Init installs. The logger appends to a
// file that rotates by size into path.1 .. path.N and optionally copies every
// line to standard output. Before Init, or when Init failed, lines go straight
// to standard output in the same form.
//
// A message is always one line: new lines, carriage returns and other control
// characters in it are escaped ("\n", "\r", "\x1b"), so no text that came
// from outside (a banner, an answer, a center's message) can forge a line of
// its own, and a message beyond 16 KiB is cut and ends in "…".
//
// Each module keeps one Log value naming its component:
//   constexpr logx::Log kLog{"probe"};
//   kLog.Warn("heartbeat: {}", err);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/result.h"

namespace logx {

// Opens `path` (creating its directory) and installs the process-wide logger.
// An empty path logs to standard output only. maxBytes <= 0 disables
// rotation; `backups` numbered files are kept (0 or 1 keep just path.1).
// Fails when the file cannot be opened or a logger is already installed.
// Once installed, common::BestEffort failures are its warnings.
common::Status Init(const std::string& path, int64_t maxBytes, int backups, bool toStdout);

// A component's logger: nothing but the component name.
class Log {
 public:
  constexpr explicit Log(std::string_view component) : component_(component) {}

  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) const {
    write("INFO", fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warn(fmt::format_string<A...> f, A&&... a) const {
    write("WARN", fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Error(fmt::format_string<A...> f, A&&... a) const {
    write("ERROR", fmt::format(f, std::forward<A>(a)...));
  }

  constexpr std::string_view Component() const { return component_; }

 private:
  void write(std::string_view level, std::string_view message) const;

  std::string_view component_;
};

// The message as it is written: control characters escaped, length capped.
std::string EscapeMessage(std::string_view message);

namespace internal {
// Closes and removes the process-wide logger so that a test can Init again.
// Only for tests: no other thread may be logging.
void ResetForTest();
}  // namespace internal

}  // namespace logx
