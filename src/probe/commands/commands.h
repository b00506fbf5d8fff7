// The center's commands: when a heartbeat answer says some are pending, the
// heartbeat thread fetches them, runs each in turn and posts one result per
// command ({"error": why} when it failed). A "restart" ends the list: its
// result is posted, then the service stops with status 0 so systemd starts
// it again. What each command does is a handler the service registers; this
// component owns the fetch, the dispatch, the result form and the restart.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "common/cancel.h"
#include "common/json.h"
#include "common/result.h"
#include "probe/commands/payload.h"
#include "probe/ports.h"

namespace probe {

// The center's command exchanges.
class CommandAPI {
 public:
  virtual ~CommandAPI() = default;
  virtual common::Result<std::vector<api::Command>> Fetch(const common::Ctx& ctx) = 0;
  // `result` is encoded JSON.
  virtual common::Status Post(const common::Ctx& ctx, int64_t id, bool ok, const std::string& result) = 0;
};

// What a command answers: its result as encoded JSON (maps with their
// members sorted, records in their own order), or the error the center sees.
using Answer = common::Result<std::string>;

// The update request the agent daemon picks up: {"force":true,"ts":…,"version":…}.
std::string UpdateRequestBody(const std::string& version, double now);

class Commands final : public CommandRunner {
 public:
  using Handler = std::function<Answer(const common::Ctx&, const Payload&)>;
  struct Hooks {
    // After a posted "restart": the service ends with status 0.
    std::function<void()> restart = [] {};
    // The pause between the restart's result and the restart.
    std::chrono::milliseconds restartPause{1000};
    // Runs one command (`run`); the service keeps its liveness signals going meanwhile.
    std::function<Answer(const std::function<Answer()>& run)> whileRunning = [](const std::function<Answer()>& run) {
      return run();
    };
  };

  // `link` hears of a failed fetch ("commands") as of every exchange with
  // the center.
  Commands(CommandAPI& api, LinkStanding& link, Hooks hooks) : api_(api), link_(link), hooks_(std::move(hooks)) {}

  // Registers what the command `type` does ("restart" needs none). An empty
  // or null answer counts as an empty result object.
  void Handle(std::string type, Handler h) { handlers_[std::move(type)] = std::move(h); }

  // Fetches the pending commands and runs them in order.
  void Run(const common::Ctx& ctx) override;
  // Runs one command; the error is the text the center sees.
  Answer Execute(const common::Ctx& ctx, const std::string& type, const Payload& payload);

 private:
  CommandAPI& api_;
  LinkStanding& link_;
  Hooks hooks_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace probe
