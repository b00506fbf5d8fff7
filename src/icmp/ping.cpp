#include "icmp/ping.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/gofmt.h"
#include "icmp/wire.h"

namespace icmp {

using namespace std::chrono_literals;
using common::SteadyClock;

namespace {

int64_t clockNs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
int64_t realNs() { return clockNs(CLOCK_REALTIME); }
int64_t monoNs() { return clockNs(CLOCK_MONOTONIC); }

double round3(double x) { return std::round(x * 1000) / 1000; }

// Process-wide: every new pinger moves it on by 7919, so that the pingers of
// one process carry different identifiers.
std::atomic<uint32_t> idCounter{0};

// The socket address of `a` for a socket of `family`; false when `a` does not
// belong to that family.
bool sockaddrOf(const Addr& a, int family, sockaddr_storage& ss, socklen_t& len) {
  if (a.Family() != family) return false;
  len = common::ToSockaddr(a, 0, ss);
  return true;
}

}  // namespace

// One Ping call's share of the bookkeeping: how many of its requests went
// out and still wait for a reply.
struct Pinger::Call {
  std::atomic<int> outstanding{0};
};

// One request. The send time is written just before the send and read by the
// receive thread; the 0 of a request not yet sent makes a reply to an older
// request with the same key (sequence numbers wrap) find nothing.
struct Pinger::Slot {
  std::atomic<int64_t> sentReal{0};  // real-time clock, ns
  std::atomic<int64_t> sentMono{0};  // monotonic clock, ns
  Call* call = nullptr;
  // Written by the receive thread while it holds the pend_ lock; read by the
  // owning call after it has taken the slot out of pend_ under that lock.
  double rtt = 0;
  bool done = false;
};

Result Summarize(std::span<const double> rtts) {
  Result r;
  r.Sent = static_cast<int>(rtts.size());
  double sum = 0, jit = 0, prev = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : rtts) {
    if (std::isnan(v)) continue;
    if (r.Recv > 0) jit += std::fabs(v - prev);
    prev = v;
    ++r.Recv;
    sum += v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (r.Recv == 0) return r;
  r.Min = round3(lo);
  r.Max = round3(hi);
  r.Avg = round3(sum / r.Recv);
  r.Jitter = r.Recv == 1 ? 0.0 : round3(jit / (r.Recv - 1));
  return r;
}

void WriteJSON(common::json::Writer& w, const Result& r) {
  w.BeginObject()
      .Field("sent", r.Sent)
      .Field("recv", r.Recv)
      .Field("min", r.Min)
      .Field("avg", r.Avg)
      .Field("max", r.Max)
      .Field("jitter", r.Jitter)
      .EndObject();
}

std::vector<std::vector<Addr>> Batches(std::span<const Addr> list, int n) {
  size_t size = n < 1 ? 500 : static_cast<size_t>(n);
  std::vector<std::vector<Addr>> out;
  for (size_t i = 0; i < list.size(); i += size) {
    auto part = list.subspan(i, std::min(size, list.size() - i));
    out.emplace_back(part.begin(), part.end());
  }
  return out;
}

common::Result<std::shared_ptr<Pinger>> Pinger::New(int family, std::string_view src) {
  const bool v4 = family == 4;
  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (fd < 0) return common::Fail(common::ErrnoError(fmt::format("raw socket v{}", family), errno));

  uint32_t c = idCounter.fetch_add(7919) + 7919;
  auto id = static_cast<uint16_t>(static_cast<uint32_t>(::getpid()) + c);

  if (!src.empty()) {
    auto ip = Addr::Parse(src);
    if (!ip) {
      ::close(fd);
      return common::Fail("bad source {}", common::Quote(src));
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v4) {
      // The kernel would take the bytes of an IPv6 socket address for an
      // IPv4 one and bind to the wildcard: refuse the other family here.
      if (!sockaddrOf(*ip, 4, ss, len)) {
        ::close(fd);
        return common::Fail(common::ErrnoError(fmt::format("bind {}", src), EAFNOSUPPORT));
      }
    } else {
      uint8_t b16[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (ip->Is4()) std::memcpy(b16 + 12, ip->Bytes(), 4);
      else std::memcpy(b16, ip->Bytes(), 16);
      sockaddrOf(Addr::FromBytes(b16, true), 6, ss, len);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = errno;
      ::close(fd);
      return common::Fail(common::ErrnoError(fmt::format("bind {}", src), e));
    }
  }

  // Options whose failure only costs precision or headroom.
  int rcvbuf = 4 << 20;
  // As root the buffer may exceed net.core.rmem_max; otherwise take what is allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  timeval tv{0, 300000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (v4) {
    // Let only echo replies through: on loopback the socket would otherwise
    // also see every request it sends.
    icmp_filter f{~(1u << ICMP_ECHOREPLY)};
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof(f));
  } else {
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &f);
    ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof(f));
  }

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return common::Fail(common::ErrnoError("eventfd", e));
  }
  std::shared_ptr<Pinger> p(new Pinger(family, std::string(src), fd, wake, id));
  p->recv_ = std::jthread([raw = p.get()] { raw->recvLoop(); });
  return p;
}

Pinger::Pinger(int family, std::string src, int fd, int wakeFd, uint16_t id)
    : Family(family), Src(std::move(src)), fd_(fd), wakeFd_(wakeFd), id_(id) {
  pend_.lock()->reserve(1024);
}

Pinger::~Pinger() { Close(); }

void Pinger::wakeWaiters() {
  std::lock_guard lk(waitMu_);
  waitCv_.notify_all();
}

void Pinger::Close() {
  auto released = released_.lock();
  if (*released) return;
  closed_.store(true);
  wakeWaiters();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  if (recv_.joinable()) recv_.join();
  // A sender that saw closed_ unset is still inside its send; the socket
  // number stays ours until the last one has left.
  for (int busy = inFlight_.load(); busy != 0; busy = inFlight_.load()) inFlight_.wait(busy);
  ::close(fd_);
  ::close(wakeFd_);
  *released = true;
}

uint16_t Pinger::nextSeq() { return static_cast<uint16_t>(seq_.fetch_add(1, std::memory_order_relaxed) + 1); }

bool Pinger::send(const Addr& to, Slot& s, Call& call, uint16_t seq) {
  sockaddr_storage ss;
  socklen_t len;
  if (!sockaddrOf(to, Family == 4 ? 4 : 6, ss, len)) return false;
  const auto pkt = packet(Family == 4 ? 4 : 6, id_, seq);
  bool sent = false;
  inFlight_.fetch_add(1);
  if (!closed_.load()) {
    call.outstanding.fetch_add(1, std::memory_order_relaxed);
    s.sentMono.store(monoNs(), std::memory_order_relaxed);
    // The send time is the last thing read before the packet is handed over.
    s.sentReal.store(realNs(), std::memory_order_release);
    // Never block: a full send buffer loses the request instead of holding
    // Close up or stretching the measured time.
    sent = ::sendto(fd_, pkt.data(), pkt.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
                    len) == static_cast<ssize_t>(pkt.size());
    if (!sent) {
      s.sentReal.store(0, std::memory_order_relaxed);
      call.outstanding.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  inFlight_.fetch_sub(1);
  if (closed_.load()) inFlight_.notify_all();
  return sent;
}

void Pinger::pace(const common::Ctx& ctx, SteadyClock::time_point t) {
  auto left = t - SteadyClock::now();
  if (left <= 0ns) return;
  if (left <= 2ms) {
    // Short gaps between requests: a plain sleep, checked for cancellation
    // before the next send.
    std::this_thread::sleep_until(t);
    return;
  }
  if (ctx.Deadline() && *ctx.Deadline() < t) t = *ctx.Deadline();
  std::unique_lock lk(waitMu_);
  waitCv_.wait_until(lk, ctx.Token(), t, [&] { return closed_.load(); });
}

namespace {

constexpr int kRecvBatch = 32;
constexpr size_t kRecvData = 1500, kRecvControl = 128;
constexpr long kGatherNs = 5'000'000;

// Everything the receive loop touches per packet, allocated once.
struct RecvBuffers {
  uint8_t data[kRecvBatch][kRecvData];
  alignas(cmsghdr) uint8_t control[kRecvBatch][kRecvControl];
  sockaddr_storage from[kRecvBatch];
  iovec iov[kRecvBatch];
  mmsghdr msgs[kRecvBatch];
  Pinger::Received matched[kRecvBatch];

  // Makes every header ready for the next recvmmsg.
  void Reset() {
    for (int i = 0; i < kRecvBatch; ++i) {
      iov[i] = {data[i], kRecvData};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof(from[i]);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i];
      h.msg_controllen = kRecvControl;
      h.msg_flags = 0;
    }
  }
};

// The echo replies to identifier `id` among the `got` datagrams read; the
// rest (other traffic, other identifiers) is left out.
int collectReplies(RecvBuffers& b, int got, int family, uint16_t id, int64_t nowReal) {
  int matched = 0;
  for (int i = 0; i < got; ++i) {
    const msghdr& h = b.msgs[i].msg_hdr;
    auto from = common::FromSockaddr(reinterpret_cast<const sockaddr*>(&b.from[i]), h.msg_namelen);
    if (!from) continue;
    Reply r = parseReply(family, {b.data[i], b.msgs[i].msg_len}, id);
    if (r.kind != ReplyKind::kEchoReply) continue;
    int64_t ts = kernelTimestamp({b.control[i], h.msg_controllen}, nowReal);
    b.matched[matched++] = {*from, r.seq, ts};
  }
  return matched;
}

}  // namespace

void Pinger::recvLoop() {
  auto b = std::make_unique<RecvBuffers>();
  const int family = Family == 4 ? 4 : 6;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};

  // Waits up to `ns` unless Close comes first.
  auto pause = [&](long ns) {
    timespec ts{0, ns};
    ::ppoll(&fds[1], 1, &ts, nullptr);
  };

  // Whether the last read found replies: while they keep coming, the loop
  // reads after each pause without asking poll first.
  bool flowing = false;
  while (!closed_.load(std::memory_order_relaxed)) {
    if (!flowing) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno != EINTR) pause(50'000'000);
        continue;
      }
      if (fds[1].revents) break;
    }
    flowing = false;
    for (;;) {
      b->Reset();
      int got = ::recvmmsg(fd_, b->msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
        if (closed_.load()) return;
        pause(50'000'000);
        break;
      }
      flowing = true;
      const int64_t nowReal = realNs(), nowMono = monoNs();
      int matched = collectReplies(*b, got, family, id_, nowReal);
      if (matched > 0 && settle({b->matched, static_cast<size_t>(matched)}, nowMono)) wakeWaiters();
      if (got < kRecvBatch) break;
    }
    // Replies carry their kernel receive time, so reading them a little later
    // costs no precision; letting them gather for a few milliseconds turns a
    // wake-up per reply into one per handful when many targets answer (at
    // 600 replies a second, a fifth of the wake-ups). A call learns of its
    // last reply at most that much later.
    if (flowing) pause(kGatherNs);
  }
}

bool Pinger::settle(std::span<const Received> replies, int64_t nowMono) {
  bool finished = false;
  auto pend = pend_.lock();
  for (const Received& m : replies) {
    auto it = pend->find(Key{m.from, m.seq});
    if (it == pend->end()) continue;
    Slot& s = *it->second;
    int64_t sentReal = s.sentReal.load(std::memory_order_acquire);
    if (s.done || sentReal == 0) continue;
    s.rtt = rttMs(m.ts, sentReal, nowMono, s.sentMono.load(std::memory_order_relaxed));
    s.done = true;
    if (s.call->outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) finished = true;
  }
  return finished;
}

Results Pinger::Ping(const common::Ctx& ctx, std::span<const Addr> targets, int count, Duration interval,
                     Duration timeout) {
  Results out;
  if (targets.empty() || count <= 0) return out;
  const size_t n = targets.size();
  count = std::min(count, kMaxCount);
  if (n * static_cast<size_t>(count) > kMaxSlots) count = static_cast<int>(std::max<size_t>(1, kMaxSlots / n));
  const size_t total = n * static_cast<size_t>(count);
  // Slot of target k, round i: slots[k * count + i].
  auto slots = std::make_unique<Slot[]>(total);
  std::vector<std::pair<Key, Slot*>> keys;
  keys.reserve(total);
  Call call;

  const auto start = SteadyClock::now();
  const Duration spacing = std::max<Duration>(interval / static_cast<int64_t>(n), 100us);
  bool stop = false;
  for (int i = 0; i < count && !stop; ++i) {
    const auto roundStart = start + i * interval;
    for (size_t k = 0; k < n; ++k) {
      if (ctx.Done() || closed_.load(std::memory_order_relaxed)) {
        stop = true;
        break;
      }
      const uint16_t seq = nextSeq();
      Slot* s = &slots[k * count + i];
      s->call = &call;
      Key key{targets[k], seq};
      pend_.lock()->insert_or_assign(key, s);
      keys.emplace_back(key, s);
      send(targets[k], *s, call, seq);
      pace(ctx, roundStart + spacing * static_cast<int64_t>(k + 1));
    }
  }

  auto deadline = SteadyClock::now() + timeout;
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  {
    std::unique_lock lk(waitMu_);
    waitCv_.wait_until(lk, ctx.Token(), deadline, [&] {
      return call.outstanding.load(std::memory_order_acquire) == 0 || closed_.load();
    });
  }
  {
    auto pend = pend_.lock();
    for (const auto& [key, s] : keys) {
      auto it = pend->find(key);
      // Another call may have taken the key over after the sequence wrapped.
      if (it != pend->end() && it->second == s) pend->erase(it);
    }
  }

  std::vector<double> rtts(static_cast<size_t>(count));
  for (size_t k = 0; k < n; ++k) {
    for (int i = 0; i < count; ++i) {
      const Slot& s = slots[k * count + i];
      rtts[i] = s.done ? s.rtt : std::numeric_limits<double>::quiet_NaN();
    }
    out[targets[k]] = Summarize(rtts);
  }
  return out;
}

Results Pinger::PingBatches(const common::Ctx& ctx, std::span<const Addr> targets, int count, int batch,
                            Duration interval, Duration timeout) {
  const size_t fewest = (targets.size() + kMaxBatches - 1) / kMaxBatches;
  if (batch < 1) batch = 500;
  if (static_cast<size_t>(batch) < fewest) batch = static_cast<int>(std::min<size_t>(fewest, INT_MAX));
  const auto parts = Batches(targets, batch);
  std::vector<std::optional<Results>> got(parts.size());
  const auto start = SteadyClock::now();
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts.size());
    for (size_t j = 0; j < parts.size(); ++j) {
      threads.emplace_back([&, j] {
        if (j > 0) {
          auto at = start + static_cast<int64_t>(j) * 200ms;
          if (ctx.Deadline() && *ctx.Deadline() < at) at = *ctx.Deadline();
          std::unique_lock lk(waitMu_);
          // A closed pinger lets the batch run at once: its requests are
          // reported lost without waiting for the stagger.
          waitCv_.wait_until(lk, ctx.Token(), at, [&] { return closed_.load(); });
        }
        if (j > 0 && ctx.Done()) return;
        got[j] = Ping(ctx, parts[j], count, interval, timeout);
      });
    }
  }
  // The batches' entries move over as they are; a later batch's result of
  // an address listed twice wins.
  Results out;
  for (auto g = got.rbegin(); g != got.rend(); ++g)
    if (*g) out.merge(**g);
  return out;
}

}  // namespace icmp
