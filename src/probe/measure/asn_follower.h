// The ASN table the traces name their hops' networks with: a new version
// on the center (its tag in the configuration) is downloaded in the
// background, written to asn.dat and loaded; the tag of what is loaded is
// kept in the state file.
#pragma once

#include <mutex>

#include "common/cancel.h"
#include "config/center.h"
#include "config/state.h"
#include "probe/link/center_client.h"
#include "probe/workers.h"

namespace probe {

class AsnFollower {
 public:
  AsnFollower(config::State& state, CenterClient& center, Workers& workers, std::stop_token stop)
      : state_(state), center_(center), workers_(workers), stop_(std::move(stop)) {}

  // A configuration whose table tag differs from the stored one starts a
  // download in the background.
  void Follow(const config::Center& cfg);
  // Downloads the table now, on this thread; `fresh`: whatever is stored
  // (the stored tag is forgotten first).
  void Fetch(const common::Ctx& ctx, bool fresh = false);

 private:
  config::State& state_;
  CenterClient& center_;
  Workers& workers_;
  std::stop_token stop_;
  // One download at a time: overlapping ones would share asn.dat's
  // temporary file, and the table loaded and the tag stored must be the
  // same download's.
  std::mutex oneAtATime_;
};

}  // namespace probe
