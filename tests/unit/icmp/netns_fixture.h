// Test plumbing for the engine's real-socket tests: a pair of network
// namespaces joined by a veth link with no route out (the probe side and the
// target side), pingers opened inside the probe namespace, and the userspace
// echo responder run in the target namespace. Nothing here touches the
// host's own network: every interface, address, sysctl and nft rule lives in
// the namespaces, which are deleted again at the end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/process.h"
#include "icmp/ping.h"

namespace icmptest {

using namespace std::chrono_literals;

inline bool IsRoot() { return ::geteuid() == 0; }

// Runs a command to its end; the error carries its output.
inline common::Status Run(const std::vector<std::string>& argv) {
  common::ProcessOptions opt;
  opt.timeout = 20s;
  opt.combined = true;
  auto r = common::RunProcess(common::Ctx(), argv, opt);
  if (!r) return common::Fail(r.error());
  if (!r->Success()) return common::Fail("{}: {}: {}", fmt::join(argv, " "), r->Describe(), r->output);
  return common::Ok();
}

inline icmp::Addr A(std::string_view s) { return *icmp::Addr::Parse(s); }

// Two namespaces: <name>p holds 10.200.0.1 and fd00:200::1, <name>t holds
// the targets 10.200.0.2.. and fd00:200::2.. on the other end of the link.
class NetnsPair {
 public:
  explicit NetnsPair(int targets) : targets_(targets) {
    static std::atomic<int> n{0};
    name_ = fmt::format("vicmp{}-{}", ::getpid(), n++);
    probe = name_ + "p";
    target = name_ + "t";
  }
  NetnsPair(const NetnsPair&) = delete;
  ~NetnsPair() { Destroy(); }

  common::Status Create() {
    created_ = true;
    for (const auto& ns : {probe, target})
      if (auto s = Run({"ip", "netns", "add", ns}); !s) return s;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "exec", probe, "ip", "link", "add", "vp", "type", "veth", "peer", "name", "vt", "netns", target},
        {"ip", "-n", probe, "link", "set", "lo", "up"},
        {"ip", "-n", target, "link", "set", "lo", "up"},
        {"ip", "-n", probe, "addr", "add", "10.200.0.1/24", "dev", "vp"},
        {"ip", "-n", probe, "addr", "add", "fd00:200::1/64", "dev", "vp", "nodad"},
        {"ip", "-n", probe, "link", "set", "vp", "up"},
        {"ip", "-n", target, "link", "set", "vt", "up"},
    };
    p4 = A("10.200.0.1");
    p6 = A("fd00:200::1");
    for (int i = 0; i < targets_; ++i) {
      auto a4 = fmt::format("10.200.0.{}", 2 + i), a6 = fmt::format("fd00:200::{:x}", 2 + i);
      steps.push_back({"ip", "-n", target, "addr", "add", a4 + "/24", "dev", "vt"});
      steps.push_back({"ip", "-n", target, "addr", "add", a6 + "/64", "dev", "vt", "nodad"});
      t4.push_back(A(a4));
      t6.push_back(A(a6));
    }
    for (const auto& s : steps)
      if (auto st = Run(s); !st) return st;
    return common::Ok();
  }

  void Destroy() {
    if (!created_) return;
    created_ = false;
    for (const auto& ns : {probe, target}) (void)Run({"ip", "netns", "del", ns});
  }

  // A command inside the target namespace.
  common::Status InTarget(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", target});
    return Run(argv);
  }
  // Switches the kernel's own echo replies in the target namespace off/on.
  common::Status KernelEcho(bool on) {
    const char* v = on ? "0" : "1";
    if (auto s = InTarget({"sysctl", "-q", "-w", fmt::format("net.ipv4.icmp_echo_ignore_all={}", v)}); !s) return s;
    return InTarget({"sysctl", "-q", "-w", fmt::format("net.ipv6.icmp.echo_ignore_all={}", v)});
  }

  // A pinger whose socket lives in the probe namespace (the socket keeps the
  // namespace of the thread that opened it).
  common::Result<std::shared_ptr<icmp::Pinger>> NewPinger(int family, const std::string& src = "") {
    common::Result<std::shared_ptr<icmp::Pinger>> out = common::Fail("not opened");
    std::thread([&] {
      int fd = ::open(("/run/netns/" + probe).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        out = common::Fail(common::ErrnoError("setns", errno));
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      out = icmp::Pinger::New(family, src);
    }).join();
    return out;
  }

  std::string probe, target;
  icmp::Addr p4, p6;
  std::vector<icmp::Addr> t4, t6;

 private:
  int targets_;
  std::string name_;
  bool created_ = false;
};

// The echo responder, running in a namespace until destroyed (its process
// group is killed through the runner's stop signal).
class Responder {
 public:
  Responder(const std::string& ns, std::vector<std::string> args) {
    ready_ = std::filesystem::temp_directory_path() / fmt::format("echo-ready-{}-{}", ::getpid(), n_++);
    std::filesystem::remove(ready_);
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
#ifdef ECHO_RESPONDER_RUNNER
    argv.insert(argv.end(), {ECHO_RESPONDER_RUNNER});
#endif
    argv.insert(argv.end(), {ECHO_RESPONDER, "--ready", ready_.string(), "--max-s", "120"});
    argv.insert(argv.end(), args.begin(), args.end());
    thread_ = std::jthread([this, argv](std::stop_token st) {
      common::ProcessOptions opt;
      opt.combined = true;
      (void)common::RunProcess(common::Ctx(st), argv, opt);
    });
  }
  ~Responder() {
    thread_.request_stop();
    thread_.join();
    std::filesystem::remove(ready_);
  }
  // Waits until the responder's socket is open.
  bool WaitReady() {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(ready_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static inline std::atomic<int> n_{0};
  std::filesystem::path ready_;
  std::jthread thread_;
};

}  // namespace icmptest
