// Error texts, keys, tokens and bodies: the parts of the module that need no peer.
#include <zlib.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "api/client.h"

namespace {

// Pins exact outputs for error texts, keys, encoded bodies and header lookups, using fixed inputs
// wherever a full value is compared. Compressed bodies are checked by a round trip: api::Gzip
// packs them and gunzip, a small zlib loop in this file, unpacks them for comparison with the
// input. The tests share no state, so they can run in any order.
TEST(HTTPErrorTest, TextShortensTheBodyByBytes) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    const char* name;
    long code;
    // Blanks are trimmed before the cut: 200 letters and a newline count as exactly 200 and get no
    // ellipsis. The cut is by bytes, so 199 letters plus the first byte of a two-byte character
    // make 200 and leave half a character.
    std::string body, want;
  } cases[] = {
      {"300 letters in blanks", 400, "  " + std::string(300, 'x') + "  ", "http 400: " + std::string(200, 'x') + "…"},
      {"exactly 200", 500, std::string(200, 'y') + "\n", "http 500: " + std::string(200, 'y')},
      {"empty", 404, " \t\n", "http 404: "},
      {"cut inside a character", 418, std::string(199, 'z') + e + "tail",
       "http 418: " + std::string(199, 'z') + "\xC3" + "…"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api::HTTPError he{tc.code, tc.body};
    EXPECT_EQ(he.Text(), tc.want);
    EXPECT_EQ(he.Err().text(), tc.want);
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ((api::EnrollError{tc.code, tc.body}.Text()), "enroll: " + tc.want);
    // The status travels in the error, not in its text.
    auto back = common::Wrap(he.Err(), "GET /x");
    EXPECT_EQ(back.kind(), common::ErrorKind::Http);
    EXPECT_EQ(back.HttpStatus(), tc.code);
    EXPECT_EQ((api::EnrollError{tc.code, tc.body}.Err().HttpStatus()), tc.code);
  }
  // Text that looks like an answer is not one.
  EXPECT_EQ(common::Error("http 404: GET /x: server 503").HttpStatus(), 0);
  EXPECT_EQ(common::Error("http: closed").kind(), common::ErrorKind::Other);
  // A 401 is Unauthorized, like the sentinel every 401 of a Client is.
  EXPECT_EQ((api::HTTPError{401, "x"}.Err().kind()), common::ErrorKind::Unauthorized);
  EXPECT_EQ(api::ErrUnauthorized.kind(), common::ErrorKind::Unauthorized);
  EXPECT_EQ(api::ErrUnauthorized.HttpStatus(), 401);
}

TEST(KeysTest, IdempotencyKeysAndTokensAreHexOfRandomBytes) {
  // Byte i is i * 17, so the first sixteen read 00, 11 up to ff. A token takes 24 bytes, and from
  // byte 16 the product wraps: 272 becomes 0x10 and 289 becomes 0x21.
  auto counting = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 17);
  };
  EXPECT_EQ(api::NewIdem(counting), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(api::NewToken(counting), "velto_00112233445566778899aabbccddeeff1021324354657687");

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto k = api::NewIdem();
    auto t = api::NewToken();
    EXPECT_TRUE(std::regex_match(k, std::regex("[0-9a-f]{32}"))) << k;
    EXPECT_TRUE(std::regex_match(t, std::regex("velto_[0-9a-f]{48}"))) << t;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 100u);
}

std::string gunzip(const std::string& gz) {
  z_stream z{};
  // A window of 15 bits is the largest, and adding 16 makes zlib accept only the gzip wrapper.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(256, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    // Doubles the buffer once it is full, 256 to 512 and so on. The output pointer is set again on
    // each pass because resize may move the data.
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_FINISH);
    // Z_BUF_ERROR with room left means the input ran out. Without this exit a truncated stream
    // would loop forever.
    if (rc == Z_BUF_ERROR && z.avail_out > 0) break;  // cut short
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(BodyTest, GzipIsOneStreamOfTheEncodedJSON) {
  api::JSONBody b(common::json::Json{{"b", "<&>"}, {"a", 1}});
  auto enc = b.Encode();
  ASSERT_TRUE(enc);
  // Members come out in key order although b was given first, and the HTML-sensitive characters
  // are escaped.
  EXPECT_EQ(*enc, R"({"a":1,"b":"\u003c\u0026\u003e"})");
  auto gz = api::Gzip(*enc);
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>((*gz)[1]), 0x8b);

  EXPECT_EQ(gunzip(*gz), *enc);

  EXPECT_TRUE(api::JSONBody::Raw("[1, 2]").Encode());
  EXPECT_FALSE(api::JSONBody::Raw("{\"a\":}").Encode());
  EXPECT_FALSE(api::JSONBody::Raw("").Encode());
}

// Whatever the input compresses to, the output grows to hold it: empty,
// rows that shrink to a tenth, and random bytes that grow a little.
TEST(BodyTest, GzipOfAnySize) {
  std::string rows = "[";
  for (int i = 0; i < 3000; ++i) rows += R"({"t":1765771200.5,"check_id":)" + std::to_string(i) + R"(,"sent":3,"recv":3},)";
  rows.back() = ']';
  std::string noise(300000, '\0');
  // A fixed non-zero seed makes the noise the same on each run; an xorshift generator started at
  // zero would stay at zero.
  uint64_t x = 88172645463325252ull;
  for (auto& ch : noise) x ^= x << 13, x ^= x >> 7, x ^= x << 17, ch = static_cast<char>(x);
  for (const std::string* in : {&rows, &noise}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, in->size()}) {
      auto gz = api::Gzip(std::string_view(*in).substr(0, n));
      ASSERT_TRUE(gz) << n;
      EXPECT_TRUE(gunzip(*gz) == in->substr(0, n)) << n;
    }
  }
}

// A view is sent as the caller's own text, checked but not copied.
TEST(BodyTest, ViewIsTheCallersText) {
  const std::string text = R"({"ping":[1,2]})";
  std::string buf;
  auto v = api::JSONBody::View(text).Encode(buf);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data(), text.data());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(*api::JSONBody::View(text).Encode(), text);
  EXPECT_FALSE(api::JSONBody::View(R"({"ping":[1,)").Encode(buf));
  // The encoded text lands in buf and the result only points there, so buf must outlive enc, while
  // the temporary body need not.
  auto enc = api::JSONBody(common::json::Json{{"a", 1}}).Encode(buf);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"a":1})");
  EXPECT_EQ(enc->data(), buf.data());
}

TEST(HeadersTest, SetReplacesWithoutRegardToCase) {
  api::Headers h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  // Set removes both spellings added above, leaving one entry.
  h.Set("ACCEPT", "c");
  ASSERT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Get("accept"), "c");
  h.Del("Accept");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.Get("accept"), "");
}

}  // namespace
