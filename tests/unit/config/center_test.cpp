/*
 * Feeds JSON bodies to config::ParseCenter and checks the typed settings that come out: defaults
 * for what is absent, limits applied to numbers that are out of range, and a failed parse for
 * wrong kinds or nesting that is too deep. Most tests are tables that pair a short body with the
 * expected values and print the body on failure to name the case. Clamping also has to leave a
 * warning on standard output, which is captured and compared. The cache test sends a body through
 * a file on disk and expects the same checks when it is loaded again.
 */
#include "config/center.h"

#include <algorithm>
#include <functional>
#include "home_fixture.h"

namespace {

// An object without members is a valid record: each section checked here takes its defaults, and
// the lists and thresholds stay empty.
TEST(ParseCenter, EmptyObjectGivesAllDefaults) {
  auto c = config::ParseCenter("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Intervals.Heartbeat, 60);
  EXPECT_EQ(c->Intervals.ConfigRefreshH, 12);
  EXPECT_EQ(c->Intervals.MetricsFlush, 30);
  EXPECT_EQ(c->Ping.CycleS, 10);
  EXPECT_EQ(c->Ping.Count, 3);
  EXPECT_EQ(c->Ping.Batch, 500);
  EXPECT_EQ(c->Ping.MaxPPS, 500);
  EXPECT_EQ(c->Mtr.IntervalS, 900);
  EXPECT_EQ(c->Mtr.Count, 10);
  EXPECT_EQ(c->Queue.MaxAgeH, 48);
  EXPECT_EQ(c->Queue.MaxMB, 200);
  EXPECT_TRUE(c->Checks.empty());
  EXPECT_TRUE(c->Canaries.empty());
  EXPECT_TRUE(c->Thresholds.empty());
}

TEST(ParseCenter, CycleDefaults) {
  // Zero and negative cycles fall back to the default of 10 instead of moving to the nearest
  // limit. A null section counts as absent, and member names match in any case, so "PING" with
  // "Cycle_S" gives 8.
  const std::pair<const char*, int64_t> cases[] = {
      {R"({"ping":{"cycle_s":0}})", 10}, {R"({"ping":{"cycle_s":-5}})", 10}, {R"({"ping":{"cycle_s":7}})", 7},
      {R"({"ping":null})", 10},          {R"({"PING":{"Cycle_S":8}})", 8},
  };
  for (const auto& [body, want] : cases) {
    auto c = config::ParseCenter(body);
    ASSERT_TRUE(c) << body;
    EXPECT_EQ(c->Ping.CycleS, want) << body;
  }
}

TEST(ParseCenter, FullRecord) {
  // The unknown future_member, the null params and the null peers_v6 are there on purpose: none of
  // them may fail the parse.
  auto c = config::ParseCenter(R"({
    "probe_id": 12, "name": "fra1", "status": "active", "config_rev": 4, "etag": "\"v4\"",
    "intervals": {"heartbeat": 30, "config_refresh_h": 6, "metrics_flush": 15},
    "thresholds": {"loss_pct": 20, "rtt_ms": 150.5},
    "checks": [
      {"id": 1, "type": "ping", "address": "192.0.2.1", "interval_s": 60, "params": {"count": 5, "x": "y"}},
      {"id": 2, "type": "tcp", "address": "example.net", "thresholds": {"loss_pct": 5}, "params": null},
      {"id": 3, "type": "ping", "address": "2001:db8::1"}
    ],
    "canaries": [{"name": "c1", "ipv4": "192.0.2.53", "ipv6": ""}],
    "firewall": {"center_v4": ["198.51.100.0/24"], "peers_v6": null},
    "iperf_enabled": true, "desired_version": "2.1.0", "asn_etag": "a1", "server_time": 1700000000.25,
    "future_member": {"ignored": true}
  })");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ProbeID, 12);
  EXPECT_EQ(c->Etag, "\"v4\"");
  EXPECT_EQ(c->Intervals.Heartbeat, 30);
  EXPECT_EQ(c->Checks.size(), 3u);
  EXPECT_EQ(c->Checks[0].Params.at("count"), 5);
  EXPECT_TRUE(c->Checks[1].Params.empty());
  EXPECT_EQ(c->Canaries.at(0).IPv4, "192.0.2.53");
  EXPECT_EQ(c->Firewall.CenterV4, std::vector<std::string>{"198.51.100.0/24"});
  EXPECT_TRUE(c->IperfEnabled);
  // The fraction .25 is exact in binary, so comparing the doubles for equality is sound.
  EXPECT_EQ(c->ServerTime, 1700000000.25);

  // The matching checks keep the order of the record: the tcp check with id 2 is skipped, leaving
  // ids 1 and 3.
  auto pings = c->ChecksOf(config::CheckType::Ping);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].ID, 1);
  EXPECT_EQ(pings[1].ID, 3);

  auto merged = c->MergedThresholds(c->Checks[1]);
  EXPECT_EQ(merged.at("loss_pct"), 5);       // the check's value wins
  EXPECT_EQ(merged.at("rtt_ms"), 150.5);     // global-only key kept
  EXPECT_EQ(c->Thresholds.at("loss_pct"), 20);  // sources unchanged
}

// What a check's type and parameters settle into when parsed.
TEST(ParseCenter, TypedCheckSettings) {
  struct Case {
    const char* check;
    // A type that is not recognised, such as "HTTP" in capitals, becomes Other and the record
    // still parses.
    config::CheckType type;
    config::Family fam;
    // "icmp" is the default for each type of check, and it also replaces a proto that is not a
    // string, such as 5.
    const char* proto;
    // The fraction is cut off, so 7.9 gives 7. A count of -1 gives 0, the same as an absent one,
    // and 1e12 stops at kMaxTraceCount.
    int64_t count;
  } cases[] = {
      {R"({"type":"ping"})", config::CheckType::Ping, config::Family::Auto, "icmp", 0},
      {R"({"type":"ping","params":{"family":6}})", config::CheckType::Ping, config::Family::V6, "icmp", 0},
      {R"({"type":"tcp","params":{"family":"4"}})", config::CheckType::TCP, config::Family::V4, "icmp", 0},
      {R"({"type":"dns","params":{"family":"auto"}})", config::CheckType::DNS, config::Family::Auto, "icmp", 0},
      // Any other value names no family we know.
      {R"({"type":"ping","params":{"family":"ipv6"}})", config::CheckType::Ping, config::Family::Other, "icmp", 0},
      {R"({"type":"ping","params":{"family":5}})", config::CheckType::Ping, config::Family::Other, "icmp", 0},
      {R"({"type":"mtr","params":{"proto":"udp","count":7.9}})", config::CheckType::MTR, config::Family::Auto, "udp", 7},
      {R"({"type":"mtr","params":{"proto":5,"count":-1}})", config::CheckType::MTR, config::Family::Auto, "icmp", 0},
      {R"({"type":"mtr","params":{"count":1e12}})", config::CheckType::MTR, config::Family::Auto, "icmp",
       config::kMaxTraceCount},
      {R"({"type":"HTTP"})", config::CheckType::Other, config::Family::Auto, "icmp", 0},
      {R"({"type":"mtu"})", config::CheckType::MTU, config::Family::Auto, "icmp", 0},
  };
  for (const auto& c : cases) {
    auto parsed = config::ParseCenter(std::string(R"({"checks":[)") + c.check + "]}");
    ASSERT_TRUE(parsed) << c.check;
    const auto& k = parsed->Checks.at(0);
    EXPECT_EQ(k.Typed, c.type) << c.check;
    EXPECT_EQ(k.Fam, c.fam) << c.check;
    EXPECT_EQ(k.TraceProto, c.proto) << c.check;
    EXPECT_EQ(k.TraceCount, c.count) << c.check;
  }
}

// The "family" parameter: pings and traces run in the families it selects
// (none for a value that is neither "auto", 4 nor 6); a service check picks
// one address, the named family's, or IPv4 first for "auto" and any other
// value.
TEST(ParseCenter, FamilyRule) {
  struct Case {
    const char* family;  // the parameter as JSON; empty: absent
    // Numbers count by value: 6.0 selects IPv6 just as 6 does, while 4.5 and 5 select neither
    // family.
    bool ping4, ping6;
    std::pair<std::string, int> service;  // target 192.0.2.1 / 2001:db8::1, IPv6 usable
  };
  const std::pair<std::string, int> v4{"192.0.2.1", 4}, v6{"2001:db8::1", 6};
  for (auto c : {Case{"", true, true, v4}, Case{R"("auto")", true, true, v4}, Case{"4", true, false, v4},
                 Case{R"("4")", true, false, v4}, Case{"6", false, true, v6}, Case{R"("6")", false, true, v6},
                 Case{"6.0", false, true, v6}, Case{"5", false, false, v4}, Case{R"("5")", false, false, v4},
                 Case{R"("AUTO")", false, false, v4}, Case{R"("ipv6")", false, false, v4},
                 Case{"4.5", false, false, v4}, Case{"true", false, false, v4}, Case{"null", false, false, v4},
                 Case{R"("")", false, false, v4}}) {
    // The family text is inserted as it stands, so each case brings its own JSON quotes: 4 goes in
    // as a number and "4" as a string, and both have to select the same family.
    std::string params = *c.family ? std::string(R"({"family":)") + c.family + "}" : "{}";
    auto parsed = config::ParseCenter(R"({"checks":[{"type":"ping","params":)" + params + "}]}");
    ASSERT_TRUE(parsed) << params;
    const auto& k = parsed->Checks.at(0);
    EXPECT_EQ(k.InFamily(4), c.ping4) << params;
    EXPECT_EQ(k.InFamily(6), c.ping6) << params;
    EXPECT_EQ(config::PickAddress(k.Fam, "192.0.2.1", "2001:db8::1", true), c.service) << params;
  }
  // Picking an address: what the target and the host lack.
  using F = config::Family;
  // The last argument tells whether the host can use IPv6. A named family is not swapped for the
  // other: V6 without IPv6 on the host gives no address, although the target has an IPv4 one.
  EXPECT_EQ(config::PickAddress(F::V6, "192.0.2.1", "2001:db8::1", false), (std::pair<std::string, int>{"", 6}));
  EXPECT_EQ(config::PickAddress(F::V4, "", "2001:db8::1", true), (std::pair<std::string, int>{"", 4}));
  // Auto moves on to IPv6 when the target has no IPv4 address.
  EXPECT_EQ(config::PickAddress(F::Auto, "", "2001:db8::1", true), (std::pair<std::string, int>{"2001:db8::1", 6}));
  // With nothing usable the family is still 4, so a caller has to test the address and not the
  // number to learn that the choice failed.
  EXPECT_EQ(config::PickAddress(F::Other, "", "2001:db8::1", false), (std::pair<std::string, int>{"", 4}));
}

TEST(ParseCenter, NullThresholdsBecomeEmptyMap) {
  // Null is taken as no thresholds, whereas a list for the same member is refused in
  // WrongKindsFail.
  auto c = config::ParseCenter(R"({"thresholds":null})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Thresholds.empty());
}

TEST(ParseCenter, WrongKindsFail) {
  // Nothing is converted to fit: a number in quotes, a fraction for an integer, true for a number,
  // and a list in place of an object or the reverse each fail the whole record. The body itself
  // has to be an object too, so "[]" fails although it is valid JSON.
  for (const char* body : {R"({"probe_id":"12"})", R"({"config_rev":1.5})", R"({"checks":[{"id":"x"}]})",
                           R"({"checks":{}})", R"({"thresholds":[1]})", R"({"intervals":{"heartbeat":true}})",
                           R"({"firewall":{"center_v4":[1]}})", "[]", "{", ""}) {
    EXPECT_FALSE(config::ParseCenter(body)) << body;
  }
}

// Builds a list nested to the given depth: deep(2) gives "[[]]".
std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseCenter, HostileNumbersAreClampedWithOneWarning) {
  struct Case {
    const char* body;
    // Picks out the value under test, so one table can cover members of different sections.
    std::function<int64_t(const config::Center&)> get;
    int64_t want;
    // Text that the warning has to contain: the member's name, in some cases followed by the old
    // and the new number.
    const char* warned;  // nullptr: no warning
  };
  using C = config::Center;
  // 4294967296 is 2 to the power 32 and would turn into 0 if it were cut to 32 bits before the
  // range check. A value on the limit, such as a count of 100, passes without a warning. In the
  // last case the first interval is cut to 86400 while the -3 of the second stays as it is, so the
  // sum is 86397.
  const Case cases[] = {
      {R"({"ping":{"count":2000000000}})", [](const C& c) { return c.Ping.Count; }, 100, "ping.count 2000000000 → 100"},
      {R"({"ping":{"count":4294967296}})", [](const C& c) { return c.Ping.Count; }, 100, "ping.count 4294967296 → 100"},
      {R"({"ping":{"count":100}})", [](const C& c) { return c.Ping.Count; }, 100, nullptr},
      {R"({"ping":{"batch":1}})", [](const C& c) { return c.Ping.Batch; }, 10, "ping.batch 1 → 10"},
      {R"({"ping":{"batch":99999999}})", [](const C& c) { return c.Ping.Batch; }, 10000, "ping.batch"},
      {R"({"ping":{"max_pps":1}})", [](const C& c) { return c.Ping.MaxPPS; }, 1, nullptr},
      {R"({"ping":{"max_pps":9000000000}})", [](const C& c) { return c.Ping.MaxPPS; }, 100000, "ping.max_pps"},
      {R"({"ping":{"cycle_s":10000000000}})", [](const C& c) { return c.Ping.CycleS; }, 86400, "ping.cycle_s"},
      {R"({"intervals":{"heartbeat":10000000000}})", [](const C& c) { return c.Intervals.Heartbeat; }, 86400,
       "intervals.heartbeat 10000000000 → 86400"},
      {R"({"intervals":{"metrics_flush":9223372036854775807}})",
       [](const C& c) { return c.Intervals.MetricsFlush; }, 86400, "intervals.metrics_flush"},
      {R"({"intervals":{"config_refresh_h":100000}})", [](const C& c) { return c.Intervals.ConfigRefreshH; }, 24,
       "intervals.config_refresh_h"},
      {R"({"mtr":{"count":1000000,"interval_s":1}})", [](const C& c) { return c.Mtr.Count; }, 100, "mtr.count"},
      {R"({"mtr":{"interval_s":86401}})", [](const C& c) { return c.Mtr.IntervalS; }, 86400, "mtr.interval_s"},
      // The late-reply window, in ms here: at most 10 s and at most the cycle.
      {R"({"ping":{"tmax_s":2.5}})", [](const C& c) { return int64_t(c.Ping.TmaxS * 1000); }, 2500, nullptr},
      {R"({"ping":{"tmax_s":0}})", [](const C& c) { return int64_t(c.Ping.TmaxS * 1000); }, 0, nullptr},
      {R"({"ping":{}})", [](const C& c) { return int64_t(c.Ping.TmaxS * 1000); }, 0, nullptr},
      {R"({"ping":{"tmax_s":60,"cycle_s":30}})", [](const C& c) { return int64_t(c.Ping.TmaxS * 1000); }, 10000,
       "ping.tmax_s 60 → 10"},
      {R"({"ping":{"tmax_s":8,"cycle_s":5}})", [](const C& c) { return int64_t(c.Ping.TmaxS * 1000); }, 5000,
       "ping.tmax_s 8 → 5"},
      {R"({"ping":{"tmax_s":-1}})", [](const C& c) { return int64_t(c.Ping.TmaxS * 1000); }, 0, "ping.tmax_s -1 → 0"},
      {R"({"checks":[{"id":4,"interval_s":1e3},{"id":5}]})", [](const C&) { return 0; }, 0, nullptr},
      {R"({"checks":[{"id":4,"interval_s":999999999999},{"id":5,"interval_s":-3}]})",
       [](const C& c) { return c.Checks[0].IntervalS + c.Checks[1].IntervalS; }, 86400 - 3, "checks[id=4].interval_s"},
  };
  for (const auto& tc : cases) {
    // Capturing starts anew for each case and ends before the first assertion, so the text holds
    // the output of this one parse and a failed ASSERT cannot leave standard output redirected.
    testing::internal::CaptureStdout();
    auto c = config::ParseCenter(tc.body);
    std::string out = testing::internal::GetCapturedStdout();
    // The one body that must not parse is recognised by its text: 1e3 is a whole number in value
    // but is not written as an integer. Its getter and expected value are not used.
    if (std::string_view(tc.body).find("1e3") != std::string_view::npos) {
      EXPECT_FALSE(c) << "a fraction for an integer still fails the record";
      continue;
    }
    ASSERT_TRUE(c) << tc.body << ": " << c.error().text();
    EXPECT_EQ(tc.get(*c), tc.want) << tc.body;
    if (tc.warned) {
      EXPECT_NE(out.find(" WARN probe config: out of range, clamped: "), std::string::npos) << out;
      EXPECT_NE(out.find(tc.warned), std::string::npos) << out;
      // One newline means one warning line, even for tmax_s 60 with a cycle of 30, which exceeds
      // both the 10 second limit and the cycle.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, "") << tc.body;
    }
  }
}

TEST(ParseCenter, DeepNestingFailsTheParseInsteadOfTheProcess) {
  // 100000 levels could exhaust the stack of a recursive parser. 129 levels would not, so that
  // case shows that the limit itself refuses the body; 100 levels, further down, still pass.
  const std::string bodies[] = {
      R"({"checks":[{"id":1,"params":{"p":)" + deep(100000) + "}}]}",
      R"({"thresholds":{"t":)" + deep(100000) + "}}",
      R"({"checks":[{"id":1,"thresholds":{"t":)" + deep(129) + "}}]}",
  };
  for (const auto& body : bodies) {
    auto c = config::ParseCenter(body);
    ASSERT_FALSE(c);
    // The text is checked as well, so that a parse failing for another reason, such as malformed
    // JSON, does not pass for the depth limit.
    EXPECT_NE(c.error().text().find("nesting deeper"), std::string::npos) << c.error().text();
  }
  // Nesting within the limit is still a value like any other.
  auto ok = config::ParseCenter(R"({"checks":[{"id":1,"params":{"p":)" + deep(100) + "}}]}");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Checks[0].Params.at("p").is_array());
}

using CenterCacheTest = HomeTest;

TEST_F(CenterCacheTest, CacheKeepsTheBodyAndRejectsDamage) {
  ASSERT_TRUE(config::EnsureDirs());
  // With no file yet, loading has to fail and not hand out the defaults that an empty object would
  // give.
  EXPECT_FALSE(config::LoadCenterCache());
  // The uneven spacing matters: it would be lost if the record were parsed and written out again
  // instead of stored as received.
  const std::string body = R"({"probe_id": 7,   "ping": {"cycle_s": 5}})";
  ASSERT_TRUE(config::SaveCenterCache(body));
  EXPECT_EQ(read(config::ConfigCache()), body);  // not re-encoded
  auto c = config::LoadCenterCache();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ProbeID, 7);
  EXPECT_EQ(c->Ping.CycleS, 5);

  // This is valid JSON with the wrong kind for probe_id, so loading has to apply the same checks
  // as ParseCenter and not merely find that the file can be read.
  write(config::ConfigCache(), R"({"probe_id":"12"})");
  EXPECT_FALSE(config::LoadCenterCache());
}

}  // namespace

namespace config {
namespace {

// The diagnosis opt-in: only an object with true members turns a part on;
// anything else leaves it off without refusing the configuration.
TEST(ParseCenter, DiagnosisOptIn) {
  struct Case {
    const char* body;
    // The two members are judged separately, so pinned_traces can be on while enabled is off.
    // "yes" and 1 do not count as true.
    bool enabled, pinned;
  };
  const Case cases[] = {
      {R"({})", false, false},
      {R"({"diagnosis": null})", false, false},
      {R"({"diagnosis": true})", false, false},
      {R"({"diagnosis": [1]})", false, false},
      {R"({"diagnosis": {}})", false, false},
      {R"({"diagnosis": {"enabled": true}})", true, false},
      {R"({"diagnosis": {"pinned_traces": true, "later": 1}})", false, true},
      {R"({"diagnosis": {"enabled": "yes", "pinned_traces": 1}})", false, false},
      {R"({"diagnosis": {"enabled": true, "pinned_traces": true}})", true, true},
  };
  for (const auto& c : cases) {
    auto cfg = ParseCenter(c.body);
    // A list or a plain true in place of this object must still parse, unlike a list given for
    // thresholds, which fails the record.
    ASSERT_TRUE(cfg) << c.body;
    EXPECT_EQ(cfg->Diagnosis.Enabled, c.enabled) << c.body;
    EXPECT_EQ(cfg->Diagnosis.PinnedTraces, c.pinned) << c.body;
  }
}

}  // namespace
}  // namespace config
