// The center's commands: fetched after a heartbeat that says some wait, run
// one after another, each answered with its result.
#include "probe/commands/commands.h"

#include <thread>

#include "common/gofmt.h"
#include "logx/logx.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
using common::json::Json;
}  // namespace

std::string UpdateRequestBody(const std::string& version, double now) {
  std::string out;
  common::json::Writer(&out).BeginObject().Field("force", true).Field("ts", now).Field("version", version).EndObject();
  return out;
}

void Commands::Run(const common::Ctx& ctx) {
  auto list = api_.Fetch(ctx);
  if (!list) {
    link_.Failed(ctx, "commands", list.error());
    return;
  }
  for (const auto& cmd : *list) {
    if (ctx.Stopped()) return;
    Payload payload = DecodePayload(cmd.Payload);
    auto res = hooks_.whileRunning([&] { return Execute(ctx, cmd.Type, payload); });
    std::string body = !res ? common::json::Encode(Json{{"error", res.error().text()}})
                       : res->empty() || *res == "null" ? "{}"
                                                        : *res;
    if (auto st = api_.Post(ctx, cmd.ID, res.has_value(), body); !st) kLog.Warn("command result: {}", st.error());
    if (cmd.Type == "restart" && res) {
      kLog.Info("restart requested by center");
      ctx.Sleep(hooks_.restartPause);
      hooks_.restart();
      return;
    }
  }
}

Answer Commands::Execute(const common::Ctx& ctx, const std::string& type, const Payload& payload) {
  // Every command is logged as it came before anything else (the log
  // escapes what the center's text holds).
  kLog.Info("command {} {}", type, common::json::Encode(payload));
  auto it = handlers_.find(type);
  if (type != "restart" && it == handlers_.end()) {
    // A center newer than this program, or a wrong one: the operator should
    // see it, and the type is the center's text.
    kLog.Warn("command {}: unknown type, answered as failed", common::Q(type));
    return common::Fail("unknown command {}", type);
  }
  if (type == "restart") return R"({"ok":true})";
  return it->second(ctx, payload);
}

}  // namespace probe
