// The kick request logic, one row per reply of the table.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agentd/kick.h"
#include "config/home_fixture.h"
#include "config/local.h"

namespace {

using Clock = agentd::Kick::Clock;

// Both sides of the tests start from this one token: the fixture derives its signing key from it
// and the Kick under test is built with it, so signatures made here match.
const std::string kToken = "velto_" + std::string(48, 'c');
constexpr int64_t kNow = 1'700'000'000;

// Takes s as whole seconds since the clock's epoch; ms places the moment inside that second.
Clock::time_point at(int64_t s, int ms = 0) {
  return Clock::time_point(std::chrono::seconds(s) + std::chrono::milliseconds(ms));
}

// ts goes in as raw JSON, so a caller can pass null, 1.7e9 or a quoted text; the nonce is quoted
// but not escaped.
std::string body(const std::string& ts, const std::string& nonce) {
  return R"({"ts":)" + ts + R"(,"nonce":")" + nonce + R"("})";
}

class KickTest : public HomeTest {
 protected:
  std::string key_ = config::KickKey(kToken);
  // gtest builds a new fixture for each test, so every test starts with no nonces remembered.
  agentd::Kick kick_{kToken};

  // The clock stands at 999 ms past now, so a test notices if ages stop being counted in whole
  // seconds.
  std::string post(const std::string& b, const std::string& sig, int64_t now = kNow, std::string target = "/kick",
                   std::string method = "POST") {
    auto r = kick_.Handle(method, target, b, sig, "192.0.2.7", at(now, 999));
    return std::to_string(r.status) + " " + r.body;
  }
  // ts and now are separate so that a correctly signed request can arrive late.
  std::string signed_(int64_t ts, const std::string& nonce, int64_t now = kNow) {
    return post(body(std::to_string(ts), nonce), agentd::Sign(key_, ts, nonce), now);
  }
};

TEST_F(KickTest, ReplyTable) {
  const std::string ok = "200 {\"ok\":true,\"version\":\"" + config::Version() + "\"}";
  const std::string notFound = "404 {\"error\":\"not found\"}", badBody = "400 {\"error\":\"bad body\"}",
                    stale = "403 {\"error\":\"stale\"}", badSig = "403 {\"error\":\"bad signature\"}";
  auto s = [&](int64_t ts, const std::string& n) { return agentd::Sign(key_, ts, n); };
  // Valid JSON of 5036 bytes with a correct signature: only the cut, which falls inside the x
  // string, makes it a bad body.
  std::string pad = R"({"ts":1700000000,"nonce":"p","x":")" + std::string(5000, 'x') + "\"}";
  // All rows go through the same kick_, so each accepted row needs a nonce of its own; n3 may
  // repeat because those rows are refused. Rows with an empty signature pin the order of the
  // checks: a bad body or a stale ts is reported before the signature is looked at. The signed
  // text is ts, a dot and the nonce, so s(kNow, "9.f3") signs 1700000000.9.f3, the fraction as
  // written, and is refused because the truncated ts is what counts.
  struct Case {
    const char* name;
    std::string method, target, body, sig, want;
  } cases[] = {
      {"good", "POST", "/kick", body("1700000000", "n1"), s(kNow, "n1"), ok},
      {"query is not part of the path", "POST", "/kick?a=1", body("1700000000", "n2"), s(kNow, "n2"), ok},
      {"GET", "GET", "/kick", body("1700000000", "n3"), s(kNow, "n3"), notFound},
      {"lower-case method", "post", "/kick", body("1700000000", "n3"), s(kNow, "n3"), notFound},
      {"trailing slash", "POST", "/kick/", body("1700000000", "n3"), s(kNow, "n3"), notFound},
      {"other path", "POST", "/Kick", body("1700000000", "n3"), s(kNow, "n3"), notFound},
      {"not json", "POST", "/kick", "nonce=1", "", badBody},
      {"array", "POST", "/kick", "[1]", "", badBody},
      {"no nonce", "POST", "/kick", R"({"ts":1700000000})", "", badBody},
      {"empty nonce", "POST", "/kick", body("1700000000", ""), "", badBody},
      {"nonce not text", "POST", "/kick", R"({"ts":1700000000,"nonce":5})", "", badBody},
      {"no ts", "POST", "/kick", R"({"nonce":"n"})", "", badBody},
      {"null ts", "POST", "/kick", body("null", "n"), "", badBody},
      {"ts text not a number", "POST", "/kick", body("\"soon\"", "n"), "", badBody},
      {"ts text with blanks", "POST", "/kick", body("\" 1700000000\"", "n"), "", badBody},
      {"body cut at 4096 bytes", "POST", "/kick", pad, s(kNow, "p"), badBody},
      {"fraction truncated", "POST", "/kick", body("1700000000.9", "f1"), s(kNow, "f1"), ok},
      {"negative fraction truncated toward zero", "POST", "/kick", body("-0.5", "f2"), s(0, "f2"), stale},
      {"signed over the fraction's text", "POST", "/kick", body("1700000000.9", "f3"), s(kNow, "9.f3"), badSig},
      {"ts as text", "POST", "/kick", body("\"1700000000\"", "t1"), s(kNow, "t1"), ok},
      {"ts as text with fraction", "POST", "/kick", body("\"1700000000.5\"", "t2"), s(kNow, "t2"), ok},
      {"ts in exponent form", "POST", "/kick", body("1.7e9", "t3"), s(kNow, "t3"), ok},
      {"60 s ahead", "POST", "/kick", body("1700000060", "a1"), s(kNow + 60, "a1"), ok},
      {"61 s ahead", "POST", "/kick", body("1700000061", "a2"), s(kNow + 61, "a2"), stale},
      {"60 s behind", "POST", "/kick", body("1699999940", "b1"), s(kNow - 60, "b1"), ok},
      {"61 s behind", "POST", "/kick", body("1699999939", "b2"), s(kNow - 61, "b2"), stale},
      {"huge ts", "POST", "/kick", body("99999999999999999999", "h"), "", stale},
      {"stale without signature", "POST", "/kick", body("1699990000", "st"), "", stale},
      {"no signature", "POST", "/kick", body("1700000000", "s1"), "", badSig},
      {"upper-case signature", "POST", "/kick", body("1700000000", "s2"), "UPPER", badSig},
      {"other key", "POST", "/kick", body("1700000000", "s3"), agentd::Sign("x", kNow, "s3"), badSig},
  };
  for (auto& c : cases) {
    // UPPER is a placeholder: the correct signature with its hex letters raised, so only the case
    // of the letters can cause the refusal.
    if (c.sig == "UPPER") {
      c.sig = s(kNow, "s2");
      for (auto& ch : c.sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // At 999 ms the "60 s behind" row is really 60.999 s old and must still pass, while 61 s is
    // stale.
    auto r = kick_.Handle(c.method, c.target, c.body, c.sig, "192.0.2.7", at(kNow, 999));
    EXPECT_EQ(std::to_string(r.status) + " " + r.body, c.want) << c.name;
  }
}

// The steps build on one table of seen nonces, so their order matters.
TEST_F(KickTest, ReplayTable) {
  const std::string ok = "200 {\"ok\":true,\"version\":\"" + config::Version() + "\"}";
  EXPECT_EQ(signed_(kNow, "r"), ok);
  EXPECT_EQ(signed_(kNow, "r"), "403 {\"error\":\"stale\"}") << "same request again";
  // Time stamp and signature are both good here; the nonce alone gives the replay away.
  EXPECT_EQ(signed_(kNow + 100, "r", kNow + 100), "403 {\"error\":\"stale\"}") << "re-signed within 120 s";
  EXPECT_EQ(kick_.SeenForTest(), 1u);
  // After 120 s the entry is swept; a re-signed request passes again, the
  // old one is stale by its time stamp.
  EXPECT_EQ(signed_(kNow, "r", kNow + 121), "403 {\"error\":\"stale\"}");
  // The sweep happens even though the request that set it off was refused.
  EXPECT_EQ(kick_.SeenForTest(), 0u);
  EXPECT_EQ(signed_(kNow + 121, "r", kNow + 121), ok);
  // Refused requests never enter the table.
  EXPECT_EQ(post(body("1700000200", "forged"), "00", kNow + 200), "403 {\"error\":\"bad signature\"}");
  // The one entry is the "r" accepted at kNow + 121, only 79 s old by now.
  EXPECT_EQ(kick_.SeenForTest(), 1u);
  // A new daemon forgets: the same kick passes again within its window.
  agentd::Kick fresh(kToken);
  auto r = fresh.Handle("POST", "/kick", body("1700000121", "r"), agentd::Sign(key_, kNow + 121, "r"), "", at(kNow + 130));
  EXPECT_EQ(r.status, 200);
}

TEST_F(KickTest, TouchesTheKickFileOnlyWhenAccepted) {
  struct stat st {};
  EXPECT_EQ(post(body("1700000000", "x"), ""), "403 {\"error\":\"bad signature\"}");
  EXPECT_NE(::stat(config::KickFile().c_str(), &st), 0);
  write(config::KickFile(), "keep");
  ::utimensat(AT_FDCWD, config::KickFile().c_str(), nullptr, 0);
  // Sets the file's time to 1 s after the epoch, so the check for more than 1000 below passes only
  // if the accepted kick renewed it.
  struct timespec old[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, config::KickFile().c_str(), old, 0);
  EXPECT_EQ(signed_(kNow, "y").substr(0, 3), "200");
  ASSERT_EQ(::stat(config::KickFile().c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(read(config::KickFile()), "keep") << "never written into";
}

// The other tests sign with the same function they check against, so only this fixed value would
// reveal a change of algorithm or of the signed text.
TEST(Sign, KnownValue) {
  // HMAC-SHA-256("key", "1700000000.abc"), computed independently.
  EXPECT_EQ(agentd::Sign("key", 1700000000, "abc"), "6d9790ada41431ed76ab710684cb02c1230bb11bcd559902cedd20e7ca746292");
  // The minus sign of a negative ts must reach the signed text.
  EXPECT_NE(agentd::Sign("key", -5, "n"), agentd::Sign("key", 5, "n"));
}

}  // namespace
