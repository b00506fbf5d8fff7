// The analyzers of the ping checks and the failure counters of the service
// checks, and their section of the state file.
#include "probe/measure/analyzers.h"

#include <algorithm>
#include <bit>
#include <set>
#include <variant>

namespace probe {

namespace {
// Keeps ping analyzers and failure counters in set_, and records read from the state file in
// stored_ until an analyzer takes them over. Take fills stored_, Restore moves the records of
// configured checks into set_, Sync applies new thresholds and drops what left the configuration,
// and Write puts both maps out as one section. The maps share the key akey(check ID, family), with
// family 0 for service checks, which is what lets a record and its analyzer be matched.
analyzer::Thresholds mergedThresholds(const config::Center& cfg, const config::Check& c) {
  return analyzer::FromMap(cfg.MergedThresholds(c));
}
}  // namespace

bool Analyzers::Take(const std::string& key, const common::json::Json& value) {
  auto rec = analyzer::ParsePersisted(value);
  auto stored = stored_.lock();
  // An earlier record under this key goes too, so a text that cannot be parsed never sits beside
  // an outdated parsed one.
  if (!rec) {
    stored->erase(key);
    return false;  // kept as it is, text
  }
  Stored s;
  if (rec->Hist) {
    // No configuration is at hand here, so the check starts with empty thresholds and Restore sets
    // the real ones. This must come before the record is moved below, since it reads the samples
    // from it.
    s.check = analyzer::Check::Restore({}, *rec, now_());
    rec->Hist.emplace();  // its samples are in the check now
  }
  s.rec = std::move(*rec);
  stored->insert_or_assign(key, std::move(s));
  return true;
}

void Analyzers::Clear() { stored_.lock()->clear(); }

Judgement Analyzers::JudgePing(const PingPlan& plan, const icmp::Results results[2], int count, double now,
                               const std::string& primary, const config::Center& cfg) {
  // The temporary lock lives until the full expression ends, so the set stays locked for the whole
  // judgement.
  return probe::JudgePing(plan, results, count, now, primary, cfg, *set_.lock());
}

std::map<std::string, int> Analyzers::CanariesFailing() const { return set_.read_only_lock()->canaryBad; }

std::optional<analyzer::Event> Analyzers::FeedCheck(const config::Center& cfg, const config::Check& check, bool ok,
                                                    const std::string& msg) {
  int failCount = mergedThresholds(cfg, check).FailCount;
  auto an = set_.lock();
  std::string key = akey(check.ID, 0);
  auto it = an->fails.find(key);
  // The fail count matters only when the counter is made; an existing one keeps its N until Sync
  // changes it.
  if (it == an->fails.end()) it = an->fails.emplace(key, analyzer::NewFailCounter(failCount)).first;
  return it->second.Feed(ok, msg);
}

void Analyzers::Restore(const config::Center& cfg, double now) {
  auto an = set_.lock();
  auto stored = stored_.lock();
  // Moves the record out and erases it, so a key is held by stored_ or by an analyzer, not by
  // both.
  auto take = [&](const std::string& k) -> std::optional<Stored> {
    auto it = stored->find(k);
    if (it == stored->end()) return std::nullopt;
    Stored s = std::move(it->second);
    stored->erase(it);
    return s;
  };
  for (const auto& c : cfg.Checks) {
    auto thr = mergedThresholds(cfg, c);
    if (c.Is(config::CheckType::Ping)) {
      for (int fam : {4, 6}) {
        auto s = take(akey(c.ID, fam));
        if (!s) continue;
        // A record that had a history was already rebuilt by Take; one without is built here from
        // its remaining fields.
        analyzer::Check check = s->check ? std::move(*s->check) : analyzer::Check::Restore(thr, s->rec, now);
        check.Thr = thr;
        // Time may have passed since Take aged the samples, so they are aged again to the present.
        check.Age(now);
        an->checks.insert_or_assign(akey(c.ID, fam), std::move(check));
      }
    } else if (!c.Is(config::CheckType::MTR) && !c.Is(config::CheckType::MTU)) {
      auto s = take(akey(c.ID, 0));
      if (!s) continue;
      analyzer::FailCounter fc = analyzer::NewFailCounter(thr.FailCount);
      // A record without a state counts as OK, while its run of failures is still carried over.
      fc.State = s->rec.State.empty() ? analyzer::kOK : s->rec.State;
      fc.Fails = s->rec.Bad;
      an->fails.insert_or_assign(akey(c.ID, 0), fc);
    }
  }
}

void Analyzers::Sync(const config::Center& cfg) {
  std::set<std::string, std::less<>> live;
  {
    // This scope releases the set before the state store is called below.
    auto an = set_.lock();
    for (const auto& c : cfg.Checks) {
      if (c.Is(config::CheckType::MTR) || c.Is(config::CheckType::MTU)) continue;
      auto thr = mergedThresholds(cfg, c);
      if (c.Is(config::CheckType::Ping)) {
        // Both families stay live whatever the check uses now.
        for (int fam : {4, 6}) {
          auto k = akey(c.ID, fam);
          live.insert(k);
          if (auto it = an->checks.find(k); it != an->checks.end()) it->second.Thr = thr;
        }
      } else {
        auto k = akey(c.ID, 0);
        live.insert(k);
        // Changed in place, so the failures counted so far survive. A fail count of 0 or less
        // becomes 1.
        if (auto it = an->fails.find(k); it != an->fails.end()) it->second.N = std::max(1, thr.FailCount);
      }
    }
    auto gone = [&live](const auto& kv) { return !live.contains(kv.first); };
    std::erase_if(an->checks, gone);
    std::erase_if(an->fails, gone);
    std::erase_if(*stored_.lock(), gone);
  }
  // Stored texts of checks no longer configured.
  for (const auto& k : state_.Keys("check_state"))
    if (!live.contains(k)) state_.Delete("check_state", k);
}

std::vector<std::string> Analyzers::Degraded() {
  std::vector<std::string> keys;
  auto an = set_.lock();
  for (const auto& [k, c] : an->checks)
    if (c.State == analyzer::kDegraded) keys.push_back(k);
  for (const auto& [k, f] : an->fails)
    if (f.State == analyzer::kDegraded) keys.push_back(k);
  return keys;
}

void Analyzers::Persist() {
  uint64_t now;
  {
    auto an = set_.lock();
    auto stored = stored_.lock();
    // A record read from the file gives way to the analyzer of its key.
    std::erase_if(*stored, [&an](const auto& kv) {
      return an->checks.contains(kv.first) || an->fails.contains(kv.first);
    });
    now = fingerprint(*an, *stored);
  }
  // persisted_ is compared and set outside both locks, so calls must not overlap.
  if (now == persisted_) return;
  persisted_ = now;
  state_.Touch();
}

uint64_t Analyzers::fingerprint(const AnalyzerSet& set, const StoredMap& stored) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull + (h >> 29); };
  auto text = [&mix](std::string_view s) {
    // The length goes in first, so that neighbouring texts cannot run together: "ab", "c" and "a",
    // "bc" hash differently.
    mix(s.size());
    for (char ch : s) mix(static_cast<unsigned char>(ch));
  };
  for (const auto& [k, c] : set.checks) {
    text(k);
    text(c.State);
    mix(static_cast<uint64_t>(c.bad()));
    mix(static_cast<uint64_t>(c.good()));
    const auto n = c.history().size();
    mix(n);
    if (n > 0) {
      // Only the count and the two end times stand for the history. A new sample moves the last
      // time even when an old one drops out and the count stays the same.
      mix(std::bit_cast<uint64_t>(c.history().front().T));
      mix(std::bit_cast<uint64_t>(c.history().back().T));
    }
  }
  for (const auto& [k, f] : set.fails) {
    text(k);
    text(f.State);
    mix(static_cast<uint64_t>(f.Fails));
  }
  // Stored records count by key alone; a change inside one under the same key does not show.
  for (const auto& [k, s] : stored) text(k);
  return h;
}

void Analyzers::Write(config::SectionWriter& out) {
  // Both locks are held to the end, because the merged map keeps views of the keys and pointers to
  // the checks inside the two sets.
  auto an = set_.lock();
  auto stored = stored_.lock();
  // One key order; an analyzer's record replaces a stored one of its key.
  std::map<std::string_view, std::variant<const analyzer::Check*, analyzer::Persisted>> all;
  for (const auto& [k, s] : *stored) {
    if (s.check) {
      all.emplace(k, &*s.check);
    } else {
      all.emplace(k, s.rec);
    }
  }
  for (const auto& [k, f] : an->fails) all.insert_or_assign(k, f.Persist());
  for (const auto& [k, c] : an->checks) all.insert_or_assign(k, &c);
  for (const auto& [k, what] : all) {
    std::string& text = out.Member(k);
    if (const auto* c = std::get_if<const analyzer::Check*>(&what)) {
      (*c)->AppendStored(text);
    } else {
      common::json::Writer w(&text);
      analyzer::WriteJSON(w, std::get<analyzer::Persisted>(what));
    }
  }
}

}  // namespace probe
