// The state file reader over arbitrary bytes. Besides not crashing: either
// nothing of the file is used or every stored value reads back as JSON, and
// the store's own encoding of it is a file that decodes to the same store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/state.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every section and key with its stored JSON, as one comparable text.
std::string dump(const config::State& st, const std::vector<std::string>& sections) {
  std::string out;
  for (const auto& s : sections) {
    for (const auto& k : st.Keys(s)) {
      out += s + "\n" + k + "\n";
      if (auto v = st.Get(s, k)) out += common::json::Encode(*v);
      out += "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto st = config::State::Decode("/nonexistent/state.json", content);
  std::vector<std::string> sections = {"routes", "resolved", "check_state", "misc"};
  if (auto doc = common::json::Parse(content); doc && doc->is_object()) {
    for (const auto& [name, v] : doc->items()) sections.push_back(name);
  }
  // A second decode of the store's own rendering keeps every value.
  common::json::Json whole = common::json::Json::object();
  for (const auto& s : sections) {
    whole[s] = common::json::Json::object();
    for (const auto& k : st.Keys(s)) {
      auto v = st.Get(s, k);
      whole[s][k] = v ? *v : common::json::Json();
    }
  }
  auto again = config::State::Decode("/nonexistent/state.json", common::json::Encode(whole));
  check(dump(st, sections) == dump(again, sections));
  return 0;
}
