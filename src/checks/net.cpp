// Sockets for the checks.
#include "checks/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/gofmt.h"

namespace checks {

namespace {

using common::SteadyClock;

// Upper bound on a single poll in waitFd. ctx is looked at between polls, so a stop is noticed
// within about 50 ms instead of at the deadline.
constexpr auto kPollSlice = 50ms;

// sys stays 0 for failures without an errno, such as a cancel or an early end of stream; errno_
// then falls back on the timeout flag.
NetError netErr(std::string text, int sys = 0, bool timeout = false) {
  return NetError{common::Error(std::move(text)), sys, timeout};
}

// Resolves a host name through the system resolver (first address).
NetResult<common::IP> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own text.
    std::string why = rc == EAI_SYSTEM ? common::ErrnoError(errno).text() : gai_strerror(rc);
    // The cast matters because tolower is undefined for negative char values.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    if (res) freeaddrinfo(res);
    return tl::unexpected(netErr(fmt::format("lookup {}: {}", host, why)));
  }
  std::optional<common::IP> ip;
  // Stops at the first entry that converts. The list can only be freed after the loop, since ai
  // points into it.
  for (auto* ai = res; ai && !ip; ai = ai->ai_next) ip = common::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(res);
  if (!ip) return tl::unexpected(netErr(fmt::format("lookup {}: no such host", host)));
  return *ip;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far before taking over the new one. Without the self check, a
    // self-move would close the socket it is meant to keep.
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Socket::reset() {
  // 0 is a valid descriptor, so only negative values mean empty. Storing -1 afterwards makes a
  // repeated reset, or the destructor, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int errno_(const NetError& e) {
  if (e.sys != 0) return e.sys;
  if (e.timeout) return 110;
  return 1;
}

std::string hostPort(std::string_view addr, std::string_view port) {
  // An IPv6 address needs the brackets to keep its colons apart from the port's: "::1" and "443"
  // give "[::1]:443".
  if (addr.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", addr, port);
  return fmt::format("{}:{}", addr, port);
}

Dialer::Dialer(std::string_view src, std::chrono::milliseconds timeout)
    : src_(common::IP::Parse(src)), timeout_(timeout) {}

Dialer dialer(std::string_view src, std::chrono::milliseconds timeout) { return Dialer(src, timeout); }

NetResult<Socket> Dialer::DialTCP(const common::Ctx& ctx, const std::string& host, int64_t port) const {
  // Checked while still 64 bits wide; the cast below would turn 65616 into port 80.
  if (port <= 0 || port > 65535) return tl::unexpected(NetError{common::Error("invalid port " + std::to_string(port))});
  return Dial(ctx, "tcp", host, static_cast<uint16_t>(port));
}

NetResult<Socket> Dialer::Dial(const common::Ctx& ctx, std::string_view network, const std::string& host,
                               uint16_t port) const {
  const std::string op = fmt::format("dial {} {}", network, hostPort(host, std::to_string(port)));
  // Adds the operation to the text but carries sys and timeout over, because errno_ maps from
  // those two.
  auto fail = [&](NetError e) { return tl::unexpected(NetError{e.err.Wrap(op), e.sys, e.timeout}); };
  if (ctx.Stopped()) return fail(netErr("operation was canceled"));
  if (ctx.Expired()) return fail(netErr("i/o timeout", 0, true));

  // The clock starts before the lookup, so time spent resolving is taken from the time left to
  // connect.
  auto deadline = SteadyClock::now() + timeout_;
  if (ctx.Deadline()) deadline = std::min(deadline, *ctx.Deadline());

  std::optional<common::IP> ip = common::IP::Parse(host);
  if (!ip) {
    auto r = lookup(host);
    if (!r) return fail(r.error());
    ip = *r;
  }
  const bool udp = network == "udp";
  // Non-blocking, so that connect returns at once and the waiting happens in waitFd, which honours
  // the deadline and ctx. s owns the descriptor, so each early return below closes it.
  Socket s(::socket(ip->Is4() ? AF_INET : AF_INET6, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return fail(netErr(common::ErrnoError("socket", errno).text(), errno));
  sockaddr_storage ss;
  if (src_) {
    if (src_->Is4() != ip->Is4()) return fail(netErr("mismatched local address type"));
    socklen_t n = common::ToSockaddr(*src_, 0, ss);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&ss), n) != 0)
      return fail(netErr(common::ErrnoError("bind", errno).text(), errno));
  }
  socklen_t n = common::ToSockaddr(*ip, port, ss);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), n) != 0) {
    if (errno != EINPROGRESS) return fail(netErr(common::ErrnoError("connect", errno).text(), errno));
    if (auto w = waitFd(ctx, s.fd(), POLLOUT, deadline); !w) return fail(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended, not that it succeeded. SO_ERROR holds the
    // outcome, for example 111 when refused, or 0 when connected.
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(netErr(common::ErrnoError("connect", err).text(), err));
  }
  return s;
}

NetResult<void> waitFd(const common::Ctx& ctx, int fd, short events, SteadyClock::time_point deadline) {
  if (ctx.Deadline()) deadline = std::min(deadline, *ctx.Deadline());
  for (;;) {
    if (ctx.Stopped()) return tl::unexpected(netErr("operation was canceled"));
    auto now = SteadyClock::now();
    if (now >= deadline) return tl::unexpected(netErr("i/o timeout", 0, true));
    auto slice = std::min<SteadyClock::duration>(deadline - now, kPollSlice);
    // Rounded up: with 0.4 ms left, truncation would give 0 and the loop would spin without
    // sleeping until the deadline.
    int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(netErr(common::ErrnoError("poll", errno).text(), errno));
    }
    // An error or hang-up on the descriptor also counts as ready; the caller's next call on it
    // brings out the cause.
    if (rc > 0) return {};
  }
}

NetResult<std::string> readOnce(const common::Ctx& ctx, int fd, size_t max, SteadyClock::time_point deadline) {
  if (auto w = waitFd(ctx, fd, POLLIN, deadline); !w) return tl::unexpected(w.error());
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      // 0 bytes means the peer closed its side, which the caller sees as an empty string and not
      // as an error.
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    return tl::unexpected(netErr(common::ErrnoError("read", errno).text(), errno));
  }
}

NetResult<void> writeAll(const common::Ctx& ctx, int fd, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    // Tries to send first and waits only when the socket takes no more. MSG_NOSIGNAL turns a write
    // to a closed connection into an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the data; the rest goes out in the next round.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFd(ctx, fd, POLLOUT, deadline); !w) return w;
      continue;
    }
    return tl::unexpected(netErr(common::ErrnoError("write", errno).text(), errno));
  }
  return {};
}

NetResult<std::string> readFull(const common::Ctx& ctx, int fd, size_t n, SteadyClock::time_point deadline) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Asks only for what is missing, so bytes after the n-th stay in the socket for the next read:
    // with n = 10 and 4 received, it asks for 6.
    auto chunk = readOnce(ctx, fd, n - out.size(), deadline);
    if (!chunk) return chunk;
    // An empty chunk is the end of the stream; without this check the loop would never finish.
    if (chunk->empty()) return tl::unexpected(netErr("unexpected eof"));
    out += *chunk;
  }
  return out;
}

}  // namespace checks
