/*
 * Turns a configuration body into the current config and then runs the registered steps on it, one
 * Apply at a time.
 */
#include "probe/config_holder.h"

#include "logx/logx.h"

namespace probe {
namespace {
constexpr logx::Log kLog{"probe"};
}

common::Result<ConfigHolder::Config> ConfigHolder::Apply(std::string_view body) {
  std::lock_guard whole(applyMu_);
  auto parsed = config::ParseCenter(body);
  if (!parsed) return common::Fail(parsed.error());
  // Only a body that parsed is cached; a failed cache write is logged and the config still takes
  // effect.
  if (auto st = cache_(body); !st) kLog.Warn("config cache: {}", st.error());
  auto cfg = std::make_shared<const config::Center>(std::move(*parsed));
  *cur_.lock() = cfg;
  for (const auto& step : steps_) step(*cfg);
  return cfg;
}

}  // namespace probe
