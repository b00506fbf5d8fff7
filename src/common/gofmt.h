// Go-style texts on top of fmt: %q (Quote, exactly like Go's strconv.Quote),
// %v of lists ("[a b c]") and booleans, UTF-8 decoding, and path cleaning.
//
//   fmt::format("unknown command {}", common::Q(arg))   -> unknown command "x\n"
//   fmt::format("{}", common::V(ports))                 -> [80 443]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace common {

// Go's strconv.Quote: double-quoted, printable UTF-8 kept as is, everything
// else escaped (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH).
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// Whether Go would print the code point unescaped.
bool IsPrint(char32_t r);

// Decodes one UTF-8 sequence at the front of s. Returns the rune and its
// width; an invalid or truncated sequence gives U+FFFD and width 1
// (width 0 for an empty input).
struct Rune {
  char32_t r;
  int width;
};
Rune DecodeRune(std::string_view s);

// Go's path.Clean: collapses doubled separators, "." and "..", and removes a
// trailing separator; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Trims ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Shortens s to at most n bytes without splitting a UTF-8 sequence.
std::string_view ShortenBytes(std::string_view s, size_t n);

// Wrapper that formats as Quote(s) through fmt.
struct Q {
  constexpr explicit Q(std::string_view text) : s(text) {}
  std::string_view s;
};

// Wrapper that formats a list as Go's %v does: "[" elements separated by one
// blank "]".
template <class T>
struct V {
  explicit V(const std::vector<T>& list) : items(list) {}
  const std::vector<T>& items;
};
template <class T>
V(const std::vector<T>&) -> V<T>;

}  // namespace common

template <>
struct fmt::formatter<common::Q> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Q& q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::Quote(q.s), ctx);
  }
};

template <class T>
struct fmt::formatter<common::V<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const common::V<T>& v, Ctx& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (const auto& item : v.items) {
      if (!first) *out++ = ' ';
      first = false;
      out = fmt::format_to(out, "{}", item);
    }
    *out++ = ']';
    return out;
  }
};
