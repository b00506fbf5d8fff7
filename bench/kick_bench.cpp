// The kick API on loopback, in one run: (a) 100,000 forged or replayed
// requests from several client threads over kept-alive connections, and
// (b) a genuine signed kick every 100 ms, timed, while 500 slow connections
// trickle bytes and are reopened whenever the server cuts them off. The
// server runs in a child process whose open descriptors are sampled.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
constexpr int kForged = 100'000, kClients = 4, kSlow = 500;

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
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
    (void)agentd::Serve(common::Ctx(), 0, kToken, opt);
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  if (::read(pipefd[0], port, sizeof *port) != sizeof *port) std::exit(1);
  ::close(pipefd[0]);
  return pid;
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
      int n = countFds(server);
      int p = peakFds.load();
      while (n > p && !peakFds.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // 500 slow clients: a byte a second, reopened when cut off.
  std::thread slow([&] {
    std::vector<int> fds(kSlow, -1);
    while (!done) {
      for (auto& fd : fds) {
        if (fd < 0) {
          fd = dial(port);
          if (fd >= 0) ::send(fd, "POST /kick HTTP/1.1\r\n", 21, MSG_NOSIGNAL);
        } else if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) {
          ::close(fd);
          fd = -1;
        } else {
          char c;
          if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
            ::close(fd);
            fd = -1;
          }
        }
      }
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Genuine kicks every 100 ms, each on a new connection.
  std::vector<double> genuine;
  std::atomic<int> genuineFailed{0};
  std::thread kicker([&] {
    int seq = 0;
    while (!done) {
      auto t0 = Clock::now();
      int64_t ts = nowS();
      std::string nonce = fmt::format("genuine-{}", ++seq);
      std::string req = request(ts, nonce, agentd::Sign(key, ts, nonce), true);
      int fd = dial(port);
      std::string buf;
      int status = fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 ? readResponse(fd, buf) : 0;
      if (fd >= 0) ::close(fd);
      if (status == 200)
        genuine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      else
        genuineFailed++;
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
    }
  });

  // A genuine request captured once: every later copy is a replay.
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
      int fd = dial(port);
      std::string buf;
      for (int i = 0; i < kForged / kClients; ++i) {
        int64_t ts = nowS();
        std::string req = i % 2 ? replay : request(ts, fmt::format("f{}-{}", c, i), std::string(64, 'a'), false);
        int status = 0;
        for (int attempt = 0; attempt < 2 && status == 0; ++attempt) {
          if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
              (status = readResponse(fd, buf)) == 0) {
            if (fd >= 0) ::close(fd);
            fd = dial(port);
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
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Genuine kicks go on for a while with only the slow clients.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  kicker.join();
  slow.join();
  sampler.join();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(home);

  std::sort(genuine.begin(), genuine.end());
  double p99 = genuine.empty() ? -1 : genuine[std::min(genuine.size() - 1, genuine.size() * 99 / 100)];
  double p50 = genuine.empty() ? -1 : genuine[genuine.size() / 2];
  std::printf("forged requests %d answered %d in %.2f s; genuine kicks %zu (failed %d), p50 %.2f ms\n", kForged,
              answered.load(), secs, genuine.size(), genuineFailed.load(), p50);
  std::printf("forged_per_s=%.0f accepted_forged=%d genuine_p99_ms=%.2f open_fds=%d\n", answered / secs,
              accepted.load(), p99, peakFds.load());
  return 0;
}
