// Running external programs (mtr, iperf3, nft, systemctl, sysctl, cp, sh -c).
//
// RunProcess starts a program with an explicit argument list (no shell), in
// its own process group, captures its standard output, and kills the whole
// group when the time limit passes or the stop token fires. Every later
// caller goes through this one runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"

namespace common {

struct ProcessOptions {
  // 0: no limit of its own (the context's deadline still applies). On expiry
  // the whole process group is killed with SIGKILL.
  std::chrono::milliseconds timeout{0};
  // Standard error goes into the captured output; otherwise to /dev/null.
  bool combined = false;
  // Written to standard input, which is then closed; without it standard
  // input is /dev/null.
  std::optional<std::string> input;
  // Output beyond this many bytes is read and dropped.
  size_t max_output = 16 << 20;
  // "K=V" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
};

struct ProcessResult {
  int exit_code = -1;      // exit status; -1 when ended by a signal or never started
  int term_signal = 0;     // the signal that ended it, 0 otherwise
  bool core_dumped = false;
  bool timed_out = false;  // killed (or not started) because the time limit passed
  bool cancelled = false;  // killed (or not started) because the stop token fired
  bool truncated = false;  // output went past max_output
  std::string output;      // standard output (and standard error when combined)

  bool Success() const { return exit_code == 0; }
  // "exit status 1", "signal: killed", "signal: killed (timed out)",
  // "not started (cancelled)".
  std::string Describe() const;
  // Ok when the program exited with 0, else an error with Describe().
  Status AsStatus() const;
};

// Starts argv[0] (looked up on PATH when it has no '/') with argv as its
// arguments and waits for it to end. Output left behind by processes that
// outlive argv[0] is not waited for. A context that is already stopped or past
// its deadline starts nothing. The error is only for a program that could not
// be started ("exec: \"mtr\": executable file not found in $PATH").
Result<ProcessResult> RunProcess(const Ctx& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& opt = {});

// Runs a program with its output discarded and standard input from
// /dev/null, killed after `limit`; Ok when it exited with 0.
Status RunQuiet(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The path of the executable `name` on PATH (relative PATH entries are
// skipped); a name with '/' is checked as it is.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace common
