// The center configuration the service works with. A new one is parsed,
// cached on disk, published, and then handed to each step that follows a
// configuration (ping cycle, queue limits, analyzers, firewall, update
// request, ASN table), in the order the steps were added. One apply runs at
// a time from start to end: the heartbeat and the network watch may both
// apply, and a step of an older configuration must never run after a newer
// one is published (it would, for one, drop the newer one's analyzers).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "common/lock_guarded.h"
#include "common/result.h"
#include "config/center.h"

namespace probe {

class ConfigHolder {
 public:
  using Config = std::shared_ptr<const config::Center>;
  using Step = std::function<void(const config::Center&)>;
  // Writes the body where the next start finds it.
  using Cache = std::function<common::Status(std::string_view body)>;

  explicit ConfigHolder(Cache cache = config::SaveCenterCache) : cache_(std::move(cache)) {}

  // Added while the service is built, before the first Apply.
  void OnApply(Step step) { steps_.push_back(std::move(step)); }
  // Parses, caches, publishes and runs the steps; a body that does not
  // parse changes nothing.
  common::Result<Config> Apply(std::string_view body);
  // The configuration cached by an earlier run, published without steps.
  void Restore(Config cfg) { *cur_.lock() = std::move(cfg); }
  Config Current() const { return *cur_.read_only_lock(); }

 private:
  Cache cache_;
  std::vector<Step> steps_;
  std::mutex applyMu_;
  common::LockGuarded<Config, std::shared_mutex> cur_;
};

}  // namespace probe
