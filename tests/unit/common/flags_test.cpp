/*
 * Checks a command-line flag parser that follows the rules of Go's flag package, along with the
 * number and boolean readers beside it. Flags are bound to variables first, and parsing then
 * writes into those variables and keeps what follows the last flag as remaining arguments. Error
 * texts are compared in full.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace {

struct Vals {
  std::string name;
  int port = 0;
  bool force = false;
};

// When err is set, the wanted values and remaining arguments are not looked at.
struct FlagCase {
  std::vector<std::string> args;
  std::string err;  // empty: success
  Vals want;
  std::vector<std::string> rest;
};

TEST(FlagSet, Syntax) {
  // A boolean takes a value only after an equals sign, so in "--force x" the x is the first plain
  // argument and ends the parsing. "--" also ends it and is dropped, while a lone "-" is a plain
  // argument and is kept. Integer flags accept a base prefix: 0x10 is 16.
  const FlagCase cases[] = {
      {{"-name", "a"}, "", {"a", 0, false}, {}},
      {{"--name=a", "--port", "22"}, "", {"a", 22, false}, {}},
      {{"-port=0x10"}, "", {"", 16, false}, {}},
      {{"--force", "x", "--name", "b"}, "", {"", 0, true}, {"x", "--name", "b"}},
      {{"-force=false", "-name", "-port"}, "", {"-port", 0, false}, {}},  // a value may start with a dash
      {{"--", "-name", "a"}, "", {}, {"-name", "a"}},
      {{"-", "-name", "a"}, "", {}, {"-", "-name", "a"}},
      {{"-force=T"}, "", {"", 0, true}, {}},
      {{"-name"}, "flag needs an argument: -name", {}, {}},
      {{"-nope"}, "flag provided but not defined: -nope", {}, {}},
      {{"---name=a"}, "bad flag syntax: ---name=a", {}, {}},
      {{"-=a"}, "bad flag syntax: -=a", {}, {}},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error", {}, {}},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range", {}, {}},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error", {}, {}},
      {{"-h"}, "flag: help requested", {}, {}},
      {{"--help"}, "flag: help requested", {}, {}},
  };
  for (const auto& c : cases) {
    // Variables and flag set are new for each row, since a parse leaves untouched the variables
    // whose flags are absent.
    Vals v;
    common::FlagSet fs("test");
    fs.SetOutput(nullptr);
    fs.String("name", &v.name, "the name");
    fs.Int("port", &v.port, "a port");
    fs.Bool("force", &v.force, "force it");
    auto st = fs.Parse(c.args);
    std::string args = fmt::format("{}", fmt::join(c.args, " "));
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << args;
      EXPECT_EQ(st.error().text(), c.err) << args;
      continue;
    }
    ASSERT_TRUE(st) << args << ": " << st.error().text();
    EXPECT_EQ(v.name, c.want.name) << args;
    EXPECT_EQ(v.port, c.want.port) << args;
    EXPECT_EQ(v.force, c.want.force) << args;
    EXPECT_EQ(fs.Args(), c.rest) << args;
  }
}

TEST(FlagSet, HelpIsRecognisedByIdentityAndSummaryListsFlags) {
  std::string name;
  bool hidden = false;
  common::FlagSet fs("install");
  fs.SetOutput(nullptr);
  fs.String("name", &name, "probe name");
  // A flag with an empty description still parses but is left out of the summary.
  fs.Bool("uninstall", &hidden, "");
  auto st = fs.Parse({"-help"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(common::ErrHelp));
  EXPECT_EQ(fs.Summary(), "Usage of install:\n  -name string\n    \tprobe name\n");
}

// Atoi reads decimal digits with at most one sign, so it refuses the 0x10 that an integer flag
// accepts. ParseBool knows "True" but not "yes".
TEST(Numbers, AtoiAndParseBool) {
  int64_t v = 0;
  EXPECT_TRUE(common::Atoi("+80", &v));
  EXPECT_EQ(v, 80);
  EXPECT_TRUE(common::Atoi("-3", &v));
  EXPECT_FALSE(common::Atoi("", &v));
  EXPECT_FALSE(common::Atoi("8 0", &v));
  EXPECT_FALSE(common::Atoi("0x10", &v));
  EXPECT_FALSE(common::Atoi("+-1", &v));
  bool b = false;
  EXPECT_TRUE(common::ParseBool("True", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(common::ParseBool("yes", &b));
}

}  // namespace
