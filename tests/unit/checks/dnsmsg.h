// Builds DNS messages byte by byte for the parser tables and the crafted
// reply server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace checkstest {

inline void put16(std::string& m, uint16_t v) {
  m.push_back(static_cast<char>(v >> 8));
  m.push_back(static_cast<char>(v & 0xFF));
}

// A name in wire form without compression: "a.b" -> 1 a 1 b 0.
inline std::string wireName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

struct Msg {
  uint16_t id = 0x1234;
  uint16_t flags = 0x8180;  // response, RD, RA, NOERROR
  uint16_t qd = 1, an = 0;
  std::string question = wireName("example.test") + std::string("\0\x01\0\x01", 4);
  std::string answers;

  // Adds one record whose owner is a pointer to the question name.
  Msg& rr(uint16_t type, std::string_view rdata) {
    answers += std::string("\xc0\x0c", 2);
    put16(answers, type);
    put16(answers, 1);
    answers += std::string("\0\0\x0e\x10", 4);
    put16(answers, static_cast<uint16_t>(rdata.size()));
    answers.append(rdata);
    ++an;
    return *this;
  }
  std::string bytes() const {
    std::string m;
    put16(m, id);
    put16(m, flags);
    put16(m, qd);
    put16(m, an);
    put16(m, 0);
    put16(m, 0);
    return m + question + answers;
  }
};

}  // namespace checkstest
