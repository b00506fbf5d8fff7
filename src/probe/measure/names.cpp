// Target names: lookups through the resolver, the configured names' answers
// remembered in the state file and their changes told as events.
#include "probe/measure/names.h"

#include <set>

#include "common/json.h"

namespace probe {

namespace {
using common::json::Json;

Json nilIfEmpty(const std::string& s) { return s.empty() ? Json() : Json(s); }

bool sameResolved(const Json& a, const Json& b) {
  for (const char* k : {"4", "6"}) {
    const Json* x = common::json::Member(a, k);
    const Json* y = common::json::Member(b, k);
    bool xa = !x || x->is_null(), ya = !y || y->is_null();
    if (xa != ya) return false;
    if (!xa && *x != *y) return false;
  }
  return true;
}
}  // namespace

Resolution Names::Resolve(const std::string& addr, const common::Ctx& wait, bool record) {
  auto res = resolver_.Resolve(wait, addr);
  // Only the names the center configured are remembered: names met on the
  // way (redirects, resolvers) would grow the state file without end.
  if (!record || res.Ts == 0) return res;
  {
    auto rec = recorded_.lock();
    double& last = (*rec)[addr];
    if (res.Ts <= last) return res;
    last = res.Ts;
  }
  Json fresh = {{"4", nilIfEmpty(res.V4)}, {"6", nilIfEmpty(res.V6)}};
  auto old = state_.Get("resolved", addr);
  bool found = !res.V4.empty() || !res.V6.empty();
  if (old && !sameResolved(*old, fresh) && found) {
    Json payload = {{"address", addr}, {"new", fresh}, {"old", *old}};
    events_.Emit("resolve_change", std::nullopt, std::nullopt, net_.Primary(), common::json::Encode(payload));
  }
  if (found || !old) state_.Set("resolved", addr, fresh);
  return res;
}

void Names::Sync(const config::Center& cfg) {
  std::set<std::string, std::less<>> live;
  for (const auto& c : cfg.Checks) live.insert(c.Address);
  for (const auto& k : state_.Keys("resolved"))
    if (!live.contains(k)) state_.Delete("resolved", k);
  std::erase_if(*recorded_.lock(), [&live](const auto& kv) { return !live.contains(kv.first); });
}

std::pair<std::string, int> Names::ResolveFamily(const std::string& addr, config::Family fam, const common::Ctx& wait,
                                                  bool record) {
  auto r = Resolve(addr, wait, record);
  return config::PickAddress(fam, r.V4, r.V6, net_.HasV6());
}

}  // namespace probe
