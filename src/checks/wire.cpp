// DNS message building and parsing for the DNS check.
#include "checks/wire.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/ip.h"

namespace checks {

namespace {

// Compression pointers may form a loop, so readName counts turns instead of tracking visited
// offsets. The closing zero byte uses a turn too.
constexpr int kMaxNameSteps = 64;

// Big-endian read with no bounds check: the caller must know that at + 1 lies inside the message.
// The casts stop bytes from 0x80 up from being sign-extended; 0x01 0x00 gives 256.
uint16_t be16(std::string_view m, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Types that can be asked for by name. render covers fewer of them as text: CAA, for one, comes
// back in its hex form.
constexpr std::array<std::pair<std::string_view, uint16_t>, 11> kQtypes = {{
    {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15},
    {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"CAA", 257}, {"ANY", 255},
}};

// A query ID nobody off the path can guess, so that a forged reply is not
// taken for the answer.
uint16_t randomID() {
  unsigned char b[2] = {0, 0};
  if (RAND_bytes(b, 2) != 1) {
    auto ns = std::chrono::system_clock::now().time_since_epoch().count();
    return static_cast<uint16_t>(ns);
  }
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

std::string hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index outside
  // kHex.
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// One record's data as a line; nothing when the record is skipped.
std::optional<std::string> render(std::string_view msg, uint16_t type, size_t data, size_t len) {
  // parseAnswers has already checked that data + len fits in the message.
  std::string_view rd = msg.substr(data, len);
  // Names are read from the whole message, not from rd, because compression pointers are offsets
  // from the message start. A name that fails to parse makes the record a skipped one, not an
  // error.
  auto nameAt = [&](size_t at) -> std::optional<std::string> {
    auto n = readName(msg, at);
    if (!n) return std::nullopt;
    return std::move(n->text);
  };
  switch (type) {
    case 1:
      if (len != 4) return std::nullopt;
      return common::IP::FromBytes(reinterpret_cast<const uint8_t*>(rd.data()), false).String();
    case 28:
      if (len != 16) return std::nullopt;
      return common::IP::FromBytes(reinterpret_cast<const uint8_t*>(rd.data()), true).String();
    case 2:
    case 5:
    case 12:
      return nameAt(data);
    case 6: {
      // mname->next is where the second name starts, even if the first ended in a pointer. The
      // numbers after the two names are left out of the line.
      auto mname = readName(msg, data);
      if (!mname) return std::nullopt;
      auto rname = nameAt(mname->next);
      if (!rname) return std::nullopt;
      return mname->text + " " + *rname;
    }
    case 15: {
      // Two bytes of preference must be followed by at least one byte of name.
      if (len <= 2) return std::nullopt;
      auto ex = nameAt(data + 2);
      if (!ex) return std::nullopt;
      return fmt::format("{} {}", be16(msg, data), *ex);
    }
    case 33: {
      // Three 16-bit numbers come first, then at least one byte of name.
      if (len <= 6) return std::nullopt;
      auto target = nameAt(data + 6);
      if (!target) return std::nullopt;
      return fmt::format("{} {} {} {}", be16(msg, data), be16(msg, data + 2), be16(msg, data + 4), *target);
    }
    case 16: {
      std::string line;
      size_t i = 0;
      while (i < rd.size()) {
        size_t n = static_cast<unsigned char>(rd[i]);
        // A string that claims more bytes than remain ends the loop, keeping those before it: 03
        // "abc" 02 "d" gives "abc". Strings are joined without a separator.
        if (i + 1 + n > rd.size()) break;
        line.append(rd.substr(i + 1, n));
        i += 1 + n;
      }
      return line;
    }
    default:
      // Type 99 with data 0A FF becomes "type99:0aff".
      return fmt::format("type{}:{}", type, hex(rd));
  }
}

}  // namespace

std::optional<uint16_t> qtypeNumber(std::string_view upperName) {
  // The comparison is exact, so "aaaa" in lower case finds nothing.
  for (const auto& [name, num] : kQtypes)
    if (name == upperName) return num;
  return std::nullopt;
}

std::string rcodeName(int code) {
  switch (code) {
    case 0: return "NOERROR";
    case 1: return "FORMERR";
    case 2: return "SERVFAIL";
    case 3: return "NXDOMAIN";
    case 4: return "NOTIMP";
    case 5: return "REFUSED";
    default: return fmt::format("RCODE{}", code);
  }
}

std::optional<Query> buildQuery(std::string_view name, uint16_t qtype) { return buildQuery(name, qtype, randomID()); }

std::optional<Query> buildQuery(std::string_view name, uint16_t qtype, uint16_t id) {
  // One dot goes, so "a.b." equals "a.b", while "a.." still ends in an empty label and is refused.
  // The root name "." becomes empty and is refused as well.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  Query q;
  q.id = id;
  std::string& m = q.msg;
  put16(m, id);
  put16(m, 0x0100);  // RD
  put16(m, 1);       // QDCOUNT
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  // Writes a length byte before each label: "example.com" becomes 7 "example" 3 "com", and the
  // zero after the loop closes the name.
  for (;;) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // A length must stay below 64 to leave the top two bits clear, since both set mark a pointer.
    if (label.empty() || label.size() > 63) return std::nullopt;
    m.push_back(static_cast<char>(label.size()));
    m.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  m.push_back('\0');
  put16(m, qtype);
  put16(m, 1);  // IN
  return q;
}

common::Result<Name> readName(std::string_view msg, size_t pos) {
  std::string text;
  std::optional<size_t> after;  // fixed by the first pointer met
  for (int step = 0; step < kMaxNameSteps; ++step) {
    if (pos >= msg.size()) return common::Fail("name overflow");
    auto b = static_cast<unsigned char>(msg[pos]);
    // Without a pointer the name ends just after this zero byte; with one, it ends after the first
    // pointer, wherever the text was finally read.
    if (b == 0) return Name{std::move(text), after.value_or(pos + 1)};
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return common::Fail("bad pointer");
      if (!after) after = pos + 2;
      // The low 14 bits are the target offset: C0 0C leads to 12, the first byte after the header.
      pos = be16(msg, pos) & 0x3FFF;
      continue;
    }
    // Checked before substr, which would silently shorten a label cut off by the message end.
    if (pos + 1 + b > msg.size()) return common::Fail("label overflow");
    if (!text.empty()) text.push_back('.');
    text.append(msg.substr(pos + 1, b));
    pos += 1 + b;
  }
  return common::Fail("too many labels");
}

Answers parseAnswers(std::string_view msg) {
  Answers a;
  if (msg.size() < 12) {
    a.err = common::Error("short");
    return a;
  }
  // Stored before the sections are walked, so a later parse error still leaves the code for the
  // caller.
  a.rcode = static_cast<unsigned char>(msg[3]) & 0x0F;
  const unsigned qd = be16(msg, 4), an = be16(msg, 6);
  size_t pos = 12;
  size_t textBytes = 0;
  for (unsigned i = 0; i < qd; ++i) {
    auto n = readName(msg, pos);
    if (!n) {
      a.err = n.error();
      return a;
    }
    // Steps over the question's type and class, two bytes each.
    pos = n->next + 4;
  }
  for (unsigned i = 0; i < an; ++i) {
    auto n = readName(msg, pos);
    if (!n) {
      a.err = n.error();
      return a;
    }
    pos = n->next;
    // Type, class, TTL and data length take 10 bytes. Comparing by subtraction after pos >
    // msg.size() avoids unsigned wrap, and also guarantees data <= msg.size() below.
    if (pos > msg.size() || msg.size() - pos < 10) {
      a.err = common::Error("rr overflow");
      return a;
    }
    uint16_t type = be16(msg, pos);
    size_t len = be16(msg, pos + 8);
    size_t data = pos + 10;
    if (len > msg.size() - data) {
      a.err = common::Error("rdata overflow");
      return a;
    }
    if (auto line = render(msg, type, data, len)) {
      // textBytes never exceeds kMaxAnswerBytes, so the subtraction cannot wrap. The line that
      // would pass a limit is dropped whole and parsing stops there without an error.
      if (a.lines.size() >= kMaxAnswerLines || line->size() > kMaxAnswerBytes - textBytes) {
        a.truncated = true;
        return a;
      }
      textBytes += line->size();
      a.lines.push_back(std::move(*line));
    }
    // Advances by the declared length, not by what render read, so skipped records don't disturb
    // the walk.
    pos = data + len;
  }
  return a;
}

namespace {
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = common::DecodeRune(s);
    // Width 1 with U+FFFD means an undecodable byte; a genuine U+FFFD takes three bytes.
    if (w == 1 && r == 0xFFFD) break;
    if (!isSpaceRune(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  while (!s.empty()) {
    // Find the start of the last rune: at most 4 bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, w] = common::DecodeRune(s.substr(start));
    // For "a" followed by a stray 0x80, start moves back to "a", which decodes to width 1 while
    // two bytes remain, so trimming stops.
    if (static_cast<size_t>(w) != s.size() - start) break;  // an invalid tail is not space
    if (w == 1 && r == 0xFFFD) break;
    if (!isSpaceRune(r)) break;
    s.remove_suffix(static_cast<size_t>(w));
  }
  return s;
}

std::string toValidUTF8(std::string_view s, std::string_view repl) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    auto [r, w] = common::DecodeRune(s);
    // The test on the first byte confines replacement to non-ASCII bytes.
    bool bad = (w == 1 && r == 0xFFFD && static_cast<unsigned char>(s[0]) >= 0x80);
    if (bad) {
      // One replacement per run: "a", FF, FE, "b" with "?" gives "a?b". A valid rune in between
      // starts a new run.
      if (!inBad) out += repl;
      inBad = true;
    } else {
      out.append(s.data(), static_cast<size_t>(w));
      inBad = false;
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
  return out;
}

// What a server's first bytes say, as text: invalid UTF-8 runs become "?",
// white space at both ends goes.
std::string bannerText(std::string_view raw) { return std::string(trimSpace(toValidUTF8(raw, "?"))); }

}  // namespace checks
