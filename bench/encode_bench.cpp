// Encodes a metrics batch of 10,000 ping rows with the service's own batch
// encoder and, side by side, by building an nlohmann::ordered_json and
// dumping it.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "probe/deliver/rows.h"

namespace {

using probe::PingRow;

// The static is filled on the first call and then shared, so both benchmarks encode identical
// input.
const std::vector<probe::PingListRow>& rows() {
  static const std::vector<probe::PingListRow> r = [] {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> rtt(0.2, 180.0);
    std::vector<probe::PingListRow> v;
    for (int i = 0; i < 10000; ++i) {
      // The initializers are positional; the last four are Min, Avg, Max and Jitter, which stay
      // empty when Recv is 0.
      PingRow p{1765771200.123456 + i * 0.001, 100000 + i, i % 5 == 0 ? 6 : 4,
                i % 5 == 0 ? fmt::format("2001:db8::{:x}", i) : fmt::format("198.51.{}.{}", i / 256 % 256, i % 256),
                i % 5 == 0 ? "" : "192.0.2.10", 3, i % 17 == 0 ? 0 : 3, {}, {}, {}, {}};
      if (p.Recv) {
        // The other times derive from the rounded value: a = 12.346 gives Avg 13.581, Max 16.05
        // and Jitter 0.617.
        double a = std::round(rtt(rng) * 1000) / 1000;
        p.Min = a;
        p.Avg = std::round((a * 1.1) * 1000) / 1000;
        p.Max = std::round((a * 1.3) * 1000) / 1000;
        p.Jitter = std::round((a * 0.05) * 1000) / 1000;
      }
      v.push_back(std::move(p));
    }
    return v;
  }();
  return r;
}

// The upload's own encoder: the batch as the service sends it.
void BM_Writer(benchmark::State& state) {
  // Declared outside the loop so that the last batch's size can be reported afterwards.
  std::string out;
  for (auto _ : state) {
    out = probe::MetricsBatch(rows(), {});
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_Nlohmann(benchmark::State& state) {
  std::string out;
  // A default-constructed ordered_json is null, so an empty optional is dumped as null.
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  for (auto _ : state) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& row : rows()) {
      // std::get throws if the row holds another alternative; rows() stores only PingRow.
      const auto& p = std::get<PingRow>(row);
      nlohmann::ordered_json o;
      // ordered_json keeps insertion order, so the order of these assignments is the key order in
      // the output.
      o["t"] = p.T;
      o["check_id"] = p.CheckID;
      o["family"] = p.Family;
      o["ip"] = p.IP;
      // The IPv6 rows have an empty Src, so their objects have no src key.
      if (!p.Src.empty()) o["src"] = p.Src;
      o["sent"] = p.Sent;
      o["recv"] = p.Recv;
      o["min"] = opt(p.Min);
      o["avg"] = opt(p.Avg);
      o["max"] = opt(p.Max);
      o["jitter"] = opt(p.Jitter);
      arr.push_back(std::move(o));
    }
    // A braced list of pairs that each start with a string becomes an object, here with check
    // before ping.
    out = nlohmann::ordered_json{{"check", nlohmann::ordered_json::array()}, {"ping", std::move(arr)}}.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Plain console output (no colour codes), so the last line is clean.
class Capture : public benchmark::ConsoleReporter {
 public:
  Capture() : ConsoleReporter(OO_Tabular) {}
  // Keeps each benchmark's time for the last line, then lets the base class print as usual. Names
  // are matched by substring because the library appends settings such as the minimum time to
  // them.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double ms = r.GetAdjustedRealTime();  // in the benchmark's unit (ms)
      if (r.benchmark_name().find("Writer") != std::string::npos) writer_ms = ms;
      if (r.benchmark_name().find("Nlohmann") != std::string::npos) nlohmann_ms = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Stays 0 for a benchmark that did not run, for example when a command-line filter excludes it.
  double writer_ms = 0, nlohmann_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  std::fflush(stdout);
  // A ratio above 1 means the batch encoder is faster: 4 ms against 12 ms prints 3.00. Without a
  // writer time it prints 0.00 instead of dividing by zero.
  fmt::print("writer_ms={:.3f} nlohmann_ms={:.3f} ratio={:.2f}\n", rep.writer_ms, rep.nlohmann_ms,
             rep.writer_ms > 0 ? rep.nlohmann_ms / rep.writer_ms : 0.0);
  return 0;
}
