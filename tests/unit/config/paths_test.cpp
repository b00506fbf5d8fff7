#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "common/json.h"
#include "common/fake_clock.h"
#include "config/paths.h"
#include "home_fixture.h"

namespace {

TEST(Home, EnvironmentOverride) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, "/opt/velto-probe"},
      {"", "/opt/velto-probe"},
      {"/srv/p/", "/srv/p"},
      {"/srv//q", "/srv/q"},
  };
  for (const auto& [env, want] : cases) {
    if (env) {
      setenv("VELTO_HOME", env, 1);
    } else {
      unsetenv("VELTO_HOME");
    }
    config::Init();
    EXPECT_EQ(config::Home(), want);
  }
  setenv("VELTO_HOME", "/srv/p/", 1);
  config::Init();
  EXPECT_EQ(config::DataDir(), "/srv/p/data");
  EXPECT_EQ(config::QueueDir(), "/srv/p/data/queue");
  EXPECT_EQ(config::SecretsEnv(), "/srv/p/secrets.env");
  EXPECT_EQ(config::NftBackup(), "/srv/p/data/nftables.conf.bak");
  unsetenv("VELTO_HOME");
}

using PathsTest = HomeTest;

TEST_F(PathsTest, VersionFallbacks) {
  EXPECT_EQ(config::ResolveVersion("2.0.0", home_), "2.0.0");
  EXPECT_EQ(config::ResolveVersion("", home_), "0.0.0");
  write(home_ + "/VERSION", "2.1.0\n");
  EXPECT_EQ(config::ResolveVersion("", home_), "2.1.0");
  EXPECT_EQ(config::ResolveVersion("2.0.0", home_), "2.0.0");
  write(home_ + "/VERSION", "  \n");
  EXPECT_EQ(config::ResolveVersion("", home_), "0.0.0");
}

TEST_F(PathsTest, EnsureDirsCreatesBothAndToleratesExisting) {
  ASSERT_TRUE(config::EnsureDirs());
  ASSERT_TRUE(config::EnsureDirs());
  EXPECT_EQ(modeOf(config::DataDir()), 0755u);
  EXPECT_EQ(modeOf(config::LogsDir()), 0755u);
  // A file where the data directory belongs is reported and stops there.
  std::filesystem::remove_all(home_ + "/data");
  std::filesystem::remove_all(home_ + "/logs");
  write(home_ + "/data", "x");
  auto st = config::EnsureDirs();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("not a directory"), std::string::npos) << st.error().text();
  EXPECT_FALSE(std::filesystem::exists(home_ + "/logs"));
}

TEST_F(PathsTest, AtomicWriteReplacesWholeOrNothing) {
  std::string p = home_ + "/f.json";
  ASSERT_TRUE(config::AtomicWrite(p, "one"));
  EXPECT_EQ(modeOf(p), 0644u);
  write(p + ".tmp", "left over from a crash, longer than the new content");
  ASSERT_TRUE(config::AtomicWrite(p, "two"));
  EXPECT_EQ(read(p), "two");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));

  // Into a missing directory: fails on the temporary file and creates nothing.
  std::string missing = home_ + "/nope/f.json";
  auto st = config::AtomicWrite(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("f.json.tmp"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/nope"));

  // Rename over a directory fails and leaves the earlier content alone.
  std::filesystem::create_directories(home_ + "/dir/x");
  EXPECT_FALSE(config::AtomicWrite(home_ + "/dir", "x"));
}

TEST_F(PathsTest, BusyMarker) {
  // No data directory yet: the marker cannot be written, and the caller hears of it.
  auto st = config::SetBusy("iperf", 50);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(config::BusyFile()), std::string::npos) << st.error().text();
  EXPECT_EQ(config::Busy(), "");

  ASSERT_TRUE(config::EnsureDirs());
  EXPECT_EQ(config::Busy(), "");  // no file

  ASSERT_TRUE(config::SetBusy("iperf", 50));
  EXPECT_EQ(config::Busy(), "iperf");
  auto j = common::json::Parse(read(config::BusyFile()));
  ASSERT_TRUE(j);
  EXPECT_EQ(read(config::BusyFile()).rfind("{\"reason\":", 0), 0u);  // members in declared order: reason, until, pid
  EXPECT_NEAR((*j)["until"].get<double>(), config::Now() + 50, 2);

  ASSERT_TRUE(config::SetBusy("", 50));
  EXPECT_EQ(config::Busy(), "busy");

  // The pause ends at its time, on the clock handed in.
  common::FakeClock clock;
  ASSERT_TRUE(config::SetBusy("iperf", 50, clock));
  clock.Advance(std::chrono::seconds(49));
  EXPECT_EQ(config::Busy(clock), "iperf");
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(config::Busy(clock), "");
  EXPECT_FALSE(std::filesystem::exists(config::BusyFile()));

  ASSERT_TRUE(config::SetBusy("iperf", -1));  // expired: removed
  EXPECT_EQ(config::Busy(), "");
  EXPECT_FALSE(std::filesystem::exists(config::BusyFile()));

  write(config::BusyFile(), "not json");  // malformed: ignored, left in place
  EXPECT_EQ(config::Busy(), "");
  EXPECT_TRUE(std::filesystem::exists(config::BusyFile()));
  write(config::BusyFile(), R"({"reason":"x","until":"soon"})");
  EXPECT_EQ(config::Busy(), "");

  config::ClearBusy();
  config::ClearBusy();  // missing file is fine
  EXPECT_FALSE(std::filesystem::exists(config::BusyFile()));
}

// A marker names its owner; one whose owner is gone (a service killed in
// the middle of a test) pauses nothing and is removed. Markers of older
// programs carry no pid and hold until they expire.
TEST_F(PathsTest, BusyMarkerOfAGoneOwner) {
  ASSERT_TRUE(config::EnsureDirs());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const double until = config::Now() + 600;
  struct Case {
    const char* name;
    std::string marker, want;
  } cases[] = {
      {"owner gone", fmt::format(R"({{"reason":"iperf","until":{},"pid":{}}})", until, child), ""},
      {"owner alive", fmt::format(R"({{"reason":"iperf","until":{},"pid":{}}})", until, ::getpid()), "iperf"},
      {"no owner", fmt::format(R"({{"reason":"iperf","until":{}}})", until), "iperf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(config::BusyFile(), c.marker);
    EXPECT_EQ(config::Busy(), c.want);
    EXPECT_EQ(std::filesystem::exists(config::BusyFile()), !c.want.empty());
  }
  ASSERT_TRUE(config::SetBusy("iperf", 50));
  auto j = common::json::Parse(read(config::BusyFile()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["pid"].get<int64_t>(), ::getpid());
}

TEST(Now, IsUnixSecondsWithFraction) {
  double a = config::Now();
  EXPECT_GT(a, 1.7e9);
  EXPECT_LT(a, 1e10);
}

}  // namespace

// The holds on the home: one service and one update at a time; the second
// is told who holds it, and the hold ends with its owner.
TEST_F(PathsTest, HoldsSayWhoHasThem) {
  struct Case {
    const char* name;
    std::function<common::Result<config::HomeLock>()> take;
    std::string busy;
  };
  const std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(config::EnsureDirs());
  std::vector<Case> cases = {
      {"service", config::LockHome, "another velto-probe run is using " + config::Home() + " (pid " + pid + ")"},
      {"update", config::LockUpdates, "another update is in progress (pid " + pid + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto first = c.take();
      ASSERT_TRUE(first) << first.error().text();
      auto second = c.take();
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), c.busy);
    }
    EXPECT_TRUE(c.take()) << "free again once the first hold is gone";
  }
  // The two holds are apart: an update does not stop the service.
  auto service = config::LockHome();
  EXPECT_TRUE(service && config::LockUpdates());
}
