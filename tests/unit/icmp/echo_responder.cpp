// A userspace ICMP echo responder for the engine's tests. It runs inside a
// network namespace whose kernel echo replies are switched off, answers every
// echo request it sees and can misbehave on purpose:
//
//   echo_responder --family 4|6 [--delay-us N] [--drop-every K] [--dup N]
//                  [--foreign 0|1|2] [--ip-options] [--ready FILE] [--max-s S]
//
//   --delay-us N    every reply leaves N µs after its request arrived
//   --drop-every K  every K-th request goes unanswered (K=2: half of them)
//   --dup N         every reply is sent N times
//   --foreign 1     replies carry another identifier (nothing matches)
//   --foreign 2     a reply with another identifier goes out at once, the
//                   right one after the delay
//   --ip-options    IPv4 replies carry 8 bytes of IP options (header of 28)
//   --ready FILE    created once the socket is open
//   --max-s S       ends after S seconds (default 300) in case nobody stops it
//
// Replies leave from the address the request was sent to.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <linux/icmp.h>

namespace {

constexpr int64_t kSpinNs = 300'000;

struct Pending {
  int64_t due;  // CLOCK_REALTIME ns
  std::vector<uint8_t> msg;
  sockaddr_storage to;
  socklen_t tolen;
  uint8_t dst[16];  // the address the request was sent to
};

// Delays count from the kernel's receive time of the request, which is on
// the real-time clock.
int64_t mono() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

uint16_t checksum(const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < n) sum += uint32_t(b[i]) << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void die(const char* what) {
  std::fprintf(stderr, "echo_responder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int family = 4, dup = 1, foreign = 0, dropEvery = 0, maxS = 300;
  int64_t delayNs = 0;
  bool ipOptions = false;
  std::string ready;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "echo_responder: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--family") family = std::atoi(next().c_str());
    else if (a == "--delay-us") delayNs = std::atoll(next().c_str()) * 1000;
    else if (a == "--drop-every") dropEvery = std::atoi(next().c_str());
    else if (a == "--dup") dup = std::atoi(next().c_str());
    else if (a == "--foreign") foreign = std::atoi(next().c_str());
    else if (a == "--ip-options") ipOptions = true;
    else if (a == "--ready") ready = next();
    else if (a == "--max-s") maxS = std::atoi(next().c_str());
    else {
      std::fprintf(stderr, "echo_responder: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  const bool v4 = family == 4;
  int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_RAW, v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6));
  if (fd < 0) die("socket");
  int on = 1;
  if (v4) {
    icmp_filter f{~(1u << ICMP_ECHO)};
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof(f)) != 0) die("icmp filter");
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) die("pktinfo");
    if (ipOptions) {
      const uint8_t opts[8] = {1, 1, 1, 1, 1, 1, 1, 0};  // NOP x7, end of list
      if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, opts, sizeof(opts)) != 0) die("ip options");
    }
  } else {
    icmp6_filter f;
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &f);
    if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof(f)) != 0) die("icmp6 filter");
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) != 0) die("pktinfo");
  }
  // Replies are timed from the kernel's arrival stamp; where there is none
  // (qemu-user does not know the option), from the clock when read.
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  if (!ready.empty()) {
    FILE* f = std::fopen(ready.c_str(), "w");
    if (!f) die("ready file");
    std::fclose(f);
  }

  const int64_t end = mono() + int64_t(maxS) * 1'000'000'000;
  std::deque<Pending> queue;
  uint64_t seen = 0;
  auto sendOne = [&](const Pending& p, const std::vector<uint8_t>& msg) {
    iovec iov{const_cast<uint8_t*>(msg.data()), msg.size()};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr_storage*>(&p.to);
    h.msg_namelen = p.tolen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(ctl);
    if (v4) {
      h.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      std::memcpy(&pi.ipi_spec_dst, p.dst, 4);
      std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    } else {
      h.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, p.dst, 16);
      std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    }
    sendmsg(fd, &h, 0);
  };
  auto withId = [&](std::vector<uint8_t> msg, bool other) {
    if (other) {
      msg[4] ^= 0x55;
      msg[5] ^= 0xaa;
    }
    if (v4) {
      msg[2] = msg[3] = 0;
      uint16_t c = checksum(msg.data(), msg.size());
      msg[2] = uint8_t(c >> 8);
      msg[3] = uint8_t(c);
    }
    return msg;
  };

  uint8_t buf[2048];
  alignas(cmsghdr) uint8_t ctl[256];
  while (mono() < end) {
    int64_t waitNs = 200'000'000;
    if (!queue.empty()) {
      // Sleep until shortly before the next reply is due, then spin, so that
      // the injected delay is kept to a few microseconds.
      int64_t left = queue.front().due - mono();
      waitNs = left > kSpinNs ? left - kSpinNs : 0;
    }
    timespec ts{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
    pollfd pfd{fd, POLLIN, 0};
    int n = ppoll(&pfd, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) die("poll");
    if (n > 0) {
      Pending p{};
      iovec iov{buf, sizeof(buf)};
      msghdr h{};
      h.msg_name = &p.to;
      h.msg_namelen = sizeof(p.to);
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = ctl;
      h.msg_controllen = sizeof(ctl);
      ssize_t got = recvmsg(fd, &h, MSG_DONTWAIT);
      int64_t at = mono();
      if (got > 0) {
        p.tolen = h.msg_namelen;
        size_t off = 0;
        if (v4) off = size_t(buf[0] & 0x0f) * 4;
        bool found = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec kts;
            std::memcpy(&kts, CMSG_DATA(c), sizeof(kts));
            at = kts.tv_sec * 1'000'000'000LL + kts.tv_nsec;
          } else if (v4 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            std::memcpy(p.dst, &pi.ipi_addr, 4);
            found = true;
          } else if (!v4 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            std::memcpy(p.dst, &pi.ipi6_addr, 16);
            found = true;
          }
        }
        if (found && size_t(got) >= off + 8 && buf[off] == (v4 ? 8 : 128)) {
          ++seen;
          if (dropEvery <= 0 || seen % uint64_t(dropEvery) != 0) {
            p.msg.assign(buf + off, buf + got);
            p.msg[0] = v4 ? 0 : 129;
            p.due = at + delayNs;
            if (foreign == 2) sendOne(p, withId(p.msg, true));
            queue.push_back(std::move(p));
          }
        }
      }
    }
    int64_t now = mono();
    while (!queue.empty() && queue.front().due <= now) {
      const Pending& p = queue.front();
      auto msg = withId(p.msg, foreign == 1);
      for (int i = 0; i < dup; ++i) sendOne(p, msg);
      queue.pop_front();
    }
  }
  return 0;
}
