// ICMP echo over raw sockets: what the probe measures loss and round-trip
// times with.
//
// A Pinger serves one address family and an optional source address. It owns
// one raw socket and one receive thread that matches echo replies to the
// requests in flight (by sender, identifier and sequence number) and times
// them with the kernel's receive timestamp. Any number of Ping calls may run
// on one Pinger at once; each paces its requests, waits for the replies and
// returns per target the numbers sent and received and the minimum, average,
// maximum and jitter of the round-trip times in milliseconds.
//
//   auto p = icmp::Pinger::New(4, "");            // needs CAP_NET_RAW
//   auto res = (*p)->Ping(ctx, targets, 3, 250ms, 1s);
//   (*p)->Close();
//
// Close may run while Ping calls are under way (the network watch closes
// pingers that a ping cycle still uses): those calls never send on a closed
// socket, and their unsent requests count as lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/lock_guarded.h"
#include "common/result.h"
#include "icmp/addr.h"

namespace icmp {

// The summary for one target. The four times are all absent when Recv is 0
// and all present otherwise, rounded to 3 decimals.
struct Result {
  int Sent = 0;  // requests planned (the call's count)
  int Recv = 0;  // replies matched
  std::optional<double> Min, Avg, Max;
  std::optional<double> Jitter;  // mean |difference| of consecutive RTTs

  bool operator==(const Result&) const = default;
};

// {"sent","recv","min","avg","max","jitter"}, absent times as null.
void WriteJSON(common::json::Writer& w, const Result& r);

using Results = std::map<Addr, Result>;
using Duration = std::chrono::nanoseconds;

// Bounds of one call, whatever its caller asks for:
// requests per target (the on-demand ping's limit);
inline constexpr int kMaxCount = 100;
// requests in flight per Ping call (one slot each; the sequence space is
// 16 bits); with more targets than this each gets one request;
inline constexpr size_t kMaxSlots = 1 << 16;
// batches, and so sending threads, per PingBatches call: batches grow
// instead.
inline constexpr size_t kMaxBatches = 16;

// Summarises RTTs in send order (NaN for a lost request).
Result Summarize(std::span<const double> rtts);

// Consecutive sub-lists of n addresses (n < 1 means 500), the last shorter.
std::vector<std::vector<Addr>> Batches(std::span<const Addr> list, int n);

class Pinger {
 public:
  // One echo reply as the receive thread read it, before it is matched to
  // its request.
  struct Received {
    Addr from;
    uint16_t seq;
    int64_t ts;  // kernel receive time, ns
  };

  // Opens the raw socket (family 4: ICMP; anything else: ICMPv6), binds it to
  // `src` when that is not empty and starts the receive thread.
  static common::Result<std::shared_ptr<Pinger>> New(int family, std::string_view src);

  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;
  ~Pinger();

  // Stops the receive thread and closes the socket once no send is under way.
  // Idempotent; Ping calls still running lose their unsent requests.
  void Close();

  // Pings every target `count` times, round by round `interval` apart, the
  // requests of a round spread evenly over the interval (at least 100 µs
  // apart), then waits up to `timeout` for the replies. The context is the
  // cancellation signal: once done, no more requests go out and the wait
  // ends. Every target gets a Result; unsent requests count as lost. `count`
  // is cut to the bounds above (Result.Sent says what was planned).
  Results Ping(const common::Ctx& ctx, std::span<const Addr> targets, int count, Duration interval,
               Duration timeout);

  // Splits the targets into batches and pings batch j from j × 200 ms on, all
  // batches overlapping on this pinger. Batches that had not started when the
  // context ended return no entry. At most kMaxBatches batches: a smaller
  // `batch` is raised to fit.
  Results PingBatches(const common::Ctx& ctx, std::span<const Addr> targets, int count, int batch,
                      Duration interval, Duration timeout);

  const int Family;
  const std::string Src;
  uint16_t Id() const { return id_; }

 private:
  struct Call;
  struct Slot;
  struct Key {
    Addr ip;
    uint16_t seq;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return k.ip.Hash() * 31 + k.seq; }
  };
  using Pending = std::unordered_map<Key, Slot*, KeyHash>;

  Pinger(int family, std::string src, int fd, int wakeFd, uint16_t id);
  void recvLoop();
  // Marks the requests these replies answer; true when a call got its last.
  bool settle(std::span<const Received> replies, int64_t nowMono);
  uint16_t nextSeq();
  // Sends one request unless the pinger is closed; false when it did not go out.
  bool send(const Addr& to, Slot& slot, Call& call, uint16_t seq);
  // Sleeps until t, or less when the context ends or the pinger closes.
  void pace(const common::Ctx& ctx, common::SteadyClock::time_point t);
  void wakeWaiters();

  const int fd_;      // the raw socket; closed by Close once no send is in flight
  const int wakeFd_;  // eventfd that ends the receive thread's poll
  const uint16_t id_;
  std::atomic<uint32_t> seq_{0};

  common::LockGuarded<Pending> pend_;

  // Close protocol: senders announce themselves in inFlight_ before looking
  // at closed_; Close sets closed_, then waits for inFlight_ to drain.
  std::atomic<bool> closed_{false};
  std::atomic<int> inFlight_{0};
  common::LockGuarded<bool> released_{false};  // socket closed; serialises Close

  // Wakes Ping calls waiting for replies or pacing, on completion and Close.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  std::jthread recv_;
};

}  // namespace icmp
