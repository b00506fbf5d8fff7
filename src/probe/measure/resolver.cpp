// Target names looked up on threads of their own, cached for a minute, with
// waits bounded by the caller.
#include "probe/measure/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/ip.h"
#include "config/paths.h"

namespace probe {

struct Resolver::State {
  Lookup lookup;
  std::function<double()> now;
  std::mutex mu;
  std::condition_variable_any done;  // a lookup finished
  std::map<std::string, Resolution> answers;
  std::deque<std::string> waiting;  // names queued for a lookup thread
  std::set<std::string> pending;    // queued or under way
  size_t threads = 0;

  // Lookup threads take names until none is left. Under mu.
  void startThreads(const std::shared_ptr<State>& self) {
    while (threads < kMaxLookupThreads && threads < waiting.size()) {
      try {
        std::thread([self] { self->work(); }).detach();
        ++threads;
      } catch (const std::system_error&) {
        break;  // no thread now: the names wait for a running one or the next call
      }
    }
  }

  void work() {
    std::unique_lock lk(mu);
    while (!waiting.empty()) {
      std::string name = std::move(waiting.front());
      waiting.pop_front();
      lk.unlock();
      Resolution r;
      try {
        r.V4 = lookup(name, 4);
        r.V6 = lookup(name, 6);
      } catch (...) {
        // A failed lookup is an empty answer.
      }
      r.Ts = now();
      lk.lock();
      answers[name] = std::move(r);
      pending.erase(name);
      done.notify_all();
    }
    --threads;
  }

  // Queues a lookup of name unless it is fresh or already pending. Under mu.
  void want(const std::shared_ptr<State>& self, const std::string& name) {
    if (pending.count(name)) return;
    if (auto it = answers.find(name); it != answers.end() && now() - it->second.Ts < kFreshS) return;
    if (waiting.size() >= kMaxWaiting) return;
    pending.insert(name);
    waiting.push_back(name);
    startThreads(self);
  }
};

Resolver::Resolver(Lookup lookup, std::function<double()> now) : s_(std::make_shared<State>()) {
  s_->lookup = std::move(lookup);
  s_->now = now ? std::move(now) : [] { return config::Now(); };
}

std::string Resolver::Literal(const std::string& name) {
  std::string_view bare = name;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  auto ip = common::IP::Parse(bare);
  return ip ? ip->String() : "";
}

Resolution Resolver::Resolve(const common::Ctx& ctx, const std::string& name) {
  if (auto lit = Literal(name); !lit.empty()) {
    Resolution r;
    (lit.find(':') == std::string::npos ? r.V4 : r.V6) = lit;
    return r;
  }
  std::unique_lock lk(s_->mu);
  s_->want(s_, name);
  auto finished = [&] { return !s_->pending.count(name); };
  if (!finished()) {
    if (auto d = ctx.Deadline()) {
      s_->done.wait_until(lk, ctx.Token(), *d, finished);
    } else {
      s_->done.wait(lk, ctx.Token(), finished);
    }
  }
  auto it = s_->answers.find(name);
  return it == s_->answers.end() ? Resolution{} : it->second;
}

void Resolver::Prefetch(const std::vector<std::string>& names) {
  std::lock_guard lk(s_->mu);
  for (const auto& n : names)
    if (Literal(n).empty()) s_->want(s_, n);
}

size_t Resolver::Pending() const {
  std::lock_guard lk(s_->mu);
  return s_->pending.size();
}

Resolver::Lookup Resolver::SystemLookup() {
  return [](const std::string& name, int family) -> std::string {
    addrinfo hints{};
    hints.ai_family = family == 4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    std::string out;
    if (auto ip = common::FromSockaddr(res->ai_addr, res->ai_addrlen)) out = ip->String();
    freeaddrinfo(res);
    return out;
  };
}

}  // namespace probe
