// The kick API on loopback, in two runs. (a) 100,000 forged or replayed
// requests from several client threads over kept-alive connections, and a
// genuine signed kick every 100 ms, timed, while 500 slow connections
// trickle bytes. (b) The flood: 512 hostile connections held from 16
// addresses (idle, trickling, kept alive with a forged request now and then),
// each reopened whenever the server closes it, while genuine kicks go on.
// Hostile clients use 127.0.0.2 and up, the genuine one 127.0.0.1 (every
// 127.0.0.0/8 address is loopback). The server runs in a child process whose
// open descriptors are sampled.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agentd/kick.h"
#include "config/local.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken = "velto_" + std::string(48, 'b');
constexpr int kForged = 100'000, kClients = 4, kSlow = 500, kFlood = 512, kFloodSources = 16;
constexpr auto kFloodFor = std::chrono::seconds(6);

// 127.0.0.<2 + n>: the hostile clients' addresses.
std::string hostile(int n) { return fmt::format("127.0.0.{}", 2 + n); }

// A connection from `from`; connect, send and receive give up after 2 s.
int dial(int port, const std::string& from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int64_t nowS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string request(int64_t ts, const std::string& nonce, const std::string& sig, bool close) {
  std::string body = fmt::format(R"({{"ts":{},"nonce":"{}"}})", ts, nonce);
  return fmt::format("POST /kick HTTP/1.1\r\nHost: p\r\nX-Velto-Sign: {}\r\nContent-Length: {}\r\n{}\r\n{}", sig,
                     body.size(), close ? "Connection: close\r\n" : "", body);
}

// Reads one response; its status, or 0 when the connection ended.
int readResponse(int fd, std::string& buf) {
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
      if (buf.size() >= end + 4 + len) {
        int status = std::atoi(buf.c_str() + 9);
        buf.erase(0, end + 4 + len);
        return status;
      }
    }
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

int countFds(pid_t pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (!d) return 0;
  int n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n - 2;
}

pid_t startServer(int* port, const std::string& home) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    config::SetHome(home);
    std::freopen("/dev/null", "w", stdout);
    agentd::ServeOptions opt;
    opt.host = "127.0.0.1";
    opt.onListen = [&](int p) {
      if (::write(pipefd[1], &p, sizeof p) != sizeof p) std::_Exit(1);
    };
    if (!agentd::Serve(common::Ctx(), 0, kToken, opt)) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  if (::read(pipefd[0], port, sizeof *port) != sizeof *port) std::exit(1);
  ::close(pipefd[0]);
  return pid;
}

// The closed flag of a held connection: true once the server ended it.
// Whatever the server sent (answers to forged requests) is read and dropped.
bool closedByServer(int fd) {
  char tmp[4096];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Connections held open against the server, each reopened as soon as the
// server closes it, and sent to every `period`; slot i comes from
// hostile(i % kFloodSources). By i % kinds a slot is idle (0), trickles a
// request a byte at a time (1) or sends a forged kick every tenth period and
// keeps the connection (2).
class Holders {
 public:
  Holders(int port, int count, int kinds, std::chrono::milliseconds period)
      : port_(port), kinds_(kinds), period_(period), fds_(static_cast<size_t>(count), -1) {}

  void Run(const std::atomic<bool>& done) {
    auto next = Clock::now();
    for (int round = 0; !done;) {
      if (Clock::now() >= next) {
        for (size_t i = 0; i < fds_.size(); ++i) visit(static_cast<int>(i), round);
        ++round;
        next += period_;
      }
      reopenClosed(next, round);
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  int Reopened() const { return reopened_; }

 private:
  // Waits until `until` for connections the server closes, reopening each.
  void reopenClosed(Clock::time_point until, int round) {
    std::vector<pollfd> p;
    std::vector<int> slot;
    for (size_t i = 0; i < fds_.size(); ++i)
      if (fds_[i] >= 0) p.push_back({fds_[i], POLLIN, 0}), slot.push_back(static_cast<int>(i));
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(p.data(), p.size(), static_cast<int>(std::max<int64_t>(wait, 0))) <= 0) return;
    for (size_t k = 0; k < p.size(); ++k)
      if (p[k].revents) visit(slot[k], round, false);
  }

  void visit(int i, int round, bool send = true) {
    int& fd = fds_[static_cast<size_t>(i)];
    int kind = i % kinds_;
    if (fd >= 0 && closedByServer(fd)) {
      ::close(fd);
      fd = -1;
      ++reopened_;
    }
    if (fd < 0) {
      fd = dial(port_, hostile(i % kFloodSources));
      if (fd >= 0 && kind == 1) ::send(fd, "POST /kick HTTP/1.1\r\n", 21, MSG_NOSIGNAL);
      if (fd >= 0 && kind == 2) forged(fd, i, round);
      return;
    }
    if (send && kind == 1) ::send(fd, "X", 1, MSG_NOSIGNAL);
    if (send && kind == 2 && round % 10 == i % 10) forged(fd, i, round);
  }

  static void forged(int fd, int i, int round) {
    int64_t ts = nowS();
    std::string req = request(ts, fmt::format("h{}-{}", i, round), std::string(64, 'a'), false);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }

  int port_, kinds_;
  std::chrono::milliseconds period_;
  std::vector<int> fds_;
  int reopened_ = 0;
};

// Times of genuine kicks; one not answered 200 counts as infinitely slow.
struct Timed {
  std::vector<double> ms;
  int failed = 0;
  double P(int pct) const {
    if (ms.empty()) return -1;
    auto s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * static_cast<size_t>(pct) / 100)];
  }
};

// Genuine kicks every 100 ms, each on a new connection from 127.0.0.1, until done.
void genuineKicks(int port, const std::string& key, const std::atomic<bool>& done, Timed& out) {
  static std::atomic<int> seq{0};  // nonces unique across runs
  while (!done) {
    auto t0 = Clock::now();
    int64_t ts = nowS();
    std::string nonce = fmt::format("genuine-{}", ++seq);
    std::string req = request(ts, nonce, agentd::Sign(key, ts, nonce), true);
    int fd = dial(port);
    std::string buf;
    int status = fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 ? readResponse(fd, buf) : 0;
    if (fd >= 0) ::close(fd);
    if (status != 200) out.failed++;
    out.ms.push_back(status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count()
                                   : std::numeric_limits<double>::infinity());
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
  }
}

struct Forged {
  int accepted = 0, answered = 0;
  double secs = 0;
};

// 100,000 requests from kClients kept-alive connections: half forged, half
// replays of a genuine request captured once.
Forged forgedRun(int port, const std::string& key) {
  int64_t ts0 = nowS();
  std::string replay = request(ts0, "captured", agentd::Sign(key, ts0, "captured"), false);
  {
    int fd = dial(port);
    std::string buf;
    ::send(fd, replay.data(), replay.size(), MSG_NOSIGNAL);
    readResponse(fd, buf);
    ::close(fd);
  }
  std::atomic<int> accepted{0}, answered{0};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = -1;
      std::string buf;
      for (int i = 0; i < kForged / kClients; ++i) {
        std::string req = i % 2 ? replay : request(nowS(), fmt::format("f{}-{}", c, i), std::string(64, 'a'), false);
        int status = 0;
        for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
          if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
              (status = readResponse(fd, buf)) == 0) {
            if (fd >= 0) ::close(fd);
            fd = dial(port, hostile(kFloodSources + c));
            buf.clear();
          }
        }
        if (status == 200) accepted++;
        if (status) answered++;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  return {accepted.load(), answered.load(), std::chrono::duration<double>(Clock::now() - t0).count()};
}

// Genuine kicks while `work` runs, beside the holders (at work a second before).
template <class Work>
Timed beside(int port, const std::string& key, Holders& holders, Work work) {
  std::atomic<bool> done{false};
  std::thread held([&] { holders.Run(done); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Timed out;
  std::thread kicker([&] { genuineKicks(port, key, done, out); });
  work();
  done = true;
  kicker.join();
  held.join();
  return out;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  char tmpl[] = "/tmp/velto-bench-kick-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  pid_t server = startServer(&port, home);
  const std::string key = config::KickKey(kToken);
  std::atomic<bool> done{false};
  std::atomic<int> peakFds{0};
  std::thread sampler([&] {
    while (!done) {
      peakFds = std::max(peakFds.load(), countFds(server));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // (a) Forged traffic beside 500 connections, idle or trickling a byte a
  // second; then 3 s of genuine kicks with only those.
  Holders slow(port, kSlow, 2, std::chrono::seconds(1));
  Forged f;
  Timed calm = beside(port, key, slow, [&] {
    f = forgedRun(port, key);
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  // (b) The flood: 512 hostile connections held.
  Holders flood(port, kFlood, 3, std::chrono::milliseconds(100));
  Timed flooded = beside(port, key, flood, [] { std::this_thread::sleep_for(kFloodFor); });

  done = true;
  sampler.join();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(home);

  std::printf("forged requests %d answered %d in %.2f s; genuine kicks %zu (failed %d), p50 %.2f ms\n", kForged,
              f.answered, f.secs, calm.ms.size(), calm.failed, calm.P(50));
  std::printf("flood: %d hostile connections from %d addresses, reopened %d times; genuine kicks %zu (failed %d), "
              "p50 %.2f ms, max %.2f ms\n",
              kFlood, kFloodSources, flood.Reopened(), flooded.ms.size(), flooded.failed, flooded.P(50),
              flooded.P(100));
  std::printf("forged_per_s=%.0f accepted_forged=%d genuine_p99_ms=%.2f genuine_under_flood_p99_ms=%.2f open_fds=%d\n",
              f.answered / f.secs, f.accepted, calm.P(99), flooded.P(99), peakFds.load());
  return 0;
}
