// How the service runs one service check and one trace: the check's target
// looked up in the family it asks for, the source address, the time limit;
// a trace is mtr's. The schedulers and the on-demand measurements share it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "probe/view/net_view.h"
#include "probe/ports.h"

namespace probe {

// How long one service check may take.
inline constexpr std::chrono::seconds kCheckLimit{30};

class Runner final : public CheckRunner, public Tracer {
 public:
  Runner(NameLookup& names, const NetView& net) : names_(names), net_(net) {}

  std::pair<checks::CheckResult, int> RunCheck(const common::Ctx& ctx, const config::Check& check,
                                               const std::string& src) override;
  bool Available() const override;
  common::Result<std::vector<mtr::Hop>> Trace(const common::Ctx& ctx, const TraceSpec& spec) override;

 private:
  NameLookup& names_;
  const NetView& net_;
};

}  // namespace probe
