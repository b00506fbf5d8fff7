/*
 * Checks how settings text becomes a settings record, how such a record is rendered as text again,
 * and how the probe token is stored and found. The parsing tests work on strings in memory, while
 * the load and token tests need the temporary home because they go through real files. Rendering
 * and parsing are tied together by a round trip: what one writes, the other must read back. The
 * token tests also depend on the PROBE_TOKEN environment variable, which wins over the file, so
 * they clear it before reading the file.
 */
#include <cstdlib>
#include <set>

#include "config/local.h"
#include "home_fixture.h"

namespace {

// Taken from the program, so the tables below follow the default center instead of repeating its
// address.
const std::string kDef(config::DefaultCenter());

// One settings text with the values it must produce. Settings absent from the text are listed with
// their defaults, so a key that disturbs its neighbours shows up as well.
struct LocalCase {
  std::string name, yaml;
  std::vector<std::string> centers;
  int localPort, sshPort;
  bool managed;
  std::vector<int64_t> extra;
};

TEST(ParseLocal, Rules) {
  const LocalCase cases[] = {
      {"only ssh_port", "ssh_port: 2222\n", {kDef}, 8710, 2222, true, {}},
      {"empty document", "", {kDef}, 8710, 22, true, {}},
      {"management off", "firewall_managed: false\n", {kDef}, 8710, 22, false, {}},
      {"management null keeps on", "firewall_managed:\n", {kDef}, 8710, 22, true, {}},
      {"empty centers with center key", "centers: []\ncenter: https://c.example/\n", {"https://c.example"}, 8710, 22, true, {}},
      {"empty centers alone", "centers: []\n", {kDef}, 8710, 22, true, {}},
      {"null centers keep default", "centers:\n", {kDef}, 8710, 22, true, {}},
      {"center key alone", "center: https://solo.example/\n", {"https://solo.example"}, 8710, 22, true, {}},
      {"null centers with center key", "centers:\ncenter: https://c.example\n", {"https://c.example"}, 8710, 22, true, {}},
      {"empty center key alone", "center: \"\"\n", {kDef}, 8710, 22, true, {}},
      {"center key ignored when centers given", "centers: [https://a]\ncenter: https://b\n", {"https://a"}, 8710, 22, true, {}},
      {"trailing blanks and slashes", "centers:\n  - \"https://a.example//  \"\n  - https://b/\n",
       {"https://a.example", "https://b"}, 8710, 22, true, {}},
      {"ports 0", "local_port: 0\nssh_port: 0\n", {kDef}, 8710, 22, true, {}},
      {"extra inbound", "extra_inbound: [80, 443]\nunknown_key: {a: 1}\n", {kDef}, 8710, 22, true, {80, 443}},
  };
  for (const auto& c : cases) {
    auto parsed = config::ParseLocal(c.yaml);
    // The record exists only on success, so a failure has to end the test before the dereference
    // below.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text();
    const config::Local& l = *parsed;
    EXPECT_EQ(l.Centers, c.centers) << c.name;
    EXPECT_EQ(l.LocalPort, c.localPort) << c.name;
    EXPECT_EQ(l.SSHPort, c.sshPort) << c.name;
    EXPECT_EQ(l.FirewallManaged, c.managed) << c.name;
    EXPECT_EQ(l.ExtraInbound, c.extra) << c.name;
  }
}

TEST(ParseLocal, Sources) {
  auto parsed = config::ParseLocal(
      "sources:\n  primary: 192.0.2.10\n  extra: [\"192.0.2.11\", 192.0.2.12]\n  exclude:\n    - 192.0.2.13\n");
  ASSERT_TRUE(parsed);
  const config::Local& l = *parsed;
  EXPECT_EQ(l.Sources.Primary, "192.0.2.10");
  EXPECT_EQ(l.Sources.Extra, (std::vector<std::string>{"192.0.2.11", "192.0.2.12"}));
  EXPECT_EQ(l.Sources.Exclude, std::vector<std::string>{"192.0.2.13"});
}

TEST(ParseLocal, ErrorsCarryThePrefixAndTheRecordStaysUsable) {
  // Each expected text is a prefix. The last one stops before the line number, because that
  // message comes from malformed YAML and its remainder is not pinned here.
  const std::pair<std::string, std::string> cases[] = {
      {"local_port: abc\n", "config.yaml: line 1: cannot unmarshal !!str `abc` into int"},
      {"centers: https://x\n", "config.yaml: line 1: cannot unmarshal !!str `https://x` into []string"},
      {"firewall_managed: maybe\n", "config.yaml: line 1: cannot unmarshal !!str `maybe` into bool"},
      {"extra_inbound: [80, x]\n", "config.yaml: line 1: cannot unmarshal !!str `x` into int"},
      {"- a\n- b\n", "config.yaml: line 1: cannot unmarshal !!seq into map[string]interface {}"},
      {"ssh_port: [1\n", "config.yaml: yaml: line "},
  };
  for (const auto& [yaml, want] : cases) {
    auto parsed = config::ParseLocal(yaml);
    ASSERT_FALSE(parsed) << yaml;
    EXPECT_EQ(parsed.error().text().substr(0, want.size()), want) << yaml;
    // The partial form returns the record and the error together. Both forms must report the same
    // text, and the record must still name a center even when the document as a whole could not be
    // read.
    auto [l, err] = config::ParsePartialLocal(yaml);
    EXPECT_EQ(err.text(), parsed.error().text()) << yaml;
    EXPECT_FALSE(l.Centers.empty()) << yaml;
  }
  // What was read stays; the setting that did not read keeps its default.
  auto [l, err] = config::ParsePartialLocal("centers: [https://a]\nlocal_port: abc\n");
  // A true err means that something failed, the reverse of the parsed result tested in the loop.
  ASSERT_TRUE(err);
  EXPECT_EQ(l.Centers, std::vector<std::string>{"https://a"});
  EXPECT_EQ(l.LocalPort, 8710);
}

TEST(ParseLocal, UnknownKeysAreNamed) {
  // A nested key is reported with its section, as in sources.primry. Known keys stay unlisted even
  // when their value is an empty list, and center counts as known.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"firewall_manged: false\n", {"firewall_manged"}},
      {"ssh_port: 22\ncenter: https://a\n", {}},
      {"sources:\n  primry: 192.0.2.1\n  extra: []\nextra_inbound: []\nx: 1\n", {"sources.primry", "x"}},
      {"", {}},
  };
  for (const auto& [yaml, want] : cases) {
    // An unknown key is no parse error; a misspelt setting is only found by asking for the unknown
    // keys.
    EXPECT_TRUE(config::ParseLocal(yaml)) << yaml;
    EXPECT_EQ(config::UnknownLocalKeys(yaml), want) << yaml;
  }
}

using LocalFileTest = HomeTest;

TEST_F(LocalFileTest, LoadLocalMissingFileIsDefaults) {
  auto l = config::LoadLocal();
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->Centers, std::vector<std::string>{kDef});
  write(config::ConfigYAML(), "ssh_port: 2200\n");
  // value_or keeps a failed load from being dereferenced; the default record then fails the
  // comparison.
  EXPECT_EQ(config::LoadLocal().value_or(config::DefaultLocal()).SSHPort, 2200);
}

TEST(RenderLocal, ByteExactTemplate) {
  // An empty center list is rendered as the default center, not as an empty list.
  std::string got = config::RenderLocal({}, 8710, 22, true, {}, "", {}, {});
  std::string want =
      "# velto-probe local settings (token lives in secrets.env). Everything else comes from the center.\n"
      "centers:\n"
      "  - " + kDef + "\n"
      "local_port: 8710                   # kick API (only from center IPs, see firewall)\n"
      "ssh_port: 22                       # stays open in the base nftables rules\n"
      "firewall_managed: true             # false — the probe never touches /etc/nftables.conf\n"
      "extra_inbound: []                  # TCP ports of other services on this host to keep open, e.g. [80, 443]\n"
      "sources:                           # IPv4 source addresses; empty = auto-detect (all global IPv4 on interfaces)\n"
      "  primary: \"\"                      # main address: all scheduled measurements; empty = default-route address / first\n"
      "  extra: []                        # additional addresses; empty = auto-detected minus primary\n"
      "  exclude: []                      # addresses never to use\n";
  EXPECT_EQ(got, want);

  got = config::RenderLocal({"https://a", "https://b"}, 9000, 2222, false, {80, 443}, "192.0.2.1",
                            {"192.0.2.2", "192.0.2.3"}, {"192.0.2.9"});
  // The leading newline and trailing space in these searches pin a whole value: "9000 " would not
  // match 90001.
  EXPECT_NE(got.find("centers:\n  - https://a\n  - https://b\nlocal_port: 9000 "), std::string::npos);
  EXPECT_NE(got.find("\nfirewall_managed: false "), std::string::npos);
  EXPECT_NE(got.find("\nextra_inbound: [80, 443] "), std::string::npos);
  EXPECT_NE(got.find("\n  primary: \"192.0.2.1\" "), std::string::npos);
  EXPECT_NE(got.find("\n  extra: [\"192.0.2.2\", \"192.0.2.3\"] "), std::string::npos);
  EXPECT_NE(got.find("\n  exclude: [\"192.0.2.9\"] "), std::string::npos);
  // Longer values push every comment to one column further right.
  std::set<size_t> columns;
  // Walks the text by newline. A last line without one would be skipped, so the rendered text is
  // expected to end in a newline.
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line(got.data() + at, nl - at);
    // Header and center lines carry no aligned comment. Any other line lacking one would add npos
    // to the set and fail the check.
    if (!line.starts_with("#") && !line.starts_with("centers") && !line.starts_with("  - "))
      columns.insert(line.find(" # "));
  }
  // The extra line is the longest: two blanks, "extra:", a blank and 26 characters of list make
  // 35, so its comment separator starts at column 35 and the others must match.
  EXPECT_EQ(columns, std::set<size_t>{35}) << got;

  // What is rendered reads back as the same settings.
  auto parsed = config::ParseLocal(got);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const config::Local& l = *parsed;
  EXPECT_EQ(l.Centers, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(l.LocalPort, 9000);
  EXPECT_FALSE(l.FirewallManaged);
  EXPECT_EQ(l.ExtraInbound, (std::vector<int64_t>{80, 443}));
  EXPECT_EQ(l.Sources.Extra, (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
}

using TokenTest = HomeTest;

TEST_F(TokenTest, LoadTokenRules) {
  unsetenv("PROBE_TOKEN");
  EXPECT_EQ(config::LoadToken(), "");
  // The first assignment wins, surrounding blanks and one pair of quotes are dropped, and a line
  // starting with export is not recognised.
  const std::pair<std::string, std::string> cases[] = {
      {"PROBE_TOKEN=abc\n", "abc"},
      {"# c\nOTHER=1\n  PROBE_TOKEN=\"vp_tok\"   \n", "vp_tok"},
      {"PROBE_TOKEN='x' \nPROBE_TOKEN=second\n", "x"},
      {"export PROBE_TOKEN=abc\n", ""},
      {"PROBE_TOKEN=\n", ""},
  };
  for (const auto& [file, want] : cases) {
    write(config::SecretsEnv(), file);
    EXPECT_EQ(config::LoadToken(), want) << file;
  }
  // The file still holds the empty token of the last case, so this value can only come from the
  // environment.
  setenv("PROBE_TOKEN", "from-env", 1);
  EXPECT_EQ(config::LoadToken(), "from-env");
  // The environment belongs to the whole process and would otherwise carry over into later tests.
  unsetenv("PROBE_TOKEN");
}

TEST_F(TokenTest, SaveTokenIsPrivateAndWhole) {
  ASSERT_TRUE(config::SaveToken("tok1"));
  EXPECT_EQ(read(config::SecretsEnv()), "PROBE_TOKEN=tok1\n");
  EXPECT_EQ(modeOf(config::SecretsEnv()), 0600u);

  // An existing file with wider bits is tightened, not kept readable.
  ASSERT_EQ(::chmod(config::SecretsEnv().c_str(), 0644), 0);
  // A leftover temporary file keeps its mode when it is merely reopened, so with 0666 here the new
  // token would end up readable by others unless the save sets the mode itself.
  write(config::SecretsEnv() + ".tmp", "PROBE_TOKEN=stale");
  ASSERT_EQ(::chmod((config::SecretsEnv() + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(config::SaveToken("tok2"));
  EXPECT_EQ(read(config::SecretsEnv()), "PROBE_TOKEN=tok2\n");
  EXPECT_EQ(modeOf(config::SecretsEnv()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(config::SecretsEnv() + ".tmp"));
  unsetenv("PROBE_TOKEN");
  EXPECT_EQ(config::LoadToken(), "tok2");
}

TEST(KickKey, IsHexSha256Text) {
  EXPECT_EQ(config::KickKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Pins the form as well as the digest: 64 lowercase hex digits. Uppercase output would fail.
  EXPECT_EQ(config::KickKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
