// Runner threads over a bounded queue of keyed jobs.
#include "probe/measure/jobs.h"

#include <exception>

#include "logx/logx.h"

namespace probe {

namespace {
constexpr logx::Log kLog{"probe"};
}

JobQueue::JobQueue(std::string name, size_t runners, size_t capacity)
    : name_(std::move(name)), runners_(runners), capacity_(capacity) {}

// The key check comes before the capacity check, so a repeated key gets Busy even when the queue
// is full and does not count as dropped. Only waiting jobs count against the capacity, because run
// takes a job off the queue before it executes.
JobQueue::Taken JobQueue::Submit(const std::string& key, Job job) {
  {
    std::lock_guard lk(mu_);
    if (keys_.count(key)) return Taken::Busy;
    if (waiting_.size() >= capacity_) {
      ++dropped_;
      return Taken::Full;
    }
    keys_.insert(key);
    waiting_.emplace_back(key, std::move(job));
  }
  cv_.notify_one();
  return Taken::Queued;
}

bool JobQueue::Has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return keys_.count(key) > 0;
}

int64_t JobQueue::TakeDropped() {
  std::lock_guard lk(mu_);
  return std::exchange(dropped_, 0);
}

size_t JobQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

void JobQueue::Start() {
  std::lock_guard lk(mu_);
  if (!threads_.empty()) return;
  for (size_t i = 0; i < runners_; ++i)
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
}

// The threads are moved out under the lock but joined after it is released: a runner needs mu_ to
// erase its key, so joining under the lock would deadlock. The key of a job still running stays
// until run erases it.
void JobQueue::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
    for (const auto& [key, job] : waiting_) keys_.erase(key);
    waiting_.clear();
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();  // joins
}

void JobQueue::run(const std::stop_token& stop) {
  while (true) {
    std::pair<std::string, Job> next;
    {
      std::unique_lock lk(mu_);
      // The wait gives false only when a stop is requested and the queue is empty; a job queued
      // after Stop cleared the queue can still be run.
      if (!cv_.wait(lk, stop, [this] { return !waiting_.empty(); })) return;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      next.second();
    } catch (const std::exception& e) {
      kLog.Error("{} {}: {}", name_, next.first, e.what());
    } catch (...) {
      kLog.Error("{} {}: unknown exception", name_, next.first);
    }
    std::lock_guard lk(mu_);
    // Reached after a throw too, or the key would stay Busy.
    keys_.erase(next.first);
  }
}

}  // namespace probe
