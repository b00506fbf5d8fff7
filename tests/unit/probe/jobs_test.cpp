#include "probe/measure/jobs.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "threads.h"

namespace {

using namespace std::chrono_literals;
using probe::JobQueue;
using Taken = JobQueue::Taken;

// Jobs that block until released, so the test sees what waits and what runs.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> running{0}, done{0};
  JobQueue::Job job() {
    return [this] {
      ++running;
      while (!open) std::this_thread::sleep_for(1ms);
      --running;
      ++done;
    };
  }
};

TEST(JobQueue, FixedRunnersOneJobPerKeyBoundedWaiting) {
  // A sanitizer's runtime starts a helper thread of its own with the first
  // thread the process makes: let that happen before counting.
  std::thread([] {}).join();
  const int before = probetest::ThreadCount();
  Gate g;
  JobQueue q("test", 2, 3);
  q.Start();
  EXPECT_EQ(probetest::ThreadCount(), before + 2);
  EXPECT_EQ(q.Submit("a", g.job()), Taken::Queued);
  EXPECT_EQ(q.Submit("b", g.job()), Taken::Queued);
  ASSERT_TRUE(probetest::WaitFor([&] { return g.running == 2; }));
  EXPECT_EQ(q.Submit("a", g.job()), Taken::Busy) << "a is running";
  for (auto k : {"c", "d", "e"}) EXPECT_EQ(q.Submit(k, g.job()), Taken::Queued);
  EXPECT_EQ(q.Submit("c", g.job()), Taken::Busy) << "c is waiting";
  EXPECT_EQ(q.Submit("f", g.job()), Taken::Full);
  EXPECT_EQ(q.Submit("g", g.job()), Taken::Full);
  EXPECT_EQ(q.TakeDropped(), 2);
  EXPECT_EQ(q.TakeDropped(), 0);
  // A thousand submissions later the thread count is what it was.
  for (int i = 0; i < 1000; ++i) (void)q.Submit("k" + std::to_string(i), g.job());
  EXPECT_EQ(probetest::ThreadCount(), before + 2);
  EXPECT_EQ(q.Waiting(), 3u);
  g.open = true;
  ASSERT_TRUE(probetest::WaitFor([&] { return g.done == 5; }));
  EXPECT_TRUE(probetest::WaitFor([&] { return !q.Has("e"); }));
  EXPECT_EQ(q.Submit("a", g.job()), Taken::Queued) << "a finished: it may run again";
  q.Stop();
  // A joined thread may still be listed for a moment (longer under
  // qemu-user): its task goes after the join returned.
  EXPECT_TRUE(probetest::WaitFor([&] { return probetest::ThreadCount() == before; })) << probetest::ThreadCount();
}

TEST(JobQueue, ThrowingJobIsLoggedAndItsKeyFreed) {
  JobQueue q("test", 1, 4);
  q.Start();
  std::atomic<int> after{0};
  EXPECT_EQ(q.Submit("x", [] { throw std::runtime_error("boom"); }), Taken::Queued);
  EXPECT_EQ(q.Submit("y", [] { throw 42; }), Taken::Queued);
  EXPECT_EQ(q.Submit("z", [&] { ++after; }), Taken::Queued);
  ASSERT_TRUE(probetest::WaitFor([&] { return after == 1; })) << "the runner survived both";
  EXPECT_TRUE(probetest::WaitFor([&] { return !q.Has("x") && !q.Has("y"); }));
}

TEST(JobQueue, StopForgetsWaitingJobsAndJoins) {
  Gate g;
  JobQueue q("test", 1, 8);
  q.Start();
  ASSERT_EQ(q.Submit("run", g.job()), Taken::Queued);
  ASSERT_TRUE(probetest::WaitFor([&] { return g.running == 1; }));
  std::atomic<int> ran{0};
  for (auto k : {"w1", "w2"}) ASSERT_EQ(q.Submit(k, [&] { ++ran; }), Taken::Queued);
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    g.open = true;
  });
  q.Stop();  // returns once the running job is done
  opener.join();
  EXPECT_EQ(g.done, 1);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(q.Has("w1"));
}

}  // namespace
