/*
 * Runs real programs such as sh, cat and sleep and checks what comes back: exit code or signal,
 * captured output, the flags for timeout, cancellation and truncation, and the text describing
 * them. Most tests go through mustRun, which counts an error as a test failure, so a run ended by
 * a signal, a timeout or a cancellation still has to arrive as a result. Other helpers read /proc
 * to see whether a process has ended and how many descriptors are open. Bounds on elapsed time
 * show that a call did not wait out a 30 second sleep.
 */
#include "common/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using common::ProcessOptions;
using common::ProcessResult;
using common::RunProcess;

// After an error the test goes on with a default ProcessResult, so a caller that parses the output
// has to check it first: std::stoi throws on an empty string.
ProcessResult mustRun(const std::vector<std::string>& argv, const ProcessOptions& opt = {},
                      const common::Ctx& ctx = {}) {
  auto r = RunProcess(ctx, argv, opt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : ProcessResult{};
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Gone or a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The program name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "12 (a) b) Z 1" the state letter is two places after the last ')'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitGone(pid_t pid) {
  // 200 polls 10 ms apart allow about two seconds, as a killed process does not vanish at the
  // moment the signal is sent.
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int countOpenFds() {
  int n = 0;
  // The iterator's own descriptor is counted too; that cancels out when two results are compared.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ProcessTest, ExitStatusesAndOutput) {
  // The last case hands "$HOME;*" to sh as $0. It comes back unchanged only if the arguments reach
  // the program without being expanded or split on the way.
  struct Case {
    std::vector<std::string> argv;
    bool combined;
    int exitCode;
    std::string output;
    std::string describe;
  } cases[] = {
      {{"true"}, false, 0, "", "exit status 0"},
      {{"false"}, false, 1, "", "exit status 1"},
      {{"sh", "-c", "exit 3"}, false, 3, "", "exit status 3"},
      {{"echo", "a b", "c"}, false, 0, "a b c\n", "exit status 0"},
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, false, 0, "out\n", "exit status 0"},
      {{"sh", "-c", "echo out; echo err >&2; exit 2"}, true, 2, "out\nerr\n", "exit status 2"},
      {{"sh", "-c", "printf %s \"$0\"", "$HOME;*"}, false, 0, "$HOME;*", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessOptions opt;
    opt.combined = c.combined;
    auto r = mustRun(c.argv, opt);
    EXPECT_EQ(r.exit_code, c.exitCode);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.Describe(), c.describe);
    EXPECT_EQ(r.Success(), c.exitCode == 0);
    auto st = r.AsStatus();
    EXPECT_EQ(st.has_value(), c.exitCode == 0);
    if (!st) {
      EXPECT_EQ(st.error().text(), c.describe);
    }
    EXPECT_FALSE(r.timed_out || r.cancelled || r.truncated);
  }
}

TEST(ProcessTest, SignalDeath) {
  struct Case {
    const char* script;
    int sig;
    const char* describe;
  } cases[] = {
      {"kill -TERM $$", SIGTERM, "signal: terminated"},
      {"kill -KILL $$", SIGKILL, "signal: killed"},
      {"kill -INT $$", SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = mustRun({"sh", "-c", c.script});
    // A process killed by a signal has no exit code; -1 cannot be mistaken for a real one, which
    // lies in 0 to 255.
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, c.sig);
    EXPECT_EQ(r.Describe(), c.describe);
    EXPECT_FALSE(r.Success());
    EXPECT_FALSE(r.timed_out || r.cancelled);
  }
}

// Signals this process ignores or blocks must not carry over to the child.
TEST(ProcessTest, ChildGetsDefaultSignals) {
  // An ignored signal stays ignored across exec, so without a reset in the child the kill would do
  // nothing and the script would go on to exit 7.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ign, &old), 0);
  auto r = mustRun({"sh", "-c", "kill -TERM $$; exit 7"});
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(ProcessTest, CannotStart) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"velto-no-such-program"}, "exec: \"velto-no-such-program\": executable file not found in $PATH"},
      {{"/nonexistent/velto"}, "fork/exec /nonexistent/velto: no such file or directory"},
      {{"/dev/null"}, "fork/exec /dev/null: permission denied"},
      {{}, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = RunProcess({}, c.argv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(ProcessTest, Input) {
  ProcessOptions opt;
  opt.input = "line one\nline two";
  EXPECT_EQ(mustRun({"cat"}, opt).output, "line one\nline two");

  opt.input = "";
  EXPECT_EQ(mustRun({"cat"}, opt).output, "");

  // Without input, standard input is at its end at once.
  EXPECT_EQ(mustRun({"cat"}).output, "");

  // A child that never reads its input: the unwritten rest is dropped and this
  // process is not killed by SIGPIPE.
  opt.input = std::string(4 << 20, 'i');
  // The shell closes its input unread. 4 MiB is far more than a pipe holds by default on Linux (64
  // KiB), so most of the input is still unwritten at that point.
  auto r = mustRun({"sh", "-c", "exec 0<&-; echo done"}, opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "done\n");
}

// Far more than a pipe holds in both directions at once.
TEST(ProcessTest, LargeInputAndOutputTogether) {
  // cat writes while it reads. A parent that wrote all 6 MiB before reading would block on a full
  // input pipe while cat blocked on a full output pipe.
  std::string in(6 << 20, 'x');
  for (size_t i = 0; i < in.size(); i += 4096) in[i] = '\n';
  ProcessOptions opt;
  opt.input = in;
  auto r = mustRun({"cat"}, opt);
  EXPECT_EQ(r.exit_code, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
  EXPECT_TRUE(r.output == in) << r.output.size();
}

TEST(ProcessTest, LargeOutputAndCap) {
  struct Case {
    size_t size;
    size_t cap;
  } cases[] = {{8 << 20, 16 << 20}, {100000, 1000}, {1000, 1000}, {5000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ProcessOptions opt;
    opt.max_output = c.cap;
    auto r = mustRun({"head", "-c", std::to_string(c.size), "/dev/zero"}, opt);
    EXPECT_EQ(r.exit_code, 0);  // the rest is read, not refused
    // A cap of 0 means that nothing is kept, not that there is no limit: 5000 bytes give an empty,
    // truncated output. Output of exactly the cap, 1000 of 1000, is complete.
    EXPECT_EQ(r.output.size(), std::min(c.size, c.cap));
    EXPECT_EQ(r.truncated, c.size > c.cap);
  }
}

TEST(ProcessTest, Environment) {
  ::setenv("VELTO_PROCESS_TEST", "inherited", 1);
  ProcessOptions opt;
  opt.env = {"VELTO_EXTRA=1", "VELTO_PROCESS_TEST=replaced", "VELTO_EXTRA=2"};
  // The last VELTO_EXTRA wins, and each name may reach the child only once: grep counts 2 lines,
  // where passing on the inherited entry and all three given ones would make 4.
  auto r = mustRun({"sh", "-c", "echo \"$VELTO_EXTRA $VELTO_PROCESS_TEST\"; env | grep -c ^VELTO_"}, opt);
  EXPECT_EQ(r.output, "2 replaced\n2\n");
  EXPECT_EQ(mustRun({"sh", "-c", "echo $VELTO_PROCESS_TEST"}).output, "inherited\n");
  ::unsetenv("VELTO_PROCESS_TEST");
}

// The time limit kills the whole process group, the shell's own children too.
TEST(ProcessTest, TimeoutKillsTheGroup) {
  struct Case {
    const char* name;
    // 0 ms stands for no limit of this kind, so it must not end the run before the shell has
    // printed.
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds ctxTimeout;
  } cases[] = {
      {"own limit", 300ms, 0ms},
      {"context deadline", 0ms, 300ms},
      {"earlier of both", 300ms, 60000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Ctx ctx;
    if (c.ctxTimeout.count() > 0) ctx = ctx.WithTimeout(c.ctxTimeout);
    ProcessOptions opt;
    opt.timeout = c.timeout;
    auto start = std::chrono::steady_clock::now();
    // The shell prints the pid of its background sleep before it waits, which lets the test check
    // that the sleep died as well as the shell.
    auto r = mustRun({"sh", "-c", "sleep 30 & echo $!; wait"}, opt, ctx);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.Describe(), "signal: killed (timed out)");
    EXPECT_FALSE(r.AsStatus().has_value());
    ASSERT_FALSE(r.output.empty());
    pid_t grandchild = std::stoi(r.output);
    EXPECT_TRUE(waitGone(grandchild)) << grandchild;
  }
}

TEST(ProcessTest, StopTokenCancels) {
  std::stop_source stop;
  // The stop has to come from another thread because mustRun blocks this one. The jthread is
  // declared after stop and so joins before stop, which it uses by reference, is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // If only the sleep were killed, the shell would carry on and print "never".
  auto r = mustRun({"sh", "-c", "sleep 30; echo never"}, {}, common::Ctx(stop.get_token()));
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.Describe(), "signal: killed (cancelled)");
}

TEST(ProcessTest, DoneContextStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto r = mustRun({"sh", "-c", "echo started"}, {}, common::Ctx(stop.get_token()));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.Describe(), "not started (cancelled)");

  auto expired = common::Ctx().WithDeadline(std::chrono::steady_clock::now() - 1s);
  r = mustRun({"sh", "-c", "echo started"}, {}, expired);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.Describe(), "not started (timed out)");
}

// A background process that keeps the output pipe open does not hold up the
// result once the program itself has ended.
TEST(ProcessTest, LeftoverBackgroundProcess) {
  auto start = std::chrono::steady_clock::now();
  auto r = mustRun({"sh", "-c", "(sleep 30) & echo $$"});
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(r.exit_code, 0);
  // The output is the shell's pid, which the kill below uses as a group id: negated, it reaches
  // the leftover sleep although the shell has ended.
  ASSERT_FALSE(r.output.empty());
  ::kill(-std::stoi(r.output), SIGKILL);
}

TEST(ProcessTest, NoDescriptorLeak) {
  int before = countOpenFds();
  ProcessOptions withInput;
  withInput.input = "abc";
  ProcessOptions timeout;
  timeout.timeout = 50ms;
  // Each round takes a normal exit, an input pipe, a timeout and two failed starts; a descriptor
  // left open on one of these paths would raise the final count by three.
  for (int i = 0; i < 3; ++i) {
    mustRun({"true"});
    mustRun({"cat"}, withInput);
    mustRun({"sleep", "10"}, timeout);
    (void)RunProcess({}, {"velto-no-such-program"});
    (void)RunProcess({}, {"/nonexistent/velto"});
  }
  EXPECT_EQ(countOpenFds(), before);
  // Nor do the children inherit ours: only 0, 1, 2 and the one ls opens.
  auto r = mustRun({"sh", "-c", "ls /proc/self/fd | wc -l"});
  EXPECT_EQ(r.output, "4\n");
}

TEST(ProcessTest, LookPath) {
  auto sh = common::LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(common::LookPath("velto-no-such-program"), std::nullopt);
  EXPECT_EQ(common::LookPath("/bin/sh"), "/bin/sh");
  auto plain = std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
  std::ofstream(plain) << "#!/bin/sh\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The file exists and begins with a #! line, but without execute permission it must not be
  // found.
  EXPECT_EQ(common::LookPath(plain.string()), std::nullopt);
  std::filesystem::remove(plain);
  EXPECT_EQ(common::LookPath(""), std::nullopt);
}

}  // namespace
