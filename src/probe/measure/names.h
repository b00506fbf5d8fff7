// The target names of the measurements: each looked up through the resolver,
// and the answers of the names the center configured remembered in the state
// file, with a "resolve_change" event when a name's addresses change.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/lock_guarded.h"
#include "config/center.h"
#include "config/state.h"
#include "probe/view/net_view.h"
#include "probe/ports.h"
#include "probe/measure/resolver.h"

namespace probe {

class Names final : public NameLookup {
 public:
  Names(config::State& state, EventSink& events, const NetView& net, Resolver::Lookup lookup = Resolver::SystemLookup())
      : state_(state), events_(events), net_(net), resolver_(std::move(lookup)) {}

  // The addresses of a target: literal at once, a name as the resolver has
  // it after waiting at most until `wait` is done. `record`: a configured
  // target name, whose answers go to the state file ("resolve_change").
  Resolution Resolve(const std::string& addr, const common::Ctx& wait, bool record) override;
  // The address of the family `fam` picks, and that family (see
  // config::PickAddress); waits at most until `wait` is done.
  std::pair<std::string, int> ResolveFamily(const std::string& addr, config::Family fam, const common::Ctx& wait,
                                            bool record) override;
  // Starts the lookups of names whose answer is missing or old; no wait.
  void Prefetch(const std::vector<std::string>& names) { resolver_.Prefetch(names); }
  // Forgets the answers of names no check of `cfg` has.
  void Sync(const config::Center& cfg);

 private:
  config::State& state_;
  EventSink& events_;
  const NetView& net_;
  Resolver resolver_;
  // When the answer of each configured name was last written to the state.
  common::LockGuarded<std::map<std::string, double>> recorded_;
};

}  // namespace probe
