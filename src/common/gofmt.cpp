// Go-style texts: quoting, lists, UTF-8 decoding and path cleaning.
#include "common/gofmt.h"

#include <algorithm>
#include <array>

namespace common {

namespace {

// Renders and takes apart text byte by byte: quoting with escapes, UTF-8 decoding, path cleaning
// and trimming. AppendQuote drives the first half: it takes one rune at a time from DecodeRune,
// asks IsPrint whether it may stand as is, and writes the rest as escapes through appendHex.
// DecodeRune reports bad input as U+FFFD with width 1, so a caller can always step on by one byte.
// TrimSpace and ShortenBytes return views into their argument, which must outlive the result.
struct Range {
  char32_t lo, hi;
};
// The ranges must be ascending and must not overlap, because IsPrint finds its candidate by binary
// search on lo.
constexpr Range kPrintable[] = {
#include "common/isprint_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first with leading zeros, so 0x1B with two digits gives "1b". Bits
// above the requested digits are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range starting after r; the one before it is the only range that can hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int n;
  char32_t r, min;
  // The lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII;
  // they end in the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < static_cast<size_t>(n)) return {0xFFFD, 1};
  for (int i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80, which decodes to 0. Surrogates and values
  // above U+10FFFF have the right byte pattern but are not valid runes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    // The width tells a bad byte from a genuine U+FFFD, which is three bytes long and is treated
    // like any other rune.
    if (w == 1 && r == 0xFFFD) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, w);
    s.remove_prefix(w);
    // Has to come before the IsPrint test, since both characters are printable and would otherwise
    // go out unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(raw);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the two quotes; only text with escapes needs to grow further.
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it, or is kept at the front of a relative path, or is
      // dropped at the root: "a/../../b" becomes "../b" while "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything cancelled out in a relative path, as in "a/..".
  if (out.empty()) return std::string(".");
  return out;
}

// A part with its own leading slash does no harm: "a" and "/b" join to "a//b", which cleans to
// "a/b".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  // With no non-empty part the result stays empty, where CleanPath would have made it ".".
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view ShortenBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[cut] is a valid index. If that byte continues a sequence, the
  // cut moves back to the sequence's start: "aé" is three bytes, and n = 2 gives "a".
  size_t cut = n;
  // Step back over continuation bytes so a sequence is never split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace common
