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
// Requests that are due together leave in one sendmmsg, built from one
// prebuilt request per call in which only the sequence number and the
// checksum change; replies are read with recvmmsg. A call keeps its requests'
// state in flat arrays indexed by sequence number, so neither sending nor
// matching allocates per request.
//
// Late replies (opt in with Options::tmax > 0): a reply that comes after its
// call stopped waiting, but within tmax of its request, is late rather than
// lost. The call returns at its usual time with Late = 0; the pinger goes on
// matching its requests until tmax after the last one and adds what comes to
// the LateTally the caller passed in:
//
//   auto tally = std::make_shared<icmp::LateTally>();
//   auto res = (*p)->PingBatches(ctx, targets, 3, 500, 250ms, 1s, {.tmax = 5s, .late = tally});
//   ...                                          // later, e.g. next cycle
//   if (SteadyClock::now() >= tally->Final()) tally->AddTo(res);
//
// Close may run while Ping calls are under way (the network watch closes
// pingers that a ping cycle still uses): those calls never send on a closed
// socket, and their unsent requests count as lost. Close ends late matching.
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
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/lock_guarded.h"
#include "icmp/pacer.h"
#include "common/result.h"
#include "icmp/addr.h"

namespace icmp {

// The summary for one target. The four times are all absent when Recv is 0
// and all present otherwise, rounded to 3 decimals. They cover the on-time
// replies only; the late ones are counted and timed apart.
struct Result {
  int Sent = 0;  // requests planned (the call's count)
  int Recv = 0;  // replies matched on time
  std::optional<double> Min, Avg, Max;
  std::optional<double> Jitter;  // mean |difference| of consecutive RTTs
  // Only with late counting on (Tmax set); otherwise 0, 0, absent, empty.
  int Late = 0;                  // requests answered late (see LateTally)
  int Dup = 0;                   // requests that got more than one reply
  std::optional<double> Tmax;    // the late limit, seconds
  std::vector<double> LateRtts;  // the late replies' RTTs, ms, 3 decimals, in arrival order

  bool operator==(const Result&) const = default;
};

// {"sent","recv","min","avg","max","jitter"}, absent times as null; with late
// counting on (Tmax set) then "late","dup","tmax".
void WriteJSON(common::json::Writer& w, const Result& r);

using Results = std::map<Addr, Result>;
using Duration = std::chrono::nanoseconds;

// The longest late limit a call accepts; longer ones are cut to it.
inline constexpr Duration kMaxTmax = std::chrono::seconds(10);

// Late replies and duplicates that came after their call returned, gathered
// by the pinger's receive thread for the calls given this tally (one tally
// may serve several calls, e.g. all batches of a PingBatches). Thread-safe.
class LateTally {
 public:
  // Adds what was gathered so far to the entries of `res` with the same
  // address (Late, Dup, LateRtts); entries missing from `res` are skipped.
  void AddTo(Results& res) const;
  // The moment after which nothing more is added: tmax (and a little for the
  // receive thread's batching) after the last request of every call that has
  // returned. The steady clock's epoch while no call has returned.
  common::SteadyClock::time_point Final() const;

 private:
  friend class Pinger;
  struct Counts {
    int late = 0, dup = 0;
    std::vector<double> rtts;
  };
  struct State {
    std::map<Addr, Counts> byAddr;
    common::SteadyClock::time_point final{};
  };
  void addLate(const Addr& a, double rttMs);
  void addDup(const Addr& a);
  void extend(common::SteadyClock::time_point until);
  common::LockGuarded<State> state_;
};

// What a call may ask beyond today's counting.
struct Options {
  Duration tmax{0};                  // late limit; 0: replies after the wait are lost, no dup counting
  std::shared_ptr<LateTally> late;   // where replies after the call's return go (may be null)
};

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
  // What a read of replies fills (the socket's datagrams, then the replies).
  struct RecvBuffers;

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
  // Requests never go out before their turn: per call at most one every
  // max(interval / targets, 100 µs) on average over any stretch of time;
  // those that are due together leave in one burst, one burst per tick of
  // two and a half such spacings (250 µs to 10 ms), and after a stall at
  // most one tick's requests are made up for. A reply that arrived before
  // the wait ended counts as on time, however late it is read.
  //
  // With opt.tmax > 0 (cut to kMaxTmax) the result carries Dup and Tmax,
  // and replies after the wait are judged late or lost as described above.
  Results Ping(const common::Ctx& ctx, std::span<const Addr> targets, int count, Duration interval,
               Duration timeout, const Options& opt = {});

  // Splits the targets into batches and pings batch j from j × 200 ms on, all
  // batches overlapping on this pinger. Batches that had not started when the
  // context ended return no entry. At most kMaxBatches batches: a smaller
  // `batch` is raised to fit.
  Results PingBatches(const common::Ctx& ctx, std::span<const Addr> targets, int count, int batch,
                      Duration interval, Duration timeout, const Options& opt = {});

  const int Family;
  const std::string Src;
  uint16_t Id() const { return id_; }

  // The errno values of requests the kernel refused to send since the last
  // call, with their counts (ENETUNREACH, ENOBUFS, EPERM, ...).
  std::map<int, int> TakeSendErrors();

  // At most `pps` requests a second from this pinger over any window, give
  // or take one burst, whatever its calls ask for (0: no limit, the start).
  // Calls slowed down by it take longer to send; they never skip a request.
  void SetMaxPps(int64_t pps) { pacer_.SetRate(pps); }

 private:
  struct Call;
  struct SendBuffers;

  Pinger(int family, std::string src, int fd, int wakeFd, uint16_t id);
  void recvLoop();
  // Reads one batch of datagrams and settles the replies among them; what
  // recvmmsg gave, or -errno. Called with readMu_ held.
  int readReplies();
  // Reads until nothing waits, unless the pinger is closed. Called with
  // readMu_ held.
  void drainReplies();
  // Marks the requests these replies answer; true when a call got its last.
  bool settle(std::span<const Received> replies, int64_t nowMono);
  // Takes the call's sequence numbers and lists it for the receive thread.
  void enlist(const std::shared_ptr<Call>& call);
  // Sends the call's rounds, paced; the monotonic time of the last send (ns).
  int64_t sendRounds(const common::Ctx& ctx, Call& call, Duration interval);
  // Sends requests [from, to) of the call in one burst unless the pinger is
  // closed; requests that do not go out stay unsent (lost).
  void sendBurst(Call& call, SendBuffers& b, size_t from, size_t to);
  // The call's results from the request states `state` copied at its end.
  static void summarize(const Call& call, const uint8_t* state, Duration tmax, Results& out);
  // Sleeps until t, or less when the context ends or the pinger closes.
  void pace(const common::Ctx& ctx, common::SteadyClock::time_point t);
  void wakeWaiters();

  const int fd_;      // the raw socket; closed by Close once no send is in flight
  const int wakeFd_;  // eventfd that ends the receive thread's poll
  const uint16_t id_;
  std::atomic<uint32_t> seq_{0};
  Pacer pacer_;

  // Calls whose replies are matched: running ones, and returned ones whose
  // late window is open. Newest last.
  common::LockGuarded<std::vector<std::shared_ptr<Call>>> calls_;

  // Close protocol: senders announce themselves in inFlight_ before looking
  // at closed_; Close sets closed_, then waits for inFlight_ to drain.
  std::atomic<bool> closed_{false};
  void noteSendError(int e);
  std::mutex sendErrMu_;
  std::map<int, int> sendErrors_;  // errno → count; as many keys as errno values
  std::atomic<int> inFlight_{0};
  common::LockGuarded<bool> released_{false};  // socket closed; serialises Close

  // Wakes Ping calls waiting for replies or pacing, on completion and Close.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  // One reader of the socket at a time, held from a read until its replies
  // are settled: a call that stops waiting knows no read is half done.
  std::mutex readMu_;
  std::unique_ptr<RecvBuffers> rbuf_;  // under readMu_

  std::jthread recv_;
};

}  // namespace icmp
