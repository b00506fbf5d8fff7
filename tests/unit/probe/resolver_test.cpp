/*
 * Tests the caching resolver against a fake lookup function that can be made to hang. Lookups run
 * on the resolver's own threads while callers wait no longer than their context allows. Answers
 * are cached for a minute, and an old one is still handed out when a new lookup does not finish.
 * Tests that hold lookups release them and wait until none is pending, because the threads still
 * use the fake.
 */
#include "probe/measure/resolver.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "threads.h"

namespace {

using namespace std::chrono_literals;
using probe::Resolver;

// A resolver that answers from a table, counts its calls, and can be held
// (a black-holed resolver) until released.
struct FakeDNS {
  std::map<std::string, std::pair<std::string, std::string>> table;
  // hold and calls are used by the lookup threads and the test at the same time, hence atomic.
  std::atomic<bool> hold{false};
  std::atomic<int> calls{0};
  double clock = 1000;

  // Both functions capture this, so the fake must outlive the resolver and its lookups; the tests
  // declare it first for that reason.
  Resolver make() {
    return Resolver(
        [this](const std::string& name, int family) {
          // Counted before the hold, so a lookup that hangs has already been counted. A name costs
          // two calls, one per family.
          ++calls;
          while (hold) std::this_thread::sleep_for(1ms);
          auto it = table.find(name);
          if (it == table.end()) return std::string();
          return family == 4 ? it->second.first : it->second.second;
        },
        [this] { return clock; });
  }
};

common::Ctx patient() { return common::Ctx(std::stop_token()).WithTimeout(10s); }
// Gives up after 20 ms, for lookups that are expected to hang or not to be needed.
common::Ctx impatient() { return common::Ctx(std::stop_token()).WithTimeout(20ms); }

TEST(Resolver, LiteralsNamesAndTheCache) {
  FakeDNS dns;
  dns.table["a.test"] = {"192.0.2.1", "2001:db8::1"};
  auto r = dns.make();
  struct Case {
    std::string name, v4, v6;
  };
  // Literals go to the slot of their family, without brackets, and keep a Ts of 0 because nothing
  // was looked up.
  const Case literal[] = {{"192.0.2.9", "192.0.2.9", ""}, {"[2001:db8::9]", "", "2001:db8::9"}, {"::1", "", "::1"}};
  for (const auto& c : literal) {
    auto got = r.Resolve(impatient(), c.name);
    EXPECT_EQ(got.V4, c.v4) << c.name;
    EXPECT_EQ(got.V6, c.v6) << c.name;
    EXPECT_EQ(got.Ts, 0) << c.name;
  }
  EXPECT_EQ(dns.calls, 0) << "literals never reach the resolver";

  auto a = r.Resolve(patient(), "a.test");
  EXPECT_EQ(a.V4, "192.0.2.1");
  EXPECT_EQ(a.V6, "2001:db8::1");
  EXPECT_EQ(a.Ts, 1000);
  EXPECT_EQ(dns.calls, 2);
  dns.clock += 59;
  EXPECT_EQ(r.Resolve(patient(), "a.test").V4, "192.0.2.1");
  EXPECT_EQ(dns.calls, 2) << "fresh for a minute";
  // 59 + 2 = 61 s, just past the minute, so both families are asked again and the calls go from 2
  // to 4.
  dns.clock += 2;
  dns.table["a.test"] = {"192.0.2.2", ""};
  EXPECT_EQ(r.Resolve(patient(), "a.test").V4, "192.0.2.2");
  EXPECT_EQ(dns.calls, 4);

  auto none = r.Resolve(patient(), "missing.test");
  EXPECT_EQ(none.V4, "");
  EXPECT_GT(none.Ts, 0) << "an empty answer is an answer";
}

TEST(Resolver, BlackHoledResolverHoldsNoCaller) {
  FakeDNS dns;
  dns.table["a.test"] = {"192.0.2.1", ""};
  auto r = dns.make();
  ASSERT_EQ(r.Resolve(patient(), "a.test").V4, "192.0.2.1");
  // Ages the cached answer, so that the next Resolve has to start a lookup, which then hangs.
  dns.clock += 120;
  dns.hold = true;
  // The callers' own deadlines end their waits; the answers are the old one
  // (stale) and, for names never answered, empty.
  EXPECT_EQ(r.Resolve(impatient(), "a.test").V4, "192.0.2.1");
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("n" + std::to_string(i) + ".test");
  const int before = probetest::ThreadCount();
  r.Prefetch(names);
  // One context for all fifty names, so they share a single 20 ms and do not wait that long each.
  auto once = impatient();
  for (const auto& n : names) EXPECT_EQ(r.Resolve(once, n).V4, "") << n;
  // The fifty names and the refresh of a.test, which is still held.
  EXPECT_EQ(r.Pending(), 51u);
  EXPECT_LE(probetest::ThreadCount(), before + static_cast<int>(Resolver::kMaxLookupThreads));
  // Asking again starts no second lookup of a name under way.
  int calls = dns.calls;
  for (const auto& n : names) (void)r.Resolve(impatient(), n);
  // The margin allows for lookup threads that had not yet made their call when the count was read.
  EXPECT_LE(dns.calls, calls + static_cast<int>(Resolver::kMaxLookupThreads));
  dns.hold = false;
  probetest::WaitFor([&] { return r.Pending() == 0; });
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(Resolver, StopEndsTheWait) {
  FakeDNS dns;
  dns.hold = true;
  auto r = dns.make();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto got = r.Resolve(common::Ctx(stop.get_token()), "slow.test");  // no deadline: only the stop ends it
  stopper.join();
  EXPECT_EQ(got.V4, "");
  // The caller has left but the lookup is still held, so it is let go and awaited before the fake
  // is destroyed.
  dns.hold = false;
  probetest::WaitFor([&] { return r.Pending() == 0; });
}

}  // namespace
