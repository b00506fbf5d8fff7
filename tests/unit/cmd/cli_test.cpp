/*
 * Runs the install flag parser over argument lists and checks the options, error texts and
 * uninstall signal it gives back. A small helper starts every case from fresh options, so no value
 * carries over from one case to the next. List options must tell "not given" from "given but
 * empty", and uninstalling is reported as a special error that callers recognise by identity.
 */
#include "cmd/cli.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  common::Status st;
  install::Options opts;
  bool purge = false;
};

// The status is returned beside the options and the purge flag, because a failed status can still
// come with a purge value that matters.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  p.st = cmd::parseInstallFlags("install", args, p.opts, &p.purge, nullptr);
  return p;
}

TEST(InstallFlags, ListsAbsentPresentAndReplaced) {
  auto none = parse({"--name", "p1"});
  ASSERT_TRUE(none.st);
  EXPECT_FALSE(none.opts.ExtraInbound.has_value());
  EXPECT_FALSE(none.opts.Sources.has_value());

  // Blank items are skipped, so "80,,443, " gives 80 and 443. An empty value still sets the
  // option, to an empty list, and a repeated flag replaces the earlier list instead of adding to
  // it.
  const std::pair<std::vector<std::string>, std::vector<int64_t>> ports[] = {
      {{"--extra-inbound", "80,,443, "}, {80, 443}},
      {{"--extra-inbound="}, {}},
      {{"--extra-inbound", " , "}, {}},
      {{"--extra-inbound", "65535"}, {65535}},
      {{"--extra-inbound", "1,2", "--extra-inbound", "3"}, {3}},
  };
  for (const auto& [args, want] : ports) {
    auto p = parse(args);
    ASSERT_TRUE(p.st) << args[0];
    ASSERT_TRUE(p.opts.ExtraInbound.has_value());
    EXPECT_EQ(*p.opts.ExtraInbound, want);
  }

  auto twice = parse({"--sources", "192.0.2.1,192.0.2.2", "-sources=192.0.2.3"});
  ASSERT_TRUE(twice.st);
  EXPECT_EQ(*twice.opts.Sources, std::vector<std::string>{"192.0.2.3"});
}

TEST(InstallFlags, BadPorts) {
  // Ports run from 1 to 65535 in plain decimal. Only commas separate items, so "80;443" is one bad
  // item and is quoted whole in the error.
  for (std::string v : {"0", "65536", "-1", "x", "80;443", "1e3"}) {
    auto p = parse({"--extra-inbound", v});
    ASSERT_FALSE(p.st) << v;
    EXPECT_EQ(p.st.error().text(), "bad port in --extra-inbound: \"" + v + "\"");
  }
}

TEST(InstallFlags, FieldsAndUninstallSignal) {
  auto p = parse({"-name", "p1", "--country=DE", "--city", "Berlin", "--email", "a@b", "--org", "k", "--center",
                  "https://c", "--ssh-port", "2222", "--primary", "192.0.2.1", "--force-firewall", "rest", "--name", "x"});
  ASSERT_TRUE(p.st);
  EXPECT_EQ(p.opts.Name, "p1");  // parsing stopped at "rest"
  EXPECT_EQ(p.opts.Country, "DE");
  EXPECT_EQ(p.opts.City, "Berlin");
  EXPECT_EQ(p.opts.SSHPort, 2222);
  EXPECT_EQ(p.opts.Primary, "192.0.2.1");
  EXPECT_TRUE(p.opts.ForceFirewall);

  // The purge value must be filled in whichever side of --uninstall it stands on, so the signal
  // may not cut the parse short.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--uninstall", "--purge"}, true},
      {{"--uninstall"}, false},
      {{"--purge", "--uninstall=true"}, true},
  };
  for (const auto& [args, purge] : cases) {
    auto u = parse(args);
    ASSERT_FALSE(u.st);
    EXPECT_TRUE(u.st.error().Is(cmd::errUninstall));
    EXPECT_EQ(u.st.error().text(), "uninstall");
    EXPECT_EQ(u.purge, purge);
  }
  // An explicit false is an ordinary install, even with --purge present.
  EXPECT_TRUE(parse({"--uninstall=false", "--purge"}).st);
}

}  // namespace
