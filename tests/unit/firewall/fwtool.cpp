// Drives the firewall module from the command line for the black-box tests:
//   velto-fwtool apply [seconds]|restore|render|conflicts|ours|ruleset
// The inputs are those of the service: config.yaml under VELTO_HOME and the
// firewall lists of the cached center configuration (data/config.json).
// "apply" prints "ok: <message>" or "failed: <message>" and exits 0 or 1;
// with seconds, the whole apply ends by then (its deadline, as the caller's).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/center.h"
#include "config/local.h"
#include "config/paths.h"
#include "firewall/firewall.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string_view(argv[1]) == "apply")) {
    std::fputs("usage: velto-fwtool apply [seconds]|restore|render|conflicts|ours|ruleset\n", stderr);
    return 2;
  }
  config::Init();
  auto local = config::LoadLocal();
  if (!local) {
    fmt::print(stderr, "{}\n", local.error().text());
    return 2;
  }
  config::Firewall fw;
  if (auto cfg = config::LoadCenterCache()) fw = cfg->Firewall;
  std::string_view cmd = argv[1];
  if (cmd == "apply") {
    common::Ctx ctx;
    if (argc == 3) ctx = ctx.WithTimeout(common::Seconds(std::atof(argv[2])));
    auto r = firewall::Apply(fw, *local, ctx);
    fmt::print("{}: {}\n", r ? "ok" : "failed", r ? *r : r.error().text());
    return r ? 0 : 1;
  }
  if (cmd == "restore") {
    fmt::print("{}\n", firewall::Restore());
  } else if (cmd == "render") {
    fmt::print("{}", firewall::Render(fw, *local));
  } else if (cmd == "conflicts") {
    for (const auto& c : firewall::Conflicts()) fmt::print("{}\n", c);
  } else if (cmd == "ours") {
    fmt::print("{}\n", firewall::IsOurs());
  } else if (cmd == "ruleset") {
    fmt::print("{}", firewall::Ruleset());
  } else {
    fmt::print(stderr, "unknown command {}\n", cmd);
    return 2;
  }
  return 0;
}
