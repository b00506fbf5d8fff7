// The analyzers' life in the state file: written back, restored for the
// configured checks only, and dropped with the checks that leave.
#include "probe/analyzers.h"

#include <gtest/gtest.h>

#include "testkit.h"

namespace probe {
namespace {

config::Center center(const char* body) {
  auto c = config::ParseCenter(body);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : config::Center{};
}

constexpr const char* kBoth = R"({"checks":[
  {"id":1,"type":"ping","address":"192.0.2.1","thresholds":{"fail_count":4}},
  {"id":2,"type":"tcp","address":"192.0.2.2","params":{"port":22},"thresholds":{"fail_count":3}},
  {"id":3,"type":"mtr","address":"192.0.2.3"}]})";
constexpr const char* kPingOnly = R"({"checks":[
  {"id":1,"type":"ping","address":"192.0.2.1","thresholds":{"fail_count":5}}]})";

class AnalyzersTest : public ::testing::Test {
 protected:
  std::string path() { return dir_.path() + "/state.json"; }
  testkit::TempDir dir_;
};

TEST_F(AnalyzersTest, PersistRestoreAndSync) {
  const double now = 1'700'000'000;
  auto cfg = center(kBoth);
  {
    auto state = config::State::LoadFrom(path());
    Analyzers an(state);
    {
      auto set = an.Set().lock();
      auto c = analyzer::Check::New(analyzer::FromMap(cfg.MergedThresholds(cfg.Checks[0])));
      for (int i = 0; i < 15; ++i) c.Feed(icmp::Result{3, 3, 1.0, 1.5, 2.0, 0.1}, now - 60 + i);
      set->checks.emplace(akey(1, 4), std::move(c));
      auto f = analyzer::NewFailCounter(3);
      f.Feed(false, "refused");
      set->fails.emplace(akey(2, 0), f);
    }
    an.Persist();
    state.SetRaw("check_state", "9:4", R"({"state":"ok","bad":0,"good":0,"hist":null})");
    ASSERT_TRUE(state.Save());
  }

  auto state = config::State::LoadFrom(path());
  Analyzers an(state);
  an.Restore(cfg, now);
  {
    auto set = an.Set().lock();
    ASSERT_EQ(set->checks.count(akey(1, 4)), 1u);
    EXPECT_EQ(set->checks.at(akey(1, 4)).hist().size(), 15u);
    EXPECT_EQ(set->checks.count(akey(1, 6)), 0u);  // nothing stored for it
    ASSERT_EQ(set->fails.count(akey(2, 0)), 1u);
    EXPECT_EQ(set->fails.at(akey(2, 0)).Fails, 1);
    EXPECT_EQ(set->fails.at(akey(2, 0)).N, 3);
    EXPECT_EQ(set->checks.count("9:4"), 0u);  // not configured: not restored
  }

  // The TCP check leaves, the ping check's thresholds change: its analyzer
  // follows, the counter goes, and so do the stale stored states.
  an.Sync(center(kPingOnly));
  {
    auto set = an.Set().lock();
    EXPECT_EQ(set->checks.at(akey(1, 4)).Thr.FailCount, 5);
    EXPECT_TRUE(set->fails.empty());
  }
  EXPECT_EQ(state.Keys("check_state"), std::vector<std::string>{akey(1, 4)});
}

}  // namespace
}  // namespace probe
