// The parts of installation that run without a service manager: the
// package checks that come before anything stops, backups, file names; and
// against fake service-manager tools, the rollback of a release that sends
// no heartbeat and the recovery of an update interrupted after its start.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fake_clock.h"
#include "config/home_fixture.h"
#include "release/journal.h"
#include "release/release.h"

namespace {

namespace fs = std::filesystem;

// The program file a package carries for this processor.
#if defined(__aarch64__)
const std::string kProgram = "velto-probe.arm64";
#else
const std::string kProgram = "velto-probe";
#endif

class ApplyTest : public HomeTest {
 protected:
  void stage(const std::string& version, size_t binSize) {
    fs::remove_all(home_ + "/.new");
    write(home_ + "/.new/VERSION", version);
    write(home_ + "/.new/" + kProgram, std::string(binSize, 'x'));
  }
};

TEST_F(ApplyTest, RefusesBeforeAnythingStops) {
  write(home_ + "/velto-probe", "old program");
  write(home_ + "/.prev/velto-probe", "older program");
  struct Case {
    const char* name;
    std::string version;
    size_t bin;
    std::string requested, want;
  } cases[] = {
      {"short binary", "2.1.0\n", (1 << 20) - 1, "2.1.0", "binary " + kProgram + " missing in package"},
      {"no binary", "2.1.0", 0, "", "binary " + kProgram + " missing in package"},
      {"other version", "2.1.0", 1 << 20, "2.2.0", "package version 2.1.0 != requested 2.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.version, c.bin);
    if (c.bin == 0) fs::remove(home_ + "/.new/" + kProgram);
    auto r = release::Apply(home_, home_ + "/.new", c.requested, common::SystemClock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(read(home_ + "/velto-probe"), "old program");
    EXPECT_EQ(read(home_ + "/.prev/velto-probe"), "older program");
  }
  fs::remove(home_ + "/.new/VERSION");
  auto r = release::Apply(home_, home_ + "/.new", "", common::SystemClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VERSION missing in package");
}

TEST_F(ApplyTest, PruneKeepsTheNewest) {
  for (auto s : {"20260101_000000", "20260301_000000", "20260201_000000", "20251231_235959"})
    write(home_ + "/data.bak-" + s + "/x", "x");
  write(home_ + "/data/x", "x");
  release::pruneBackups(home_, 3);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(home_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"data", "data.bak-20260101_000000", "data.bak-20260201_000000",
                                         "data.bak-20260301_000000"}));
}

TEST_F(ApplyTest, HeartbeatAfterStart) {
  write(config::HeartbeatFile(), "1");
  double now = config::Now();
  common::FakeClock clock;
  EXPECT_TRUE(release::waitHeartbeat(now - 60, std::chrono::seconds(1), clock));
  EXPECT_TRUE(clock.Sleeps().empty()) << "a heartbeat already there ends the wait at once";
  EXPECT_FALSE(release::waitHeartbeat(now + 60, std::chrono::seconds(1), clock));
}

// The wait that decides a rollback: the heartbeat file is looked at every
// second for kHeartbeatWait, and one written during the wait ends it there.
TEST_F(ApplyTest, HeartbeatWaitOnTheClock) {
  struct Case {
    const char* name;
    int beatsAtSecond;  // -1: never
    bool want;
    int sleeps;
  } cases[] = {
      {"never: gives up after 30 s", -1, false, 30},
      {"at 12 s", 12, true, 12},
      {"at the last look", 30, true, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config::HeartbeatFile());
    common::FakeClock clock;
    const auto t0 = clock.Steady();
    const double start = static_cast<double>(std::time(nullptr)) - 3600;  // the file's mtime is real time
    clock.OnSleep([&] {
      if (c.beatsAtSecond >= 0 && clock.Steady() - t0 >= std::chrono::seconds(c.beatsAtSecond))
        write(config::HeartbeatFile(), "1");
    });
    EXPECT_EQ(release::waitHeartbeat(start, release::kHeartbeatWait, clock), c.want);
    auto sleeps = clock.Sleeps();
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(c.sleeps));
    for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i] - t0, std::chrono::seconds(i + 1));
  }
}

// Updates whose started release never sends a heartbeat, and the recovery
// of one interrupted after its start, on a fake clock. Installing writes the
// service units under /etc, so each runs in a child process with a mount
// namespace of its own, tmpfs over those directories and fake
// service-manager tools first on PATH. The fake systemctl writes a
// heartbeat when it (re)starts the service while the file "beats" exists.
class UpdateInNamespace : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    for (const char* d : {"/etc/systemd/system", "/etc/sysctl.d"})
      if (!fs::is_directory(d)) GTEST_SKIP() << d << " missing";
    write(home_ + "/fake/systemctl",
          fmt::format("#!/bin/sh\necho \"systemctl $*\" >>{0}/calls\n"
                      "case \"$1\" in start|restart) [ -f {0}/beats ] && echo 1 >{1} ;; esac\nexit 0\n",
                      home_, config::HeartbeatFile()));
    write(home_ + "/fake/sysctl", fmt::format("#!/bin/sh\necho \"sysctl $*\" >>{}/calls\n", home_));
    for (const char* tool : {"systemctl", "sysctl"}) fs::permissions(home_ + "/fake/" + tool, fs::perms::owner_all);
    write(home_ + "/data/queue/sentinel", "row");
  }
  // A release's entries in dir: the program's text is its version.
  void release(const std::string& dir, const std::string& version) {
    write(dir + "/VERSION", version + "\n");
    write(dir + "/" + kProgram, version + std::string(1 << 20, 'x'));
    for (const char* unit : {"velto-probe.service", "velto-agentd.service"}) write(dir + "/systemd/" + unit, unit);
    write(dir + "/sysctl/90-velto.conf", "net.core.rmem_max = 1\n");
  }
  std::string programVersion() { return read(home_ + "/" + kProgram).substr(0, 5); }

  // body in the child on a fake clock that starts at the real time (a
  // heartbeat file from before counts as old); what it returned, then the
  // seconds it slept, one a line.
  std::string inChild(const std::function<std::string(const common::Clock&)>& body) {
    const std::string out = home_ + "/child.out";
    pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, nullptr) != 0 ||
          mount("tmpfs", "/etc/sysctl.d", "tmpfs", 0, nullptr) != 0)
        _exit(3);
      setenv("PATH", (home_ + "/fake:" + std::getenv("PATH")).c_str(), 1);
      common::FakeClock clock(common::SystemClock().Now());
      const auto t0 = clock.Steady();
      std::string said = body(clock);
      for (auto t : clock.Sleeps()) said += fmt::format("\n{}", std::chrono::duration_cast<std::chrono::seconds>(t - t0).count());
      write(out, said);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read(out);
  }
  static std::string thirtySeconds() {
    std::string s;
    for (int i = 1; i <= 30; ++i) s += "\n" + std::to_string(i);
    return s;
  }
};

TEST_F(UpdateInNamespace, ASilentReleaseIsRolledBackAfterThirtySeconds) {
  release(home_, "2.0.1");
  fs::remove_all(home_ + "/.new");
  release(home_ + "/.new", "2.0.2");
  config::SetHome(home_);
  auto said = inChild([&](const common::Clock& clock) {
    auto r = release::Apply(home_, home_ + "/.new", "2.0.2", clock);
    return r ? "updated to " + *r : r.error().text();
  });
  EXPECT_EQ(said, "no heartbeat after update" + thirtySeconds());
  EXPECT_EQ(read(home_ + "/VERSION"), "2.0.1\n");
  EXPECT_EQ(programVersion(), "2.0.1");
  EXPECT_EQ(read(home_ + "/data/queue/sentinel"), "row");
  auto failed = nlohmann::json::parse(read(config::UpdateFailed()));
  EXPECT_EQ(failed.at("error"), "no heartbeat within 30 s");
  EXPECT_EQ(failed.at("version"), "2.0.2");
  // The release that came up without a heartbeat may still run: the
  // previous one is restarted over it, not merely started, with its units.
  auto calls = read(home_ + "/calls");
  auto started = calls.find("systemctl start velto-probe\n");
  ASSERT_NE(started, std::string::npos) << calls;
  EXPECT_TRUE(calls.ends_with("systemctl restart velto-probe\n")) << calls;
  EXPECT_NE(calls.find("systemctl daemon-reload\n", started), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(release::JournalPath(home_)));
}

// An update killed after the new release was started: it is kept if a
// restart brings a heartbeat at once, and rolled back after the whole wait
// otherwise (an old heartbeat file does not count).
TEST_F(UpdateInNamespace, RecoveryAfterTheStartWaitsForAHeartbeat) {
  struct Case {
    const char* name;
    bool beats;
    std::string said, version, failed;
  } cases[] = {
      {"heartbeat on restart", true, "", "2.0.2", ""},
      {"silent", false, thirtySeconds(), "2.0.1", "interrupted at heartbeat wait, no heartbeat, rolled back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& p : {home_ + "/.prev", home_ + "/calls", home_ + "/beats", config::UpdateFailed(),
                          config::LastUpdate()})
      fs::remove_all(p);
    release(home_ + "/.prev", "2.0.1");
    release(home_, "2.0.2");
    write(config::HeartbeatFile(), "1");
    fs::last_write_time(config::HeartbeatFile(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    if (c.beats) write(home_ + "/beats", "");
    ASSERT_TRUE(release::WriteJournal(home_, {release::Step::Heartbeat, "2.0.1", "2.0.2", ""}));
    config::SetHome(home_);
    EXPECT_EQ(inChild([&](const common::Clock& clock) {
                release::Recover(home_, clock);
                return std::string();
              }),
              c.said);
    EXPECT_EQ(read(home_ + "/VERSION"), c.version + "\n");
    EXPECT_EQ(programVersion(), c.version);
    if (c.failed.empty()) {
      EXPECT_FALSE(fs::exists(config::UpdateFailed()));
      EXPECT_EQ(nlohmann::json::parse(read(config::LastUpdate())).at("to"), "2.0.2");
    } else {
      EXPECT_EQ(nlohmann::json::parse(read(config::UpdateFailed())).at("error"), c.failed);
    }
    EXPECT_FALSE(fs::exists(release::JournalPath(home_)));
  }
}

TEST(CompareVersions, NumbersAsNumbersSuffixesFirst) {
  struct Case {
    const char *a, *b;
    int want;
  };
  for (auto c : {Case{"2.0.0", "2.0.0", 0}, Case{"2.0.9", "2.0.10", -1}, Case{"2.10.0", "2.9.9", 1},
                 Case{"2.0", "2.0.0", 0}, Case{"2.0.1", "2.0", 1}, Case{"2.1.0-rc1", "2.1.0", -1},
                 Case{"2.1.0-rc2", "2.1.0-rc1", 1}, Case{"10.0.0", "9.0.0", 1}, Case{"2.0.x", "2.0.y", -1}}) {
    EXPECT_EQ(release::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(release::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Only the release that was asked for is installed: a signed release of
// another version (an older one is a downgrade) is refused before any
// download.
TEST(CheckMeta, TheOfferMustBeWhatWasAsked) {
  struct Case {
    const char* name;
    const char* offered;
    int64_t size;
    const char* requested;
    bool force;
    const char* err;  // empty: accepted
  };
  const int64_t big = release::kMaxDownload + 1;
  std::vector<Case> cases = {
      {"requested, offered", "2.1.0", 100, "2.1.0", false, ""},
      {"requested, another offered", "1.9.0", 100, "2.1.0", true,
       R"(the center offers version "1.9.0" for the requested "2.1.0")"},
      {"requested older, offered", "1.9.0", 100, "1.9.0", false, ""},
      {"latest, newer", "2.1.0", 100, "", false, ""},
      {"latest by name, same", "2.0.0", 100, "latest", false, ""},
      {"latest, older", "1.9.9", 100, "", false,
       R"(the latest release the center offers, "1.9.9", is older than the running 2.0.0)"},
      {"latest, older, forced", "1.9.9", 100, "", true, ""},
      {"above the download cap", "2.1.0", big, "2.1.0", false, "is above the download cap"},
  };
  for (const auto& c : cases) {
    api::Meta m;
    m.Version = c.offered;
    m.Size = c.size;
    auto st = release::CheckMeta(m, c.requested, "2.0.0", c.force);
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().text().find(c.err), std::string::npos) << c.name << ": " << st.error().text();
    }
  }
}

TEST(PackageName, RefusesVersionsThatAreNotFileNames) {
  EXPECT_EQ(*release::PackageName("2.1.0"), "velto-probe_v2.1.0_linux.tar.gz");
  for (const std::string& v : std::vector<std::string>{"", "../../etc/x", "2.1/0", std::string("2\0", 2)})
    EXPECT_FALSE(release::PackageName(v)) << v;
}

}  // namespace
