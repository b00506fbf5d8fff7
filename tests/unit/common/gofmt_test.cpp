/*
 * Pins down helpers that give Go's text forms in C++: quoting, list and boolean formatting, path
 * cleaning, byte-limited shortening and wrapped errors. Most of it compares exact strings, so a
 * change in punctuation or escaping shows up here. Errors are also compared by identity, which
 * wrapping must preserve.
 */
#include "common/gofmt.h"
#include "common/result.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  std::string in, want;
};

// Expected texts are what Go's strconv.Quote returns for the same bytes.
TEST(Quote, MatchesGo) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"日本語", R"("日本語")"},
      {"☺", R"("☺")"},
      {"😀", R"("😀")"},
      {"e\xcc\x81", "\"e\xcc\x81\""},            // combining mark is printable
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // private use
      {"a b", R"("a b")"},
      {"80, 443", R"("80, 443")"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.want) << c.want;
}

TEST(Format, GoVerbsThroughFmt) {
  std::vector<int> ports{80, 443};
  std::vector<std::string> empty;
  EXPECT_EQ(fmt::format("{}", common::V(ports)), "[80 443]");
  EXPECT_EQ(fmt::format("{}", common::V(empty)), "[]");
  EXPECT_EQ(fmt::format("{} {}", true, false), "true false");
  EXPECT_EQ(fmt::format("unknown command {}", common::Q("Run\n")), "unknown command \"Run\\n\"");
}

TEST(Path, CleanAndJoin) {
  // In "a/./b/../c" the dot vanishes and ".." cancels b, leaving "a/c". At the root ".." has
  // nothing to cancel and is dropped, but a relative path must keep it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/srv/p/", "/srv/p"}, {"/srv//p///data", "/srv/p/data"},
      {"a/./b/../c", "a/c"}, {"/../x", "/x"},      {"../a", "../a"},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::CleanPath(in), want) << in;
  EXPECT_EQ(common::JoinPath({"/srv/p/", "data"}), "/srv/p/data");
  // An empty part adds no slash of its own.
  EXPECT_EQ(common::JoinPath({"/opt/velto-probe", "", "VERSION"}), "/opt/velto-probe/VERSION");
}

TEST(Text, ShortenBytesKeepsWholeSequences) {
  EXPECT_EQ(common::ShortenBytes("abcdef", 3), "abc");
  EXPECT_EQ(common::ShortenBytes("ab", 3), "ab");
  // "é" is two bytes; cutting inside it steps back before it.
  EXPECT_EQ(common::ShortenBytes("aé", 2), "a");
  EXPECT_EQ(common::TrimSpace("  x y \n"), "x y");
}

TEST(Errors, WrapKeepsIdentityAndComposesText) {
  const common::Error sentinel = common::MakeSentinel("401 unauthorized");
  // Each wrap puts its text in front, so the outermost context comes first. The format arguments
  // apply to the inner wrap alone.
  common::Error wrapped = common::Wrap(common::Wrap(sentinel, "{} {}", "POST", "/api/heartbeat"), "heartbeat");
  EXPECT_EQ(wrapped.text(), "heartbeat: POST /api/heartbeat: 401 unauthorized");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(common::Error("401 unauthorized").Is(sentinel));  // same text, other identity
  // cause() takes off one layer, here "heartbeat", and not the whole chain.
  EXPECT_EQ(fmt::format("error: {}", wrapped.cause()), "error: POST /api/heartbeat: 401 unauthorized");
  // The system's message starts in lower case, as Go writes it.
  EXPECT_EQ(common::ErrnoError("open x", ENOENT).text(), "open x: no such file or directory");
}

}  // namespace
