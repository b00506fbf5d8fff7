/*
 * Checks how install questions are put to an operator and how the answers are trimmed, validated
 * and normalised. FakeTTY feeds prepared input to a Terminal through one memory stream and
 * collects its output in another, so a test can compare both the value returned and the exact text
 * shown. The cases go from a single question, through flag values with no terminal, to the retry
 * loop that re-asks after a bad answer and gives up after five.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "install/install.h"

namespace install {
namespace {

// A terminal whose operator types `input`; what the program wrote is kept.
class FakeTTY {
 public:
  // fmemopen reads straight from the buffer of in_, which is why the input is copied into a member
  // that lives as long as the stream.
  explicit FakeTTY(const std::string& input) : in_(input) {
    inF_ = fmemopen(in_.data(), in_.size(), "r");
    outF_ = open_memstream(&buf_, &len_);
    tty_ = std::make_unique<Terminal>(inF_, outF_);
  }
  // The terminal goes first because it uses both streams. The output buffer is freed after fclose,
  // which may still write to it; open_memstream leaves that free to the caller.
  ~FakeTTY() {
    tty_.reset();
    std::fclose(inF_);
    std::fclose(outF_);
    std::free(buf_);
  }
  Terminal* get() { return tty_.get(); }
  // buf_ and len_ are brought up to date by a flush, so without it the text could be stale or
  // missing.
  std::string shown() {
    std::fflush(outF_);
    return std::string(buf_, len_);
  }

 private:
  std::string in_;
  std::FILE* inF_;
  std::FILE* outF_;
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::unique_ptr<Terminal> tty_;
};

TEST(Ask, PromptDefaultAndTrim) {
  struct Case {
    const char* input;
    const char* dflt;
    const char* want;
    const char* prompt;
  } cases[] = {
      {"  kyiv  \n", "", "kyiv", "City: "},
      {"\n", "lviv", "lviv", "City [lviv]: "},
      {"   \n", "lviv", "lviv", "City [lviv]: "},  // only spaces: the default
      {"", "lviv", "lviv", "City [lviv]: "},       // end of input: the default
      {"odesa", "lviv", "odesa", "City [lviv]: "}, // last line without a line feed
  };
  for (const auto& c : cases) {
    FakeTTY t(c.input);
    EXPECT_EQ(ask(*t.get(), "City", c.dflt), c.want) << c.input;
    EXPECT_EQ(t.shown(), c.prompt);
  }
}

// With a null terminal the flag must be valid as given. The default "dflt" is not used even for an
// empty value: the missing e-mail is an error.
TEST(AskField, FlagsWithoutTerminal) {
  struct Case {
    const Field* f;
    const char* value;
    const char* want;  // value, or the error text
    bool ok;
  } cases[] = {
      {&kNameField, "Probe-1", "probe-1", true},
      {&kCountryField, "ua", "UA", true},
      {&kCityField, "St. John's", "St. John's", true},
      {&kEmailField, "NOC@Example.COM", "noc@example.com", true},
      {&kEmailField, "", "Contact e-mail not given and no terminal to ask (e.g. noc@example.com)", false},
      {&kNameField, "toolongname", "invalid Probe name \"toolongname\" (1-7 chars: a-z, 0-9, -)", false},
      {&kCountryField, "UKR", "invalid Country (ISO-2, e.g. UA) \"UKR\" (two letters)", false},
      {&kCityField, "Київ", "invalid City (latin letters) \"Київ\" (latin letters, spaces, - . ')", false},
      {&kEmailField, "a b@c.d", "invalid Contact e-mail \"a b@c.d\" (e.g. noc@example.com)", false},
      {&kNameField, "a\nb", "invalid Probe name \"a\\nb\" (1-7 chars: a-z, 0-9, -)", false},
  };
  for (const auto& c : cases) {
    auto r = askField(nullptr, *c.f, c.value, "dflt");
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.want);
  }
}

TEST(AskField, TerminalRetriesUpToFive) {
  {
    SCOPED_TRACE("an invalid flag is reported and asked for");
    FakeTTY t("probe_1\nedge-1\n");
    auto r = askField(t.get(), kNameField, "BAD NAME", "web");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "edge-1");
    EXPECT_EQ(t.shown(),
              "  invalid: 1-7 chars: a-z, 0-9, -\nProbe name [web]:   invalid: 1-7 chars: a-z, 0-9, -\n"
              "Probe name [web]: ");
  }
  {
    SCOPED_TRACE("blank answers without a default fail after five tries");
    // Seven blank lines are supplied, so stopping after five prompts comes from the limit and not
    // from the end of input.
    FakeTTY t("\n \n\n\n\n\n\n");
    auto r = askField(t.get(), kEmailField, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "too many invalid attempts for Contact e-mail");
    std::string shown = t.shown();
    size_t asked = 0;
    for (size_t at = 0; (at = shown.find("Contact e-mail: ", at)) != std::string::npos; at++) asked++;
    EXPECT_EQ(asked, 5u);
  }
  {
    SCOPED_TRACE("blank answer takes the default");
    FakeTTY t("\n");
    auto r = askField(t.get(), kCountryField, "", "de");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "DE");
  }
  {
    SCOPED_TRACE("a very long line is cut and refused, not kept whole");
    // The rest of the cut line must be thrown away too; read as further answers, it would use up
    // the tries before "ab" is reached.
    FakeTTY t(std::string(100000, 'a') + "\nab\n");
    auto r = askField(t.get(), kCountryField, "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "AB");
  }
}

}  // namespace
}  // namespace install
