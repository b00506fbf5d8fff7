// The watch over the host's network: reads the addresses, the sources and
// IPv6 reachability into the network picture, and every five minutes looks
// again; a change closes the pingers bound to old sources, is reported as a
// "network_changed" event and makes the probe register again.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "config/local.h"
#include "probe/link/center_client.h"
#include "probe/link/center_link.h"
#include "probe/view/config_holder.h"
#include "probe/view/net_view.h"
#include "probe/measure/ping_service.h"
#include "probe/ports.h"

namespace probe {

class NetWatch {
 public:
  struct Parts {
    const config::Local& local;  // the configured sources
    NetView& view;
    CenterClient& center;  // sends from the primary address
    PingService& ping;
    const ConfigHolder& cfgs;  // the canaries of the IPv6 check
    EventSink& events;
    CenterLink& link;
    const common::Clock& clock;
  };
  // How often the host is read again.
  static constexpr std::chrono::seconds kEvery{300};

  explicit NetWatch(Parts p) : p_(p) {}

  // Reads the host and puts the reading in place; what changed (nothing on
  // the first reading). A new primary source or source list closes the
  // pingers bound to the old ones.
  std::vector<std::string> Detect(const common::Ctx& ctx, bool initial);
  // Reads the host every kEvery until stopped and reports changes.
  void Loop(std::stop_token stop);

 private:
  void follow(const common::Ctx& ctx);
  bool v6Reachable(const common::Ctx& ctx);

  Parts p_;
};

}  // namespace probe
