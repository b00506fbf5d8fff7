// Thread bodies that log what escapes them, and the short-lived threads
// (downloads) that the orderly end waits for.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace probe {

// Logs what escaped a thread body.
void LogEscaped(std::string_view what, std::string_view why);
// Runs f, logging instead of ending the process when something escapes.
template <class F>
void Guarded(std::string_view what, F& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogEscaped(what, e.what());
  } catch (...) {
    LogEscaped(what, "unknown exception");
  }
}

// Short-lived threads (downloads) that the orderly end waits for.
class Workers {
 public:
  ~Workers() { JoinAll(); }
  // Runs f on a thread of its own; what escapes f is logged, and a thread
  // that cannot be made is logged instead of ending the process.
  template <class F>
  void Start(std::string_view what, F f) {
    std::lock_guard lk(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back({std::jthread([what = std::string(what), f = std::move(f), done]() mutable {
                            Guarded(what, f);
                            done->store(true);
                          }),
                          done});
    } catch (const std::exception& e) {
      LogEscaped(what, e.what());
    }
  }
  void JoinAll() {
    std::vector<Entry> all;
    {
      std::lock_guard lk(mu_);
      all.swap(threads_);
    }
    all.clear();
  }

 private:
  struct Entry {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    std::erase_if(threads_, [](const Entry& e) { return e.done->load(); });
  }
  std::mutex mu_;
  std::vector<Entry> threads_;
};

}  // namespace probe
