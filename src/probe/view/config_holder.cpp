// The current center configuration: parse, cache, publish, and the steps
// that follow each new one, in turn.
#include "probe/view/config_holder.h"

#include <malloc.h>

#include "logx/logx.h"

namespace probe {
namespace {
constexpr logx::Log kLog{"probe"};
}

common::Result<ConfigHolder::Config> ConfigHolder::Apply(std::string_view body) {
  std::lock_guard whole(applyMu_);
  auto parsed = config::ParseCenter(body);
  if (!parsed) return common::Fail(parsed.error());
  if (auto st = cache_(body); !st) kLog.Warn("config cache: {}", st.error());
  auto cfg = std::make_shared<const config::Center>(std::move(*parsed));
  *cur_.lock() = cfg;
  for (const auto& step : steps_) step(*cfg);
  // Parsing the body left the heap with the holes of its tree, as large as
  // the configuration: hand them back rather than carry them into the
  // cycles that follow.
  malloc_trim(0);
  return cfg;
}

}  // namespace probe
