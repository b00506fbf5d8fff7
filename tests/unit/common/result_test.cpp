// Error kinds and HTTP statuses: where they come from and that wrapping keeps them.
#include <cerrno>

#include <gtest/gtest.h>

#include "common/result.h"

namespace {

using common::Error;
using common::ErrorKind;

TEST(ErrorKindTest, KindAndStatusSurviveWrapping) {
  struct Case {
    const char* name;
    Error err;
    // Four of the errno cases have a kind of their own; EACCES comes out as the general Io.
    ErrorKind kind;
    long status;
  } cases[] = {
      {"empty", Error(), ErrorKind::Other, 0},
      {"plain text", Error("boom"), ErrorKind::Other, 0},
      {"errf", common::Errf("bad port {}", 70000), ErrorKind::Other, 0},
      {"errk", common::Errk(ErrorKind::Parse, "bad port {}", 70000), ErrorKind::Parse, 0},
      {"http answer", Error("http 503: busy", ErrorKind::Http, 503), ErrorKind::Http, 503},
      {"sentinel", common::MakeSentinel("401 unauthorized", ErrorKind::Unauthorized, 401), ErrorKind::Unauthorized,
       401},
      {"enoent", common::ErrnoError("open x", ENOENT), ErrorKind::NotFound, 0},
      {"etimedout", common::ErrnoError(ETIMEDOUT), ErrorKind::Timeout, 0},
      {"ecanceled", common::ErrnoError(ECANCELED), ErrorKind::Canceled, 0},
      {"efbig", common::ErrnoError(EFBIG), ErrorKind::TooLarge, 0},
      {"eacces", common::ErrnoError("open x", EACCES), ErrorKind::Io, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.err.kind(), tc.kind) << common::KindName(tc.err.kind());
    EXPECT_EQ(tc.err.HttpStatus(), tc.status);
    // Twice wrapped, once through the fmt form: the text grows, the kind
    // and status stay, and the original is still found by identity.
    Error w = common::Wrap(tc.err.Wrap("inner"), "outer {}", 1);
    EXPECT_EQ(w.kind(), tc.kind);
    EXPECT_EQ(w.HttpStatus(), tc.status);
    // The first case is an empty Error, which tests as false, so identity and joined text are
    // checked only for real errors.
    if (tc.err) {
      EXPECT_TRUE(w.Is(tc.err));
      // Each wrap puts its text in front: "boom" becomes "inner: boom" and then "outer 1: inner:
      // boom".
      EXPECT_EQ(w.text(), "outer 1: inner: " + tc.err.text());
    }
  }
}

TEST(ErrorKindTest, FailCarriesTheKindIntoTheResult) {
  common::Result<int> r = common::Fail(ErrorKind::TooLarge, "{} rows over the cap", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(r.error().text(), "5 rows over the cap");
  common::Status plain = common::Fail("no kind");
  EXPECT_EQ(plain.error().kind(), ErrorKind::Other);
}

TEST(ErrorKindTest, EveryKindHasAName) {
  // The list is written by hand, so a kind added to the enum is covered only once it is added here
  // too.
  for (auto k : {ErrorKind::Other, ErrorKind::Io, ErrorKind::Timeout, ErrorKind::Canceled, ErrorKind::Parse,
                 ErrorKind::Http, ErrorKind::Unauthorized, ErrorKind::NotFound, ErrorKind::TooLarge})
    EXPECT_FALSE(common::KindName(k).empty());
  EXPECT_EQ(common::KindName(ErrorKind::NotFound), "not found");
}

}  // namespace

namespace {

// The sink is a lambda without captures and reaches the test's local vector through this pointer,
// which is valid only while that test runs.
std::vector<std::string>* g_seen = nullptr;

TEST(BestEffortTest, FailuresReachTheSinkAndNothingElse) {
  std::vector<std::string> seen;
  g_seen = &seen;
  common::SetBestEffortSink([](std::string_view what, const common::Error& err) {
    g_seen->push_back(fmt::format("{}: {}", what, err));
  });
  // The first three calls carry no failure, an empty Error included, and must leave no entry in
  // the sink.
  common::BestEffort("ok status", common::Ok());
  common::BestEffort("ok value", common::Result<int>(3));
  common::BestEffort("empty error", Error());
  common::BestEffort("status", common::Status(common::Fail("disk full")));
  common::BestEffort("value", common::Result<int>(common::Fail("bad {}", 1)));
  common::BestEffortSys("syscall ok", 0);
  // The reason in the expected text comes from errno, so it has to be set right before the call
  // that reports -1.
  errno = ENOENT;
  common::BestEffortSys("rename x", -1);
  common::SetBestEffortSink(nullptr);  // back to standard error
  // Cleared only after the sink has been taken down, since a failure reported in between would go
  // through a null pointer.
  g_seen = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"status: disk full", "value: bad 1",
                                            "rename x: no such file or directory"}));
}

}  // namespace
