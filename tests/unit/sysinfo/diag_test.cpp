/*
 * Tests the diagnostic report from its parts up to the whole. The first tests run real shell
 * commands through sh, jsonOrText and shellQuote, the next feed fixed values to the functions that
 * build single members, and DiagTest runs Diag itself against scripted tools. The fixture replaces
 * PATH and the home directory for the process, so its set-up and tear-down order matters.
 */
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "config/home_fixture.h"
#include "config/paths.h"
#include "fake_queue.h"
#include "sysinfo/sysinfo.h"
#include "sysinfo/sysinfo_internal.h"
#include "testkit.h"

namespace {

using common::json::Json;
using namespace std::chrono_literals;

// Dereferences the result unchecked, so the text must be valid JSON.
Json parse(std::string_view text) { return *common::json::Parse(text); }

// ------------------------------------------------------------ sh

struct ShCase {
  std::string name, cmd, want;
};

// Output wins over the exit status: a command that printed anything yields that text, even after
// exit 3. The status is reported when a failed command printed nothing, and silent success gives
// an empty string.
TEST(Sh, OutputAsPrintedOrWhyNot) {
  const ShCase cases[] = {
      {"kept untrimmed", "printf '  a b \\n\\n'", "  a b \n\n"},
      {"standard error with it", "echo out; echo err >&2", "out\nerr\n"},
      {"failed with output", "echo 'no such thing' >&2; exit 3", "no such thing\n"},
      {"failed silently", "exit 3", "error: exit status 3"},
      {"succeeded silently", "true", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sysinfo::sh(common::Ctx(), c.cmd, 5s), c.want) << c.name;
}

TEST(Sh, TimeLimitAndStopCutTheCommand) {
  EXPECT_EQ(sysinfo::sh(common::Ctx(), "sleep 30", 200ms), "error: signal: killed (timed out)");
  // What it printed before the limit is the answer.
  EXPECT_EQ(sysinfo::sh(common::Ctx(), "echo partial; sleep 30", 300ms), "partial\n");

  // The stop comes after about 200 ms against a limit of 60 s, so the answer must say cancelled
  // and not timed out.
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(sysinfo::sh(common::Ctx(stop.get_token()), "sleep 30", 60s), "error: signal: killed (cancelled)");
  // The source stays stopped after the call above, so here the command is not even started. This
  // check has to come second.
  EXPECT_EQ(sysinfo::sh(common::Ctx(stop.get_token()), "echo never", 5s), "error: not started (cancelled)");
}

// PATH names one empty directory, so the shell itself cannot be found and the error comes from
// starting it, not from the command.
TEST(Sh, NoShellOnThePath) {
  testkit::TempDir empty;
  testkit::ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(sysinfo::sh(common::Ctx(), "echo hi", 5s),
            "error: exec: \"sh\": executable file not found in $PATH");
}

// Output counts as JSON when the whole of it parses. A valid object followed by more text stays a
// string, and empty output becomes an empty string, not null.
TEST(JsonOrText, WholeOutputAsJSONElseText) {
  const std::pair<std::string, Json> cases[] = {
      {R"(echo '[{"ifname":"lo","mtu":65536}]')", parse(R"([{"ifname":"lo","mtu":65536}])")},
      {R"(echo '{"a":1}'; echo trailing)", Json(std::string("{\"a\":1}\ntrailing\n"))},
      {"echo plain text", Json(std::string("plain text\n"))},
      {"true", Json(std::string(""))},
      {"exit 4", Json(std::string("error: exit status 4"))},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(sysinfo::jsonOrText(common::Ctx(), cmd), want) << cmd;
}

// Two of the texts would create the marker file if a quote, a dollar sign or a backtick got
// through to the shell. printf %s adds no line end, so the output must equal the text byte for
// byte, and the empty text must still form an argument.
TEST(ShellQuote, AnyTextStaysOneWord) {
  testkit::TempDir dir;
  std::string marker = dir / "ran";
  const std::string texts[] = {
      "/opt/velto-probe/logs/probe.log",
      "/tmp/a home/with spaces",
      "x'; touch " + marker + "; '",
      "$(touch " + marker + ") `touch " + marker + "` \\ \" ; | & \n next",
      "",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(sysinfo::sh(common::Ctx(), "printf %s " + sysinfo::shellQuote(t), 5s), t);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again.
  EXPECT_EQ(sysinfo::shellQuote("it's"), R"('it'\''s')");
}

// ------------------------------------------------------------ pure parts

struct LastUpdateCase {
  std::string name;
  // nullopt stands for a missing file; an empty string is a file whose content does not parse.
  std::optional<std::string> last, failed;
  std::string want;
};

// Without a usable failure record the last update stands bare, or null if there is none. A failure
// wraps both records in an object, with null for a missing last update. Text that does not parse
// counts as missing.
TEST(LastUpdate, FromTheTwoFiles) {
  const std::string last = R"({"version":"1.2.3","ts":5})", failed = R"({"version":"1.2.4","error":"bad"})";
  const LastUpdateCase cases[] = {
      {"neither", std::nullopt, std::nullopt, "null"},
      {"only the failure", std::nullopt, failed, R"({"failed":{"error":"bad","version":"1.2.4"},"last":null})"},
      {"only the last", last, std::nullopt, R"({"ts":5,"version":"1.2.3"})"},
      {"both", last, failed,
       R"({"failed":{"error":"bad","version":"1.2.4"},"last":{"ts":5,"version":"1.2.3"}})"},
      {"last does not parse", "{broken", failed, R"({"failed":{"error":"bad","version":"1.2.4"},"last":null})"},
      {"failure does not parse", last, "", R"({"ts":5,"version":"1.2.3"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::json::Encode(sysinfo::lastUpdate(c.last, c.failed)), c.want) << c.name;
}

// With no queue the figures are zeros, not null. The size passes through here as 1.239, whereas
// the health member of the full report cuts it to two decimals.
TEST(QueueFigures, WithAndWithoutStatistics) {
  EXPECT_EQ(common::json::Encode(sysinfo::queueFigures(nullptr, 0)), R"({"dropped":0,"mb":0,"rows":0})");
  FakeQueue q(17, 1.239);
  EXPECT_EQ(common::json::Encode(sysinfo::queueFigures(&q, 5)), R"({"dropped":5,"mb":1.239,"rows":17})");
}

// A default Health has no memory figure, which must stay distinct from a measured zero.
TEST(HealthJSON, NoMemoryFigureIsNullNotZero) {
  sysinfo::Health h;
  EXPECT_TRUE(sysinfo::healthJSON(h)["mem_free_mb"].is_null());
  h.MemFreeMB = 0;
  EXPECT_EQ(sysinfo::healthJSON(h)["mem_free_mb"], 0);
}

// ------------------------------------------------------------ the report

// A Home whose name a shell would misread, and a search path of our own:
// fake ip, nft, mtr, systemctl and uptime, and the real tools the other
// commands need.
class DiagTest : public HomeTest {
 protected:
  void SetUp() override {
    // Runs first because the paths below are built from home_.
    HomeTest::SetUp();
    bin_ = home_ + "/bin";
    marker_ = home_ + "/pwned";
    std::filesystem::create_directories(bin_);
    // LookPath must still see the real PATH, so the links are made before it is replaced below. A
    // tool the host lacks is left out. touch is linked so that a quoting mistake could really
    // create the marker.
    for (const char* tool : {"sh", "cat", "tail", "df", "free", "date", "sysctl", "touch"})
      if (auto p = common::LookPath(tool)) std::filesystem::create_symlink(*p, bin_ + "/" + tool);
    // Answers by its first two arguments, and prints nothing for other calls. The blank at the end
    // of the route get line is there to be trimmed.
    script("ip",
           "case \"$1 $2\" in\n"
           "  '-j addr') echo '[{\"ifname\":\"lo\",\"addr_info\":[]}]' ;;\n"
           "  '-j link') echo '[{\"ifname\":\"lo\",\"mtu\":65536}]' ;;\n"
           "  '-4 route') echo 'default via 192.0.2.1 dev eth0' ;;\n"
           "  '-6 route') echo '::1 dev lo' ;;\n"
           "  'route get') echo '1.1.1.1 via 192.0.2.1 dev eth0 src 192.0.2.10 ' ;;\n"
           "esac");
    // Writes to both streams and fails, to show that the report keeps the output of a failed
    // command.
    script("nft", "echo 'table inet velto {'; echo 'nft: busy' >&2; exit 1");
    script("mtr", "echo 'mtr 0.95'");
    script("systemctl", "echo active; echo inactive; exit 3");
    script("uptime", "echo '  up 3 days  '");
    path_.emplace("PATH", bin_);
    // Runs the marker command whether the path goes to the shell bare, in
    // double quotes or in single quotes without escaping.
    probeHome_ = home_ + "/a b'; touch " + marker_ + "; '$(touch " + marker_ + ")";
    config::SetHome(probeHome_);
  }
  void TearDown() override {
    // The PATH override ends before the base fixture tears down.
    path_.reset();
    HomeTest::TearDown();
  }
  void script(const std::string& name, const std::string& body) {
    std::string p = bin_ + "/" + name;
    testkit::writeFile(p, "#!/bin/sh\n" + body + "\n");
    // Without the execute permission the shell could not run the script by name.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  std::string bin_, marker_, probeHome_;
  std::optional<testkit::ScopedEnv> path_;
};

TEST_F(DiagTest, EveryPartInItsPlace) {
  std::string log;
  for (int i = 1; i <= 250; i++) log += "line " + std::to_string(i) + "\n";
  write(config::LogsDir() + "/probe.log", log);
  write(config::LastUpdate(), R"({"version":"1.2.3"})");
  write(config::UpdateFailed(), R"({"version":"1.2.4"})");
  FakeQueue q(17, 1.239);
  // The queue says 17 rows and 1.239 MB; the 5 comes back as dropped and the 30.5 as cycle_s.
  sysinfo::DiagInput in{{{"192.0.2.10", true, "eth0"}, {"192.0.2.11", false, ""}}, "192.0.2.10", true, &q, 5, 30.5,
                        true};
  auto rep = sysinfo::Diag(common::Ctx(), in);
  Json r = rep.values;
  // Written: members by name, the two records in their field order.
  std::string text = rep.Encode();
  EXPECT_NE(text.find(R"("health":{"load1":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("list":[{"ip":"192.0.2.10","primary":true,"label":"eth0"},)"), std::string::npos);
  EXPECT_EQ(parse(text), r);

  // Comparing the full list makes an added, missing or renamed member fail here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentd_tail", "arch", "bins", "cycle_s", "degraded", "disk",
                                            "has_ipv6", "health", "interfaces", "last_update", "links", "load",
                                            "log_tail", "mem", "mtr_version", "nft", "os", "queue", "resolv",
                                            "routes_v4", "routes_v6", "services", "sources", "sysctl", "time",
                                            "uptime", "version"}));
  EXPECT_EQ(r["version"], config::Version());
  EXPECT_EQ(r["arch"], std::string(config::Arch()));
  // One-line answers such as uptime, services and mtr_version are trimmed, while the route tables
  // and nft keep their line ends.
  EXPECT_EQ(r["uptime"], "up 3 days");
  EXPECT_EQ(r["interfaces"], parse(R"([{"ifname":"lo","addr_info":[]}])"));
  EXPECT_EQ(r["links"], parse(R"([{"ifname":"lo","mtu":65536}])"));
  EXPECT_EQ(r["routes_v4"], "default via 192.0.2.1 dev eth0\n");
  EXPECT_EQ(r["routes_v6"], "::1 dev lo\n");
  EXPECT_EQ(r["nft"], "table inet velto {\nnft: busy\n");
  EXPECT_EQ(r["services"], "active\ninactive");
  // iperf3 is not in the test's search path, so its entry is an empty string and not absent.
  EXPECT_EQ(r["bins"], (Json{{"mtr", bin_ + "/mtr"}, {"iperf3", ""}, {"nft", bin_ + "/nft"}}));
  EXPECT_EQ(r["mtr_version"], "mtr 0.95");
  EXPECT_EQ(r["sources"], parse(R"({"list":[{"ip":"192.0.2.10","primary":true,"label":"eth0"},
      {"ip":"192.0.2.11","primary":false,"label":""}],"primary":"192.0.2.10",
      "route_get":"1.1.1.1 via 192.0.2.1 dev eth0 src 192.0.2.10"})"));
  EXPECT_EQ(r["has_ipv6"], true);
  EXPECT_EQ(r["queue"], parse(R"({"dropped":5,"mb":1.239,"rows":17})"));
  // Cut, not rounded: rounding 1.239 would give 1.24.
  EXPECT_EQ(r["health"]["queue_mb"], 1.23);
  EXPECT_EQ(r["health"]["queue_rows"], 17);
  EXPECT_EQ(r["health"]["dropped"], 5);
  EXPECT_EQ(r["cycle_s"], 30.5);
  EXPECT_EQ(r["degraded"], true);
  EXPECT_EQ(r["last_update"], parse(R"({"last":{"version":"1.2.3"},"failed":{"version":"1.2.4"}})"));
  EXPECT_EQ(r["log_tail"], log.substr(log.find("line 51\n")));
  // The test writes no agentd.log, so the member must at least name the file.
  EXPECT_NE(r["agentd_tail"].get<std::string>().find("agentd.log"), std::string::npos) << r["agentd_tail"];
  EXPECT_FALSE(std::filesystem::exists(marker_));
  // These come from the host's real tools and files, so the values are unknown and just the
  // "error: " prefix is ruled out.
  for (const char* k : {"disk", "mem", "load", "time", "resolv"})
    EXPECT_EQ(r[k].get<std::string>().rfind("error: ", 0), std::string::npos) << k << ": " << r[k];
}

// With ip gone the shell's own complaint becomes the value, so interfaces and links turn from JSON
// into strings. The empty input also shows the defaults: zero queue figures, no sources and a null
// last_update.
TEST_F(DiagTest, WithoutIpAndWithoutQueue) {
  std::filesystem::remove(bin_ + "/ip");
  Json r = sysinfo::Diag(common::Ctx(), {}).values;
  for (const char* k : {"interfaces", "links", "routes_v4"}) {
    ASSERT_TRUE(r[k].is_string()) << k;
    EXPECT_NE(r[k].get<std::string>().find("ip: not found"), std::string::npos) << k << ": " << r[k];
  }
  EXPECT_EQ(common::json::Encode(r["queue"]), R"({"dropped":0,"mb":0,"rows":0})");
  EXPECT_EQ(r["health"]["queue_rows"], 0);
  EXPECT_TRUE(r["last_update"].is_null());
  EXPECT_EQ(r["sources"]["list"], Json::array());
  EXPECT_EQ(r["sources"]["primary"], "");
}

// The stop is requested before Diag starts. routes_v4 then carries the error text, while
// mtr_version and nft stay empty.
TEST_F(DiagTest, StoppedContextRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  Json r = sysinfo::Diag(common::Ctx(stop.get_token()), {}).values;
  EXPECT_EQ(r["routes_v4"], "error: not started (cancelled)");
  EXPECT_EQ(r["mtr_version"], "");
  EXPECT_EQ(r["nft"], "");
}

}  // namespace
