/*
 * Checks the iperf command in layers. The first tests call the separate steps with fixed input:
 * payload to request, request to argument list, finished process to JSON result. The next ones run
 * Iperf() as a whole against shell scripts called iperf3 that come first on PATH, which lets a
 * test choose the output, exit status and running time. The last ones use the installed iperf3 on
 * loopback and are skipped where there is none. Whole-command tests work on process-wide state
 * (environment, home directory and the busy marker below it), so their fixtures point it at
 * temporary directories.
 */
#include "probe/commands/iperf.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "testkit.h"

namespace probe {
namespace {

using common::json::Json;
using namespace std::chrono_literals;

// ---- reading the payload and building the argument lists ----

TEST(IperfRequest, ReadsAndBoundsThePayload) {
  // The member defaults are what an empty payload must give, so a row lists fields only up to the
  // last one it cares about.
  struct Case {
    const char* payload;
    std::string wantErr;  // empty: read without error
    bool server = false;
    int64_t duration = 10;
    int64_t port = 5201;
    bool reverse = false;
    bool udp = false;
    std::string bandwidth = "100M";
  };
  // Bad values are not all treated alike. A duration of zero or less becomes the default 10 and
  // one that is too long is cut to kMaxIperfDuration, while a numeric port outside 1-65535 or an
  // unknown family is an error. Numbers may come as strings ("30" gives 30), and fractions are cut
  // off (7.9 gives 7).
  const Case cases[] = {
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"role":"server"})", "", true},
      {R"({"role":"Server"})", "", false},  // only "server" exactly
      {R"({"duration":0})", "", false, 10},
      {R"({"duration":-5})", "", false, 10},
      {R"({"duration":"30"})", "", false, 30},
      {R"({"duration":7.9})", "", false, 7},
      {R"({"duration":3600})", "", false, 3600},
      {R"({"duration":1000000})", "", false, kMaxIperfDuration},
      {R"({"port":"65535"})", "", false, 10, 65535},
      {R"({"port":1})", "", false, 10, 1},
      {R"({"port":0})", "port 0 out of range (1-65535)"},
      {R"({"port":65536})", "port 65536 out of range (1-65535)"},
      {R"({"port":-1})", "port -1 out of range (1-65535)"},
      {R"({"port":"http"})", "", false, 10, 5201},  // not a number: the default
      {R"({"family":6})", ""},
      {R"({"family":5})", "family 5 not supported (4 or 6)"},
      {R"({"reverse":"1"})", "", false, 10, 5201, true},
      {R"({"reverse":"yes"})", "", false, 10, 5201, false},
      {R"({"udp":true,"bandwidth":"5M"})", "", false, 10, 5201, false, true, "5M"},
      {R"({"bandwidth":""})", "", false, 10, 5201, false, false, "100M"},
  };
  for (const auto& c : cases) {
    auto got = ReadIperfRequest(DecodePayload(Json::parse(c.payload)));
    // A failed read holds no request, so the row ends here, before the field checks dereference
    // it.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.payload;
      continue;
    }
    ASSERT_TRUE(got) << c.payload << ": " << got.error().text();
    EXPECT_EQ(got->server, c.server) << c.payload;
    EXPECT_EQ(got->duration, c.duration) << c.payload;
    EXPECT_EQ(got->port, c.port) << c.payload;
    EXPECT_EQ(got->reverse, c.reverse) << c.payload;
    EXPECT_EQ(got->udp, c.udp) << c.payload;
    EXPECT_EQ(got->bandwidth, c.bandwidth) << c.payload;
  }
}

using Argv = std::vector<std::string>;

// Compares whole argument lists, order included, because an option and its value are neighbouring
// elements.
TEST(IperfRequest, ArgumentLists) {
  struct Case {
    const char* payload;
    const char* primary;
    Argv want;            // when no error is expected
    std::string wantErr;
  };
  // The server row has a dst that a client would reject, yet it passes: the server's list uses
  // neither dst nor duration. For a client, "-B" appears when there is a primary address and the
  // family is 4. A leading "-" is refused in dst, and in bandwidth when the test is UDP, since
  // iperf3 would take such a value for an option.
  const Case cases[] = {
      {R"({"role":"server","port":5999,"dst":"-x"})", "10.0.0.1", {"iperf3", "-s", "-1", "-p", "5999"}, ""},
      {R"({"dst":"10.0.0.2"})", "", {"iperf3", "-c", "10.0.0.2", "-4", "-p", "5201", "-t", "10", "-J"}, ""},
      {R"({"dst":"10.0.0.2","duration":5})", "192.0.2.1",
       {"iperf3", "-c", "10.0.0.2", "-4", "-p", "5201", "-t", "5", "-J", "-B", "192.0.2.1"}, ""},
      // No IPv4 source for an IPv6 test.
      {R"({"dst":"2001:db8::2","family":6})", "192.0.2.1",
       {"iperf3", "-c", "2001:db8::2", "-6", "-p", "5201", "-t", "10", "-J"}, ""},
      {R"({"dst":"h","reverse":"1","udp":1,"bandwidth":"5M","port":"6000"})", "192.0.2.1",
       {"iperf3", "-c", "h", "-4", "-p", "6000", "-t", "10", "-J", "-B", "192.0.2.1", "-R", "-u", "-b", "5M"}, ""},
      {R"({"dst":"h","udp":true})", "", {"iperf3", "-c", "h", "-4", "-p", "5201", "-t", "10", "-J", "-u", "-b", "100M"}, ""},
      // One argument each, whatever they hold; a TCP test ignores "bandwidth".
      {R"({"dst":"a b; rm -rf /","bandwidth":"-x"})", "",
       {"iperf3", "-c", "a b; rm -rf /", "-4", "-p", "5201", "-t", "10", "-J"}, ""},
      {R"({})", "", {}, "dst required"},
      {R"({"role":"client","dst":null})", "", {}, "dst required"},
      {R"({"dst":"-R"})", "", {}, "invalid dst -R: must not begin with \"-\""},
      {R"({"dst":"h","udp":true,"bandwidth":"--help"})", "", {}, "invalid bandwidth --help: must not begin with \"-\""},
  };
  for (const auto& c : cases) {
    auto req = ReadIperfRequest(DecodePayload(Json::parse(c.payload)));
    ASSERT_TRUE(req) << c.payload;
    // Both arms of the conditional need one type. The server's list is wrapped in a Result because
    // building the client's can fail.
    auto got = req->server ? common::Result<Argv>(IperfServerArgs(*req)) : IperfClientArgs(*req, c.primary);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.payload;
    } else {
      ASSERT_TRUE(got) << c.payload << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.payload;
    }
  }
}

// ---- results from what iperf3 did ----

common::ProcessResult exited(int code, std::string output = "") {
  common::ProcessResult r;
  r.exit_code = code;
  r.output = std::move(output);
  return r;
}

// A process ended by SIGKILL, with one of the two reasons set: the time limit or a cancellation.
// The signal is the same in both, so the flags are what tells them apart.
common::ProcessResult killed(bool timedOut) {
  common::ProcessResult r;
  r.term_signal = SIGKILL;
  r.timed_out = timedOut;
  r.cancelled = !timedOut;
  return r;
}

// A server killed at its time limit is a success with a note, because nobody connecting is a
// normal outcome. The same signal after a cancellation is an error.
TEST(IperfResult, Server) {
  struct Case {
    const char* name;
    common::ProcessResult run;
    const char* want;  // JSON text, or nullptr when wantErr
    const char* wantErr;
  };
  const Case cases[] = {
      {"served a client", exited(0), R"({"role":"server","ok":true})", nullptr},
      {"killed at the time limit", killed(true), R"({"role":"server","note":"no client connected"})", nullptr},
      {"failed", exited(1), nullptr, "iperf3 server: exit status 1"},
      {"service stopping", killed(false), nullptr, "iperf3 server: signal: killed (cancelled)"},
  };
  for (const auto& c : cases) {
    auto got = IperfServerResult(c.run);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, Json::parse(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
    }
  }
}

// The rate is cut, not rounded: 123499999 bit/s is 123.499999 Mbps and gives 123.4, and 999999
// gives 0.9 rather than 1. Anything below 100000 bit/s therefore shows as 0.
TEST(IperfResult, MbpsTruncatesToOneDecimal) {
  const std::pair<double, double> cases[] = {
      {123499999, 123.4}, {123500000, 123.5}, {700000, 0.7},           {999999, 0.9},
      {0, 0},             {50000, 0},         {18449599990.41, 18449.5}, {1e6, 1},
  };
  for (const auto& [bps, want] : cases) EXPECT_DOUBLE_EQ(IperfMbps(bps), want) << bps;
}

TEST(IperfResult, Client) {
  // Summaries as iperf3 writes them (trimmed): the sender's carries
  // retransmits, the receiver's does not; UDP adds jitter and loss.
  const std::string tcp = R"({"end":{
      "sum_sent":{"bits_per_second":123499999.7,"retransmits":13,"sender":true},
      "sum_received":{"bits_per_second":51234567,"sender":true}}})";
  // A report with the single summary "sum" and neither "sum_sent" nor "sum_received"; the reader
  // must fall back to it, even for a reverse test.
  const std::string udpOld = R"({"end":{"sum":{"bits_per_second":10217832.7,"jitter_ms":0.03,"lost_percent":1.5}}})";
  struct Case {
    const char* name;
    common::ProcessResult run;
    bool reverse;
    const char* want;  // JSON text; nullptr when wantErr
    std::string wantErr;  // prefix of the error text
  };
  // An "error" member that is not empty wins over the exit status and over a complete summary. The
  // "exit 0" row proves this by cutting the last brace off `tcp` and appending the member to the
  // same object. Without output, a failed exit or a signal is reported as such, but exit 0 counts
  // as bad JSON. A missing or non-numeric rate gives 0, not an error.
  const Case cases[] = {
      {"tcp", exited(0, tcp), false,
       R"({"role":"client","mbps":123.4,"retrans":13,"jitter_ms":null,"lost_pct":null,"duration":10,"reverse":false})", ""},
      {"tcp reverse reads what was received", exited(0, tcp), true,
       R"({"role":"client","mbps":51.2,"retrans":null,"jitter_ms":null,"lost_pct":null,"duration":10,"reverse":true})", ""},
      {"only sum", exited(0, udpOld), true,
       R"({"role":"client","mbps":10.2,"retrans":null,"jitter_ms":0.03,"lost_pct":1.5,"duration":10,"reverse":true})", ""},
      {"no summary", exited(0, R"({"start":{}})"), false,
       R"({"role":"client","mbps":0,"retrans":null,"jitter_ms":null,"lost_pct":null,"duration":10,"reverse":false})", ""},
      {"rate not a number", exited(0, R"({"end":{"sum_sent":{"bits_per_second":"fast"}}})"), false,
       R"({"role":"client","mbps":0,"retrans":null,"jitter_ms":null,"lost_pct":null,"duration":10,"reverse":false})", ""},
      {"empty error member", exited(0, R"({"error":"","end":{"sum":{"bits_per_second":2e6}}})"), false,
       R"({"role":"client","mbps":2,"retrans":null,"jitter_ms":null,"lost_pct":null,"duration":10,"reverse":false})", ""},
      {"error member", exited(1, R"({"end":{},"error":"unable to connect to server: Connection refused"})"), false,
       nullptr, "unable to connect to server: Connection refused"},
      {"error member, exit 0", exited(0, tcp.substr(0, tcp.size() - 1) + R"(,"error":"x"})"), false, nullptr, "x"},
      {"failed silently", exited(2), false, nullptr, "iperf3: exit status 2"},
      {"killed at the time limit", killed(true), false, nullptr, "iperf3: signal: killed (timed out)"},
      {"not json", exited(1, "iperf3: parameter error\n"), false, nullptr, "iperf3: bad json: "},
      {"no output, exit 0", exited(0), false, nullptr, "iperf3: bad json: "},
      {"not an object", exited(0, "[1]"), false, nullptr, "iperf3: bad json: not an object"},
  };
  for (const auto& c : cases) {
    // The rest of the request keeps its defaults. The "duration":10 and "reverse" in the wanted
    // results come from here, since none of the outputs contain them.
    IperfRequest req;
    req.reverse = c.reverse;
    auto got = IperfClientResult(c.run, req);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, Json::parse(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(got.error().text().rfind(c.wantErr, 0), 0u) << c.name << ": " << got.error().text();
      // A wanted text that ends in a space is followed by the JSON parser's own message, so the
      // prefix is enough there; other texts must match completely. back() needs a non-empty
      // string, so a row without `want` must give an error text.
      if (c.wantErr.back() != ' ') {
        EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
      }
    }
  }
}

// ---- the command with a stand-in iperf3 ----

// A home directory and a directory of stand-in programs put first on PATH,
// both undone at the end.
class FakeIperf : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    oldHome_ = config::Home();
    setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
    setenv("VELTO_HOME", home_.path().c_str(), 1);
    config::Init();
    ASSERT_TRUE(config::EnsureDirs());
  }
  // GoogleTest calls this even when an assertion in SetUp failed, which is why SetUp saves the old
  // values before it changes anything.
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("VELTO_HOME");
    config::SetHome(oldHome_);
  }

  void iperf3(const std::string& body) {
    std::string path = bin_ / "iperf3";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // The tests paste this path unquoted into shell scripts, so it must not contain spaces or other
  // characters special to the shell.
  std::string file(const std::string& name) const { return bin_ / name; }

  // Waits up to 10 s for a file the stand-in writes.
  bool await(const std::string& path) const {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(path);
  }

  static IperfEnv env(std::chrono::seconds grace = 30s) { return IperfEnv{"127.0.0.1", grace}; }

  // GoogleTest builds a new fixture object for each test, so scripts and markers left by one test
  // are not seen by the next.
  testkit::TempDir bin_{"velto-iperf-bin"};
  testkit::TempDir home_{"velto-iperf-home"};
  std::string oldPath_, oldHome_;
};

TEST_F(FakeIperf, NotInstalled) {
  // PATH is replaced here, not extended, so that an installed iperf3 cannot be found either.
  setenv("PATH", home_.path().c_str(), 1);  // nothing called iperf3 there
  auto got = Iperf({}, Json{{"dst", "127.0.0.2"}}, env());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "iperf3 not installed");
  EXPECT_FALSE(std::filesystem::exists(config::BusyFile()));
}

TEST_F(FakeIperf, FailuresAreTheCommandsErrorAndClearTheMark) {
  struct Case {
    const char* name;
    const char* script;
    Json payload;
    const char* wantErr;
  };
  // The first script writes to stderr alone and still yields the exit status instead of a JSON
  // error, so stderr is not taken for the report. The last one would exit with 0, so its error can
  // come only from the payload.
  const Case cases[] = {
      {"failed without output", "echo 'iperf3: error' >&2; exit 3", {{"dst", "127.0.0.2"}}, "iperf3: exit status 3"},
      {"error member",
       R"(printf '{"end":{},"error":"unable to connect to server: Connection refused"}'; exit 1)",
       {{"dst", "127.0.0.2"}}, "unable to connect to server: Connection refused"},
      {"server failed", "exit 1", {{"role", "server"}}, "iperf3 server: exit status 1"},
      {"bad payload", "exit 0", {{"dst", "127.0.0.2"}, {"port", 70000}}, "port 70000 out of range (1-65535)"},
  };
  for (const auto& c : cases) {
    iperf3(c.script);
    auto got = Iperf({}, c.payload, env());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
    // The marker must go on failure too, or the service would look busy after the command has
    // returned.
    EXPECT_EQ(config::Busy(), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(config::BusyFile())) << c.name;
  }
}

TEST_F(FakeIperf, BusyWhileItRunsWithItsArgumentsAsGiven) {
  // The stand-in keeps a copy of the busy marker and its arguments, one a line.
  iperf3("cp \"$VELTO_HOME/data/busy.lock\" " + file("seen") + "; printf '%s\\n' \"$@\" > " + file("args") +
         R"(; printf '{"end":{"sum_sent":{"bits_per_second":2500000}}}')");
  // Taken before the run as the base for the marker's "until".
  double before = config::Now();
  auto got = Iperf({}, Json{{"dst", "host; rm -rf /"}, {"duration", 5}}, env());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["mbps"], 2.5);
  EXPECT_EQ((*got)["duration"], 5);

  auto seen = common::json::Parse(testkit::readFile(file("seen")));
  ASSERT_TRUE(seen) << testkit::readFile(file("seen"));
  EXPECT_EQ((*seen)["reason"], "iperf");
  // The marker ends 20 s after the test's 5 s duration, independent of the 30 s grace from env().
  // The tolerance of 2 s covers the time between reading the clock and writing the marker.
  EXPECT_NEAR((*seen)["until"].get<double>(), before + 5 + 20, 2);
  // The host with spaces and a semicolon fills a single line, which shows that it arrived as one
  // argument and passed through no shell.
  EXPECT_EQ(testkit::readFile(file("args")), "-c\nhost; rm -rf /\n-4\n-p\n5201\n-t\n5\n-J\n-B\n127.0.0.1\n");

  EXPECT_EQ(config::Busy(), "");
  EXPECT_FALSE(std::filesystem::exists(config::BusyFile()));
}

TEST_F(FakeIperf, AMarkThatCannotBeWrittenDoesNotStopTheTest) {
  // Without its directory the busy marker cannot be created; the measurement must still run and
  // return its result.
  std::filesystem::remove_all(config::DataDir());
  iperf3(R"(printf '{"end":{"sum_sent":{"bits_per_second":1000000}}}')");
  auto got = Iperf({}, Json{{"dst", "127.0.0.2"}}, env());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["mbps"], 1);
}

TEST_F(FakeIperf, ServerWithoutClientEndsAtDurationPlusGrace) {
  // exec puts sleep in the shell's place, leaving one process to kill. If the 30 s ran out, the
  // exit status 0 would give "ok" instead of the note.
  iperf3("exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto got = Iperf({}, Json{{"role", "server"}, {"duration", 1}}, env(1s));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Json::parse(R"({"role":"server","note":"no client connected"})"));
  // The limit is 1 s duration plus 1 s grace. The upper bound leaves room for a slow machine but
  // stays below the script's 30 s.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(config::Busy(), "");
  EXPECT_FALSE(std::filesystem::exists(config::BusyFile()));
}

// Gone, or a zombie that nobody waits for in this test (a grandchild
// reparented after the kill).
bool processGone(pid_t pid) {
  // Polls for up to 5 s (500 times 10 ms), as a killed process may take a moment to disappear.
  for (int i = 0; i < 500; ++i) {
    // Signal 0 delivers nothing and just tests for the process. ESRCH alone means it is gone;
    // EPERM, for example, would mean it exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "123 (sleep) Z 1": the state comes two characters after the parenthesis
    // that closes the name. The search runs from the end because the name may itself contain
    // parentheses.
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The script writes "child" before "pid", so once "pid" exists the helper's number has been
// recorded as well. Killing the shell alone would leave the helper running, hence both are
// checked.
TEST_F(FakeIperf, ServiceStopKillsIt) {
  // The stand-in starts a helper of its own, then waits: both must go.
  iperf3("sleep 60 & echo $! > " + file("child") + "; echo $$ > " + file("pid") + "; wait");
  for (const char* role : {"server", "client"}) {
    // Otherwise the second round would find the first round's file and not wait for its own
    // script.
    std::filesystem::remove(file("pid"));
    std::stop_source stop;
    // The future of std::async waits in its destructor, so a failed assertion below does not leave
    // the command running past the test.
    auto run = std::async(std::launch::async, [&] {
      return Iperf(common::Ctx(stop.get_token()), Json{{"role", role}, {"dst", "127.0.0.2"}}, env());
    });
    ASSERT_TRUE(await(file("pid"))) << role;
    // Still running after 100 ms: the command must end because of the stop request and not by
    // itself.
    ASSERT_EQ(run.wait_for(100ms), std::future_status::timeout) << role;
    stop.request_stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << role;
    auto got = run.get();
    ASSERT_FALSE(got) << role;
    EXPECT_EQ(got.error().text(), std::string(role) == "server" ? "iperf3 server: signal: killed (cancelled)"
                                                                : "iperf3: signal: killed (cancelled)");
    EXPECT_TRUE(processGone(std::stoi(testkit::readFile(file("pid"))))) << role;
    EXPECT_TRUE(processGone(std::stoi(testkit::readFile(file("child"))))) << role;
    EXPECT_EQ(config::Busy(), "") << role;
  }
}

// ---- the real iperf3 on loopback ----

class RealIperf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!common::LookPath("iperf3")) GTEST_SKIP() << "iperf3 not installed";
    oldHome_ = config::Home();
    config::SetHome(home_.path());
    ASSERT_TRUE(config::EnsureDirs());
  }
  void TearDown() override { config::SetHome(oldHome_); }

  testkit::TempDir home_{"velto-iperf-home"};
  std::string oldHome_;
};

TEST_F(RealIperf, ServerServesOneClient) {
  int port = testkit::freePort();
  // Iperf() blocks until its server ends, so it needs a thread of its own while the client runs
  // here.
  auto server = std::async(std::launch::async, [&] {
    return Iperf({}, Json{{"role", "server"}, {"port", port}, {"duration", 5}}, IperfEnv{"", 10s});
  });
  // The client is refused until the server listens; a refused client is not
  // the one it serves.
  std::string out;
  for (int i = 0; i < 100; ++i) {
    common::ProcessOptions opt;
    opt.timeout = 20s;
    auto r = common::RunProcess({}, {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1", "-J"}, opt);
    // This checks that the client could be run, not that it connected; a refused connection
    // appears as an "error" member in its output.
    ASSERT_TRUE(r) << r.error().text();
    out = r->output;
    auto j = common::json::Parse(out);
    if (j && j->is_object() && !j->contains("error")) break;
    std::this_thread::sleep_for(50ms);
  }
  auto got = server.get();
  ASSERT_TRUE(got) << got.error().text() << "\nclient: " << out;
  EXPECT_EQ(*got, Json::parse(R"({"role":"server","ok":true})"));
}

TEST_F(RealIperf, ClientAgainstAOneShotServer) {
  struct Case {
    const char* name;
    Json extra;
  };
  const Case cases[] = {
      {"tcp", Json::object()},
      {"udp received", Json{{"reverse", "1"}, {"udp", true}, {"bandwidth", "10M"}}},
  };
  for (const auto& c : cases) {
    // A new port for each case, so that the second server does not depend on the first one's port
    // being free again.
    int port = testkit::freePort();
    auto server = std::async(std::launch::async, [port] {
      common::ProcessOptions opt;
      opt.timeout = 30s;
      return common::RunProcess({}, {"iperf3", "-s", "-1", "-p", std::to_string(port)}, opt);
    });
    Json payload = c.extra;
    // Adds the common members to the case's own ones; update() would overwrite any they share.
    payload.update(Json{{"dst", "127.0.0.1"}, {"port", port}, {"duration", 1}});
    common::Result<Json> got = common::Fail("not run");
    for (int i = 0; i < 100; ++i) {
      got = Iperf({}, payload, IperfEnv{"127.0.0.1", 10s});
      // Only a failed connection is worth another try, since the server may not be listening yet.
      // Success or a different error ends the loop and is judged below.
      if (got || got.error().text().find("unable to connect") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // With "-1" the server exits after one client, so this wait ends soon after the test.
    auto srv = server.get();
    ASSERT_TRUE(srv && srv->Success()) << c.name;

    // On a const Json, [] requires the key to exist. The checks rely on the result carrying its
    // members even without a value, as null.
    const Json& r = *got;
    EXPECT_EQ(r["role"], "client") << c.name;
    EXPECT_EQ(r["duration"], 1) << c.name;
    EXPECT_GT(r["mbps"].get<double>(), 0) << r.dump();
    if (c.extra.empty()) {
      EXPECT_EQ(r["reverse"], false) << r.dump();
      EXPECT_TRUE(r["retrans"].is_number()) << r.dump();
      EXPECT_TRUE(r["jitter_ms"].is_null()) << r.dump();
    } else {
      EXPECT_EQ(r["reverse"], true) << r.dump();
      // The bound is twice the requested rate, leaving room for bursts.
      EXPECT_LT(r["mbps"].get<double>(), 20) << r.dump();  // about the 10M asked for
      EXPECT_TRUE(r["jitter_ms"].is_number()) << r.dump();
      EXPECT_TRUE(r["lost_pct"].is_number()) << r.dump();
    }
  }
}

}  // namespace
}  // namespace probe
