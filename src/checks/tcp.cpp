// The TCP check: connect, optionally read one banner and look for a text in
// it.
#include <string>

#include "checks/checks.h"
#include "checks/net.h"
#include "checks/wire.h"

namespace checks {

namespace {
constexpr auto kConnectTimeout = 10s;
constexpr auto kBannerWait = 5s;
constexpr size_t kBannerMax = 512;
}  // namespace

CheckResult runTCP(const common::Ctx& ctx, const Request& req) {
  CheckResult r;
  int64_t port = Int(req.Params, "port", 0);
  std::string expect = Str(req.Params, "expect_banner", "");
  bool readBanner = Bool(req.Params, "read_banner", false);
  if (port == 0) {
    r.Msg = "port not set";
    r.Detail["error"] = "port not set";
    return r;
  }

  auto start = common::SteadyClock::now();
  r.IP = req.IP;
  auto conn = dialer(req.Src, kConnectTimeout).DialTCP(ctx, req.IP, port);
  if (!conn) {
    r.Code = errno_(conn.error());
    r.Ms = ms(common::SteadyClock::now() - start);
    r.Msg = "connect failed: " + short_(conn.error().text());
    r.Detail["error"] = conn.error().text();
    return r;
  }
  r.Ms = ms(common::SteadyClock::now() - start);
  r.OK = true;

  if (!expect.empty() || readBanner) {
    // Whatever arrives in one read within the wait is the banner; errors and
    // the deadline leave it empty.
    auto got = readOnce(ctx, conn->fd(), kBannerMax, common::SteadyClock::now() + kBannerWait);
    std::string banner = bannerText(got ? *got : std::string());
    r.Detail["banner"] = banner;
    if (!expect.empty() && banner.find(expect) == std::string::npos) {
      r.OK = false;
      r.Msg = "banner mismatch: " + short_(banner);
    }
  }
  return r;
}

}  // namespace checks
