// The record of the host before install (its text, the steps that restore a
// unit, the keys of a kernel settings file) and the errors of failed
// commands that the set-up commands print.
#include <gtest/gtest.h>

#include "install/prior.h"
#include "install/say.h"

namespace install {
namespace {

using Steps = std::vector<std::vector<std::string>>;

TEST(PriorRecord, RoundTripsAndSkipsWhatItDoesNotKnow) {
  Prior p;
  p.units = {{"nftables", "disabled", "inactive"}, {"iperf3", "", "active"}};
  p.settings = {{"net.core.rmem_max", "212992"}, {"net.ipv4.tcp_rmem", "4096 131072 6291456"}};
  p.modes = {{"/etc/nftables.conf", 0755}};
  std::string text = RenderPrior(p);
  EXPECT_EQ(text,
            "unit nftables disabled inactive\n"
            "unit iperf3 - active\n"
            "sysctl net.core.rmem_max 212992\n"
            "sysctl net.ipv4.tcp_rmem 4096 131072 6291456\n"
            "mode /etc/nftables.conf 755\n");
  Prior back = ParsePrior("# a note\nunit short\nbogus line here\nmode /x 9\nmode /y 77777\n" + text + "unit a b c d\n");
  ASSERT_EQ(back.units.size(), 2u);
  EXPECT_EQ(back.units[1].name, "iperf3");
  EXPECT_EQ(back.units[1].enabled, "");  // could not be read: left alone at uninstall
  EXPECT_EQ(back.units[1].active, "active");
  ASSERT_EQ(back.settings.size(), 2u);
  EXPECT_EQ(back.settings[1].value, "4096 131072 6291456");
  ASSERT_EQ(back.modes.size(), 1u);  // not octal, or beyond the permission bits: skipped
  EXPECT_EQ(back.modes[0].mode, 0755u);
  EXPECT_EQ(RenderPrior(back), text);
}

TEST(PriorRecord, UnitRestoreSteps) {
  struct Case {
    Prior::Unit before, now;
    Steps want;
  } cases[] = {
      // nftables enabled by install, disabled before: disabled again.
      {{"nftables", "disabled", "inactive"}, {"nftables", "enabled", "inactive"}, {{"systemctl", "disable", "nftables"}}},
      // Enabled before install: stays as it is.
      {{"nftables", "enabled", "active"}, {"nftables", "enabled", "active"}, {}},
      // iperf3 disabled and stopped by install: enabled and started again.
      {{"iperf3", "enabled", "active"},
       {"iperf3", "disabled", "inactive"},
       {{"systemctl", "enable", "iperf3"}, {"systemctl", "start", "iperf3"}}},
      {{"iperf3", "disabled", "active"}, {"iperf3", "disabled", "failed"}, {{"systemctl", "start", "iperf3"}}},
      {{"iperf3", "disabled", "inactive"}, {"iperf3", "disabled", "inactive"}, {}},
      // States that cannot be gone back to, or were never read.
      {{"iperf3", "", ""}, {"iperf3", "enabled", "active"}, {}},
      {{"iperf3", "static", "inactive"}, {"iperf3", "disabled", "inactive"}, {}},
      {{"iperf3", "enabled", "active"}, {"iperf3", "", ""}, {}},  // gone since
      {{"nftables", "masked", "inactive"}, {"nftables", "masked", "inactive"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnitRestoreSteps(c.before, c.now), c.want) << c.before.name << " " << c.before.enabled << "/"
                                                          << c.before.active << " → " << c.now.enabled << "/"
                                                          << c.now.active;
}

TEST(PriorRecord, SettingKeys) {
  std::string conf =
      "# Kernel settings\n"
      "net.core.rmem_max = 4194304\n"
      "  ; another comment\n"
      "-net.ipv4.icmp_msgs_per_sec=10000\n"   // the ignore-failure prefix
      "net.ipv6.icmp.echo_ignore_all = 0\n"
      "no equals sign\n"
      "kernel/../../etc = 1\n"                 // never a path out of /proc/sys
      "a..b = 1\n"
      " = 3\n";
  EXPECT_EQ(SettingKeys(conf),
            (std::vector<std::string>{"net.core.rmem_max", "net.ipv4.icmp_msgs_per_sec", "net.ipv6.icmp.echo_ignore_all"}));
}

TEST(PriorRecord, SettingsOfAFile) {
  auto set = SettingsOf("# x\nnet.core.rmem_max = 4194304\n-net.ipv4.tcp_rmem =  4096\t131072   6291456 \n");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].key, "net.core.rmem_max");
  EXPECT_EQ(set[0].value, "4194304");
  EXPECT_EQ(set[1].value, "4096 131072 6291456");
}

// A kernel setting goes back to its value from before install only while
// it still has the value install set; one the operator changed since, or
// one the settings file no longer sets, is left and said so.
TEST(PriorRecord, SettingVerdict) {
  const std::vector<Prior::Setting> set = {{"net.core.rmem_max", "4194304"}};
  struct Case {
    Prior::Setting before;
    std::optional<std::string> now;
    std::string want;
  } cases[] = {
      {{"net.core.rmem_max", "212992"}, "4194304", ""},  // as install left it: put back
      {{"net.core.rmem_max", "212992"}, "212992", ""},   // nothing to do
      {{"net.core.rmem_max", ""}, "8388608", ""},        // never read: nothing to do
      {{"net.core.rmem_max", "212992"}, std::nullopt, ""},
      {{"net.core.rmem_max", "212992"}, "8388608",
       "kernel setting net.core.rmem_max left at 8388608: changed since install set 4194304"},
      {{"net.core.wmem_max", "212992"}, "4194304",
       "kernel setting net.core.wmem_max left at 4194304: 90-velto.conf no longer sets it"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SettingVerdict(c.before, c.now, set), c.want) << c.before.key << " " << c.now.value_or("-");
}

TEST(CommandError, NamesTheCommandAndQuotesWhatItPrinted) {
  struct Case {
    std::vector<std::string> argv;
    std::string output, want;
  } cases[] = {
      {{"systemctl", "daemon-reload"}, "Failed to reload daemon: Access denied\n",
       R"(systemctl daemon-reload: exit status 1: "Failed to reload daemon: Access denied")"},
      {{"systemctl", "enable", "nftables"}, "  \n", "systemctl enable nftables: exit status 1"},
      // Text from outside cannot forge a line or colour the terminal.
      {{"sysctl", "-q", "--system"}, "bad\nline\x1b[31m", R"(sysctl -q --system: exit status 1: "bad\nline\x1b[31m")"},
      // Arguments with blanks are quoted.
      {{"sh", "-c", "exit 1"}, "", R"(sh -c "exit 1": exit status 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandError(c.argv, "exit status 1", c.output).text(), c.want);
  std::string longText(1000, 'x');
  std::string cut = commandError({"nft"}, "exit status 1", longText).text();
  EXPECT_EQ(cut, "nft: exit status 1: \"" + std::string(kQuotedOutput, 'x') + "\"…");
}

TEST(CommandError, RunAndAnswer) {
  auto failed = run({"sh", "-c", "echo out; echo 'it broke' >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), R"(sh -c "echo out; echo 'it broke' >&2; exit 3": exit status 3: "out\nit broke")");
  EXPECT_TRUE(run({"true"}));
  auto missing = run({"velto-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("velto-no-such-program: ")) << missing.error().text();
  // What is-enabled prints counts whatever its exit status.
  auto said = answer({"sh", "-c", "echo note >&2; echo ' disabled '; exit 1"});
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "disabled");
}

}  // namespace
}  // namespace install
