// Test plumbing for the checks: child processes stopped by pid, parameter
// maps from JSON text, and small loopback servers run on threads; temporary
// directories and free ports come from testkit.h.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/checks.h"
#include "testkit.h"
#include "common/json.h"
#include "common/process.h"

namespace checkstest {

using namespace std::chrono_literals;
using common::json::Json;

inline common::Ctx ctx(std::chrono::seconds d = 60s) { return common::Ctx(std::stop_token{}).WithTimeout(d); }

// A parameter map from a JSON object text.
inline checks::Params P(std::string_view json) {
  auto j = common::json::Parse(json);
  if (!j || !j->is_object()) throw std::runtime_error("bad params json");
  checks::Params out;
  for (auto& [k, v] : j->items()) out[k] = v;
  return out;
}

using testkit::freePort;
using testkit::readFile;
using testkit::writeFile;

// A temporary directory named for the checks' tests.
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("velto-checks") {}
};

// Runs a program to its end; throws with its output when it fails.
inline void run(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(common::Ctx().WithTimeout(60s), argv, {.combined = true});
  if (!r || !r->Success()) throw std::runtime_error(argv[0] + " failed: " + (r ? r->output : r.error().text()));
}

// Starts a program in the background with its output in `log`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (in >= 0) dup2(in, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Ends a child started by spawn: TERM, then KILL when it lingers.
inline void stopPid(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline bool canConnect(const std::string& ip, int port, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

inline void waitListening(const std::string& ip, int port, const std::string& what) {
  for (int i = 0; i < 400; ++i) {
    if (canConnect(ip, port)) return;
    std::this_thread::sleep_for(25ms);
  }
  throw std::runtime_error(what + " did not start");
}

// A socket bound on a loopback address (IPv4 or IPv6 text).
inline int listenOn(const std::string& ip, int port, int type) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    throw std::runtime_error("bind " + ip + ":" + std::to_string(port) + ": " + strerror(errno));
  }
  if (type == SOCK_STREAM) listen(fd, 16);
  return fd;
}

inline int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A TCP server on a thread that hands every accepted connection to `serve`
// until it is destroyed.
class TCPServer {
 public:
  TCPServer(const std::string& ip, std::function<void(int)> serve) : fd_(listenOn(ip, 0, SOCK_STREAM)) {
    port_ = boundPort(fd_);
    thread_ = std::jthread([this, serve](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
        close(c);
      }
    });
  }
  ~TCPServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::jthread thread_;
};

// A namespace of the test's own: a veth pair whose far end has no address,
// a permanent neighbour entry for 10.201.0.2 (packets leave and vanish), no
// entry for 10.201.0.3 (address resolution fails) and no default route.
class Netns {
 public:
  Netns() : name_(fmt::format("vchk{}", getpid())) {}
  ~Netns() {
    if (made_) (void)common::RunProcess(common::Ctx().WithTimeout(20s), {"ip", "netns", "del", name_});
  }
  void create() {
    made_ = true;
    run({"ip", "netns", "add", name_});
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "vp", "type", "veth", "peer", "name", "vt"},
             {"addr", "add", "10.201.0.1/24", "dev", "vp"},
             {"link", "set", "vp", "up"},
             {"link", "set", "vt", "up"},
             {"neigh", "add", "10.201.0.2", "lladdr", "02:00:00:00:02:02", "dev", "vp", "nud", "permanent"},
         }) {
      step.insert(step.begin(), {"ip", "-n", name_});
      run(step);
    }
  }
  // Creates the namespace; empty, or why it cannot be made (the test then
  // skips): `if (auto why = ns.tryCreate(); !why.empty()) GTEST_SKIP() << why;`
  std::string tryCreate() {
    if (geteuid() != 0) return "needs root for network namespaces";
    try {
      create();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Runs fn on a thread inside the namespace.
  template <class F>
  void inside(F fn) {
    std::thread([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    }).join();
  }

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace checkstest
