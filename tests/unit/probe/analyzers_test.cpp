// The analyzers' life in the state file: taken as the file is read, written
// back from the analyzers themselves, restored for the configured checks
// only, and dropped with the checks that leave.
#include "probe/measure/analyzers.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes.h"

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

constexpr double kNow = 1'700'000'000;

// A state store at a file with the analyzers owning their section, as the
// service builds it.
struct Store {
  explicit Store(const std::string& path, double now = kNow) : state(path), an(state, [now] { return now; }) {
    state.Own("check_state", an);
    state.Read();
  }
  config::State state;
  Analyzers an;
};

class AnalyzersTest : public ::testing::Test {
 protected:
  std::string path() { return dir_.path() + "/state.json"; }
  std::string file() {
    std::ifstream f(path());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Keys of the saved file's "check_state" section.
  std::vector<std::string> savedKeys() {
    std::vector<std::string> keys;
    const auto saved = common::json::Json::parse(file());
    for (const auto& [k, v] : saved["check_state"].items()) keys.push_back(k);
    return keys;
  }
  static analyzer::Check pinged(const analyzer::Thresholds& thr, int cycles, double avg) {
    auto c = analyzer::Check::New(thr);
    for (int i = 0; i < cycles; ++i) c.Feed(icmp::Result{3, 3, avg, avg, avg, 0.0}, kNow - 10.0 * (cycles - i) + 0.123456);
    return c;
  }
  testkit::TempDir dir_;
};

TEST_F(AnalyzersTest, PersistRestoreAndSync) {
  auto cfg = center(kBoth);
  {
    Store s(path());
    {
      auto set = AnalyzersPeek::Set(s.an).lock();
      set->checks.emplace(akey(1, 4), pinged(analyzer::FromMap(cfg.MergedThresholds(cfg.Checks[0])), 15, 1.5));
      auto f = analyzer::NewFailCounter(3);
      f.Feed(false, "refused");
      set->fails.emplace(akey(2, 0), f);
    }
    s.an.Persist();
    s.state.SetRaw("check_state", "9:4", R"({"state":"ok","bad":0,"good":0,"hist":null})");
    ASSERT_TRUE(s.state.Save());
  }

  Store s(path());
  s.an.Restore(cfg, kNow);
  {
    auto set = AnalyzersPeek::Set(s.an).lock();
    ASSERT_EQ(set->checks.count(akey(1, 4)), 1u);
    EXPECT_EQ(set->checks.at(akey(1, 4)).hist().size(), 15u);
    EXPECT_EQ(set->checks.count(akey(1, 6)), 0u);  // nothing stored for it
    ASSERT_EQ(set->fails.count(akey(2, 0)), 1u);
    EXPECT_EQ(set->fails.at(akey(2, 0)).Fails, 1);
    EXPECT_EQ(set->fails.at(akey(2, 0)).N, 3);
    EXPECT_EQ(set->checks.count("9:4"), 0u);  // not configured: not restored
  }
  s.an.Persist();
  s.state.Touch();
  ASSERT_TRUE(s.state.Save());
  EXPECT_EQ(savedKeys(), (std::vector<std::string>{akey(1, 4), akey(2, 0), "9:4"})) << "kept until a configuration drops it";

  // The TCP check leaves, the ping check's thresholds change: its analyzer
  // follows, the counter goes, and so do the stale stored states.
  s.an.Sync(center(kPingOnly));
  {
    auto set = AnalyzersPeek::Set(s.an).lock();
    EXPECT_EQ(set->checks.at(akey(1, 4)).Thr.FailCount, 5);
    EXPECT_TRUE(set->fails.empty());
  }
  s.an.Persist();
  ASSERT_TRUE(s.state.Save());
  EXPECT_EQ(savedKeys(), std::vector<std::string>{akey(1, 4)});
}

// The file the analyzers write is the one a full encoding of every record
// gives, byte for byte, whatever mix of analyzers, counters, records not yet
// restored and texts they could not read it holds.
TEST_F(AnalyzersTest, SavedFileIsTheFullEncoding) {
  const std::string bad = R"({"state":"ok","bad":"many"})";
  {
    Store s(path());  // nothing on disk yet
    {
      auto set = AnalyzersPeek::Set(s.an).lock();
      set->checks.emplace(akey(7, 4), pinged({}, 40, 0.045));
      set->checks.emplace(akey(7, 6), pinged({}, 3, 0.0415));
      set->checks.emplace(akey(12, 4), analyzer::Check::New({}));
      auto f = analyzer::NewFailCounter(2);
      f.Feed(false, "x");
      f.Feed(false, "x");
      set->fails.emplace(akey(8, 0), f);
    }
    s.state.SetRaw("check_state", "3:4", bad);
    s.an.Persist();
    ASSERT_TRUE(s.state.Save());
  }
  // Read back with a record for a check not configured, left as it came.
  Store s(path(), kNow + 5);
  s.an.Restore(center(R"({"checks":[{"id":7,"type":"ping","address":"192.0.2.7"},
                                    {"id":8,"type":"tcp","address":"192.0.2.8","params":{"port":1}}]})"),
               kNow + 5);
  s.an.Persist();
  s.state.Touch();
  ASSERT_TRUE(s.state.Save());

  config::State plain(dir_.path() + "/plain.json");
  {
    auto set = AnalyzersPeek::Set(s.an).lock();
    EXPECT_EQ(set->checks.size(), 2u);
    for (const auto& [k, c] : set->checks) plain.SetRaw("check_state", k, analyzer::ToJSON(c.Persist()));
    for (const auto& [k, f] : set->fails) plain.SetRaw("check_state", k, analyzer::ToJSON(f.Persist()));
  }
  plain.SetRaw("check_state", akey(12, 4), R"({"state":"ok","bad":0,"good":0,"hist":[]})");
  plain.Set("check_state", "3:4", common::json::Json::parse(bad));  // read, so encoded anew
  ASSERT_TRUE(plain.Save());
  std::ifstream f(dir_.path() + "/plain.json");
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(file(), want.str());
  EXPECT_NE(file().find(R"("avg":0.045})"), std::string::npos);
  EXPECT_NE(file().find(R"("avg":0.0415})"), std::string::npos);
}

// Nothing changed since the last save: the file is not written again.
TEST_F(AnalyzersTest, UnchangedAnalyzersLeaveTheStoreClean) {
  Store s(path());
  AnalyzersPeek::Set(s.an).lock()->checks.emplace(akey(1, 4), pinged({}, 20, 0.05));
  s.an.Persist();
  EXPECT_TRUE(s.state.Dirty());
  ASSERT_TRUE(s.state.Save());
  s.an.Persist();
  EXPECT_FALSE(s.state.Dirty());
  AnalyzersPeek::Set(s.an).lock()->checks.at(akey(1, 4)).Feed(icmp::Result{3, 3, 0.06, 0.06, 0.06, 0.0}, kNow + 1);
  s.an.Persist();
  EXPECT_TRUE(s.state.Dirty());
}

}  // namespace
}  // namespace probe
