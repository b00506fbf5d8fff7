// The status command's pure parts: the lock holder, ages and the two texts.
#include "sysinfo/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "config/paths.h"
#include "queue/queue.h"

#include "common/json.h"

namespace {

TEST(Status, LockHolderFindsTheFlockOfTheFile) {
  // The first line names the same file but is a POSIX lock, so pid 700 must not be returned. The
  // device numbers are hexadecimal and the inode decimal: 00:2f:99 is major 0, minor 47, inode 99.
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 700 08:01:1234 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 812 00:2f:99 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 4343 08:01:1234 0 EOF\n";
  struct Case {
    unsigned major, minor;
    uint64_t inode;
    std::optional<int64_t> want;
  };
  // The last two cases miss on the device alone: inode 99 is on 00:2f and not 08:01, and inode
  // 1234 is not on 08:02.
  for (auto c : {Case{8, 1, 1234, 4242}, Case{0, 0x2f, 99, 812}, Case{8, 1, 99, std::nullopt},
                 Case{8, 2, 1234, std::nullopt}})
    EXPECT_EQ(sysinfo::LockHolder(locks, c.major, c.minor, c.inode), c.want) << c.inode;
  // A waiter's line holds nothing; a torn file gives nothing.
  EXPECT_EQ(sysinfo::LockHolder("3: -> FLOCK  ADVISORY  WRITE 4343 08:01:1234 0 EOF\n", 8, 1, 1234), std::nullopt);
  EXPECT_EQ(sysinfo::LockHolder("3: FLOCK  ADVISORY  WRITE", 8, 1, 1234), std::nullopt);
}

// A busy host holds thousands of other locks: the service's is found
// however far down the list it stands.
TEST(Status, LockHolderFarDownALongList) {
  std::string locks;
  // The filler inodes run from 50001 to 51500, so none of them can match 1234.
  for (int i = 1; i <= 1500; ++i)
    locks += fmt::format("{}: POSIX  ADVISORY  WRITE {} 08:01:{} 0 EOF\n", i, 1000 + i, 50000 + i);
  locks += "1501: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF\n";
  // Guards the test itself: a list within the limit would not show that the stream overload reads
  // past it.
  ASSERT_GT(locks.size(), sysinfo::kStatusFileMax);
  std::istringstream in(locks);
  EXPECT_EQ(sysinfo::LockHolder(in, 8, 1, 1234), 4242);
}

// Values are cut down, never rounded up, and at most two units are shown. 7530 s is 2 h, 5 min and
// 30 s, and the seconds are dropped; 3599 s stays 59 min. A second unit of zero is left out, and a
// negative age reads as 0 s.
TEST(Status, Ages) {
  struct Case {
    double s;
    const char* want;
  };
  for (auto c : {Case{-3, "0 s"}, Case{59.4, "59 s"}, Case{60, "1 min"}, Case{3599, "59 min"}, Case{3600, "1 h"},
                 Case{7530, "2 h 5 min"}, Case{86400, "1 d"}, Case{3 * 86400 + 4 * 3600 + 59, "3 d 4 h"}})
    EXPECT_EQ(sysinfo::Age(c.s), c.want) << c.s;
}

// A fixed clock, passed to the functions under test, so the ages come out exact.
constexpr double kNow = 1'800'000'000;

// A healthy, configured probe, from which the tests below start and change what they need. The
// center is the second in the list, so the text has to show the one that answered and not simply
// the first. The two heartbeat times differ by a second so that a mix-up shows.
sysinfo::StatusFacts running() {
  sysinfo::StatusFacts f;
  f.version = "2.0.0";
  f.pid = 4242;
  f.startedAt = kNow - 7530;
  f.centers = {"https://c1", "https://c2"};
  f.center = "https://c2";
  f.answeredAt = kNow - 12;
  f.centerStatus = "online";
  f.heartbeatAt = kNow - 8;
  f.heartbeatAnsweredAt = kNow - 9;
  f.configured = true;
  f.pingTargets = 6;
  f.serviceChecks = 1;
  return f;
}

TEST(Status, TextOfKnownStates) {
  struct Case {
    const char* name;
    // Applied to a new copy of running(); the fresh case throws that copy away and starts from
    // default facts.
    std::function<void(sysinfo::StatusFacts&)> edit;
    std::string want;
  };
  // The last two lines for the cases that change neither the update nor the firewall.
  const std::string tail = "update     none recorded\nfirewall   managed (the probe owns /etc/nftables.conf)\n";
  std::vector<Case> cases = {
      {"fresh", [](auto& f) { f = sysinfo::StatusFacts{}; f.version = "2.0.0"; f.centers = {"https://c1"}; },
       "service    not running, version 2.0.0\n"
       "center     https://c1 has not answered yet\n"
       "heartbeat  answered by the center never; liveness file none yet\n"
       "checks     no configuration from a center yet\n"
       "queue      empty\n" + tail},
      {"running", [](auto&) {},
       "service    running (pid 4242, up 2 h 5 min), version 2.0.0\n"
       "center     https://c2 answered 12 s ago, status \"online\"\n"
       "heartbeat  answered by the center 9 s ago; liveness file 8 s ago\n"
       "checks     6 ping targets, 1 service check; degraded: none\n"
       "queue      empty\n" + tail},
      {"degraded, test key, not managed",
       [](auto& f) {
         f.testKey = true;
         f.selfDegraded = true;
         // The second name holds a raw escape byte. The text must show it as the four characters
         // \x1b, so that a name cannot send control sequences to the terminal.
         f.degraded = {"t1 v4", "web\x1b[2J"};
         f.firewallManaged = false;
       },
       "service    running (pid 4242, up 2 h 5 min), version 2.0.0\n"
       "           built with the test release key: not for deployment\n"
       "center     https://c2 answered 12 s ago, status \"online\"\n"
       "heartbeat  answered by the center 9 s ago; liveness file 8 s ago\n"
       "checks     6 ping targets, 1 service check; degraded: the probe itself (self-test), \"t1 v4\", "
       "\"web\\x1b[2J\"\n"
       "queue      empty\n"
       "update     none recorded\n"
       "firewall   not managed (firewall_managed: false)\n"},
      {"queued, after a failed update",
       [](auto& f) {
         // Without a pid the service counts as not running, and the degraded list is then worded
         // as that of the last run.
         f.pid.reset();
         f.queueRows = 1200;
         // Megabytes are millions of bytes here: 2,345,678 gives 2.3, where units of 1,048,576
         // would give 2.2.
         f.queueBytes = 2'345'678;
         // 845 s before now, which reads as 14 min with the 5 s dropped.
         f.queueOldest = kNow - 14 * 60 - 5;
         // With the flag false this is a failed update: the target version, the error and the time
         // are shown, and the empty old version is not.
         f.update = sysinfo::StatusFacts::Update{false, "", "2.0.1", "verify: bad signature", kNow - 3600};
       },
       "service    not running, version 2.0.0\n"
       "center     https://c2 answered 12 s ago, status \"online\"\n"
       "heartbeat  answered by the center 9 s ago; liveness file 8 s ago\n"
       "checks     6 ping targets, 1 service check; degraded at the last run: none\n"
       "queue      1200 rows (2.3 MB), oldest 14 min ago\n"
       "update     2.0.1 failed 1 h ago: \"verify: bad signature\"\n"
       "firewall   managed (the probe owns /etc/nftables.conf)\n"},
      // A wrong token shows from the first refusal, with where it is.
      {"token refused", [](auto& f) { f.authFails = 1; },
       "service    running (pid 4242, up 2 h 5 min), version 2.0.0\n"
       "center     https://c2: token refused (1/3) — check the token in " + config::SecretsEnv() +
           ", or enroll again\n"
       "heartbeat  answered by the center 9 s ago; liveness file 8 s ago\n"
       "checks     6 ping targets, 1 service check; degraded: none\n"
       "queue      empty\n" + tail},
      {"removed, updated",
       [](auto& f) {
         f.removed = true;
         // With the flag true the line gives the old and new versions and the age, here 2 d.
         f.update = sysinfo::StatusFacts::Update{true, "1.9.0", "2.0.0", "", kNow - 2 * 86400};
       },
       "service    running (pid 4242, up 2 h 5 min), version 2.0.0\n"
       "center     https://c2: removed — the center refused the token three times (install again to enroll)\n"
       "heartbeat  answered by the center 9 s ago; liveness file 8 s ago\n"
       "checks     6 ping targets, 1 service check; degraded: none\n"
       "queue      empty\n"
       "update     1.9.0 → 2.0.0 installed 2 d ago\n"
       "firewall   managed (the probe owns /etc/nftables.conf)\n"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one edit cannot leak into the next.
    auto f = running();
    c.edit(f);
    EXPECT_EQ(sysinfo::StatusText(f, kNow), c.want) << c.name;
  }
}

// Ages are plain seconds here, not the rounded words of the text form: the uptime stays 7530.
TEST(Status, JSONHoldsTheSameFacts) {
  auto f = running();
  f.degraded = {"t1 v4"};
  auto j = common::json::Parse(sysinfo::StatusJSON(f, kNow));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["service"], (common::json::Json{{"pid", 4242}, {"running", true}, {"test_release_key", false},
                                                  {"uptime_s", 7530.0}, {"version", "2.0.0"}}));
  EXPECT_EQ((*j)["center"]["answered_s_ago"], 12.0);
  EXPECT_EQ((*j)["center"]["url"], "https://c2");
  EXPECT_EQ((*j)["checks"]["degraded"], (common::json::Json{"t1 v4"}));
  // Taken from the liveness file, 8 s old, and not from the center's answer 9 s ago.
  EXPECT_EQ((*j)["heartbeat_s_ago"], 8.0);
  // An empty queue has no oldest row, so that age is null; a zero would read as a row queued just
  // now.
  EXPECT_EQ((*j)["queue"], (common::json::Json{{"bytes", 0}, {"oldest_s_ago", nullptr}, {"rows", 0}}));
  EXPECT_TRUE((*j)["update"].is_null());
}

// The queue holds batches; status counts the rows in them, as the drain does.
TEST(Status, QueuedRowsCountsWhatTheDrainDelivers) {
  // A metrics body counts the entries of its batch lists, so one check and three pings make 4. A
  // body without a batch, or one that is not JSON, counts as 0, while an event is one row.
  struct Case {
    std::string_view stream, body;
    int64_t want;
  } cases[] = {
      {queue::kMetrics, R"({"idem":"k","batch":{"check":[{}],"ping":[{},{},{}]}})", 4},
      {queue::kMetrics, R"({"idem":"k","batch":{"check":[],"ping":[]}})", 0},
      {queue::kMetrics, R"({"n":1})", 0},
      {queue::kMetrics, "not json", 0},
      {queue::kEvents, R"({"kind":"degraded"})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(sysinfo::QueuedRows(c.stream, c.body), c.want) << c.body;
}

}  // namespace
