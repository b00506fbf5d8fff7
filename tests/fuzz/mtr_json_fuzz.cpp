// mtr's report decoder over arbitrary bytes. Besides not crashing: every hop
// it gives has a host, finite numbers, and survives the trip through the
// stored route form unchanged.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mtr/mtr.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(const std::optional<double>& d) { return !d || std::isfinite(*d); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto hops = mtr::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hops) {
    check(hops.error().text().rfind("mtr json: ", 0) == 0);
    return 0;
  }
  for (const auto& h : *hops) {
    check(!h.Host.empty());
    check(std::isfinite(h.Loss) && finite(h.Avg) && finite(h.Best) && finite(h.Worst));
  }
  mtr::Route r;
  r.Hops = *hops;
  r.AsnPath = mtr::AsnPath(*hops);
  auto doc = common::json::Parse(mtr::ToJSON(r));
  check(doc.has_value());
  auto back = mtr::ParseRoute(*doc);
  check(back.has_value() && *back == r);
  return 0;
}
