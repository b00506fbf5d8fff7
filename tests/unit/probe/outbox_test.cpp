/*
 * Exercises the outbox from adding rows and events, through upload, to the queue that keeps what
 * could not be delivered. The center and the link are fakes, while the queue is a real one in a
 * temporary directory. A test scripts the center's answers before it flushes or drains, then looks
 * at the calls received, the rows queued and the refusals reported. Time and batch keys come from
 * the fixture's counters, so batches can be compared exactly.
 */
#include "probe/deliver/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "api/client.h"
#include "common/fake_clock.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace probe {
namespace {

// The center: answers each upload from a script (Ok when the script is
// empty) and keeps what it was sent.
class FakeCenter : public Uploader {
 public:
  // The idem key is recorded for metrics only; events are uploaded without one and leave it empty.
  struct Call {
    std::string kind, batch, idem;
  };
  std::vector<Call> calls;
  std::vector<common::Status> script;
  // Runs before the scripted answer is taken, so a test can act while an events upload is still
  // under way.
  std::function<void()> onEvents = [] {};

  common::Status Metrics(const common::Ctx&, const std::string& batch, std::string_view idem) override {
    calls.push_back({"metrics", batch, std::string(idem)});
    return next();
  }
  common::Status Events(const common::Ctx&, const std::string& batch) override {
    calls.push_back({"events", batch, ""});
    onEvents();
    return next();
  }

 private:
  // Takes one answer per upload in call order, whichever kind it is. With {down()} the flush fails
  // and the drain after it succeeds.
  common::Status next() {
    if (script.empty()) return common::Ok();
    auto st = script.front();
    script.erase(script.begin());
    return st;
  }
};

common::Status down() { return common::Fail("connection refused"); }
// Carries the unauthorized error, which the outbox treats apart from an ordinary failure: a flush
// refused this way drops its rows instead of queueing them.
common::Status refused() { return common::Fail(api::ErrUnauthorized); }

// The link as the outbox sees it: only refusals matter here.
class FakeLink : public LinkStanding {
 public:
  // Holds a reference, so the refusals land in the fixture's own list, where the tests read them.
  explicit FakeLink(std::vector<std::string>& refusals) : refusals_(refusals) {}
  bool Active() const override { return true; }
  bool Registered() const override { return registered; }
  void Refused(std::string_view what) override { refusals_.emplace_back(what); }
  bool registered = true;
  void Failed(const common::Ctx&, std::string_view, const common::Error&) override {}

 private:
  std::vector<std::string>& refusals_;
};

// Members are public because the table cases work on the fixture through an OutboxTest reference
// inside lambdas, where protected members would be out of reach.
class OutboxTest : public ::testing::Test {
 public:
  // Table tests call this again between cases. It renews the directory, queue and outbox and
  // clears the refusals, but keys_ and center_.calls run on, so a later case cannot expect its
  // first key to be k1.
  void SetUp() override {
    refusals_.clear();
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/velto-outbox-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Queue and outbox read the same now_, so advancing it moves both clocks together.
    auto q = queue::Queue::Open(dir_, [this] { return now_; });
    ASSERT_TRUE(q);
    q_ = std::move(*q);
    box_ = std::make_unique<Outbox>(center_, *q_, link_,
                                    Outbox::Hooks{[this] { return now_; },
                                                  [this] { return "k" + std::to_string(++keys_); }});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void drain() { box_->Drain(common::Ctx(), std::chrono::seconds(30)); }
  // Rows take now_ at the moment of the call. An expected batch rebuilt with ping(1) therefore
  // matches the sent one only while now_ has not changed.
  PingRow ping(int64_t id) { return PingRow{now_, id, 4, "192.0.2.1", "", 5, 5, 1.0, 1.0, 1.0, 0.0}; }
  CheckRow check(int64_t id) { return CheckRow{now_, id, "tcp", true, 3.5, 0, "{}", ""}; }
  Event event(std::string kind) { return Event{now_, std::move(kind), 1, 4, "", "null"}; }

  std::string dir_;
  double now_ = 1000;
  int keys_ = 0;
  FakeCenter center_;
  std::unique_ptr<queue::Queue> q_;
  std::unique_ptr<Outbox> box_;
  std::vector<std::string> refusals_;
  // Built from refusals_, so it has to be declared after it.
  FakeLink link_{refusals_};
};

// An empty flush makes no call at all. Otherwise pings and checks share one upload under one key.
TEST_F(OutboxTest, FlushSendsOneBatchOrNothing) {
  box_->Flush(common::Ctx());
  EXPECT_TRUE(center_.calls.empty());
  box_->AddPing(ping(1));
  box_->AddCheck(check(2));
  box_->Flush(common::Ctx());
  ASSERT_EQ(center_.calls.size(), 1u);
  EXPECT_EQ(center_.calls[0].batch, MetricsBatch({ping(1)}, {check(2)}));
  EXPECT_EQ(center_.calls[0].idem, "k1");
  EXPECT_EQ(box_->PendingRows(), 0u);
  EXPECT_EQ(q_->Rows(), 0);
}

// Gap rows and measured rows keep the order in which they were added. The count is 2 + 1 + 1 + 0 =
// 4: a gap counts as a row and an empty cycle adds nothing.
TEST_F(OutboxTest, CycleRowsFollowTheRowsWaiting) {
  box_->AddPings({ping(1), ping(2)});
  box_->AddPing(GapRow{now_, 3, 4, "", 0, 0, "busy"});
  box_->AddPings({ping(4)});
  box_->AddPings({});
  EXPECT_EQ(box_->PendingRows(), 4u);
  box_->Flush(common::Ctx());
  ASSERT_EQ(center_.calls.size(), 1u);
  EXPECT_EQ(center_.calls[0].batch, MetricsBatch({ping(1), ping(2), GapRow{now_, 3, 4, "", 0, 0, "busy"}, ping(4)}, {}));
}

TEST_F(OutboxTest, FailedFlushIsQueuedAndResentUnderItsFirstKey) {
  box_->AddPing(ping(1));
  center_.script = {down()};
  box_->Flush(common::Ctx());
  EXPECT_EQ(q_->Rows(), 1);
  // A minute passes before the resend. The batch must still carry its old row times and k1; one
  // built anew would differ in its key.
  now_ += 60;
  drain();
  ASSERT_EQ(center_.calls.size(), 2u);
  EXPECT_EQ(center_.calls[1].batch, center_.calls[0].batch);  // byte for byte
  EXPECT_EQ(center_.calls[1].idem, "k1");
  EXPECT_EQ(q_->Rows(), 0);
}

TEST_F(OutboxTest, RefusedTokenDropsRowsAndIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(OutboxTest&)> act;
    std::vector<std::string> refusals;
    int64_t queued;
  } cases[] = {
      {"flush", [](OutboxTest& t) {
         t.box_->AddPing(t.ping(1));
         t.center_.script = {refused()};
         t.box_->Flush(common::Ctx());
       }, {"metrics"}, 0},
      // Refused while draining: the batch stays in the queue for a later
      // token (the rows were never delivered).
      {"drain", [](OutboxTest& t) {
         t.box_->AddPing(t.ping(1));
         t.center_.script = {down(), refused()};
         t.box_->Flush(common::Ctx());
         t.drain();
       }, {"queue"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp for this test, so each case first removes the directory
    // left from before.
    TearDown();
    SetUp();
    c.act(*this);
    EXPECT_EQ(refusals_, c.refusals);
    EXPECT_EQ(q_->Rows(), c.queued);
  }
}

TEST_F(OutboxTest, DrainSendsEventsFirstThenMetricsOldestFirst) {
  // One failure for each of the two flushes and one for the events upload; from then on the center
  // accepts everything.
  center_.script = {down(), down(), down()};
  box_->AddPing(ping(1));
  box_->Flush(common::Ctx());
  box_->AddPing(ping(2));
  box_->Flush(common::Ctx());
  // One failed events upload puts its events in the queue.
  std::stop_source stop;
  // EventsLoop runs on the test's own thread below, so the stop has to come from inside the upload
  // for the call to return.
  center_.onEvents = [&] { stop.request_stop(); };
  ASSERT_TRUE(box_->Emit(event("degraded")));
  box_->EventsLoop(stop.get_token(), common::Ctx());
  ASSERT_EQ(q_->Rows(), 3);
  // Forgets the failed attempts, so that the indexes below count only what the drain sends.
  center_.calls.clear();
  drain();
  ASSERT_EQ(center_.calls.size(), 3u);
  // The events were queued last and still go out first; the two metrics batches follow in the
  // order of their keys.
  EXPECT_EQ(center_.calls[0].kind, "events");
  EXPECT_NE(center_.calls[0].batch.find("\"degraded\""), std::string::npos);
  EXPECT_EQ(center_.calls[1].idem, "k1");
  EXPECT_EQ(center_.calls[2].idem, "k2");
  EXPECT_EQ(q_->Rows(), 0);
}

TEST_F(OutboxTest, DrainStopsAtTheFirstFailureAndKeepsTheRest) {
  center_.script = {down(), down()};
  box_->AddPing(ping(1));
  box_->Flush(common::Ctx());
  box_->AddPing(ping(2));
  box_->Flush(common::Ctx());
  center_.calls.clear();
  // The first batch is accepted and the second fails, which ends the drain with both still queued.
  center_.script = {common::Ok(), down()};
  drain();
  EXPECT_EQ(center_.calls.size(), 2u);
  EXPECT_EQ(q_->Rows(), 2);  // one segment: nothing is acknowledged half
  center_.calls.clear();
  drain();  // the first is sent again under its key; the center knows it
  ASSERT_EQ(center_.calls.size(), 2u);
  EXPECT_EQ(center_.calls[0].idem, "k1");
  EXPECT_EQ(q_->Rows(), 0);
}

TEST_F(OutboxTest, SpillKeepsRowsAndEventsForTheNextStart) {
  box_->AddPing(ping(1));
  box_->AddCheck(check(2));
  ASSERT_TRUE(box_->Emit(event("recovered")));
  ASSERT_TRUE(box_->Emit(event("degraded")));
  // Spilling goes straight to the queue without trying the center.
  box_->Spill();
  EXPECT_TRUE(center_.calls.empty());
  EXPECT_EQ(q_->Rows(), 3);  // one metrics batch, two events
  drain();
  // Three queued rows make two uploads, because both events travel together.
  ASSERT_EQ(center_.calls.size(), 2u);
  EXPECT_EQ(center_.calls[0].kind, "events");
  EXPECT_EQ(center_.calls[1].batch, MetricsBatch({ping(1)}, {check(2)}));
}

// Rows and events measured before the probe is registered with the center
// wait in the queue, untried; the drain after the registration sends them.
TEST_F(OutboxTest, NothingIsUploadedBeforeRegistration) {
  link_.registered = false;
  box_->AddPing(ping(1));
  box_->Flush(common::Ctx());
  std::stop_source stop;
  ASSERT_TRUE(box_->Emit(event("resolve_change")));
  // The loop needs its own thread here: with no upload made, the onEvents hook never runs and
  // cannot stop it.
  std::jthread events([&] { box_->EventsLoop(stop.get_token(), common::Ctx()); });
  // Waits up to 500 × 2 ms, about a second, for the event to join the metrics batch that Flush has
  // already queued.
  for (int i = 0; i < 500 && q_->Rows() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop.request_stop();
  // The loop must have ended before calls is read, since the fake center has no lock.
  events.join();
  EXPECT_TRUE(center_.calls.empty());
  EXPECT_EQ(q_->Rows(), 2);
  link_.registered = true;
  drain();
  ASSERT_EQ(center_.calls.size(), 2u);
  EXPECT_EQ(center_.calls[0].kind, "events");
  EXPECT_EQ(center_.calls[1].batch, MetricsBatch({ping(1)}, {}));
}

// The first failure of each upload is told in the operator's words, with
// the error; an outage line follows only when no center answered (no
// answer, or a server error): a 4xx came from a center that is there.
TEST_F(OutboxTest, UploadFailuresAreToldAsTheOperatorExpects) {
  struct Case {
    const char* name;
    common::Error err;
    const char* first;
    bool outage;
  } cases[] = {
      {"no answer", common::Error("POST http://c/probe/metrics: connection refused"),
       "WARN probe metrics upload failed (POST http://c/probe/metrics: connection refused) → queue", true},
      {"server error", common::Error("POST http://c/probe/metrics: server 503", common::ErrorKind::Http, 503),
       "WARN probe metrics upload failed (POST http://c/probe/metrics: server 503) → queue", true},
      {"bad request", common::Error("http 400: injected", common::ErrorKind::Http, 400),
       "WARN probe metrics upload failed (http 400: injected) → queue", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // A new outbox for each case, so that its first failure counts as a first one again.
    SetUp();
    std::string log = dir_ + "/probe.log";
    ASSERT_TRUE(logx::Init(log, 0, 1, false));
    box_->AddPing(ping(1));
    center_.script = {common::Fail(c.err), common::Fail(c.err)};
    box_->Flush(common::Ctx());
    box_->AddPing(ping(2));
    box_->Flush(common::Ctx());  // a repeat says nothing new
    logx::internal::ResetForTest();
    std::string text = config::ReadFile(log).value_or("");
    EXPECT_EQ(q_->Rows(), 2) << "queued either way";
    // Counts how often a text occurs in the log, which shows both that a line was written and that
    // the second failure did not repeat it.
    auto lines = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(lines(c.first), 1u) << text;
    EXPECT_EQ(lines("center unreachable ("), c.outage ? 1u : 0u) << text;
    if (c.outage) {
      // The outage line dates from the first failure, when one batch was queued; the second joins
      // the queue afterwards.
      EXPECT_NE(text.find("), 1 rows queued"), std::string::npos) << text;
    }
  }
}

// No loop is running to take events out, so the buffer fills. The event beyond the capacity is
// turned away with false, and the caller is not blocked.
TEST_F(OutboxTest, EventBufferIsBounded) {
  for (size_t i = 0; i < Outbox::kEventCapacity; i++) ASSERT_TRUE(box_->Emit(event("e")));
  EXPECT_FALSE(box_->Emit(event("one too many")));
}

}  // namespace
}  // namespace probe

namespace probe {
namespace {

// The flush loop sends at the configured metrics interval (30 s unset, and
// a new configuration changes the pace at the next wait) until stopped.
TEST_F(OutboxTest, FlushLoopFollowsTheConfiguredInterval) {
  ConfigHolder cfgs{[](std::string_view) { return common::Ok(); }};
  common::FakeClock clock;
  std::stop_source stop;
  auto start = clock.Steady();
  int sleeps = 0;
  // The callback runs inside each of the loop's sleeps, so rows, the new configuration and the
  // stop all arrive on one thread at known points, without real waiting.
  clock.OnSleep([&] {
    box_->AddPing(ping(++sleeps));
    // The second wait was already set to end at 60 s, so the new interval of 10 s first shows in
    // the third, which ends at 70 s.
    if (sleeps == 2) {
      ASSERT_TRUE(cfgs.Apply(R"({"intervals": {"metrics_flush": 10}})"));
    }
    // The stop comes during the fourth wait, so the row added there is not flushed by the loop.
    if (sleeps == 4) stop.request_stop();
  });
  box_->FlushLoop(common::Ctx(stop.get_token()), clock, cfgs);
  std::vector<std::chrono::seconds> at;
  // The clock keeps points in time; taken from the start they read 30, 60, 70 and 80 s.
  for (auto t : clock.Sleeps()) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start));
  using std::chrono::seconds;
  EXPECT_EQ(at, (std::vector<seconds>{seconds(30), seconds(60), seconds(70), seconds(80)}));
  EXPECT_EQ(center_.calls.size(), 3u) << "the stop ends the loop before a fourth flush";
}

}  // namespace
}  // namespace probe
