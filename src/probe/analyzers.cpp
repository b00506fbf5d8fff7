/*
 * Carries the analyzers between memory and the "check_state" section, both keyed by akey from
 * check ID and family, with family 0 for service checks. Restore fills the set from stored text,
 * Sync fits set and section to a new configuration, and Persist writes the set back. MTR and MTU
 * checks have no entry.
 */
#include "probe/analyzers.h"

#include <set>

namespace probe {

namespace {
analyzer::Thresholds mergedThresholds(const config::Center& cfg, const config::Check& c) {
  return analyzer::FromMap(cfg.MergedThresholds(c));
}
}  // namespace

void Analyzers::Restore(const config::Center& cfg, double now) {
  auto an = set_.lock();
  for (const auto& c : cfg.Checks) {
    auto thr = mergedThresholds(cfg, c);
    if (c.Is(config::CheckType::Ping)) {
      for (int fam : {4, 6}) {
        auto v = state_.Get("check_state", akey(c.ID, fam));
        if (!v) continue;
        auto rec = analyzer::ParsePersisted(*v);
        // Text that does not parse is passed over like a missing entry, so that family gets no
        // analyzer here.
        if (rec) an->checks.insert_or_assign(akey(c.ID, fam), analyzer::Check::Restore(thr, *rec, now));
      }
    } else if (!c.Is(config::CheckType::MTR) && !c.Is(config::CheckType::MTU)) {
      auto v = state_.Get("check_state", akey(c.ID, 0));
      if (!v) continue;
      auto rec = analyzer::ParsePersisted(*v);
      if (!rec) continue;
      // The limit comes from the current configuration; only the state and the run of fails come
      // from the record.
      analyzer::FailCounter fc = analyzer::NewFailCounter(thr.FailCount);
      fc.State = rec->State.empty() ? analyzer::kOK : rec->State;
      fc.Fails = rec->Bad;
      an->fails.insert_or_assign(akey(c.ID, 0), fc);
    }
  }
}

void Analyzers::Sync(const config::Center& cfg) {
  std::set<std::string> live;
  {
    auto an = set_.lock();
    for (const auto& c : cfg.Checks) {
      if (c.Is(config::CheckType::MTR) || c.Is(config::CheckType::MTU)) continue;
      auto thr = mergedThresholds(cfg, c);
      if (c.Is(config::CheckType::Ping)) {
        for (int fam : {4, 6}) {
          auto k = akey(c.ID, fam);
          live.insert(k);
          // Only thresholds change, so collected history survives a new configuration; a missing
          // analyzer is not created here.
          if (auto it = an->checks.find(k); it != an->checks.end()) it->second.Thr = thr;
        }
      } else {
        auto k = akey(c.ID, 0);
        live.insert(k);
        if (auto it = an->fails.find(k); it != an->fails.end()) it->second.N = std::max(1, thr.FailCount);
      }
    }
    // Whole keys are compared, so a check that turned from ping to TCP loses its entries for
    // families 4 and 6.
    auto gone = [&live](const auto& kv) { return !live.count(kv.first); };
    std::erase_if(an->checks, gone);
    std::erase_if(an->fails, gone);
  }
  // Stored states of checks no longer configured, analyzers or not.
  for (const auto& k : state_.Keys("check_state"))
    if (!live.count(k)) state_.Delete("check_state", k);
}

void Analyzers::Persist() {
  auto an = set_.lock();
  for (auto& [k, c] : an->checks) state_.Edit("check_state", k, [&c](std::string& text) { return c.WriteStored(text); });
  for (const auto& [k, f] : an->fails) state_.SetRaw("check_state", k, analyzer::ToJSON(f.Persist()));
}

}  // namespace probe
