// The ICMP engine against fping on the same loopback targets in the same run
// (127.0.0.0/8 answers on every address), plus the round-trip times of one
// target while two busy loops load every core, plus the error against a
// known delay injected by the test responder across a veth link.
//
// Per loopback case both send 3 echoes to each target at the same packets per
// second (10,000/s), three times in turn: CPU seconds per 10,000 echoes
// (median of the runs), their ratio, lost echoes, and RTT median / p99 / max. With three echoes per target the three
// RTTs are min, max and 3·avg − min − max of the target's summary.
//
// Last line: cpu_ratio=<ours/fping at 2,000 targets> cpu_ratio_10k=<the same
// at 10,000> per_echo_growth=<our CPU per echo at 10,000 targets / at 2,000>
// loss=<our lost echoes> p99_us=<our loopback p99, worst case>
// loaded_max_us=<our max under load>.
// Needs root (raw sockets, namespaces).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "icmp/ping.h"
#include "icmp/netns_fixture.h"  // tests/unit: namespaces and the echo responder

namespace {

using namespace std::chrono_literals;
using icmp::Addr;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p / 100.0 * v.size()));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

std::vector<Addr> targets(int n) {
  std::vector<Addr> v;
  for (int i = 0; i < n; ++i)
    v.push_back(Addr::V4(127, static_cast<uint8_t>(10 + i / 62500), static_cast<uint8_t>(i / 250 % 250),
                         static_cast<uint8_t>(1 + i % 250)));
  return v;
}

struct Side {
  double cpuPer10k = NAN;
  long lost = -1;
  std::vector<double> rttUs;
};

// Our engine: one Ping over all targets, 3 rounds `period` apart.
Side ours(const std::vector<Addr>& t, std::chrono::nanoseconds period) {
  Side s;
  auto p = icmp::Pinger::New(4, "");
  if (!p) {
    fmt::print("ours: {}\n", p.error());
    return s;
  }
  double c0 = cpuSeconds(RUSAGE_SELF);
  auto res = (*p)->Ping(common::Ctx(), t, 3, period, 2s);
  double c1 = cpuSeconds(RUSAGE_SELF);
  (*p)->Close();
  s.cpuPer10k = (c1 - c0) / (3.0 * t.size()) * 10000;
  s.lost = 0;
  for (const auto& [ip, r] : res) {
    s.lost += r.Sent - r.Recv;
    if (r.Recv == 3) {
      s.rttUs.push_back(*r.Min * 1000);
      s.rttUs.push_back(*r.Max * 1000);
      s.rttUs.push_back((3 * *r.Avg - *r.Min - *r.Max) * 1000);
    } else if (r.Recv > 0) {
      s.rttUs.push_back(*r.Max * 1000);
    }
  }
  return s;
}

// fping with the same pace: -i between packets, -p per target.
Side fping(const std::vector<Addr>& t, double intervalMs, double periodMs, int count = 3) {
  Side s;
  if (!common::LookPath("fping")) return s;
  std::vector<std::string> argv = {"fping", "-q", "-C", std::to_string(count), "-i", fmt::format("{}", intervalMs),
                                   "-p", fmt::format("{}", periodMs), "-t", "1000"};
  for (const auto& a : t) argv.push_back(a.String());
  common::ProcessOptions opt;
  opt.combined = true;
  opt.timeout = 120s;
  double c0 = cpuSeconds(RUSAGE_CHILDREN);
  auto r = common::RunProcess(common::Ctx(), argv, opt);
  double c1 = cpuSeconds(RUSAGE_CHILDREN);
  if (!r) return s;
  s.cpuPer10k = (c1 - c0) / (double(count) * t.size()) * 10000;
  s.lost = 0;
  std::istringstream in(r->output);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(" : ");
    if (colon == std::string::npos) continue;
    std::istringstream vals(line.substr(colon + 3));
    std::string v;
    while (vals >> v) {
      if (v == "-") ++s.lost;
      else s.rttUs.push_back(std::stod(v) * 1000);
    }
  }
  return s;
}

std::string f3(double v) { return std::isnan(v) ? "n/a" : fmt::format("{:.3f}", v); }
std::string f1(double v) { return std::isnan(v) ? "n/a" : fmt::format("{:.1f}", v); }

struct Busy {
  explicit Busy(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Busy() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    fmt::print(stderr, "bench_ping: needs root (raw sockets)\n");
    return 1;
  }
  bool haveFping = common::LookPath("fping").has_value();
  if (!haveFping) fmt::print("fping not found: its columns stay n/a\n");

  // A short run of each first, so that neither pays for warming up.
  {
    auto warm = targets(200);
    fping(warm, 0.1, 20);
    ours(warm, 20ms);
  }

  double ratio2000 = NAN, ratio10000 = NAN, ours2000 = NAN, ours10000 = NAN, worstP99 = 0;
  long lostTotal = 0;
  constexpr int kReps = 3;  // alternating runs; CPU figures are their medians
  for (int n : {2000, 10000}) {
    auto t = targets(n);
    // 10,000 packets per second for both: a round of n targets takes n × 0.1 ms.
    auto period = std::chrono::microseconds(100) * n;
    double periodMs = n * 0.1;
    std::vector<double> cpuF, cpuO, rttF, rttO;
    long lostF = 0, lostO = 0;
    for (int rep = 0; rep < kReps; ++rep) {
      Side f = fping(t, 0.1, periodMs);
      Side o = ours(t, period);
      cpuF.push_back(f.cpuPer10k);
      cpuO.push_back(o.cpuPer10k);
      lostF = f.lost < 0 || lostF < 0 ? -1 : lostF + f.lost;
      lostO += o.lost < 0 ? 3L * n : o.lost;
      rttF.insert(rttF.end(), f.rttUs.begin(), f.rttUs.end());
      rttO.insert(rttO.end(), o.rttUs.begin(), o.rttUs.end());
    }
    double mo = pct(cpuO, 50), mf = pct(cpuF, 50);
    double ratio = mo / mf;
    (n == 2000 ? ratio2000 : ratio10000) = ratio;
    (n == 2000 ? ours2000 : ours10000) = mo;
    lostTotal += lostO;
    double p99 = pct(rttO, 99);
    worstP99 = std::max(worstP99, p99);
    fmt::print(
        "targets={} echoes={}x{} pps=10000  cpu_s_per_10k: ours={} fping={} ratio={}  lost: ours={} fping={}  "
        "rtt_us ours: median={} p99={} max={}  fping: median={} p99={} max={}\n",
        n, 3 * n, kReps, f3(mo), f3(mf), f3(ratio), lostO, lostF, f1(pct(rttO, 50)), f1(p99), f1(pct(rttO, 100)),
        f1(pct(rttF, 50)), f1(pct(rttF, 99)), f1(pct(rttF, 100)));
    std::fflush(stdout);
  }

  // One target while two busy loops hold both cores: 1,000 echoes 2 ms apart.
  double loadedMax = NAN;
  {
    std::vector<Addr> one = {Addr::V4(127, 0, 0, 1)};
    std::vector<double> rtt;
    long lost = 0;
    Side f;
    {
      Busy busy(2);
      auto p = icmp::Pinger::New(4, "");
      if (p) {
        for (int i = 0; i < 1000; ++i) {
          auto r = (*p)->Ping(common::Ctx(), one, 1, 2ms, 1s)[one[0]];
          if (r.Recv) rtt.push_back(*r.Min * 1000);
          else ++lost;
          std::this_thread::sleep_for(2ms);
        }
      }
      f = fping(one, 2, 2, 1000);
    }
    loadedMax = pct(rtt, 100);
    fmt::print("loaded single target, 2 busy loops: lost={}  rtt_us ours: median={} p99={} max={}  fping: median={} "
               "p99={} max={} lost={}\n",
               lost, f1(pct(rtt, 50)), f1(pct(rtt, 99)), f1(loadedMax), f1(pct(f.rttUs, 50)), f1(pct(f.rttUs, 99)),
               f1(pct(f.rttUs, 100)), f.lost);
    std::fflush(stdout);
  }

  // Accuracy: the test responder delays every reply by 10 ms across a veth
  // link between two namespaces of our own.
  if (common::LookPath("ip") && std::filesystem::exists(ECHO_RESPONDER)) {
    icmptest::NetnsPair net(1);
    auto st = net.Create();
    if (st) st = net.KernelEcho(false);
    std::optional<icmptest::Responder> resp;
    if (st) resp.emplace(net.target, std::vector<std::string>{"--family", "4", "--delay-us", "10000"});
    auto p = net.NewPinger(4);
    if (st && resp->WaitReady() && p) {
      (*p)->Ping(common::Ctx(), net.t4, 1, 1ms, 1s);  // neighbour resolution
      std::vector<double> err;
      for (int i = 0; i < 10; ++i) {
        auto r = (*p)->Ping(common::Ctx(), net.t4, 20, 5ms, 1s)[net.t4[0]];
        if (r.Recv) err.push_back((*r.Avg - 10.0) * 1000);
      }
      double mean = 0;
      for (double e : err) mean += e;
      mean /= err.empty() ? 1 : err.size();
      fmt::print("injected delay 10 ms over veth: mean_error_us={:.1f} median_error_us={:.1f} (per call of 20 echoes, {} "
                 "calls; the responder's own wake-ups on a busy machine add outliers)\n",
                 mean, pct(err, 50), err.size());
      (*p)->Close();
    } else {
      fmt::print("injected delay case skipped: {}\n", st ? (p ? "responder did not start" : p.error().text()) : st.error().text());
    }
  }

  fmt::print("cpu_ratio={} cpu_ratio_10k={} per_echo_growth={} loss={} p99_us={} loaded_max_us={}\n", f3(ratio2000),
             f3(ratio10000), f3(ours10000 / ours2000), lostTotal, f1(worstP99), f1(loadedMax));
  return 0;
}
