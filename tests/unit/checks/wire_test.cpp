// The DNS message format as the DNS check builds and reads it: pure
// functions over bytes, driven by tables.
#include <gtest/gtest.h>

#include "checks/wire.h"
#include "dnsmsg.h"

namespace {

using checkstest::Msg;
using checkstest::wireName;

// The expected message is a 12-byte header, the name as length-prefixed labels, then two 16-bit
// numbers for type and class. In the header come the id, flags 0x0100 (recursion desired) and a
// question count of 1, with the other three counts zero.
TEST(BuildQuery, LayoutAndNames) {
  auto q = checks::buildQuery("www.example.test", 28, 0xBEEF);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0xBEEF);
  // The explicit length is needed because the literal holds zero bytes: built from the bare
  // pointer, the string would end after the fourth byte.
  std::string want("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // Type 28 appears as 00 1c and the Internet class as 00 01, both high byte first.
  want += wireName("www.example.test") + std::string("\x00\x1c\x00\x01", 4);
  EXPECT_EQ(q->msg, want);
  // One trailing dot is dropped; labels keep their case and bytes.
  EXPECT_EQ(checks::buildQuery("www.example.test.", 28, 0xBEEF)->msg, want);
  // DNS servers compare names without regard to case, but the query carries the caller's spelling,
  // so upper case gives different bytes.
  EXPECT_NE(checks::buildQuery("WWW.example.test", 28, 0xBEEF)->msg, want);
  // 63 is the longest label the format can express, since the top two bits of a length byte mark a
  // compression pointer.
  EXPECT_TRUE(checks::buildQuery(std::string(63, 'a') + ".test", 1, 1));

  // Just one trailing dot is forgiven, so "a.b.." still leaves an empty label and is refused like
  // "a..b" and ".a". A 64-byte label is refused in first and in last place.
  for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", ".a", "a.b..", std::string(64, 'a'), "x." + std::string(64, 'a')})
    EXPECT_FALSE(checks::buildQuery(bad, 1, 1)) << bad;
}

// With no third argument the function picks the id itself. Three queries are compared because two
// 16-bit ids may coincide by chance; the test fails only when all three are equal.
TEST(BuildQuery, IDsDiffer) {
  auto a = checks::buildQuery("a.test", 1), b = checks::buildQuery("a.test", 1), c = checks::buildQuery("a.test", 1);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->id == b->id && b->id == c->id);
}

// Lookups match the exact upper-case name, and a type outside the table gives an empty result, not
// zero. A response code without a name, such as 9, is still printed with its number.
TEST(Tables, TypesAndCodes) {
  EXPECT_EQ(checks::qtypeNumber("AAAA"), 28);
  EXPECT_EQ(checks::qtypeNumber("CAA"), 257);
  EXPECT_EQ(checks::qtypeNumber("ANY"), 255);
  EXPECT_FALSE(checks::qtypeNumber("HINFO"));
  EXPECT_FALSE(checks::qtypeNumber("aaaa")) << "callers upper-case first";
  EXPECT_EQ(checks::rcodeName(0), "NOERROR");
  EXPECT_EQ(checks::rcodeName(3), "NXDOMAIN");
  EXPECT_EQ(checks::rcodeName(5), "REFUSED");
  EXPECT_EQ(checks::rcodeName(9), "RCODE9");
}

// Each row reads one name starting at pos. Some literals are split in two, as in "\x01" "a",
// because a hex escape would otherwise swallow a following letter that is a hex digit.
TEST(ReadName, Table) {
  struct Case {
    std::string name;
    std::string msg;
    size_t pos;
    std::string want;  // the name, or the error text
    // Where the next field starts: just past the bytes written at pos, even when a pointer made
    // the reader jump elsewhere.
    size_t next = 0;
    bool ok = true;
  };
  // Offsets: 0..2 "\x01a\x00", 3.. "\x01b\xc0\x00" (b then a pointer to 0).
  const std::string base = std::string("\x01" "a\x00", 3) + std::string("\x01" "b\xc0\x00", 4);
  // From offset 3 the reader takes "b", meets the pointer at 5 and 6, and continues at 0 with "a":
  // the text is "b.a" and next is 7. Labels, pointers and the terminator each use one of 64 steps,
  // which is also what ends pointer loops. So 63 labels plus the terminator fit, with next at 63 *
  // 2 + 1 = 127, while 64 labels need a 65th step and fail.
  const std::vector<Case> cases = {
      {"plain", base, 0, "a", 3},
      {"pointer ends the written name", base, 3, "b.a", 7},
      {"root", std::string("\0", 1), 0, "", 1},
      {"raw label bytes", std::string("\x03" "a.\xff\x00", 5), 0, "a.\xff", 5},
      {"pointer to itself", std::string("\xc0\x00", 2), 0, "too many labels", 0, false},
      {"two pointers in a loop", std::string("\xc0\x02\xc0\x00", 4), 0, "too many labels", 0, false},
      {"65 labels", [] { std::string m; for (int i = 0; i < 65; ++i) m += "\x01x"; return m + std::string("\0", 1); }(), 0,
       "too many labels", 0, false},
      {"64 labels need 65 steps", [] { std::string m; for (int i = 0; i < 64; ++i) m += "\x01x"; return m + std::string("\0", 1); }(), 0,
       "too many labels", 0, false},
      {"63 labels", [] { std::string m; for (int i = 0; i < 63; ++i) m += "\x01x"; return m + std::string("\0", 1); }(), 0,
       [] { std::string s = "x"; for (int i = 1; i < 63; ++i) s += ".x"; return s; }(), 127},
      {"past the end", base, 7, "name overflow", 0, false},
      {"no terminator", std::string("\x01" "a", 2), 0, "name overflow", 0, false},
      {"label beyond the end", std::string("\x05" "ab", 3), 0, "label overflow", 0, false},
      {"half a pointer", std::string("\x01" "a\xc0", 3), 0, "bad pointer", 0, false},
      {"pointer past the end", std::string("\xc0\x10", 2), 0, "name overflow", 0, false},
      {"flag bits 01 read as a length", std::string("\x41", 1) + std::string(0x41, 'z') + std::string("\0", 1), 0,
       std::string(0x41, 'z'), 0x43},
  };
  for (const auto& c : cases) {
    auto got = checks::readName(c.msg, c.pos);
    if (c.ok) {
      // The assertion must come before got is dereferenced; it also ends the table at the first
      // row that fails to parse.
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->text, c.want) << c.name;
      EXPECT_EQ(got->next, c.next) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

// Returns the two bytes as a string so that rows can join numbers and names with plus.
std::string u16(uint16_t v) {
  std::string s;
  checkstest::put16(s, v);
  return s;
}

// Each row is a reply with a single record. A record that cannot be rendered yields no line and no
// error, so err must be clear for the malformed rows too.
TEST(ParseAnswers, RendersEachType) {
  // 0xc00c is a pointer to offset 12, the first byte after the header. Records use it to share the
  // question's name, here example.test.
  const std::string ptrQ("\xc0\x0c", 2);  // points at the question name
  struct Case {
    std::string name;
    uint16_t type;
    std::string rdata;
    std::vector<std::string> want;
  };
  // The TXT row holds a 7-byte and a 4-byte string, joined with nothing between them. In the
  // overrun row the second string claims 9 bytes but has 5, so just "ok" survives. For SOA the 20
  // bytes of numbers after the two names are left out of the line.
  const std::vector<Case> cases = {
      {"A", 1, std::string("\xc0\x00\x02\x01", 4), {"192.0.2.1"}},
      {"A of wrong length is skipped", 1, std::string("\xc0\x00\x02", 3), {}},
      {"AAAA compressed", 28, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01", {"2001:db8::1"}},
      {"AAAA of wrong length", 28, std::string(4, '\0'), {}},
      {"NS", 2, wireName("ns1.example.test"), {"ns1.example.test"}},
      {"CNAME through a pointer", 5, "\x03www" + ptrQ, {"www.example.test"}},
      {"PTR", 12, wireName("host.example.test"), {"host.example.test"}},
      {"SOA names only", 6, wireName("ns1.example.test") + wireName("hostmaster.example.test") + std::string(20, '\x01'),
       {"ns1.example.test hostmaster.example.test"}},
      {"MX", 15, u16(10) + wireName("mail.example.test"), {"10 mail.example.test"}},
      {"MX without a name", 15, u16(10), {}},
      {"SRV", 33, u16(1) + u16(5) + u16(5060) + wireName("sip.example.test"), {"1 5 5060 sip.example.test"}},
      {"SRV too short", 33, u16(1) + u16(5) + u16(5060), {}},
      {"TXT strings joined", 16, std::string("\x07v=spf1 \x04-all", 13), {"v=spf1 -all"}},
      {"TXT empty", 16, "", {""}},
      {"TXT overrun keeps what came before", 16, std::string("\x02ok\x09short", 9), {"ok"}},
      {"CAA as hex", 257, std::string("\x00\x05issue", 7) + "ca.test", {"type257:0005697373756563612e74657374"}},
      {"unknown type", 99, "\x01\xff", {"type99:01ff"}},
      {"NS whose name runs out", 2, "\x05" "ab", {}},
  };
  for (const auto& c : cases) {
    auto a = checks::parseAnswers(Msg{}.rr(c.type, c.rdata).bytes());
    EXPECT_FALSE(a.err) << c.name << ": " << a.err.text();
    EXPECT_EQ(a.lines, c.want) << c.name;
  }
}

// The middle record is an A record with 3 bytes of data instead of 4. It is stepped over by its
// stated length, so the third record is still read from the right place.
TEST(ParseAnswers, SkippedRecordsDoNotStopTheParse) {
  auto a = checks::parseAnswers(
      Msg{}.rr(5, "\x03www\xc0\x0c").rr(1, "bad").rr(1, std::string("\xc0\x00\x02\x07", 4)).bytes());
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.lines, (std::vector<std::string>{"www.example.test", "192.0.2.7"}));
}

TEST(ParseAnswers, AmplifiedAnswersAreBounded) {
  // One long question name (60 labels of 63 bytes) and thousands of 14-byte
  // records pointing at it: 64 KB of reply, 15 MB of text unbounded.
  std::string longName;
  // The name has 60 * 63 + 59 = 3839 characters. Its 60 labels, the pointer to it and the
  // terminator make 62 steps, so it stays under the name reader's limit of 64 and the size bound
  // is what stops the parse.
  for (int i = 0; i < 60; ++i) longName += (i ? "." : "") + std::string(63, static_cast<char>('a' + i % 26));
  Msg amp;
  amp.question = wireName(longName) + std::string("\0\x01\0\x01", 4);
  for (int i = 0; i < 4000; ++i) amp.rr(5, std::string("\xc0\x0c", 2));
  Msg many;
  for (int i = 0; i < 500; ++i) many.rr(1, std::string("\xc0\x00\x02\x01", 4));
  struct Case {
    std::string name, msg;
    size_t lines;
  };
  // The integer division counts the whole names that fit, since a name that would cross the byte
  // limit is dropped and not cut. The second reply has 500 texts of 9 characters, and there the
  // line limit applies first.
  const Case cases[] = {
      {"pointer amplification", amp.bytes(), checks::kMaxAnswerBytes / longName.size()},
      {"many short records", many.bytes(), checks::kMaxAnswerLines},
  };
  for (const auto& c : cases) {
    auto a = checks::parseAnswers(c.msg);
    EXPECT_FALSE(a.err) << c.name;
    // Reaching a bound sets truncated but is no error, so callers keep the lines gathered so far.
    EXPECT_TRUE(a.truncated) << c.name;
    EXPECT_EQ(a.lines.size(), c.lines) << c.name;
    size_t total = 0;
    for (const auto& l : a.lines) total += l.size();
    EXPECT_LE(total, checks::kMaxAnswerBytes) << c.name;
  }
  // Within the bounds nothing is marked.
  EXPECT_FALSE(checks::parseAnswers(Msg{}.rr(1, std::string("\xc0\x00\x02\x01", 4)).bytes()).truncated);
}

TEST(ParseAnswers, CodesAndErrors) {
  Msg nx;
  // The low four bits of the flags are the response code: 0x8183 ends in 3, NXDOMAIN. That is a
  // valid reply, so it is reported in rcode and not in err.
  nx.flags = 0x8183;
  auto a = checks::parseAnswers(nx.bytes());
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.rcode, 3);
  EXPECT_TRUE(a.lines.empty());

  struct Case {
    std::string name, msg, err;
    size_t lines = 0;
  };
  const std::string good = Msg{}.rr(1, std::string("\xc0\x00\x02\x01", 4)).bytes();
  Msg twoAnswers = Msg{}.rr(1, std::string("\xc0\x00\x02\x01", 4));
  // The header's count drives the parse. After the first record the reader looks for another name
  // at the very end of the message, fails there, and keeps the line it already has.
  twoAnswers.an = 2;  // the second record is missing
  Msg loop;
  // The question name sits at offset 12 and points to offset 12, that is, to itself.
  loop.question = std::string("\xc0\x0c", 2) + std::string("\0\x01\0\x01", 4);
  // The cuts are measured from the end of an A record. Dropping 8 bytes removes the address, the
  // data length and half of the time to live; dropping 1 leaves 3 of the 4 address bytes. Cutting
  // at 14 keeps the header, one length byte and one letter of the question name.
  const std::vector<Case> cases = {
      {"short", good.substr(0, 11), "short"},
      {"rr overflow", good.substr(0, good.size() - 8), "rr overflow"},
      {"rdata overflow", good.substr(0, good.size() - 1), "rdata overflow"},
      {"missing record keeps earlier lines", twoAnswers.bytes(), "name overflow", 1},
      {"question name loop", loop.bytes(), "too many labels"},
      {"label overflow in the question", good.substr(0, 14), "label overflow"},
  };
  for (const auto& c : cases) {
    auto r = checks::parseAnswers(c.msg);
    EXPECT_EQ(r.err.text(), c.err) << c.name;
    EXPECT_EQ(r.lines.size(), c.lines) << c.name;
  }
  // The response code is known even when the parse fails later.
  Msg servfail = Msg{};
  // 0x8182 carries code 2. The count promises an answer that is not there, so the code must have
  // been stored before the records are read.
  servfail.flags = 0x8182;
  servfail.an = 1;
  auto s = checks::parseAnswers(servfail.bytes());
  EXPECT_EQ(s.rcode, 2);
  EXPECT_EQ(s.err.text(), "name overflow");
}

}  // namespace
