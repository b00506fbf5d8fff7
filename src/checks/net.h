// Sockets for the checks: a TCP connector bound to an optional source
// address, deadline- and stop-aware waits, and the mapping of connect errors
// to the numbers reported in CheckResult.Code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/cancel.h"
#include "common/ip.h"
#include "common/result.h"

namespace checks {

using namespace std::chrono_literals;

// A socket that is closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A network error that keeps the operating system's error number (0 when
// there is none) and whether it was a timeout.
struct NetError {
  common::Error err;
  int sys = 0;
  bool timeout = false;
  const std::string& text() const { return err.text(); }
};

template <class T>
using NetResult = tl::expected<T, NetError>;

// The number a connect error is reported as: the system error number when
// there is one (111 refused, 113 no route to host, 101 network unreachable),
// else 110 for a timeout (the caller's deadline included), else 1.
int errno_(const NetError& e);

// "addr:port", with the address bracketed when it holds a ":".
std::string hostPort(std::string_view addr, std::string_view port);

// Connects TCP or UDP sockets within a timeout, bound to a source address
// when one was given and parses (the system picks the port). The family
// follows from the address dialled.
class Dialer {
 public:
  Dialer(std::string_view src, std::chrono::milliseconds timeout);
  // `host` must be an address literal.
  NetResult<Socket> Dial(const common::Ctx& ctx, std::string_view network, const std::string& host,
                         uint16_t port) const;
  // TCP to a port a check names: one outside 1..65535 fails as
  // "invalid port <n>" without dialling.
  NetResult<Socket> DialTCP(const common::Ctx& ctx, const std::string& host, int64_t port) const;

 private:
  std::optional<common::IP> src_;
  std::chrono::milliseconds timeout_;
};

Dialer dialer(std::string_view src, std::chrono::milliseconds timeout);

// Waits until fd is ready for `events` (POLLIN/POLLOUT), the deadline passes
// or ctx is done. Errors: "i/o timeout" (timeout set) or "operation was
// canceled".
NetResult<void> waitFd(const common::Ctx& ctx, int fd, short events, common::SteadyClock::time_point deadline);

// One read of at most `max` bytes before the deadline; errors return what
// the caller should treat as no bytes.
NetResult<std::string> readOnce(const common::Ctx& ctx, int fd, size_t max, common::SteadyClock::time_point deadline);
// Writes all of `data` before the deadline.
NetResult<void> writeAll(const common::Ctx& ctx, int fd, std::string_view data, common::SteadyClock::time_point deadline);
// Reads exactly n bytes before the deadline.
NetResult<std::string> readFull(const common::Ctx& ctx, int fd, size_t n, common::SteadyClock::time_point deadline);

}  // namespace checks
