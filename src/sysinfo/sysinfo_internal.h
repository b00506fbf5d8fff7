// The diagnostic report's building blocks below Diag: the shell runner, the
// JSON-or-text capture, the program lookup and the parts of the report that
// are pure functions of what was read. The module's tests use them directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/json.h"
#include "sysinfo/sysinfo.h"

namespace sysinfo {

// Time limits of the report's commands: most get kShLimit, the JSON captures
// kJSONLimit.
inline constexpr std::chrono::seconds kShLimit{5};
inline constexpr std::chrono::seconds kJSONLimit{10};

// Runs `sh -c cmd` with standard output and error together, killed at
// `limit` or when the context stops. The output exactly as printed (exit
// status ignored) when the run succeeded or printed anything; otherwise
// "error: " and why it failed.
std::string sh(const common::Ctx& ctx, const std::string& cmd, std::chrono::milliseconds limit);

// sh(cmd, kJSONLimit): the parsed value when the whole output is JSON, the
// output text otherwise.
common::json::Json jsonOrText(const common::Ctx& ctx, const std::string& cmd);

// Where the program is found on PATH; empty when it is not.
std::string which(std::string_view name);

// s as one word for the shell: in single quotes, each ' written as '\''.
std::string shellQuote(std::string_view s);

// "last_update" from the contents of the last-update and update-failure
// files (none: the file could not be read). A text that does not parse
// counts as no file.
common::json::Json lastUpdate(const std::optional<std::string>& last, const std::optional<std::string>& failed);

// "queue": {"rows", "mb" (as the queue gives it, not truncated), "dropped"};
// rows and mb are 0 without statistics.
common::json::Json queueFigures(const QueueStats* stats, int64_t dropped);

// The health figures as the report holds them.
common::json::Json healthJSON(const Health& h);

}  // namespace sysinfo
