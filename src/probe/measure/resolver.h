// Name resolution for the measurement loops: the addresses of each target
// name, cached for a minute and looked up on a few threads of their own, so
// that no loop waits longer than it chooses to. A black-holed resolver makes
// names go unanswered; it never holds up the targets given as addresses.
//
// The lookup itself (getaddrinfo by default) cannot be cancelled, so it runs
// on detached threads that share only the resolver's inner state: a lookup
// still running when the service ends does no harm.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel.h"

namespace probe {

struct Resolution {
  std::string V4, V6;
  double Ts = 0;  // when it was looked up (Unix seconds); 0 for a literal
};

class Resolver {
 public:
  // The first address of one family for a name, empty when none; may block.
  using Lookup = std::function<std::string(const std::string& name, int family)>;

  static constexpr double kFreshS = 60;       // an answer is reused this long
  static constexpr size_t kMaxLookupThreads = 8;
  static constexpr size_t kMaxWaiting = 4096;  // names queued for a lookup

  explicit Resolver(Lookup lookup = SystemLookup(), std::function<double()> now = nullptr);

  // A literal address (brackets allowed) at once. A name: its answer while
  // fresh; otherwise a lookup is started (unless one is under way) and
  // awaited until ctx is done. A lookup that does not finish in time leaves
  // the previous answer (stale) or, for a name never answered, an empty one.
  Resolution Resolve(const common::Ctx& ctx, const std::string& name);
  // Starts lookups of the names whose answer is missing or old; no wait.
  void Prefetch(const std::vector<std::string>& names);
  // Lookups queued or under way (for tests).
  size_t Pending() const;

  static Lookup SystemLookup();
  // The address text of a literal ("[::1]" → "::1"), empty for a name.
  static std::string Literal(const std::string& name);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace probe
