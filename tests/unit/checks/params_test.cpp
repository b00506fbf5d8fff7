// Parameter readers, the shared helpers and the dispatcher.
#include <cmath>

#include "checks/checks.h"
#include "checks/net.h"
#include "checks/wire.h"
#include "fixture.h"

namespace {

using checks::Params;
using checkstest::Json;
using checkstest::P;

// Checks how loosely typed JSON parameters become strings, integers and booleans, and how the
// shared helpers format times, addresses, errors and text. The conversion tests are tables: each
// case stores one value under "k", reads it back with a default, and compares, so a default in the
// result means that the value was unusable. The last tests call the dispatcher with unknown types
// and check that result details are cut to a bounded size.
TEST(Params, StrConversions) {
  struct Case {
    Json value;
    std::string want;
  };
  // Whole doubles lose their fraction, so 443.0 reads "443", and large ones are written out in
  // full without an exponent. Null, arrays and objects have no text form and give the default.
  const std::vector<Case> cases = {
      {"text", "text"},
      {443, "443"},
      {443.0, "443"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {true, "true"},
      {false, "false"},
      {nullptr, "def"},
      {Json::array({1, 2}), "def"},
      {Json::object({{"a", 1}}), "def"},
  };
  for (const auto& c : cases) {
    Params p{{"k", c.value}};
    EXPECT_EQ(checks::Str(p, "k", "def"), c.want) << c.value.dump();
  }
  EXPECT_EQ(checks::Str({}, "k", "def"), "def");
  // A key that differs only in case counts as missing.
  EXPECT_EQ(checks::Str(Params{{"K", "x"}}, "k", "def"), "def") << "keys are case-sensitive";
}

TEST(Params, IntConversions) {
  struct Case {
    Json value;
    int64_t want;
  };
  // Fractions are cut toward zero: 25.9 gives 25 and -25.9 gives -25. A string must be an optional
  // single sign followed by digits and nothing else, so "80a" and " 25" fall back to -1, as do
  // booleans and numbers too large for 64 bits.
  const std::vector<Case> cases = {
      {25, 25},         {25.0, 25},      {25.9, 25},      {-25.9, -25},   {"25", 25},
      {"-7", -7},       {"+7", 7},       {"80a", -1},     {" 25", -1},    {"25 ", -1},
      {"", -1},         {"-", -1},       {"+-1", -1},     {"0x10", -1},   {"99999999999999999999", -1},
      {true, -1},       {nullptr, -1},   {Json::array(), -1}, {1e300, -1},
  };
  for (const auto& c : cases) {
    Params p{{"k", c.value}};
    EXPECT_EQ(checks::Int(p, "k", -1), c.want) << c.value.dump();
  }
  EXPECT_EQ(checks::Int({}, "k", 443), 443);
}

TEST(Params, BoolConversions) {
  struct Case {
    Json value;
    bool def;
    bool want;
  };
  // Where a value is usable, the default is the opposite of the wanted answer, so the result
  // cannot come from the default by accident. Only the exact strings "true", "1" and "yes" are
  // true; other strings, "TRUE" and the empty one included, are false even when the default is
  // true. Null, arrays and objects keep the default.
  const std::vector<Case> cases = {
      {true, false, true},        {false, true, false},     {1, false, true},       {0, true, false},
      {0.0, true, false},         {-0.5, false, true},      {"true", false, true},  {"1", false, true},
      {"yes", false, true},       {"false", true, false},   {"0", true, false},     {"no", true, false},
      {"", true, false},          {"TRUE", true, false},    {"Yes", true, false},   {nullptr, true, true},
      {Json::array({1}), true, true}, {Json::object(), false, false},
  };
  for (const auto& c : cases) {
    Params p{{"k", c.value}};
    EXPECT_EQ(checks::Bool(p, "k", c.def), c.want) << c.value.dump() << " default " << c.def;
  }
  // NaN compares unequal to zero, so it follows the rule for nonzero numbers.
  Params nan{{"k", std::nan("")}};
  EXPECT_TRUE(checks::Bool(nan, "k", false)) << "NaN counts as true";
}

TEST(Helpers, MsRoundsToWholeMicroseconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(checks::ms(nanoseconds(0)), 0.0);
  EXPECT_EQ(checks::ms(nanoseconds(1'234'567'499)), 1234.567);
  // Halves round away from zero: 1234567.5 µs becomes 1234568 µs, or 1234.568 ms. The 2500 ns case
  // tells this apart from rounding to even, which would give 0.002.
  EXPECT_EQ(checks::ms(nanoseconds(1'234'567'500)), 1234.568);
  EXPECT_EQ(checks::ms(nanoseconds(2'500)), 0.003);
  EXPECT_EQ(checks::ms(nanoseconds(2'499)), 0.002);
  EXPECT_EQ(checks::ms(nanoseconds(-2'500)), -0.003);
}

TEST(Helpers, ShortTrimsAndCuts) {
  EXPECT_EQ(checks::short_("  connection refused \n"), "connection refused");
  // 120 bytes is the longest text kept whole; one more byte brings the ellipsis.
  std::string exact(120, 'x');
  EXPECT_EQ(checks::short_(exact), exact);
  EXPECT_EQ(checks::short_(exact + "y"), exact + "…");
  // A cut never leaves half a character behind.
  std::string wide = std::string(119, 'x') + "é and more";
  EXPECT_EQ(checks::short_(wide), std::string(119, 'x') + "…");
  EXPECT_EQ(checks::short_("\u00a0 unicode space \u3000"), "unicode space");
}

TEST(Helpers, HostPortAndErrno) {
  EXPECT_EQ(checks::hostPort("192.0.2.1", "25"), "192.0.2.1:25");
  // An IPv6 address needs brackets, or its colons would run into the port's.
  EXPECT_EQ(checks::hostPort("2001:db8::1", "53"), "[2001:db8::1]:53");
  // A known error number passes through. A timeout without one becomes 110, ETIMEDOUT on Linux,
  // and an error with neither becomes 1.
  EXPECT_EQ(checks::errno_({common::Error("x"), 111, false}), 111);
  EXPECT_EQ(checks::errno_({common::Error("x"), 0, true}), 110);
  EXPECT_EQ(checks::errno_({common::Error("x"), 0, false}), 1);
}

TEST(Helpers, BannerText) {
  struct Case {
    std::string raw, want;
  };
  // The two bad bytes in a row become a single "?", as does a sequence cut off at the end. Valid
  // UTF-8 is kept, and surrounding white space is dropped.
  const std::vector<Case> cases = {
      {"SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2"},
      {"", ""},
      {" \t\r\n", ""},
      {"220 h\xff\xfe ready", "220 h? ready"},
      {"a\xc3", "a?"},
      {"caf\xc3\xa9", "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::bannerText(c.raw), c.want) << c.raw;
}

TEST(Run, UnknownTypeIsAResult) {
  checks::Request req{.Type = "icmp", .Address = "192.0.2.1", .IP = "192.0.2.1"};
  auto r = checks::Run(checkstest::ctx(), req);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Ms, 0);
  // The request names an address, but nothing was contacted, so the result does not claim one.
  EXPECT_EQ(r.IP, "");
  EXPECT_EQ(r.Msg, "unsupported type icmp");
  EXPECT_EQ(r.Detail.at("error"), "unsupported check type icmp");
  // The comparison is exact.
  req.Type = "TCP";
  EXPECT_EQ(checks::Run(checkstest::ctx(), req).Msg, "unsupported type TCP");
}

TEST(Run, DetailIsBoundedWhateverTheTargetSends) {
  checks::Request req{.Type = std::string(1 << 20, 'x'), .Address = "192.0.2.1"};
  auto r = checks::Run(checkstest::ctx(), req);
  const auto& err = r.Detail.at("error").get_ref<const std::string&>();
  // The ellipsis is three bytes in UTF-8 and comes on top of the limit, hence the + 3 in the
  // bounds below.
  EXPECT_EQ(err.size(), checks::kMaxDetailText + std::string_view("…").size());
  EXPECT_TRUE(err.starts_with("unsupported check type xxx"));

  common::json::JsonMap d;
  // 5000 strings of 3000 bytes are 15 million bytes, so both the number of items and the length of
  // each have to be cut.
  d["sans"] = std::vector<std::string>(5000, std::string(3000, 'n'));
  d["final_url"] = "http://a/" + std::string(100000, 'p');
  d["bytes"] = 123;
  d["answers"] = std::vector<std::string>{"192.0.2.1"};
  checks::BoundDetail(d);
  EXPECT_EQ(d.at("sans").size(), checks::kMaxDetailItems);
  EXPECT_LE(d.at("sans")[0].get_ref<const std::string&>().size(), checks::kMaxDetailText + 3);
  EXPECT_LE(d.at("final_url").get_ref<const std::string&>().size(), checks::kMaxDetailText + 3);
  // Numbers and short lists must come through unchanged.
  EXPECT_EQ(d.at("bytes"), 123);
  EXPECT_EQ(d.at("answers"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_LT(common::json::Encode(common::json::Json(d)).size(), 300000u);
}

}  // namespace
