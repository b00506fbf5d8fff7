// The element filter of the firewall's address sets and the ruleset text over
// arbitrary bytes: the first byte picks the family, the rest is a list of
// elements, one per line. What reaches a set must be plain address text that
// the filter keeps unchanged when given it again, no kept element may lie
// inside another (nft would refuse the set), and the ruleset keeps its fixed
// number of lines whatever the elements hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plainAddressText(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '/' || c == '-';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  bool v6 = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> list;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    list.emplace_back(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  auto got = firewall::setElements(list, v6);
  check(got.kept.size() + got.rejected.size() <= list.size());
  for (const auto& e : got.kept) check(plainAddressText(e));
  // Canonical and free of overlaps: the kept list is its own result.
  check(firewall::setElements(got.kept, v6).kept == got.kept);
  // Nothing of the other family gets through.
  check(firewall::setElements(got.kept, !v6).kept.empty());

  config::Firewall fw;
  (v6 ? fw.CenterV6 : fw.CenterV4) = list;
  (v6 ? fw.PeersV6 : fw.PeersV4) = list;
  auto text = firewall::Render(fw, config::Local{});
  check(std::count(text.begin(), text.end(), '\n') == 27);
  check(text == firewall::Render(fw, config::Local{}));
  return 0;
}
