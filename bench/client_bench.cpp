// The center client against a local development center: 1,000 sequential
// heartbeats from one Client (how many TCP connections they needed, and the
// rate), then one metrics upload of 10,000 ping rows (compressed size, time).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "api/client.h"
#include "api/devcenter.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The fixed seed makes each call write the same values, so body size and time can be compared
// between runs.
void writeRows(common::json::Writer& w) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> rtt(0.2, 180.0);
  // Rounds to three decimals: 12.34567 becomes 12345.67, then 12346, then 12.346.
  auto r3 = [](double v) { return std::round(v * 1000) / 1000; };
  w.BeginObject().Key("ping").BeginArray();
  for (int i = 0; i < 10000; ++i) {
    bool v6 = i % 5 == 0;
    int recv = i % 17 == 0 ? 0 : 3;
    // Drawn for lost rows too, so the random sequence advances once per row whatever recv is.
    double a = r3(rtt(rng));
    // Addresses derive from i: row 300 is IPv6 and gets 2001:db8::12c, row 301 gets 198.51.1.45.
    w.BeginObject()
        .Field("t", 1765771200.123456 + i * 0.001)
        .Field("check_id", 100000 + i)
        .Field("family", v6 ? 6 : 4)
        .Field("ip", v6 ? fmt::format("2001:db8::{:x}", i) : fmt::format("198.51.{}.{}", i / 256 % 256, i % 256))
        .Field("src", v6 ? "" : "192.0.2.10")
        .Field("sent", 3)
        .Field("recv", recv);
    if (recv) {
      w.Field("min", a).Field("avg", r3(a * 1.1)).Field("max", r3(a * 1.3)).Field("jitter", r3(a * 0.05));
    } else {
      // A row without replies (i = 0, 17, 34 and so on) carries null times, since 0 would read as
      // a measured round trip.
      w.Key("min").Null().Key("avg").Null().Key("max").Null().Key("jitter").Null();
    }
    w.EndObject();
  }
  w.EndArray().Key("check").BeginArray().EndArray().EndObject();
}

}  // namespace

int main() {
  apitest::DevCenter dc;
  auto client = api::Client::New({dc.url()}, dc.token());
  common::Ctx ctx;
  api::JSONBody beat(common::json::Json{{"version", "bench"}, {"uptime_s", 12345}, {"load1", 0.42}});

  constexpr int kBeats = 1000;
  auto t0 = Clock::now();
  // The first failure ends the run, so the rate is printed only when all kBeats heartbeats
  // succeeded.
  for (int i = 0; i < kBeats; ++i) {
    auto r = client->Heartbeat(ctx, beat);
    if (!r) {
      std::fprintf(stderr, "heartbeat %d: %s\n", i, r.error().text().c_str());
      return 1;
    }
  }
  double beatMs = msSince(t0);
  // Filtered by path and read before the upload; a result of 1 means every heartbeat reused the
  // same connection.
  int conns = dc.control("connections", {{"path", "/probe/heartbeat"}}).get<int>();
  std::printf("heartbeats: %d in %.0f ms over %d connection(s)\n", kBeats, beatMs, conns);

  auto t1 = Clock::now();
  // The body is constructed after t1 is taken, so its cost falls inside metricsMs along with the
  // transfer.
  auto st = client->Metrics(ctx, api::JSONBody(writeRows), api::NewIdem());
  double metricsMs = msSince(t1);
  if (!st) {
    std::fprintf(stderr, "metrics: %s\n", st.error().text().c_str());
    return 1;
  }
  auto rec = dc.last("/probe/metrics");
  long bytes = rec.at("body_bytes").get<long>();
  size_t rows = dc.control("metrics_rows").size();
  std::printf("metrics: %zu rows, %ld compressed bytes, %.1f ms\n", rows, bytes, metricsMs);
  std::printf("connections=%d heartbeats_per_s=%.0f metrics_bytes=%ld metrics_ms=%.1f\n", conns,
              kBeats / (beatMs / 1000.0), bytes, metricsMs);
  return 0;
}
