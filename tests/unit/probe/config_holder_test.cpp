#include "probe/view/config_holder.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <vector>

#include "common/lock_guarded.h"

namespace probe {
namespace {

std::string body(int rev) { return "{\"config_rev\": " + std::to_string(rev) + "}"; }

struct Recorder {
  common::LockGuarded<std::vector<std::string>> seen;
  void add(std::string what) { seen.lock()->push_back(std::move(what)); }
  std::vector<std::string> all() { return *seen.lock(); }
};

TEST(ConfigHolder, PublishesCachesAndRunsStepsInOrder) {
  std::vector<std::string> cached;
  ConfigHolder h([&](std::string_view b) {
    cached.emplace_back(b);
    return common::Ok();
  });
  Recorder r;
  h.OnApply([&](const config::Center& c) { r.add("first " + std::to_string(c.ConfigRev)); });
  h.OnApply([&](const config::Center& c) { r.add("second " + std::to_string(c.ConfigRev)); });
  auto applied = h.Apply(body(3));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(h.Current()->ConfigRev, 3);
  EXPECT_EQ(r.all(), (std::vector<std::string>{"first 3", "second 3"}));
  EXPECT_EQ(cached, std::vector<std::string>{body(3)});

  // A body that does not parse changes nothing and caches nothing.
  EXPECT_FALSE(h.Apply("{\"config_rev\": \"x\"}"));
  EXPECT_FALSE(h.Apply("not json"));
  EXPECT_EQ(h.Current()->ConfigRev, 3);
  EXPECT_EQ(cached.size(), 1u);
  EXPECT_EQ(r.all().size(), 2u);
}

TEST(ConfigHolder, CacheFailureStillApplies) {
  ConfigHolder h([](std::string_view) -> common::Status { return common::Fail("disk full"); });
  ASSERT_TRUE(h.Apply(body(1)));
  EXPECT_EQ(h.Current()->ConfigRev, 1);
}

// The heartbeat and the network watch apply at the same time: the newer
// configuration is neither published nor followed until every step of the
// older one has run, so the older one's steps never undo the newer one's.
TEST(ConfigHolder, ConcurrentAppliesRunWholeAndInTurn) {
  ConfigHolder h([](std::string_view) { return common::Ok(); });
  Recorder r;
  std::latch olderInStep(1), releaseOlder(1);
  h.OnApply([&](const config::Center& c) {
    r.add("step1 " + std::to_string(c.ConfigRev));
    if (c.ConfigRev == 1) {
      olderInStep.count_down();
      releaseOlder.wait();
    }
  });
  h.OnApply([&](const config::Center& c) { r.add("step2 " + std::to_string(c.ConfigRev)); });

  auto older = std::async(std::launch::async, [&] { return h.Apply(body(1)); });
  olderInStep.wait();
  auto newer = std::async(std::launch::async, [&] { return h.Apply(body(2)); });
  // While the older apply is inside its steps, the newer one waits whole.
  EXPECT_EQ(newer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(h.Current()->ConfigRev, 1);
  releaseOlder.count_down();
  ASSERT_TRUE(older.get());
  ASSERT_TRUE(newer.get());
  EXPECT_EQ(r.all(), (std::vector<std::string>{"step1 1", "step2 1", "step1 2", "step2 2"}));
  EXPECT_EQ(h.Current()->ConfigRev, 2);
}

}  // namespace
}  // namespace probe
