// The attempts of an enrollment on a fake clock: which answers are retried,
// what the operator is told, and the pauses between attempts.
#include <gtest/gtest.h>

#include "common/fake_clock.h"
#include "install/install.h"

namespace install {
namespace {

using common::ErrorKind;
using std::chrono::seconds;

// Goes through EnrollError::Err() so that enrollAttempts gets an error of the API's own making,
// with the HTTP code and body in it.
common::Error answer(long code, const std::string& body = "{}") { return api::EnrollError{code, body}.Err(); }

TEST(EnrollAttempts, RetriesPacedOnTheClock) {
  // An Io error stands for a center that gave no answer. It is retried like a 429, and the
  // operator sees its whole wrapped text.
  const common::Error unreachable = common::Error("connection refused", ErrorKind::Io).Wrap("post \"http://127.0.0.1:19/probe/enroll\"");
  struct Case {
    const char* name;
    std::vector<common::Error> failures;  // before success, or all of them
    bool succeedsAfter;
    std::vector<std::string> said;
    std::string error;  // "" for success
    int pauses;
  } cases[] = {
      {"429 three times", {answer(429), answer(429), answer(429)}, false,
       {"⚠ center rate limit — retrying in 10 s", "⚠ center rate limit — retrying in 10 s",
        "⚠ center rate limit — retrying in 10 s"},
       "enrollment failed after 3 attempts", 2},
      {"429 then 200", {answer(429), answer(429)}, true,
       {"⚠ center rate limit — retrying in 10 s", "⚠ center rate limit — retrying in 10 s"}, "", 2},
      {"unreachable three times", {unreachable, unreachable, unreachable}, false,
       std::vector<std::string>(3, "⚠ center unreachable (" + unreachable.text() + ") — retrying in 10 s"),
       "enrollment failed after 3 attempts", 2},
      {"500 ends at once", {answer(500, R"({"error":"boom"})")}, false, {}, R"(enroll: http 500: {"error":"boom"})", 0},
      {"404", {answer(404)}, false, {}, "center rejected enrollment (404): unknown organization key or wrong center URL",
       0},
      {"409 without a terminal", {answer(409)}, false, {},
       "name \"edge1\" is already taken on the center — pass another with --name", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    common::FakeClock clock;
    const auto t0 = clock.Steady();
    Identity id;
    id.name = "edge1";
    size_t calls = 0;
    // The messages are printed to stdout, so capture covers just the call and ends before any
    // assertion can leave the test.
    testing::internal::CaptureStdout();
    auto r = enrollAttempts(
        id, nullptr,
        [&](const Identity&) -> common::Result<api::EnrollResp> {
          // Failures are handed out in order, then success. A call too many in a failing case
          // would therefore succeed and be caught by ASSERT_FALSE below.
          if (calls < tc.failures.size()) return common::Fail(tc.failures[calls++]);
          ++calls;
          return api::EnrollResp{7, "edge1", "pending"};
        },
        clock);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> said;
    // Splits the output at line feeds; text after the last one would not be counted as a message.
    for (size_t p = 0, nl; (nl = out.find('\n', p)) != std::string::npos; p = nl + 1) said.push_back(out.substr(p, nl - p));
    EXPECT_EQ(said, tc.said);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->ProbeID, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.error);
    }
    EXPECT_EQ(calls, tc.failures.size() + (tc.succeedsAfter ? 1 : 0));
    // Every pause is kEnrollPause, none after the last attempt.
    auto sleeps = clock.Sleeps();
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(tc.pauses));
    // Sleeps are compared as points in time from t0, so they add up: the first pause ends at 10 s
    // and the second at 20 s. The fake clock moves only by these pauses here, so the test itself
    // does not wait.
    for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i] - t0, seconds(10) * static_cast<int>(i + 1));
  }
}

}  // namespace
}  // namespace install
