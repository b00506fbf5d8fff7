// The center's API for the outbox, the center link and the commands.
#include "probe/link/center_client.h"

namespace probe {

// Hands the requests of the outbox, the center link and the commands to one API client, adding
// only the wrapping of bodies. Metrics and event batches go through JSONBody::View, the other
// bodies through JSONBody::Raw, and results and errors come back as the client gave them.
common::Status CenterClient::Metrics(const common::Ctx& ctx, const std::string& batch, std::string_view idem) {
  return c_->Metrics(ctx, api::JSONBody::View(batch), idem);
}

common::Status CenterClient::Events(const common::Ctx& ctx, const std::string& batch) {
  return c_->Events(ctx, api::JSONBody::View(batch));
}

common::Result<std::string> CenterClient::Register(const common::Ctx& ctx, const std::string& body) {
  return c_->Register(ctx, api::JSONBody::Raw(body));
}

common::Result<api::HeartbeatResp> CenterClient::Heartbeat(const common::Ctx& ctx, const std::string& body) {
  return c_->Heartbeat(ctx, api::JSONBody::Raw(body));
}

// The optional inside the result keeps an unchanged configuration apart from a failed exchange.
common::Result<std::optional<std::string>> CenterClient::Config(const common::Ctx& ctx, std::string_view etag) {
  return c_->Config(ctx, etag);
}

common::Result<std::vector<api::Command>> CenterClient::Fetch(const common::Ctx& ctx) { return c_->Commands(ctx); }

common::Status CenterClient::Post(const common::Ctx& ctx, int64_t id, bool ok, const std::string& result) {
  return c_->CommandResult(ctx, id, ok, api::JSONBody::Raw(result));
}

}  // namespace probe
