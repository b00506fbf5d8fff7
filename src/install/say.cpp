// The host-setup commands' external programs, file helpers and warnings.
#include "install/say.h"

#include <unistd.h>

#include <cerrno>

#include "common/gofmt.h"
#include "common/process.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace install {
namespace {

// A failed program's output beyond what an error quotes is not kept.
inline constexpr size_t kKeptOutput = 64 * 1024;

// Arguments that are empty or hold blanks, quotes or backslashes are quoted, so that the operator
// can see where each one begins and ends in the error text.
std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && a.find_first_of(" \t\n\"'\\") == std::string::npos;
    out += plain ? a : common::Quote(a);
  }
  return out;
}

// Fails only when the process gives no result at all. A non-zero exit or a timeout still comes
// back as a result, which run and answer judge differently.
common::Result<common::ProcessResult> start(const std::vector<std::string>& argv, bool combined) {
  common::ProcessOptions opt;
  opt.timeout = kRunLimit;
  opt.combined = combined;
  opt.max_output = kKeptOutput;
  auto r = common::RunProcess(common::Ctx(), argv, opt);
  if (!r) return common::Fail(commandError(argv, r.error().text(), ""));
  return r;
}

// The set-up log's size before it rotates, and the rotated copies kept.
inline constexpr int64_t kLogBytes = 1'000'000;
inline constexpr int kLogBackups = 1;

}  // namespace

void logToFile() {
  if (auto st = logx::Init(config::LogsDir() + "/install.log", kLogBytes, kLogBackups, false); !st)
    say("⚠ set-up log {}/install.log: {}", config::LogsDir(), st.error());
}

// Returns the outcome so that callers can warn and fold it into a running flag in one expression.
bool okOrWarn(const common::Status& st) {
  if (!st) say("⚠ {}", st.error());
  return st.has_value();
}

common::Error commandError(const std::vector<std::string>& argv, std::string_view how, std::string_view output) {
  std::string text = commandLine(argv) + ": " + std::string(how);
  std::string_view shown = common::TrimSpace(output);
  if (!shown.empty()) {
    std::string_view cut = common::ShortenBytes(shown, kQuotedOutput);
    // The ellipsis goes outside the closing quote, which keeps it apart from what the program
    // printed; it appears only when the text was really shortened.
    text += ": " + common::Quote(cut) + (cut.size() < shown.size() ? "…" : "");
  }
  return common::Error(std::move(text));
}

// Both output streams are captured together, because programs usually explain a failure on
// standard error.
common::Status run(const std::vector<std::string>& argv) {
  auto r = start(argv, true);
  if (!r) return common::Fail(r.error());
  if (r->Success()) return common::Ok();
  return common::Fail(commandError(argv, r->Describe(), r->output));
}

// Standard error is kept out, so that diagnostics are not mistaken for the answer.
common::Result<std::string> answer(const std::vector<std::string>& argv) {
  auto r = start(argv, false);
  if (!r) return common::Fail(r.error());
  // A program stopped at the time limit may have printed only part of its answer, so its output is
  // discarded.
  if (r->timed_out) return common::Fail(commandError(argv, r->Describe(), ""));
  return std::string(common::TrimSpace(r->output));
}

// The source is read in full before the target is touched, so a failed read leaves the existing
// target as it was.
common::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  auto data = config::ReadFile(from);
  if (!data) return common::Fail(data.error());
  return config::atomicWrite(to, *data, mode);
}

common::Status removeFile(const std::string& path) {
  // Accepting ENOENT lets a removal be repeated after an interrupted run.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return common::Ok();
  return common::Fail(common::ErrnoError("remove " + path, errno));
}

}  // namespace install
