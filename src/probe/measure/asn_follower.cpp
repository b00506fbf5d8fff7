// The ASN table's downloads: followed from the configuration's tag, or
// asked for by the center's command.
#include "probe/measure/asn_follower.h"

#include "config/paths.h"
#include "logx/logx.h"
#include "mtr/mtr.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
}  // namespace

void AsnFollower::Follow(const config::Center& cfg) {
  if (cfg.AsnEtag.empty()) return;
  std::string stored;
  if (auto v = state_.Get("misc", "asn_etag"); v && v->is_string()) stored = v->get<std::string>();
  if (cfg.AsnEtag != stored) workers_.Start("asn download", [this] { Fetch(common::Ctx(stop_)); });
}

void AsnFollower::Fetch(const common::Ctx& ctx, bool fresh) {
  std::lock_guard serial(oneAtATime_);
  // A fresh download forgets the stored tag first: should it fail, the next
  // configuration's tag starts another.
  if (fresh) state_.Set("misc", "asn_etag", "");
  std::string stored;
  if (auto v = state_.Get("misc", "asn_etag"); v && v->is_string()) stored = v->get<std::string>();
  auto asset = center_.Api().AsnAsset(ctx, stored);
  if (!asset) {
    if (!ctx.Stopped()) kLog.Warn("asn asset: {}", asset.error());
    return;
  }
  if (!asset->Data) return;
  if (auto st = config::AtomicWrite(config::AsnFile(), *asset->Data); !st) {
    kLog.Warn("asn.dat write: {}", st.error());
    return;
  }
  if (auto st = mtr::Table().Load(config::AsnFile()); !st) {
    kLog.Warn("asn.dat: {}", st.error());
    return;
  }
  state_.Set("misc", "asn_etag", asset->ETag);
}

}  // namespace probe
