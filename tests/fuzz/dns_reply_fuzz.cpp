// The DNS reply decoder over arbitrary bytes. Besides not crashing: a name
// read anywhere stays within the message and the name length limit, and the
// rendered answers (raw record text, whatever bytes it holds) always make a
// valid JSON row.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checks/wire.h"
#include "common/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto a = checks::parseAnswers(msg);
  std::string row;
  common::json::Writer(&row).Value(a.lines);
  check(common::json::Parse(row).has_value());
  // Names at every offset of a short message, pointers and all; the 64-step
  // limit bounds both the work and the text.
  for (size_t pos = 0; pos < size && pos < 64; ++pos) {
    auto n = checks::readName(msg, pos);
    if (!n) continue;
    check(n->next > pos && n->next <= size);
    check(n->text.size() <= 64 * 192);  // at most 64 steps of labels below 192 bytes
  }
  return 0;
}
