/*
 * Pins down how members of a command payload are read when their JSON type is not the expected
 * one. DecodePayload turns anything but an object into an empty object, so the readers always have
 * an object to look in. They convert what they can and otherwise fall back to empty text, the
 * caller's default or false. Each table gives the member as JSON text, which With() wraps under
 * "k".
 */
#include "probe/commands/payload.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

using common::json::Json;

// A payload whose member "k" is the JSON text given; nullptr: no member.
Payload With(const char* value) {
  return value ? Json::object({{"k", Json::parse(value)}}) : Json::object();
}

TEST(Payload, DecodeKeepsOnlyObjects) {
  EXPECT_EQ(DecodePayload(Json()), Json::object());
  EXPECT_EQ(DecodePayload(Json::parse("[1,2]")), Json::object());
  EXPECT_EQ(DecodePayload(Json::parse("\"x\"")), Json::object());
  EXPECT_EQ(DecodePayload(Json::parse(R"({"a":1})")), Json::parse(R"({"a":1})"));
}

TEST(Payload, Str) {
  struct Case {
    const char* value;  // JSON text of the member "k"; nullptr: no member
    const char* want;
  };
  // Numbers switch to exponent form from a million up and below 0.0001, so 123456 stays as it is
  // while 1000000 reads "1e+06". Objects and arrays give empty text.
  const Case cases[] = {
      {nullptr, ""},           {"null", ""},          {"\"1.2.3\"", "1.2.3"}, {"\"\"", ""},
      {"true", "true"},        {"false", "false"},    {"2", "2"},             {"-7", "-7"},
      {"2.0", "2"},            {"1.5", "1.5"},        {"123456", "123456"},   {"1000000", "1e+06"},
      {"123456789", "1.23456789e+08"}, {"0.0001", "0.0001"}, {"0.00001", "1e-05"}, {"1e21", "1e+21"},
      {"0.1", "0.1"},          {"{\"a\":1}", ""},     {"[1]", ""},
  };
  for (const auto& c : cases) {
    Payload p = With(c.value);
    EXPECT_EQ(plStr(p, "k"), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(Payload, Int) {
  struct Case {
    const char* value;
    int64_t want;  // with default 42
  };
  // Fractions are cut toward zero, so -7.9 gives -7. Text must be a whole integer with at most one
  // sign and no space. Values out of range give the default and are not clamped. INT64_MAX must
  // come back exactly, which a detour through double would spoil by rounding it up to 2^63.
  const Case cases[] = {
      {nullptr, 42},         {"null", 42},       {"7", 7},          {"-7", -7},
      {"7.9", 7},            {"-7.9", -7},       {"0.5", 0},        {"1e3", 1000},
      {"\"12\"", 12},        {"\"+12\"", 12},    {"\"-12\"", -12},  {"\" 12\"", 42},
      {"\"12x\"", 42},       {"\"1.5\"", 42},    {"\"\"", 42},      {"\"++1\"", 42},
      {"true", 42},          {"[1]", 42},        {"1e30", 42},      {"-1e30", 42},
      {"18446744073709551615", 42},              {"\"99999999999999999999\"", 42},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    Payload p = With(c.value);
    EXPECT_EQ(plInt(p, "k", 42), c.want) << (c.value ? c.value : "(absent)");
  }
}

TEST(Payload, Bool) {
  struct Case {
    const char* value;
    bool want;
  };
  // Text counts as true only when it is exactly "true" or "1". A number is true when it is not
  // zero, and 0.5 shows that it is not cut to an integer first.
  const Case cases[] = {
      {nullptr, false}, {"null", false},    {"true", true},    {"false", false}, {"\"true\"", true},
      {"\"1\"", true},  {"\"TRUE\"", false}, {"\"yes\"", false}, {"\"0\"", false}, {"1", true},
      {"0", false},     {"-2", true},       {"0.5", true},     {"0.0", false},   {"{}", false},
  };
  for (const auto& c : cases) {
    Payload p = With(c.value);
    EXPECT_EQ(plBool(p, "k"), c.want) << (c.value ? c.value : "(absent)");
  }
}

}  // namespace
}  // namespace probe
