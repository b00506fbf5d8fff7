/*
 * Tests both directions of the JSON layer: a streaming writer with fast paths for numbers, and a
 * parser with a typed record reader on top. The fast paths are compared with a slower general form
 * over many values, since their output must be identical. The reader tests fix which mismatches
 * fail a record and which are ignored. Nesting is tested far beyond the parser's limit, because
 * input depth must not turn into stack depth.
 */
#include "common/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using common::json::Writer;

std::string num(double v) {
  std::string s;
  common::json::AppendDouble(s, v);
  return s;
}

TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  // Plain digits are used from 1e-6 up to just below 1e21 and an exponent outside that, without
  // padding zeros: 1e-7, not 1e-07. NaN and infinity have no JSON form and become null.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {3, "3"},
      {12.345, "12.345"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.234e-10, "1.234e-10"},
      {5e-324, "5e-324"},
      {1784567890.123456, "1784567890.123456"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(num(v), want);
}

// Unix times take a short cut; it must write what std::to_chars writes,
// digit for digit, for every double of its range and none outside it.
TEST(JsonWriter, TimesWrittenAsTheGeneralFormWritesThem) {
  // Fixed notation with no precision gives the shortest digits that read back as the same double.
  // It agrees with the writer only where the writer uses no exponent, so every value below stays
  // in that range.
  auto general = [](double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
  };
  // Assembles a double from its bits: the exponent is stored with 1023 added, above 52 mantissa
  // bits. For example, at(30, 0) is 2^30 = 1073741824. The mask lets callers pass any 64 random
  // bits.
  auto at = [](int exp, uint64_t mantissa) {
    return std::bit_cast<double>((static_cast<uint64_t>(exp + 1023) << 52) | (mantissa & ((uint64_t{1} << 52) - 1)));
  };
  // The edges 2^30, 10^10 and 2^34 come with a neighbouring double, so that a short cut with a
  // boundary off by one step is caught. The negative, small and very large values must take the
  // general path.
  std::vector<double> values = {
      1784567890.123456, 1765856123.0, 1765856123.5, 1765856123.1, 1765856123.001, 1765856123.0000001,
      std::nextafter(1073741824.0, 0.0), 1073741824.0, std::nextafter(1073741824.0, 2e9), 9999999999.999998,
      10000000000.0, std::nextafter(10000000000.0, 0.0), std::nextafter(17179869184.0, 0.0), 17179869184.0,
      -1765856123.25, 0.5, 1e15};
  // Exponents 30 to 33 cover 2^30 up to 2^34; 29 and 34 lie just outside. The mantissas sit at the
  // ends and around the middle, where rounding is most delicate.
  for (int exp = 29; exp <= 34; ++exp)
    for (uint64_t mantissa : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, (uint64_t{1} << 52) - 1,
                              (uint64_t{1} << 51), (uint64_t{1} << 51) + 1, (uint64_t{1} << 51) - 1})
      values.push_back(at(exp, mantissa));
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1'000'000; ++i) {
    values.push_back(at(30 + static_cast<int>(rng() % 4), rng()));  // any bits of the range
    // Times as the clock gives them: nanoseconds, microseconds, milliseconds.
    int64_t ns = 1'700'000'000'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000'000'000'000);
    // The nanosecond count lies between 1.7e18 and 2.7e18, which fits in int64_t. The integer
    // divisions below cut it to whole microseconds or milliseconds before the conversion.
    values.push_back(static_cast<double>(ns) / 1e9);
    values.push_back(static_cast<double>(ns / 1000) / 1e6);
    values.push_back(static_cast<double>(ns / 1'000'000) / 1e3);
  }
  // Stops at the first mismatch, as a broken short cut could fail a million times. The hex form
  // shows the exact double.
  for (double v : values) ASSERT_EQ(num(v), general(v)) << std::hexfloat << v;
}

// Thousandths take a short cut; it must write what the general form writes
// for the nearest double, over the whole range the history packs (below
// 2^30) and beyond.
TEST(JsonWriter, ThousandthsWrittenAsTheirDouble) {
  // Writes k thousandths both ways: k = 1500 must give 1.5, with no trailing zeros, and k = 1 must
  // give 0.001.
  auto both = [](uint64_t k) {
    std::string fast;
    common::json::AppendThousandths(fast, k);
    return std::pair{fast, num(static_cast<double>(k) / 1000.0)};
  };
  for (uint64_t k : {0ull, 1ull, 10ull, 45ull, 100ull, 500ull, 1000ull, 1001ull, 1500ull, 999999ull,
                     (1ull << 30) - 1, 123456789012ull}) {
    auto [fast, general] = both(k);
    EXPECT_EQ(fast, general) << k;
  }
  for (uint64_t k = 0; k < 2'000'000; ++k) {
    auto [fast, general] = both(k);
    ASSERT_EQ(fast, general) << k;
  }
  for (uint64_t k = 1ull << 30, step = 7919; k < (1ull << 34); k += step * 1'000'003) {
    auto [fast, general] = both(k);
    ASSERT_EQ(fast, general) << k;
  }
}

TEST(JsonWriter, StringsEscapedLikeTheWire) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x08\x0c", R"("\u0008\u000c")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"日本 ☺", R"("日本 ☺")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    Writer(&out).String(in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriter, RecordsKeepOrderAndOptionalsAreNull) {
  std::string out;
  std::optional<double> none, some = 1.25;
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  Writer w(&out);
  // Fields come out in the order of the calls, but a map is sorted by key. The empty "src"
  // disappears with its name, whereas an empty optional is written as null. The last number is
  // 2^53 + 1, which would lose its final digit if it passed through a double.
  w.BeginObject()
      .Field("t", 1700000000.5)
      .Field("check_id", int64_t{42})
      .FieldOmitEmpty("src", "")
      .FieldOmitEmpty("ip", "127.0.0.1")
      .Field("min", none)
      .Field("max", some)
      .Field("map", m)
      .Field("list", std::vector<int>{})
      .Key("payload")
      .Raw(R"({"z":1,"a":[true]})")
      .Field("big", int64_t{9007199254740993})
      .EndObject();
  EXPECT_EQ(out,
            R"({"t":1700000000.5,"check_id":42,"ip":"127.0.0.1","min":null,"max":1.25,"map":{"a":1,"b":2},"list":[],"payload":{"z":1,"a":[true]},"big":9007199254740993})");
}

TEST(JsonWriter, IndentedLikeGoMarshalIndent) {
  std::string out;
  Writer w(&out, 2);
  // Empty containers stay on one line: "c" is written as {} with no break inside.
  w.BeginObject().Field("a", 1).Key("b").BeginArray().Value(1).Value("x").EndArray().Key("c").BeginObject().EndObject().EndObject();
  EXPECT_EQ(out, "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

TEST(JsonWriter, EncodesParsedValuesSortedByName) {
  // The value of "u" is 2^64 - 1, too large for a signed 64-bit integer, so it shows that unsigned
  // numbers are kept exactly.
  auto v = common::json::Parse(R"({"b":[1,2.5,"<"],"a":null,"c":{"y":true,"x":-3},"u":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(common::json::Encode(*v),
            R"({"a":null,"b":[1,2.5,"\u003c"],"c":{"x":-3,"y":true},"u":18446744073709551615})");
}

// The non-zero defaults make it visible when a null or absent field leaves a member alone.
struct Rec {
  int64_t id = 7;
  int small = 0;
  std::string name = "keep";
  double x = 0;
  bool flag = false;
  std::vector<std::string> list;
  common::json::Json any;
};

common::Status readRec(std::string_view text, Rec& r) {
  auto j = common::json::Parse(text);
  // Text that does not parse is reported here, before any member of the record is touched.
  if (!j) return common::Fail(j.error());
  common::json::ObjectReader rd(*j, "rec");
  // The calls can be chained without checking each one, because the reader holds on to an error
  // until status() is asked for.
  rd.Int("id", r.id).Int("small", r.small).String("name", r.name).Double("x", r.x).Bool("flag", r.flag).Strings("list", r.list).Any("any", r.any);
  return rd.status();
}

TEST(JsonReader, DecodesLikeTheCenterRecords) {
  Rec r;
  ASSERT_TRUE(readRec(R"({"ID":12,"Name":null,"X":3,"FLAG":true,"list":["a"],"unknown":{"deep":[1]},"any":{"k":[1,"v"]}})", r));
  EXPECT_EQ(r.id, 12);          // matched without regard to case
  EXPECT_EQ(r.name, "keep");    // null leaves the member as it was
  EXPECT_EQ(r.x, 3.0);          // an integer is a fine double
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.list, std::vector<std::string>{"a"});
  EXPECT_EQ(r.any.dump(), R"({"k":[1,"v"]})");  // kept opaque
}

TEST(JsonReader, WrongKindsFailTheWholeRecord) {
  // A whole number written as 1e2 is still refused, because the parser holds it as a double.
  // 4294967296 is 2^32, too wide for the int member though it would fit id, and 2^64 - 1 is too
  // wide even for id. Unknown names are ignored, but a known name of the wrong kind is an error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"12"})", "json: cannot unmarshal string into id of type int"},
      {R"({"id":12.5})", "json: cannot unmarshal number 12.5 into id of type int"},
      {R"({"id":1e2})", "json: cannot unmarshal number 100.0 into id of type int"},
      {R"({"id":18446744073709551615})", "json: cannot unmarshal number 18446744073709551615 into id of type int"},
      {R"({"small":4294967296})", "json: cannot unmarshal number 4294967296 into small of type int"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into flag of type bool"},
      {R"({"list":"a"})", "json: cannot unmarshal string into list of type []string"},
      {R"([1])", "json: cannot unmarshal array into rec of type object"},
  };
  for (const auto& [text, want] : cases) {
    Rec r;
    auto st = readRec(text, r);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().text(), want);
  }
  Rec r;
  auto st = readRec("{\"id\":", r);
  ASSERT_FALSE(st);
  // Only the prefix is compared, since the rest is the parser's own wording.
  EXPECT_EQ(st.error().text().rfind("invalid json: ", 0), 0u) << st.error().text();
}

}  // namespace

namespace {

// Puts a 1 inside depth pairs of the given brackets: nested(2) is [[1]]. An opening text may hold
// more than one bracket, and then each turn adds more than one level.
std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedNotRecursed) {
  using common::json::kMaxDepth;
  // The limit itself is allowed; the first case below is one level deeper and must fail.
  EXPECT_TRUE(common::json::Parse(nested(kMaxDepth)));
  const std::string cases[] = {
      nested(kMaxDepth + 1),
      nested(100000),  // a 200 KB body that used to end the process
      nested(100000, "{\"a\":", "}"),
      "[" + nested(200000, "{\"k\":[", "]}") + "]",
  };
  for (const auto& text : cases) {
    auto r = common::json::Parse(text);
    // Shows just the start of the text, which can be over a megabyte long.
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_NE(r.error().text().find("nesting deeper than 128"), std::string::npos) << r.error().text();
  }
}

TEST(JsonParse, NestingDepthIgnoresBracketsInStrings) {
  // The result is the deepest level reached, not the balance at the end. An escaped backslash does
  // not escape the quote after it, so in the fifth row the string has ended and the bracket
  // counts. Surplus closing brackets cannot push the depth below zero, so "]]]][" still reaches 1.
  const std::pair<std::string, int> cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":1}],"c":{}})", 3},
      {R"(["[[[[", "\"[[[", {"x":"]]]"}])", 2},
      {R"("\\" [)", 1},
      {"]]]][", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(common::json::NestingDepth(text), want) << text;
}

TEST(JsonWriter, DeepValuesAreWrittenWithoutRecursion) {
  // Built in place (not parsed), deeper than any stack would take recursively.
  common::json::Json v = 1;
  // Moving the value into its new wrapper keeps each turn cheap; a copy would walk the whole depth
  // built so far.
  for (int i = 0; i < 200000; ++i) {
    common::json::Json wrap = common::json::Json::array();
    wrap.push_back(std::move(v));
    v = std::move(wrap);
  }
  std::string out = common::json::Encode(v);
  EXPECT_EQ(out, nested(200000));
  // The same path with objects and arrays mixed: after an inner container closes, the writer must
  // return to the right parent with its commas, closing bracket and sorted names intact.
  EXPECT_EQ(common::json::Encode(common::json::Json::parse(R"({"b":[1,{"c":null}],"a":"x<"})")),
            R"({"a":"x\u003c","b":[1,{"c":null}]})");
}

}  // namespace
