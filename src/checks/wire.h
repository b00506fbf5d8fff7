// Decoders of bytes that come from the network, kept free of I/O so that
// tables of cases and the fuzzer can drive them directly: the TCP banner
// text and the DNS message format (RFC 1035) as the DNS check uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace checks {

// Unicode white space (as Go's unicode.IsSpace) trimmed at both ends.
std::string_view trimSpace(std::string_view s);
// Every run of invalid UTF-8 bytes replaced by `repl`.
std::string toValidUTF8(std::string_view s, std::string_view repl);

// A banner as text: invalid UTF-8 runs become "?", white space at both ends
// is trimmed.
std::string bannerText(std::string_view raw);

// The query type number of an upper-case type name ("A", "AAAA", "ANY"...).
std::optional<uint16_t> qtypeNumber(std::string_view upperName);
// "NOERROR", "NXDOMAIN", ..., "RCODE<n>" for codes without a name.
std::string rcodeName(int code);

// A recursive query for one name and type: header with only RD set, one
// question of class IN, no EDNS. Nothing for a bad name (empty, or a label
// of 0 or more than 63 bytes; one trailing dot is dropped).
struct Query {
  std::string msg;
  uint16_t id = 0;
};
std::optional<Query> buildQuery(std::string_view name, uint16_t qtype);
// Same with a given ID.
std::optional<Query> buildQuery(std::string_view name, uint16_t qtype, uint16_t id);

// A possibly compressed name at `pos`: labels joined with "." (the root is
// ""), and the offset just after the name as it is written there. At most 64
// labels and pointers are followed. Errors: "name overflow", "bad pointer",
// "label overflow", "too many labels".
struct Name {
  std::string text;
  size_t next = 0;
};
common::Result<Name> readName(std::string_view msg, size_t pos);

// Bounds of the rendered answer section: compression pointers let a 64 KiB
// reply expand to megabytes of names, and the lines go into a check row.
inline constexpr size_t kMaxAnswerLines = 100;
inline constexpr size_t kMaxAnswerBytes = 16384;

// The response code and the answer section rendered one line per record,
// at most kMaxAnswerLines lines of kMaxAnswerBytes together (the records
// beyond are left out and `truncated` is set). On error the code and the
// lines gathered so far are kept alongside it.
struct Answers {
  int rcode = 0;
  std::vector<std::string> lines;
  bool truncated = false;
  common::Error err;  // empty when the message parsed
};
Answers parseAnswers(std::string_view msg);

}  // namespace checks
