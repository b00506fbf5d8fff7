/*
 * Holds the probe's reporting side to its exact output: the JSON for the center, the log lines
 * about outages and failures, the periodic summary, and the queue and signal that pass work
 * between threads. The JSON cases compare whole strings, so member order, nulls and left-out
 * members all count. The logging and pacing helpers take their time from the test and change state
 * on each call, so the calls within a test must stay in order.
 */
#include "probe/deliver/rows.h"
#include "probe/link/summary.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "probe/probe.h"

namespace {

using namespace std::chrono_literals;

TEST(Rows, WireForms) {
  // An empty ip or src is left out of the JSON, while unset figures are written as null. A gap row
  // has no figures at all and ends with its gap member.
  std::vector<probe::PingListRow> ping{
      probe::PingRow{1.5, 17, 4, "192.0.2.1", "198.51.100.7", 3, 2, 0.25, 0.5, 1.0, 0.125},
      probe::PingRow{1.5, 17, 6, "2001:db8::1", "", 3, 0, {}, {}, {}, {}},
      // With a late-reply window: its figures follow the jitter.
      probe::PingRow{1.5, 19, 4, "192.0.2.9", "", 3, 1, 2.0, 2.0, 2.0, 0.0, probe::PingRow::LateFigures{1, 1, 2.5}},
      probe::GapRow{2.5, 18, 4, "", 0, 0, "iperf"},
  };
  EXPECT_EQ(probe::MetricsBatch(ping, {}),
            R"({"check":[],"ping":[)"
            R"({"t":1.5,"check_id":17,"family":4,"ip":"192.0.2.1","src":"198.51.100.7","sent":3,"recv":2,"min":0.25,"avg":0.5,"max":1,"jitter":0.125},)"
            R"({"t":1.5,"check_id":17,"family":6,"ip":"2001:db8::1","sent":3,"recv":0,"min":null,"avg":null,"max":null,"jitter":null},)"
            R"({"t":1.5,"check_id":19,"family":4,"ip":"192.0.2.9","sent":3,"recv":1,"min":2,"avg":2,"max":2,"jitter":0,"late":1,"dup":1,"tmax":2.5},)"
            R"({"t":2.5,"check_id":18,"family":4,"sent":0,"recv":0,"gap":"iperf"}]})");
  // The detail text goes in as JSON, not as a quoted string, and < and > stay unescaped.
  EXPECT_EQ(probe::MetricsBatch({}, {probe::CheckRow{3, 9, "tcp", true, 1.25, 0, R"({"banner":"<ok>"})", ""}}),
            R"({"check":[{"t":3,"check_id":9,"type":"tcp","ok":true,"ms":1.25,"code":0,"detail":{"banner":"<ok>"}}],"ping":[]})");

  std::string ev;
  common::json::Writer w(&ev);
  probe::Event{4, "self_ok", std::nullopt, std::nullopt, "192.0.2.1", R"({"reason":"recovered"})"}.Write(w);
  EXPECT_EQ(ev, R"({"t":4,"kind":"self_ok","check_id":null,"family":null,"src":"192.0.2.1","payload":{"reason":"recovered"}})");
  EXPECT_EQ(probe::EventsBatch({"1", "2"}), R"({"events":[1,2]})");
  EXPECT_EQ(probe::QueuedMetrics("k1", R"({"check":[],"ping":[]})"), R"({"idem":"k1","batch":{"check":[],"ping":[]}})");
}

TEST(Rows, QueuedMetricsRoundTrip) {
  std::vector<probe::PingListRow> ping{probe::PingRow{1.5, 17, 4, "192.0.2.1", "", 3, 2, 0.25, 0.5, 1.0, 0.125},
                                       probe::GapRow{2.5, 18, 4, "", 0, 0, "iperf"}};
  // A number the encoder writes in a form a re-encode would not repeat, and
  // text that needs escapes: the batch must come back byte for byte.
  std::vector<probe::CheckRow> check{probe::CheckRow{3, 9, "tcp", false, 1e-7, 0, R"({"x":"a\"b<c>,\"batch\":"})", ""}};
  std::string batch = probe::MetricsBatch(ping, check);
  // The second key holds the very text that stands between key and batch, so a parser that just
  // searched for it would split in the wrong place. An empty key is valid too.
  for (std::string idem : {"k1", "key \"quoted\" ,\"batch\":", ""}) {
    auto q = probe::ParseQueuedMetrics(probe::QueuedMetrics(idem, batch));
    ASSERT_TRUE(q) << idem;
    EXPECT_EQ(q->Idem, idem);
    EXPECT_EQ(q->Batch, batch);
    EXPECT_EQ(q->Rows, 3);
  }
  // Refused are a missing or non-string key, a missing or non-object batch, and text that is cut
  // short.
  const char* bad[] = {"", "{}", "[1]", R"({"idem":"k"})", R"({"idem":1,"batch":{}})", R"({"idem":"k","batch":[]})",
                       R"({"idem":"k","batch":{"ping":[)"};
  for (const char* b : bad) EXPECT_FALSE(probe::ParseQueuedMetrics(b)) << b;
  // Written by other means: still readable, the batch re-encoded.
  auto q = probe::ParseQueuedMetrics(R"({ "batch": {"ping": [{}], "check": []}, "idem": "k" })");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Idem, "k");
  EXPECT_EQ(q->Rows, 1);
  EXPECT_EQ(q->Batch, R"({"check":[],"ping":[{}]})");
}

TEST(OutageLog, OneLineWhenUploadsFailAndOneWhenTheBacklogIsDelivered) {
  probe::OutageLog o;
  EXPECT_FALSE(o.Drained(5, true, 0, 1)) << "nothing to say without an outage";
  EXPECT_EQ(o.Failed("connection refused", 40).value_or(""), "center unreachable (connection refused), 40 rows queued");
  EXPECT_FALSE(o.Failed("connection refused", 40)) << "said once per outage";
  EXPECT_FALSE(o.Drained(0, false, 10, 10.5)) << "drain paused: still down";
  EXPECT_FALSE(o.Drained(30, false, 20, 21));
  // The 80 rows are 30 + 50 from the last two drains. The time runs from the start of the first
  // drain after the failure, though that one was paused: 32.25 - 10 = 22.25, printed as 22.2.
  EXPECT_EQ(o.Drained(50, true, 30, 32.25).value_or(""), "center reachable again, drained 80 rows in 22.2 s");
  EXPECT_FALSE(o.Drained(5, true, 40, 41));
  EXPECT_TRUE(o.Failed("timeout", 1)) << "a new outage is told again";
}

// An outage on a fake clock: heartbeats every 15 s for two and a half
// minutes give the first failure in full, one count a minute, and a line
// when the center answers again.
TEST(FailureLog, FirstFailureInFullThenACountAMinute) {
  double now = 1000;
  probe::FailureLog log([&] { return now; });
  std::vector<std::string> lines;
  auto fail = [&](std::string_view why) {
    if (auto line = log.Failed("heartbeat", why, fmt::format("heartbeat: {}", why))) lines.push_back(*line);
  };
  // Failures fall at 1000, 1015 and so on to 1150. The one at 1060 ends the first minute with 4
  // since the full line; the one at 1120 ends the second, and as i is 8 there, it brings the new
  // error text. The last two are counted but not yet told.
  for (int i = 0; i <= 10; ++i, now += 15) fail(i < 8 ? "refused" : "timed out");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "heartbeat: refused",
                       "heartbeat: 4 more failures in the last 60 s (same error)",
                       "heartbeat: 4 more failures in the last 60 s, now: timed out",
                   }));
  // Another exchange has a run of its own.
  EXPECT_EQ(log.Failed("metrics", "refused", "first metrics line").value_or(""), "first metrics line");
  // All 11 count, with the first one and the two after the last minute line.
  EXPECT_EQ(log.Succeeded("heartbeat").value_or(""), "heartbeat: works again after 11 failures");
  EXPECT_FALSE(log.Succeeded("heartbeat")) << "said once";
  log.Forget("metrics");
  EXPECT_FALSE(log.Succeeded("metrics")) << "forgotten unsaid";
  EXPECT_EQ(log.Failed("heartbeat", "refused", "again in full").value_or(""), "again in full");
}

TEST(Summary, LineAndPace) {
  struct Case {
    const char* name;
    probe::SummaryFigures f;
    std::string want;
  };
  std::vector<Case> cases = {
      {"healthy", {6, 4, {}, false, 360, 0},
       "summary (10 min): 6 ping targets, 4 service checks; degraded: none; 360 rows delivered; queue empty"},
      {"degraded and queued", {1, 1, {"\"t1 v4\"", "\"web\""}, true, 1, 12},
       "summary (10 min): 1 ping target, 1 service check; degraded: the probe itself (self-test), \"t1 v4\", "
       "\"web\"; 1 row delivered; queue 12 rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::SummaryLine(c.f, 600), c.want) << c.name;

  // Due takes the time and a running total of delivered rows. The period runs from the last
  // summary, not from fixed marks: after the one at 630, 1200 is only 570 s on, while 1230 is 600
  // s on and due. The rows are differences of totals: 460 - 100 = 360, then 470 - 460 = 10.
  probe::SummaryPace pace;
  EXPECT_FALSE(pace.Due(0, 100)) << "the first call starts the period";
  EXPECT_FALSE(pace.Due(599, 200));
  auto p = pace.Due(630, 460);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seconds, 630);
  EXPECT_EQ(p->delivered, 360);
  EXPECT_FALSE(pace.Due(1200, 470));
  EXPECT_EQ(pace.Due(1230, 470)->delivered, 10);
}

TEST(EventQueue, BatchesOfFiftyAndDropsWhenFull) {
  probe::EventQueue q(2000);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(q.TryPush(probe::Event{double(i), "x"}));
  std::stop_source stop;
  std::vector<size_t> sizes;
  // A batch is handed out with what is there, so the third call returns 20 instead of waiting for
  // 50.
  for (int i = 0; i < 3; ++i) sizes.push_back(q.TakeBatch(stop.get_token(), 50).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));

  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(q.TryPush(probe::Event{}));
  // When full, the new event is refused and the 2000 older ones stay.
  EXPECT_FALSE(q.TryPush(probe::Event{0, "the 2001st"}));
  EXPECT_EQ(q.Drain().size(), 2000u);

  // A waiting consumer wakes for the first event and ends on stop.
  std::jthread consumer([&] {
    auto b = q.TakeBatch(stop.get_token(), 50);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].Kind, "late");
    EXPECT_TRUE(q.TakeBatch(stop.get_token(), 50).empty());
  });
  // Gives the consumer time to block, so that the push has to wake it; the second pause lets it
  // take the event before the stop is requested.
  std::this_thread::sleep_for(20ms);
  q.TryPush(probe::Event{0, "late"});
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
}

TEST(Wake, PendingSignalAbsorbsFurtherOnes) {
  probe::Wake w;
  std::stop_source stop;
  w.Post();
  w.Post();
  EXPECT_TRUE(w.TryTake());
  EXPECT_FALSE(w.TryTake());
  EXPECT_EQ(w.WaitFor(stop.get_token(), 10ms), probe::Wake::Outcome::Timeout);
  w.Post();
  // A signal posted before the wait is kept, so this returns without waiting out the 10 s.
  EXPECT_EQ(w.WaitFor(stop.get_token(), 10s), probe::Wake::Outcome::Woken);
  stop.request_stop();
  EXPECT_EQ(w.WaitFor(stop.get_token(), 10s), probe::Wake::Outcome::Stopped);
}

TEST(AnalyzerKey, CheckAndFamily) { EXPECT_EQ(probe::akey(17, 4), "17:4"); }

}  // namespace
