// The program runner with its time limit, the unit and conflict checks with
// a fake systemctl, and the cases in which Apply touches nothing. Applying
// and restoring for real is the black-box test's (tests/system), which runs
// in private mount and network namespaces.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "firewall/firewall.h"
#include "firewall/internal.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;

using testkit::ScopedEnv;

// A directory of fake programs put first on PATH.
class FakeBin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velto-fwbin-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_.emplace("PATH", dir_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  }
  void TearDown() override {
    path_.reset();
    std::filesystem::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }

  std::string dir_;
  std::optional<ScopedEnv> path_;
};

using FirewallRunTest = FakeBin;

TEST_F(FirewallRunTest, OutputAndFailure) {
  script("says", "echo out; echo err >&2; exit 0\n");
  script("fails", "echo 'bad rule'; exit 3\n");
  auto ok = firewall::run({}, {"says"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto bad = firewall::run({}, {"fails"});
  EXPECT_EQ(bad.err.text(), "exit status 3");
  EXPECT_EQ(bad.output, "bad rule\n");
  auto missing = firewall::run({}, {"velto-no-such-program"});
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.output, "");
}

TEST_F(FirewallRunTest, HangingProgramIsKilledAtTheLimit) {
  script("hangs", "echo 'checking...'\nexec sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  // The caller's deadline comes before kRunLimit.
  auto r = firewall::run(common::Ctx().WithTimeout(500ms), {"hangs"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.err.text(), "timeout");
  EXPECT_EQ(r.output, "checking...\n");
}

using FirewallUnitsTest = FakeBin;

TEST_F(FirewallUnitsTest, ActiveAndConflicts) {
  // is-active --quiet <unit>: exit 0 for docker only.
  script("systemctl", "[ \"$1 $2\" = \"is-active --quiet\" ] || exit 9\n[ \"$3\" = docker ] && exit 0\nexit 3\n");
  EXPECT_TRUE(firewall::active({}, "docker"));
  EXPECT_FALSE(firewall::active({}, "firewalld"));
  auto isActive = [](std::string_view u) { return firewall::active({}, u); };
  EXPECT_EQ(firewall::conflicts(std::string("ENABLED=yes\n"), isActive), (std::vector<std::string>{"ufw", "docker"}));
}

TEST(FirewallConflictsTest, Rule) {
  struct Case {
    std::optional<std::string> ufw;
    std::vector<std::string> activeUnits;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {}, {}},
      {"# comment\nENABLED=no\nLOGLEVEL=low\n", {}, {}},
      {"# comment\nENABLED=yes\nLOGLEVEL=low\n", {}, {"ufw"}},
      {"ENABLED=yes", {"docker", "firewalld"}, {"ufw", "firewalld", "docker"}},
      {std::nullopt, {"docker"}, {"docker"}},
  };
  for (const auto& c : cases) {
    auto isActive = [&](std::string_view u) {
      return std::find(c.activeUnits.begin(), c.activeUnits.end(), u) != c.activeUnits.end();
    };
    EXPECT_EQ(firewall::conflicts(c.ufw, isActive), c.want);
  }
}

using FirewallApplyTest = FakeBin;

// Cases that end before any file or program is touched. PATH holds no nft
// here, so a check that failed to stop Apply would still end at "nft not
// installed" rather than reach the host's files.
TEST_F(FirewallApplyTest, EndsBeforeTouchingAnything) {
  ScopedEnv path("PATH", dir_);
  config::Local off;
  off.FirewallManaged = false;
  off.SSHPort = 70000;
  struct Case {
    config::Local local;
    bool ok;
    std::string message;
  } cases[] = {
      {off, true, "firewall_managed=false"},
      {config::Local{.ExtraInbound = {80, 65536}}, false, "extra_inbound 65536 out of range 1-65535"},
      {config::Local{.LocalPort = 0}, false, "local_port 0 out of range 1-65535"},
      {config::Local{.SSHPort = 70000}, false, "ssh_port 70000 out of range 1-65535"},
      {config::Local{}, false, "nft not installed"},
  };
  for (const auto& c : cases) {
    auto r = firewall::Apply({}, c.local);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().text(), c.message);
  }
}

}  // namespace
