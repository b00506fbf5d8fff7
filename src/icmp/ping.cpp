// The pinger: raw sockets, paced bursts of echo requests and the receive
// thread that matches the replies.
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
#include <utility>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/gofmt.h"
#include "icmp/match.h"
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

// One Ping call's requests, in flat arrays indexed by the offset of the
// request's sequence number from the call's first: request o is round
// o / n, target o % n. Shared with the receive thread through calls_.
struct Pinger::Call {
  Call(std::span<const Addr> t, int rounds, int64_t tmax, std::shared_ptr<LateTally> tally)
      : targets(t.begin(), t.end()),
        n(t.size()),
        count(rounds),
        total(n * static_cast<size_t>(rounds)),
        tmaxNs(tmax),
        late(std::move(tally)),
        sentReal(std::make_unique<std::atomic<int64_t>[]>(total)),
        sentMono(std::make_unique<std::atomic<int64_t>[]>(total)),
        lead(std::make_unique<std::atomic<uint32_t>[]>(total)),
        recvReal(std::make_unique<int64_t[]>(total)),
        recvMono(std::make_unique<int64_t[]>(total)),
        state(std::make_unique<uint8_t[]>(total)) {}

  // The first request offset that sequence number `seq` may stand for
  // (more follow 2^16 apart in a call of more than 2^16 targets), or total
  // when none.
  size_t offsetOf(uint16_t seq) const {
    const auto o = static_cast<uint16_t>(seq - base);
    return o < total ? o : total;
  }

  const std::vector<Addr> targets;
  const size_t n;
  const int count;
  const size_t total;  // beyond kMaxSlots only with one round
  const int64_t tmaxNs;
  const std::shared_ptr<LateTally> late;
  uint16_t base = 0;  // the first sequence number; set by enlist before any send

  // The send times: 0 until the request goes out (and again if it failed).
  // Written by the sender, read by the receive thread.
  std::unique_ptr<std::atomic<int64_t>[]> sentReal, sentMono;
  // How long after its burst began a request was estimated to leave, ns.
  std::unique_ptr<std::atomic<uint32_t>[]> lead;
  // Written by the receive thread under the calls_ lock: the reply's receive
  // times (kernel real time, monotonic time when read) and the Judge state.
  std::unique_ptr<int64_t[]> recvReal, recvMono;
  std::unique_ptr<uint8_t[]> state;
  // Under the calls_ lock: whether the call still waits for replies, and
  // until when (monotonic ns) it stays listed once it returned.
  bool waiting = true;
  int64_t listedUntil = 0;

  std::atomic<int> outstanding{0};  // sent requests without an on-time reply
};

namespace {
constexpr int kRecvBatch = 32;
constexpr size_t kRecvData = 1500, kRecvControl = 128;
constexpr long kGatherNs = 20'000'000;
}  // namespace

// Everything a read of replies touches per packet, allocated once.
struct Pinger::RecvBuffers {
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

void LateTally::addLate(const Addr& a, double rtt) {
  auto s = state_.lock();
  auto& c = s->byAddr[a];
  ++c.late;
  c.rtts.push_back(rtt);
}

void LateTally::addDup(const Addr& a) { ++state_.lock()->byAddr[a].dup; }

void LateTally::extend(SteadyClock::time_point until) {
  auto s = state_.lock();
  s->final = std::max(s->final, until);
}

SteadyClock::time_point LateTally::Final() const { return state_.read_only_lock()->final; }

void LateTally::AddTo(Results& res) const {
  auto s = state_.read_only_lock();
  for (const auto& [a, c] : s->byAddr) {
    auto it = res.find(a);
    if (it == res.end()) continue;
    it->second.Late += c.late;
    it->second.Dup += c.dup;
    it->second.LateRtts.insert(it->second.LateRtts.end(), c.rtts.begin(), c.rtts.end());
  }
}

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
      .Field("jitter", r.Jitter);
  if (r.Tmax) w.Field("late", r.Late).Field("dup", r.Dup).Field("tmax", *r.Tmax);
  w.EndObject();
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

namespace {

// Binds the raw socket to the source address `src`.
common::Status bindSource(int fd, int family, std::string_view src) {
  auto ip = Addr::Parse(src);
  if (!ip) return common::Fail("bad source {}", common::Quote(src));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == 4) {
    // The kernel would take the bytes of an IPv6 socket address for an
    // IPv4 one and bind to the wildcard: refuse the other family here.
    if (!sockaddrOf(*ip, 4, ss, len)) return common::Fail(common::ErrnoError(fmt::format("bind {}", src), EAFNOSUPPORT));
  } else {
    uint8_t b16[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (ip->Is4()) std::memcpy(b16 + 12, ip->Bytes(), 4);
    else std::memcpy(b16, ip->Bytes(), 16);
    sockaddrOf(Addr::FromBytes(b16, true), 6, ss, len);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    return common::Fail(common::ErrnoError(fmt::format("bind {}", src), e));
  }
  return common::Ok();
}

// Options whose failure only costs precision or headroom: a large receive
// buffer, kernel receive timestamps, a read timeout, echo replies only.
void tuneSocket(int fd, bool v4) {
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
}

}  // namespace

common::Result<std::shared_ptr<Pinger>> Pinger::New(int family, std::string_view src) {
  const bool v4 = family == 4;
  const int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, proto);
  if (fd < 0) return common::Fail(common::ErrnoError(fmt::format("raw socket v{}", family), errno));

  uint32_t c = idCounter.fetch_add(7919) + 7919;
  auto id = static_cast<uint16_t>(static_cast<uint32_t>(::getpid()) + c);

  if (!src.empty()) {
    if (auto st = bindSource(fd, family, src); !st) {
      ::close(fd);
      return common::Fail(st.error());
    }
  }
  tuneSocket(fd, v4);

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
    : Family(family), Src(std::move(src)), fd_(fd), wakeFd_(wakeFd), id_(id), rbuf_(std::make_unique<RecvBuffers>()) {}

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
  calls_.lock()->clear();  // no more late replies: running calls keep their own reference
  *released = true;
}

namespace {

constexpr size_t kSendBurst = 128;
// Requests that fall due within one tick go out together. The send time of
// a request late in a burst is an estimate, so bigger bursts save wake-ups
// at the cost of timing: at 10,000 requests a second, 250 µs (bursts of two
// or three) keep the round trips on loopback as exact as one send per
// wake-up for about a third of its CPU; 1 ms doubles the 99th percentile.
// The tick is therefore as long as two and a half requests' spacing, so that
// bursts keep that size at any rate: at a few hundred requests a second a
// wake-up per request would cost more than the requests themselves. A
// request still never leaves before its turn; it may leave up to a tick
// after it.
constexpr Duration kTick = std::chrono::microseconds(250);
constexpr Duration kMaxTick = std::chrono::milliseconds(10);
constexpr int64_t kBurstSpacings2 = 5;  // twice the requests a tick gathers
// How long after its late limit a returned call stays listed: the receive
// thread may read a reply that long after it arrived.
constexpr int64_t kLateSlackNs = 50'000'000;

// A socket address of either family, small enough to keep one per target.
union SockAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

}  // namespace

// Everything one call's sending touches, allocated once per call.
struct Pinger::SendBuffers {
  SendBuffers(std::span<const Addr> targets, int family, uint16_t id) : dest(targets.size()), len(targets.size()) {
    for (size_t k = 0; k < targets.size(); ++k) {
      sockaddr_storage ss;
      socklen_t l = 0;
      if (!sockaddrOf(targets[k], family, ss, l) || l > sizeof(SockAddr)) continue;
      std::memcpy(&dest[k], &ss, l);
      len[k] = l;
    }
    const auto tmpl = packet(family, id, 0);
    for (auto& p : pkt) p = tmpl;
  }
  std::vector<SockAddr> dest;
  std::vector<socklen_t> len;  // 0: not of the pinger's family, never sent
  std::array<std::array<uint8_t, kPacketLen>, kSendBurst> pkt;
  iovec iov[kSendBurst];
  mmsghdr msgs[kSendBurst];
  size_t req[kSendBurst];  // the request offset of each message
};

void Pinger::enlist(const std::shared_ptr<Call>& call) {
  auto calls = calls_.lock();
  // Sequence numbers are taken under the lock, so the newest call listed
  // owns the newest block.
  call->base = static_cast<uint16_t>(seq_.fetch_add(static_cast<uint32_t>(call->total), std::memory_order_relaxed) + 1);
  const int64_t now = monoNs();
  // Returned calls leave once their late window has closed, or when this
  // call's block reuses their sequence numbers (they could no longer be told
  // apart): the newest owner of a number is the only one.
  std::erase_if(*calls, [&](const std::shared_ptr<Call>& c) {
    if (c->waiting) return false;
    if (c->listedUntil <= now) return true;
    const auto ahead = static_cast<uint16_t>(c->base - call->base);
    const auto behind = static_cast<uint16_t>(call->base - c->base);
    return ahead < call->total || behind < c->total;
  });
  calls->push_back(call);
}

void Pinger::sendBurst(Call& c, SendBuffers& b, size_t from, size_t to) {
  const int family = Family == 4 ? 4 : 6;
  unsigned m = 0;
  for (size_t o = from; o < to; ++o) {
    const size_t k = o % c.n;
    if (b.len[k] == 0) continue;
    SetSequence(b.pkt[m], family, static_cast<uint16_t>(c.base + o));
    b.iov[m] = {b.pkt[m].data(), kPacketLen};
    msghdr& h = b.msgs[m].msg_hdr;
    h = {};
    h.msg_name = &b.dest[k];
    h.msg_namelen = b.len[k];
    h.msg_iov = &b.iov[m];
    h.msg_iovlen = 1;
    b.req[m++] = o;
  }
  if (m == 0) return;
  inFlight_.fetch_add(1);
  if (!closed_.load()) {
    c.outstanding.fetch_add(static_cast<int>(m), std::memory_order_relaxed);
    const int64_t r0 = realNs(), m0 = monoNs();
    // Every request is marked sent before the burst, so that a reply read at
    // once finds a send time; the times are refined below.
    for (unsigned i = 0; i < m; ++i) {
      c.sentMono[b.req[i]].store(m0, std::memory_order_relaxed);
      c.sentReal[b.req[i]].store(r0, std::memory_order_release);
    }
    // Never block: a full send buffer loses a request instead of holding
    // Close up or stretching the measured time.
    for (unsigned i = 0; i < m;) {
      int r = ::sendmmsg(fd_, b.msgs + i, m - i, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        i += static_cast<unsigned>(r);
        continue;
      }
      if (r < 0 && errno != EINTR) noteSendError(errno);
      c.sentReal[b.req[i]].store(0, std::memory_order_relaxed);
      c.outstanding.fetch_sub(1, std::memory_order_relaxed);
      ++i;
    }
    // The kernel hands the requests over one after the other: request i of
    // the burst left about i/m of the way through the call.
    const int64_t dr = realNs() - r0, dm = monoNs() - m0;
    // A reply stamped before that estimate is timed from the burst's start
    // (rttMs), so a preempted sender errs by at most the burst's length.
    for (unsigned i = 1; i < m; ++i) {
      if (c.sentReal[b.req[i]].load(std::memory_order_relaxed) == 0) continue;
      const int64_t ahead = std::clamp<int64_t>(dr * i / m, 0, UINT32_MAX);
      c.lead[b.req[i]].store(static_cast<uint32_t>(ahead), std::memory_order_relaxed);
      c.sentMono[b.req[i]].store(m0 + dm * i / m, std::memory_order_relaxed);
      c.sentReal[b.req[i]].store(r0 + ahead, std::memory_order_release);
    }
  }
  inFlight_.fetch_sub(1);
  if (closed_.load()) inFlight_.notify_all();
}

int64_t Pinger::sendRounds(const common::Ctx& ctx, Call& c, Duration interval) {
  auto b = std::make_unique<SendBuffers>(c.targets, Family == 4 ? 4 : 6, id_);
  const auto start = SteadyClock::now();
  const Duration spacing = std::max<Duration>(interval / static_cast<int64_t>(c.n), 100us);
  const Duration tick = std::clamp<Duration>(spacing * kBurstSpacings2 / 2, kTick, kMaxTick);
  // Request o is due at `due`: `spacing` after the one before, and not
  // before the start of its round. A burst follows the one before after at
  // least a tick (`wake`), and sends everything due by then.
  auto due = start, wake = start;
  size_t o = 0;
  while (o < c.total) {
    if (ctx.Done() || closed_.load(std::memory_order_relaxed)) break;
    const auto now = SteadyClock::now();
    if (const auto at = std::max(due, wake); at > now) {
      pace(ctx, at);
      continue;
    }
    // Behind schedule by more than a tick (the machine stalled), the
    // schedule moves on instead of sending the backlog at once: a burst
    // holds no more than a tick's requests, so over any window the pace is
    // kept give or take one burst.
    if (due < now - tick) due = now - tick;
    const size_t from = o;
    while (o < c.total && o - from < kSendBurst && due <= now) {
      ++o;
      due = std::max(due + spacing, start + interval * static_cast<int64_t>(o / c.n));
    }
    // The pinger's own pace, shared with its other calls, may hold the
    // burst back; it then spaces the bursts itself, and the next one is
    // gathered at once rather than a tick later (one wake-up per burst).
    auto held = false;
    if (const auto at = pacer_.Reserve(now, o - from); at > now) {
      pace(ctx, at);
      if (ctx.Done() || closed_.load(std::memory_order_relaxed)) break;
      held = true;
    }
    sendBurst(c, *b, from, o);
    wake = held ? SteadyClock::now() : now + tick;
  }
  return monoNs();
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

// The echo replies to identifier `id` among the `got` datagrams read; the
// rest (other traffic, other identifiers) is left out.
int collectReplies(Pinger::RecvBuffers& b, int got, int family, uint16_t id, int64_t nowReal) {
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

int Pinger::readReplies() {
  RecvBuffers& b = *rbuf_;
  b.Reset();
  const int got = ::recvmmsg(fd_, b.msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
  if (got < 0) return -errno;
  const int64_t nowReal = realNs(), nowMono = monoNs();
  const int matched = collectReplies(b, got, Family == 4 ? 4 : 6, id_, nowReal);
  if (matched > 0 && settle({b.matched, static_cast<size_t>(matched)}, nowMono)) wakeWaiters();
  return got;
}

void Pinger::recvLoop() {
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
      std::unique_lock reading(readMu_);
      const int got = readReplies();
      reading.unlock();
      if (got < 0) {
        if (got == -EAGAIN || got == -EWOULDBLOCK || got == -EINTR) break;
        if (closed_.load()) return;
        pause(50'000'000);
        break;
      }
      flowing = true;
      if (got < kRecvBatch) break;
    }
    // Replies carry their kernel receive time, so reading them a little later
    // costs no precision; letting them gather for 20 ms turns a wake-up per
    // reply into one per batch when many targets answer (2,000 targets at
    // 4,000 replies a second: a quarter of the service's CPU less than with
    // 5 ms). A call whose wait ends reads what arrived in the meantime itself
    // (drainReplies); one that got all its replies learns so at most that
    // much later.
    if (flowing) pause(kGatherNs);
  }
}

void Pinger::drainReplies() {
  inFlight_.fetch_add(1);
  if (!closed_.load())
    while (readReplies() == kRecvBatch) {
    }
  inFlight_.fetch_sub(1);
  if (closed_.load()) inFlight_.notify_all();
}

bool Pinger::settle(std::span<const Received> replies, int64_t nowMono) {
  bool finished = false;
  auto calls = calls_.lock();
  for (const Received& m : replies) {
    // The newest call that sent this number to this address owns the reply.
    for (auto it = calls->rbegin(); it != calls->rend(); ++it) {
      Call& c = **it;
      size_t o = c.offsetOf(m.seq);
      while (o < c.total && c.targets[o % c.n] != m.from) o += size_t{1} << 16;
      if (o >= c.total) continue;
      const int64_t sentReal = c.sentReal[o].load(std::memory_order_acquire);
      if (sentReal == 0) continue;
      const double rtt = rttMs(m.ts, sentReal, nowMono, c.sentMono[o].load(std::memory_order_relaxed),
                               c.lead[o].load(std::memory_order_relaxed));
      switch (Judge(c.state[o], true, c.waiting, static_cast<int64_t>(rtt * 1e6), c.tmaxNs)) {
        case Verdict::kOnTime:
          c.recvReal[o] = m.ts;
          c.recvMono[o] = nowMono;
          if (c.outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) finished = true;
          break;
        case Verdict::kLate:
          if (c.late) c.late->addLate(m.from, round3(rtt));
          break;
        case Verdict::kDup:
          // A duplicate while the call waits shows in its own result.
          if (!c.waiting && c.late) c.late->addDup(m.from);
          break;
        case Verdict::kIgnored:
        case Verdict::kTooLate: break;
      }
      break;
    }
  }
  return finished;
}

Results Pinger::Ping(const common::Ctx& ctx, std::span<const Addr> targets, int count, Duration interval,
                     Duration timeout, const Options& opt) {
  Results out;
  if (targets.empty() || count <= 0) return out;
  const size_t n = targets.size();
  count = std::min(count, kMaxCount);
  if (n * static_cast<size_t>(count) > kMaxSlots) count = static_cast<int>(std::max<size_t>(1, kMaxSlots / n));
  const Duration tmax = std::clamp<Duration>(opt.tmax, Duration::zero(), kMaxTmax);
  auto call = std::make_shared<Call>(targets, count, tmax.count(), opt.late);
  enlist(call);
  const int64_t lastSend = sendRounds(ctx, *call, interval);

  auto deadline = SteadyClock::now() + timeout;
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  {
    std::unique_lock lk(waitMu_);
    waitCv_.wait_until(lk, ctx.Token(), deadline, [&] {
      return call->outstanding.load(std::memory_order_acquire) == 0 || closed_.load();
    });
  }
  // From here on the receive thread no longer touches the on-time replies'
  // times; the states may still gain a late or duplicate bit, so they are
  // copied while the call stops waiting. Replies that arrived before the
  // wait ended are on time even when the receive thread, letting replies
  // gather, has not read them yet: they are read first, and no read can
  // slip in between.
  auto state = std::make_unique<uint8_t[]>(call->total);
  {
    std::unique_lock reading(readMu_, std::defer_lock);
    if (call->outstanding.load(std::memory_order_acquire) > 0) {
      reading.lock();
      drainReplies();
    }
    auto calls = calls_.lock();
    call->waiting = false;
    std::memcpy(state.get(), call->state.get(), call->total);
    if (tmax > Duration::zero()) {
      call->listedUntil = lastSend + tmax.count() + kLateSlackNs;
      if (call->late) call->late->extend(SteadyClock::now() + (tmax - std::chrono::nanoseconds(monoNs() - lastSend)) +
                                         std::chrono::nanoseconds(kLateSlackNs));
    } else {
      std::erase(*calls, call);  // replies arriving later find nothing
    }
  }
  summarize(*call, state.get(), tmax, out);
  return out;
}

void Pinger::summarize(const Call& c, const uint8_t* state, Duration tmax, Results& out) {
  std::vector<double> rtts(static_cast<size_t>(c.count));
  for (size_t k = 0; k < c.n; ++k) {
    int dup = 0;
    for (int i = 0; i < c.count; ++i) {
      const size_t o = static_cast<size_t>(i) * c.n + k;
      rtts[i] = state[o] & kOnTimeBit
                    ? rttMs(c.recvReal[o], c.sentReal[o].load(std::memory_order_relaxed), c.recvMono[o],
                            c.sentMono[o].load(std::memory_order_relaxed), c.lead[o].load(std::memory_order_relaxed))
                    : std::numeric_limits<double>::quiet_NaN();
      dup += (state[o] & kDupBit) ? 1 : 0;
    }
    Result r = Summarize(rtts);
    if (tmax > Duration::zero()) {
      r.Dup = dup;
      r.Tmax = std::chrono::duration<double>(tmax).count();
    }
    out[c.targets[k]] = std::move(r);
  }
}

Results Pinger::PingBatches(const common::Ctx& ctx, std::span<const Addr> targets, int count, int batch,
                            Duration interval, Duration timeout, const Options& opt) {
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
        got[j] = Ping(ctx, parts[j], count, interval, timeout, opt);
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

void Pinger::noteSendError(int e) {
  std::lock_guard lk(sendErrMu_);
  ++sendErrors_[e];
}

std::map<int, int> Pinger::TakeSendErrors() {
  std::lock_guard lk(sendErrMu_);
  return std::exchange(sendErrors_, {});
}

}  // namespace icmp
