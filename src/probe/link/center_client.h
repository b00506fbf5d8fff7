// The center's API as the service's components see it: one client of the
// configured centers that serves the outbox (uploads), the center link
// (registration, heartbeat, configuration) and the commands (fetch, answer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "probe/link/center_link.h"
#include "probe/commands/commands.h"
#include "probe/deliver/outbox.h"

namespace probe {

class CenterClient final : public Uploader, public CenterAPI, public CommandAPI {
 public:
  explicit CenterClient(std::unique_ptr<api::Client> c) : c_(std::move(c)) {}

  // The exchanges no component owns (ASN table, diagnostics, the source
  // address, the center that answered last).
  api::Client& Api() { return *c_; }

  common::Status Metrics(const common::Ctx& ctx, const std::string& batch, std::string_view idem) override;
  common::Status Events(const common::Ctx& ctx, const std::string& batch) override;

  common::Result<std::string> Register(const common::Ctx& ctx, const std::string& body) override;
  common::Result<api::HeartbeatResp> Heartbeat(const common::Ctx& ctx, const std::string& body) override;
  common::Result<std::optional<std::string>> Config(const common::Ctx& ctx, std::string_view etag) override;
  std::string Center() const override { return c_->Current(); }

  common::Result<std::vector<api::Command>> Fetch(const common::Ctx& ctx) override;
  common::Status Post(const common::Ctx& ctx, int64_t id, bool ok, const std::string& result) override;

 private:
  std::unique_ptr<api::Client> c_;
};

}  // namespace probe
