// A fixed set of runner threads working through a bounded queue of keyed
// jobs: the service checks and the path traces run here. Whatever the center
// configures and however many events fire at once, the thread count stays at
// the number of runners, a key is never waiting or running twice, and at most
// `capacity` jobs wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace probe {

class JobQueue {
 public:
  using Job = std::function<void()>;
  enum class Taken { Queued, Busy, Full };

  // `name` prefixes the log line of a job that throws.
  JobQueue(std::string name, size_t runners, size_t capacity);
  ~JobQueue() { Stop(); }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `job` under `key`. Busy: that key is already waiting or running;
  // Full: `capacity` jobs are waiting (counted in Dropped).
  Taken Submit(const std::string& key, Job job);
  // Whether a job of `key` is waiting or running.
  bool Has(const std::string& key) const;
  // Jobs refused as Full since the last call.
  int64_t TakeDropped();
  size_t Waiting() const;

  // Starts the runners (once). Jobs submitted before wait until then.
  void Start();
  // Forgets the waiting jobs and joins the runners once their current job
  // has returned (jobs watch the service's own stop signal).
  void Stop();

 private:
  void run(const std::stop_token& stop);

  const std::string name_;
  const size_t runners_, capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<std::string, Job>> waiting_;
  std::set<std::string, std::less<>> keys_;  // waiting or running
  int64_t dropped_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace probe
