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
// service-manager tools first on PATH. A release's program is a copy of
// flock(1): the fake systemctl's (re)start runs the home's program, which
// holds data/run.lock with its pid in it as the service does, while the
// file "beats" exists; a process of its own writes the heartbeat then. The
// fake's stop ends that process unless "stop-keeps" exists (the process
// then goes on and writes heartbeats, while a new one cannot take the
// lock); it fails while "stop-fails" exists; it kills the process that ran
// it when VELTO_CRASH_AT says "after systemctl <verb>". A file
// "journal-breaks-after-<cp|stop>" makes the journal unwritable (a
// directory where its temporary file goes) once that program has run.
class UpdateInNamespace : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    for (const char* d : {"/etc/systemd/system", "/etc/sysctl.d"})
      if (!fs::is_directory(d)) GTEST_SKIP() << d << " missing";
    flock_ = read("/usr/bin/flock");
    if (flock_ == "<missing>") GTEST_SKIP() << "no /usr/bin/flock";
    const std::string lock = config::RunLockFile(), hb = config::HeartbeatFile();
    write(home_ + "/fake/systemctl",
          fmt::format("#!/bin/sh\necho \"systemctl $*\" >>{0}/calls\n"
                      "stop() {{ [ -f {0}/stop-keeps ] || {{ [ -f {0}/svc.pid ] && kill -- -$(cat {0}/svc.pid); "
                      "rm -f {0}/svc.pid; }}; }}\n"
                      "start() {{\n"
                      "  [ -f {0}/beats ] || return 0\n"
                      "  rm -f {0}/svc.up\n"
                      "  setsid {0}/velto-probe -n -o {1} sh -c 'echo $PPID >{1}; echo 1 >{2}; touch {0}/svc.up; "
                      "exec sleep 1000' </dev/null >/dev/null 2>&1 &\n"
                      "  pid=$!\n"
                      "  for i in $(seq 100); do [ -e {0}/svc.up ] && break; kill -0 $pid 2>/dev/null || break; "
                      "sleep 0.05; done\n"
                      "  [ -e {0}/svc.up ] && echo $pid >{0}/svc.pid\n"
                      "  [ -f {0}/stop-keeps ] && echo 1 >{2}\n"
                      "  return 0\n"
                      "}}\n"
                      "case \"$1\" in\n"
                      "  stop) [ -f {0}/stop-fails ] && {{ echo 'Failed to stop' >&2; exit 1; }}\n"
                      "    stop; [ -f {0}/journal-breaks-after-stop ] && mkdir -p {3}.tmp ;;\n"
                      "  start) start ;;\n"
                      "  restart) stop; start ;;\n"
                      "esac\n"
                      "[ \"$VELTO_CRASH_AT\" = \"after systemctl $1\" ] && kill -9 $PPID\nexit 0\n",
                      home_, lock, hb, release::JournalPath(home_)));
    write(home_ + "/fake/cp", fmt::format("#!/bin/sh\n/bin/cp \"$@\" || exit $?\n"
                                          "[ -f {0}/journal-breaks-after-cp ] && mkdir -p {1}.tmp\nexit 0\n",
                                          home_, release::JournalPath(home_)));
    write(home_ + "/fake/sysctl", fmt::format("#!/bin/sh\necho \"sysctl $*\" >>{}/calls\n", home_));
    for (const char* tool : {"systemctl", "sysctl", "cp"}) fs::permissions(home_ + "/fake/" + tool, fs::perms::owner_all);
    write(home_ + "/data/queue/sentinel", "row");
  }
  void TearDown() override {
    stopService();
    ApplyTest::TearDown();
  }
  // Ends the fake service's processes, if any run.
  void stopService() {
    auto pid = read(home_ + "/svc.pid");
    if (pid != "<missing>") ::kill(-std::stoi(pid), SIGKILL);
    fs::remove(home_ + "/svc.pid");
  }
  // A release's entries in dir: the program (flock, padded, its version
  // last) and the units' text begin with the version.
  void release(const std::string& dir, const std::string& version) {
    write(dir + "/VERSION", version + "\n");
    write(dir + "/" + kProgram, flock_ + std::string(1 << 20, 'x') + version);
    fs::permissions(dir + "/" + kProgram, fs::perms::owner_all);
    for (const char* unit : {"velto-probe.service", "velto-agentd.service"})
      write(dir + "/systemd/" + unit, version + " " + unit);
    write(dir + "/sysctl/90-velto.conf", "# " + version + "\nnet.core.rmem_max = 1\n");
  }
  std::string programVersion() {
    auto text = read(home_ + "/" + kProgram);
    return text.substr(text.size() - 5);
  }
  // Each entry of the release in the home, by the version it came with.
  std::string entriesVersion() {
    std::string v = programVersion();
    if (read(home_ + "/VERSION") != v + "\n") return "mixed: VERSION " + read(home_ + "/VERSION");
    if (!read(home_ + "/systemd/velto-probe.service").starts_with(v + " ")) return "mixed: systemd";
    if (!read(home_ + "/sysctl/90-velto.conf").starts_with("# " + v + "\n")) return "mixed: sysctl";
    return v;
  }
  // The home as before an update from 2.0.1 to the staged 2.0.2.
  void freshUpdate() {
    stopService();
    for (const auto& p : {home_ + "/.prev", home_ + "/.new", home_ + "/.rejected", home_ + "/calls",
                          home_ + "/beats", home_ + "/stop-keeps", home_ + "/svc.up", config::UpdateFailed(), config::LastUpdate(), release::JournalPath(home_),
                          release::JournalPath(home_) + ".tmp"})
      fs::remove_all(p);
    for (const auto& e : fs::directory_iterator(home_))
      if (e.path().filename().string().starts_with("data.bak-")) fs::remove_all(e.path());
    for (const auto& name : release::ManagedEntries()) fs::remove_all(home_ + "/" + name);
    release(home_, "2.0.1");
    release(home_ + "/.new", "2.0.2");
    config::SetHome(home_);
  }

  // body in a child on a fake clock that starts at the real time (a
  // heartbeat file from before counts as old), with VELTO_CRASH_AT set to
  // crashAt when it is given; how the child ended.
  int child(const std::function<std::string(const common::Clock&)>& body, const std::string& crashAt = "") {
    const std::string out = home_ + "/child.out";
    fs::remove(out);
    pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, nullptr) != 0 ||
          mount("tmpfs", "/etc/sysctl.d", "tmpfs", 0, nullptr) != 0)
        _exit(3);
      setenv("PATH", (home_ + "/fake:" + std::getenv("PATH")).c_str(), 1);
      if (!crashAt.empty()) setenv("VELTO_CRASH_AT", crashAt.c_str(), 1);
      common::FakeClock clock(common::SystemClock().Now());
      const auto t0 = clock.Steady();
      std::string said = body(clock);
      for (auto t : clock.Sleeps()) said += fmt::format("\n{}", std::chrono::duration_cast<std::chrono::seconds>(t - t0).count());
      write(out, said);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  // body in a child that must end normally; what it returned, then the
  // seconds it slept, one a line.
  std::string inChild(const std::function<std::string(const common::Clock&)>& body) {
    int status = child(body);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read(home_ + "/child.out");
  }
  // body in a child that the fault point `at` must kill.
  void killedAt(const std::string& at, const std::function<std::string(const common::Clock&)>& body) {
    int status = child(body, at);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed at " << at << ": " << status;
  }
  static std::string thirtySeconds() {
    std::string s;
    for (int i = 1; i <= 30; ++i) s += "\n" + std::to_string(i);
    return s;
  }
  static std::string apply(const std::string& home, const common::Clock& clock) {
    auto r = release::Apply(home, home + "/.new", "2.0.2", clock);
    return r ? "updated to " + *r : r.error().text();
  }
  static std::string recover(const std::string& home, const common::Clock& clock) {
    auto st = release::Recover(home, clock);
    return st ? "" : st.error().text();
  }
  std::string flock_;  // the program of a release
  std::string failure() {
    auto text = config::ReadFile(config::UpdateFailed());
    return text ? nlohmann::json::parse(*text).at("error").get<std::string>() : "<none>";
  }
};

TEST_F(UpdateInNamespace, ASilentReleaseIsRolledBackAfterThirtySeconds) {
  freshUpdate();
  auto said = inChild([&](const common::Clock& clock) { return apply(home_, clock); });
  EXPECT_EQ(said, "no heartbeat after update" + thirtySeconds());
  EXPECT_EQ(entriesVersion(), "2.0.1");
  EXPECT_EQ(read(home_ + "/data/queue/sentinel"), "row");
  auto failed = nlohmann::json::parse(read(config::UpdateFailed()));
  EXPECT_EQ(failed.at("error"), "no heartbeat within 30 s");
  EXPECT_EQ(failed.at("version"), "2.0.2");
  // The new release is started with a restart (whatever still runs is
  // replaced); the one that came up without a heartbeat may still run, so
  // the previous one is restarted over it, with its units. The failed
  // release's entries are set aside, not deleted.
  auto calls = read(home_ + "/calls");
  auto started = calls.find("systemctl restart velto-probe\n");
  ASSERT_NE(started, std::string::npos) << calls;
  EXPECT_EQ(calls.find("systemctl start velto-probe\n"), std::string::npos) << calls;
  EXPECT_TRUE(calls.ends_with("systemctl restart velto-probe\n")) << calls;
  EXPECT_NE(calls.find("systemctl daemon-reload\n", started), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(release::JournalPath(home_)));
  EXPECT_EQ(read(home_ + "/.rejected/VERSION"), "2.0.2\n");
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
    // As the update left it: 2.0.2 in the home, 2.0.1 in .prev.
    freshUpdate();
    fs::remove_all(home_ + "/.new");
    for (const auto& name : release::ManagedEntries()) fs::remove_all(home_ + "/" + name);
    release(home_, "2.0.2");
    release(home_ + "/.prev", "2.0.1");
    write(config::HeartbeatFile(), "1");
    fs::last_write_time(config::HeartbeatFile(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    if (c.beats) write(home_ + "/beats", "");
    ASSERT_TRUE(release::WriteJournal(home_, {release::Step::Heartbeat, "2.0.1", "2.0.2", ""}));
    EXPECT_EQ(inChild([&](const common::Clock& clock) { return recover(home_, clock); }), c.said);
    EXPECT_EQ(entriesVersion(), c.version);
    if (c.failed.empty()) {
      EXPECT_FALSE(fs::exists(config::UpdateFailed()));
      EXPECT_EQ(nlohmann::json::parse(read(config::LastUpdate())).at("to"), "2.0.2");
    } else {
      EXPECT_EQ(failure(), c.failed);
    }
    EXPECT_FALSE(fs::exists(release::JournalPath(home_)));
  }
}

// The update ends well only when the new release runs: its process holds
// the run lock and heartbeats. A stop that leaves the previous process
// running (it goes on heartbeating, and the new one cannot take the lock)
// is found out: its heartbeats do not count, and after the whole wait the
// previous release is put back.
TEST_F(UpdateInNamespace, OnlyTheNewReleasesHeartbeatCounts) {
  struct Case {
    const char* name;
    bool keeps;
    std::string said, version;
  } cases[] = {
      {"the new release runs", false, "updated to 2.0.2", "2.0.2"},
      {"the previous process goes on", true, "no heartbeat after update" + thirtySeconds(), "2.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshUpdate();
    write(home_ + "/beats", "");
    ASSERT_EQ(std::system((home_ + "/fake/systemctl start velto-probe").c_str()), 0);
    ASSERT_TRUE(release::ReleaseRuns(home_));
    if (c.keeps) write(home_ + "/stop-keeps", "");
    EXPECT_EQ(inChild([&](const common::Clock& clock) { return apply(home_, clock); }), c.said);
    EXPECT_EQ(entriesVersion(), c.version);
    EXPECT_TRUE(release::ReleaseRuns(home_)) << "a release runs from the home";
    if (c.keeps) {
      EXPECT_EQ(failure(), "no heartbeat within 30 s");
    }
  }
}

// A step whose journal cannot be written is not taken, and a stop that
// fails ends the update: before the stop nothing changes, after it the
// previous release is put back. Either way the failure is recorded and the
// service runs.
TEST_F(UpdateInNamespace, NoStepTheJournalDoesNotName) {
  struct Case {
    const char* name;
    std::string flag;  // the fault's file
    std::string said, failed, lastCall;
    bool stopped, backup;
  } cases[] = {
      {"journal unwritable after the backup", "journal-breaks-after-cp", "update journal: open ",
       "update journal: open ", "systemctl start velto-probe\n", false, false},
      {"stop fails", "stop-fails", "stop failed: systemctl exit status 1", "stop failed: systemctl exit status 1",
       "systemctl start velto-probe\n", true, false},
      {"journal unwritable after the stop", "journal-breaks-after-stop", "update journal: open ",
       "set aside: update journal: open ", "systemctl restart velto-probe\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshUpdate();
    write(home_ + "/" + c.flag, "");
    auto said = inChild([&](const common::Clock& clock) { return apply(home_, clock); });
    fs::remove(home_ + "/" + c.flag);
    EXPECT_TRUE(said.starts_with(c.said)) << said;
    EXPECT_EQ(entriesVersion(), "2.0.1");
    EXPECT_TRUE(failure().starts_with(c.failed)) << failure();
    EXPECT_FALSE(fs::exists(release::JournalPath(home_)));
    EXPECT_EQ(read(home_ + "/.new/VERSION"), "2.0.2\n") << "nothing moved in";
    auto calls = read(home_ + "/calls");
    EXPECT_TRUE(calls.ends_with(c.lastCall)) << calls;
    EXPECT_EQ(calls.find("systemctl stop") != std::string::npos, c.stopped) << calls;
    bool backup = false;
    for (const auto& e : fs::directory_iterator(home_)) backup |= e.path().filename().string().starts_with("data.bak-");
    EXPECT_EQ(backup, c.backup);
  }
}

// A journal that does not parse or names anything but this home's own
// backup stops recovery: nothing is run or removed (a directory outside
// the home survives), the journal stays for a person, and the failure
// record says so. A backup that is a link is never followed.
TEST_F(UpdateInNamespace, AHostileJournalIsNeverTrusted) {
  const std::string outside = home_ + "-outside";
  fs::create_directories(outside + "/keep");
  const std::string stamp = home_ + "/data.bak-20260101_000000";
  struct Case {
    const char* name;
    std::string journal;
  } cases[] = {
      {"backup outside", R"({"step":"backup","from":"2.0.1","to":"2.0.2","backup":")" + outside + R"("})"},
      {"backup climbing out", R"({"step":"backup","from":"2.0.1","to":"2.0.2","backup":")" + stamp + R"(/../..)" +
                                  outside + R"("})"},
      {"backup not stamped", R"({"step":"backup","from":"2.0.1","to":"2.0.2","backup":")" + home_ + R"(/data"})"},
      {"torn", R"({"step":"backup","from":"2.0.1","to")"},
      {"unknown step", R"({"step":"delete","from":"2.0.1","to":"2.0.2","backup":""})"},
      {"entry not a release's", R"({"step":"move-in","from":"2.0.1","to":"2.0.2","backup":"","entries":["data"]})"},
      {"version with a slash", R"({"step":"move-in","from":"../2.0.1","to":"2.0.2","backup":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshUpdate();
    write(release::JournalPath(home_), c.journal);
    auto said = inChild([&](const common::Clock& clock) { return recover(home_, clock); });
    EXPECT_NE(said.find("cannot be trusted"), std::string::npos) << said;
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_EQ(read(release::JournalPath(home_)), c.journal);
    EXPECT_NE(failure().find("cannot be trusted"), std::string::npos);
    EXPECT_EQ(read(home_ + "/calls"), "<missing>");
    EXPECT_EQ(entriesVersion(), "2.0.1");
  }
  // A well-formed journal whose backup is a link to a directory elsewhere:
  // the link is not followed, what it points to survives.
  freshUpdate();
  fs::create_directory_symlink(outside, stamp);
  ASSERT_TRUE(release::WriteJournal(home_, {release::Step::Backup, "2.0.1", "2.0.2", stamp}));
  EXPECT_EQ(inChild([&](const common::Clock& clock) { return recover(home_, clock); }), "");
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_EQ(failure(), "interrupted at backup, nothing replaced");
  fs::remove(stamp);
  fs::remove_all(outside);
}

// An update killed at a step from the set-aside on, then its recovery
// killed during the rollback (after each entry it moves back, or at the
// restart), then recovery once more: the previous release, whole, in the
// home; the failed one's entries set aside; the outcome recorded; no
// journal or staging left.
TEST_F(UpdateInNamespace, RecoveryCanBeInterruptedAndRunAgain) {
  const std::pair<const char*, const char*> updates[] = {
      {"set-aside", "interrupted at set-aside, rolled back"},
      {"move-in", "interrupted at move-in, rolled back"},
      {"after systemctl daemon-reload", "interrupted at units, rolled back"},
      {"start", "interrupted at start, no heartbeat, rolled back"},
      {"heartbeat wait", "interrupted at heartbeat wait, no heartbeat, rolled back"},
  };
  const char* recoveries[] = {"rollback velto-probe", "rollback VERSION", "rollback systemd",
                              "rollback sysctl",      "rollback restart", ""};
  for (const auto& [update, outcome] : updates) {
    for (const char* recovery : recoveries) {
      SCOPED_TRACE(fmt::format("update killed at {}, recovery at {}", update, recovery));
      freshUpdate();
      killedAt(update, [&](const common::Clock& clock) { return apply(home_, clock); });
      if (*recovery) killedAt(recovery, [&](const common::Clock& clock) { return recover(home_, clock); });
      inChild([&](const common::Clock& clock) { return recover(home_, clock); });
      EXPECT_EQ(entriesVersion(), "2.0.1");
      EXPECT_EQ(failure(), outcome);
      EXPECT_FALSE(fs::exists(release::JournalPath(home_)));
      EXPECT_FALSE(fs::exists(home_ + "/.new"));
      EXPECT_TRUE(read(home_ + "/calls").ends_with("systemctl restart velto-probe\n"));
      if (std::string(update) != "set-aside") {
        EXPECT_EQ(read(home_ + "/.rejected/VERSION"), "2.0.2\n");
      }
      EXPECT_EQ(read(home_ + "/data/queue/sentinel"), "row");
    }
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
