#include "probe/link/center_link.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace probe {
namespace {

using namespace std::chrono_literals;

common::Error Refused() { return api::ErrUnauthorized; }
common::Error Down() { return common::Error("connect failed: refused"); }

// A center that answers from a script and records what it was asked.
struct FakeCenter : CenterAPI {
  std::deque<common::Result<std::string>> registers;
  std::deque<common::Result<api::HeartbeatResp>> heartbeats;
  std::deque<common::Result<std::optional<std::string>>> configs;
  std::vector<std::string> calls;  // "register", "heartbeat", "config <etag>"

  template <class T>
  static T next(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T r = std::move(q.front());
    q.pop_front();
    return r;
  }
  common::Result<std::string> Register(const common::Ctx&, const std::string&) override {
    calls.push_back("register");
    return next(registers, common::Result<std::string>(R"({"config_rev": 1, "etag": "e1"})"));
  }
  common::Result<api::HeartbeatResp> Heartbeat(const common::Ctx&, const std::string&) override {
    calls.push_back("heartbeat");
    return next(heartbeats, common::Result<api::HeartbeatResp>(api::HeartbeatResp{}));
  }
  common::Result<std::optional<std::string>> Config(const common::Ctx&, std::string_view etag) override {
    calls.push_back("config " + std::string(etag));
    return next(configs, common::Result<std::optional<std::string>>(std::nullopt));
  }
  std::string Center() const override { return center; }
  std::string center = "https://a.example";
  size_t count(const std::string& what) const { return std::count(calls.begin(), calls.end(), what); }
};

// A link on a fake center with clocks the test moves; the fixture follows
// its turns (statuses seen, queue drains).
struct Fixture final : LinkReports, Backlog {
  FakeCenter center;
  ConfigHolder cfgs{[](std::string_view) { return common::Ok(); }};
  std::chrono::steady_clock::time_point steady{};
  std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
  double rand01 = 0.5;
  int answered = 0;
  std::vector<std::string> statuses;
  std::chrono::milliseconds drainBudget{0};
  CenterLink link{center, cfgs, hooks()};
  common::Ctx ctx;

  Fixture() { link.Attach({this, nullptr, this}); }
  std::string RegisterBody() const override { return "{}"; }
  std::string HeartbeatBody() const override { return "{}"; }
  void StatusSeen(const std::string& s) override { statuses.push_back(s); }
  void AfterTurn() override {}
  void Drain(const common::Ctx&, std::chrono::milliseconds budget) override {
    ++answered;
    drainBudget = budget;
  }

  CenterLink::Hooks hooks() {
    CenterLink::Hooks h;
    h.steady = [this] { return steady; };
    h.wall = [this] { return wall; };
    h.rand01 = [this] { return rand01; };
    return h;
  }
  void registered() {
    link.Turn(ctx, false);
    ASSERT_TRUE(link.Active());
    center.calls.clear();
    answered = 0;
  }
  void removed() {
    for (int i = 0; i < kAuthFailLimit; ++i) link.Unauthorized("metrics");
    ASSERT_TRUE(link.Removed());
    center.calls.clear();
  }
};

TEST(CenterLink, RegistersAndFetchesTheConfigurationOnTheFirstTurn) {
  Fixture f;
  f.link.Turn(f.ctx, false);
  EXPECT_TRUE(f.link.Active());
  EXPECT_EQ(f.cfgs.Current()->ConfigRev, 1);
  // The refresh is due at once and asks with the registered configuration's tag.
  EXPECT_EQ(f.center.calls, (std::vector<std::string>{"register", "config e1"}));
}

// Registration is the first request every center gets: rows measured from a
// cached configuration wait until it succeeded (then the queue drains), and
// after a switch to another center the next turn registers there first.
TEST(CenterLink, RegistrationComesFirstWithEveryCenter) {
  Fixture f;
  auto cfg = config::ParseCenter(R"({"config_rev": 7})");
  ASSERT_TRUE(cfg);
  f.cfgs.Restore(std::make_shared<const config::Center>(std::move(*cfg)));
  f.center.registers = {tl::unexpected(Down())};
  f.link.Turn(f.ctx, false);
  EXPECT_TRUE(f.link.Active()) << "measures from the cache";
  EXPECT_FALSE(f.link.Registered()) << "uploads wait";
  EXPECT_EQ(f.answered, 0);

  f.center.center = "https://b.example";  // the client switched
  f.center.calls.clear();
  f.link.Turn(f.ctx, false);
  EXPECT_TRUE(f.link.Registered());
  EXPECT_EQ(f.center.calls.front(), "register");
  EXPECT_EQ(f.answered, 1) << "what waited is delivered after the registration";

  f.center.center = "https://a.example";  // and back
  f.center.calls.clear();
  EXPECT_FALSE(f.link.Registered());
  f.link.Turn(f.ctx, false);
  EXPECT_EQ(f.center.calls.front(), "register");
  EXPECT_TRUE(f.link.Registered());
  f.center.calls.clear();
  f.link.Turn(f.ctx, false);
  EXPECT_EQ(f.center.calls.front(), "heartbeat");
}

TEST(CenterLink, FailedRegistrationLeavesTheProbeToTryAgain) {
  struct Case {
    const char* name;
    common::Result<std::string> answer;
  };
  std::vector<Case> cases = {
      {"center down", common::Result<std::string>(tl::unexpected(Down()))},
      {"configuration does not parse", common::Result<std::string>(R"({"config_rev": "x"})")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.center.registers.push_back(c.answer);
    f.link.Turn(f.ctx, false);
    EXPECT_FALSE(f.link.Active());
    EXPECT_FALSE(f.link.Removed());
    EXPECT_EQ(f.center.calls, std::vector<std::string>{"register"});
    f.link.Turn(f.ctx, false);
    EXPECT_TRUE(f.link.Active());
  }
}

// A configuration cached by an earlier run is measured while the center
// cannot be reached; without one, or once the center refused the token three
// times, the loops idle.
TEST(CenterLink, CachedConfigurationIsMeasuredUntilTheCenterAnswers) {
  struct Case {
    const char* name;
    bool cached;
    bool refused;
    bool active;
  };
  for (auto c : {Case{"cached, center down", true, false, true}, Case{"nothing cached", false, false, false},
                 Case{"cached, token refused three times", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.cached) {
      auto cfg = config::ParseCenter(R"({"config_rev": 7})");
      ASSERT_TRUE(cfg);
      f.cfgs.Restore(std::make_shared<const config::Center>(std::move(*cfg)));
    }
    f.center.registers = {tl::unexpected(c.refused ? Refused() : Down()), tl::unexpected(c.refused ? Refused() : Down()),
                          tl::unexpected(c.refused ? Refused() : Down())};
    for (int i = 0; i < 3; ++i) f.link.Turn(f.ctx, false);
    EXPECT_EQ(f.link.Active(), c.active);
    EXPECT_EQ(f.center.count("register"), 3u);
  }
}

// The limit counts refusals in a row from any exchange; an answered
// heartbeat starts the count again.
TEST(CenterLink, ThirdRefusalInARowMarksTheProbeRemoved) {
  Fixture f;
  f.registered();
  f.center.heartbeats = {tl::unexpected(Refused()), tl::unexpected(Refused()), api::HeartbeatResp{},
                         tl::unexpected(Refused())};
  f.link.Turn(f.ctx, false);
  f.link.Turn(f.ctx, false);
  EXPECT_TRUE(f.link.Active());
  f.link.Turn(f.ctx, false);  // answered: the count starts again
  f.link.Turn(f.ctx, false);  // 1
  f.link.Unauthorized("metrics");  // 2
  EXPECT_TRUE(f.link.Active());
  f.link.Unauthorized("events");  // 3
  EXPECT_FALSE(f.link.Active());
  EXPECT_TRUE(f.link.Removed());
  // Not counted as refusals: a center that does not answer.
  Fixture g;
  g.registered();
  g.center.heartbeats = {tl::unexpected(Down()), tl::unexpected(Down()), tl::unexpected(Down())};
  for (int i = 0; i < 3; ++i) g.link.Turn(g.ctx, false);
  EXPECT_TRUE(g.link.Active());
  EXPECT_EQ(g.answered, 0);
}

// A removed probe asks to register again every five minutes (1 s early is
// on time: the heartbeat wait may end a little early), at once on a kick.
TEST(CenterLink, RemovedProbeRegistersEveryFiveMinutesOrOnAKick) {
  struct Step {
    std::chrono::seconds after;  // since the previous step
    bool kicked;
    bool registers;
  };
  Fixture f;
  f.registered();
  f.removed();
  f.center.registers.assign(10, tl::unexpected(Refused()));
  std::vector<Step> steps = {
      {0s, false, false},    {60s, false, false},  {238s, false, false},  // 298 s after removal
      {1s, false, true},                                                  // 299 s: due
      {10s, false, false},   {5s, true, true},                            // a kick: at once
      {298s, false, false},  {2s, false, true},                           // 300 s after the kick
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    f.steady += steps[i].after;
    f.center.calls.clear();
    f.link.Turn(f.ctx, steps[i].kicked);
    EXPECT_EQ(f.center.count("register"), steps[i].registers ? 1u : 0u);
    EXPECT_TRUE(f.link.Removed());
  }
  // A registration the center accepts ends the removal and the count.
  f.center.registers.clear();
  f.link.Turn(f.ctx, true);
  EXPECT_TRUE(f.link.Active());
  f.link.Unauthorized("metrics");
  f.link.Unauthorized("metrics");
  EXPECT_TRUE(f.link.Active());
}

TEST(CenterLink, HeartbeatAnswerIsFollowed) {
  Fixture f;
  f.registered();
  api::HeartbeatResp reload;
  reload.ReloadConfig = true;
  reload.Status = "pending";
  f.center.heartbeats = {reload};
  f.center.configs = {std::optional<std::string>(R"({"config_rev": 2, "etag": "e2"})")};
  f.link.Turn(f.ctx, false);
  // A reload asks without the tag, so the center sends the whole configuration.
  EXPECT_EQ(f.center.calls, (std::vector<std::string>{"heartbeat", "config "}));
  EXPECT_EQ(f.cfgs.Current()->ConfigRev, 2);
  EXPECT_EQ(f.statuses, std::vector<std::string>{"pending"});
  EXPECT_EQ(f.answered, 1);
  // The drain after the answer gets its budget from the heartbeat interval
  // (60 s unset: half of it, cut to kDrainTurnBudget).
  EXPECT_EQ(f.drainBudget, kDrainTurnBudget);
  // A configuration that does not parse keeps the current one.
  f.center.heartbeats = {reload};
  f.center.configs = {std::optional<std::string>("not json")};
  f.link.Turn(f.ctx, false);
  EXPECT_EQ(f.cfgs.Current()->ConfigRev, 2);
}

// The next refresh comes 0.8 to 1.2 times the configured hours later.
TEST(CenterLink, RefreshesAreSpreadOverTheConfiguredInterval) {
  struct Case {
    double rand01;
    std::chrono::minutes notYet, due;
  };
  // config_refresh_h 2: 96 to 144 minutes.
  for (auto c : {Case{0.0, 95min, 97min}, Case{0.5, 119min, 121min}, Case{0.999, 143min, 144min}}) {
    SCOPED_TRACE(c.rand01);
    Fixture f;
    f.rand01 = c.rand01;
    f.center.registers = {std::string(R"({"config_rev": 1, "etag": "e1", "intervals": {"config_refresh_h": 2}})")};
    f.registered();
    auto start = f.wall;
    f.wall = start + c.notYet;
    f.link.Turn(f.ctx, false);
    EXPECT_EQ(f.center.count("config e1"), 0u);
    f.wall = start + c.due;
    f.link.Turn(f.ctx, false);
    EXPECT_EQ(f.center.count("config e1"), 1u);
  }
}

// After a network change the probe registers again; when that fails for a
// reason other than the token, the next turn registers instead of sending a
// heartbeat, and measuring goes on meanwhile with the configuration held.
TEST(CenterLink, ReregisterAfterNetworkChange) {
  Fixture f;
  f.registered();
  f.center.registers = {tl::unexpected(Down())};
  f.link.Reregister(f.ctx);
  EXPECT_TRUE(f.link.Active());
  f.center.calls.clear();
  f.link.Turn(f.ctx, false);
  EXPECT_EQ(f.center.calls.front(), "register");
  EXPECT_TRUE(f.link.Active());
  // A refused token counts toward removal instead.
  f.center.registers = {tl::unexpected(Refused())};
  f.link.Reregister(f.ctx);
  EXPECT_TRUE(f.link.Active());
}

}  // namespace
}  // namespace probe
