// AS paths, route signatures and the decision whether a new trace shows a
// different route, over a small table: 11/16 -> AS 10, 12/16 -> AS 20,
// 13/16 -> AS 100, 14/16 -> AS 200, 15/16 -> AS 300; 16/8 and 17/8 are
// global but unknown.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "mtr/mtr_internal.h"

namespace {

using mtr::Hop;

constexpr const char* kTable =
    "11.0.0.0/16\t10\n12.0.0.0/16\t20\n13.0.0.0/16\t100\n14.0.0.0/16\t200\n15.0.0.0/16\t300\n2a01::/16\t10\n";

std::vector<Hop> hops(const std::vector<std::string>& hosts) {
  std::vector<Hop> out;
  for (size_t i = 0; i < hosts.size(); ++i) out.push_back(Hop{static_cast<int>(i + 1), hosts[i], 0, 1.0, 1.0, 1.0});
  return out;
}

class WithTable : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test compares paths against a
  // table that did not load.
  void SetUp() override { ASSERT_TRUE(db_.LoadBytes(kTable)); }
  mtr::AsnDB db_;
  mtr::AsnDB empty_;  // never loaded
};

TEST_F(WithTable, AsnPath) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<uint32_t> want;
  };
  // In the first case the hops map to 100, unknown, 100, 200, 100. The unknown hop does not
  // separate the two 100s, which merge, while the return to 100 after 200 stays as its own entry.
  // A path may therefore name the same AS twice.
  const Case cases[] = {
      {"only adjacent repeats merge", {"13.0.0.1", "16.0.0.1", "13.0.0.2", "14.0.0.1", "13.0.0.3"}, {100, 200, 100}},
      {"no replies and unknown hops skipped", {"???", "10.0.0.1", "11.0.0.1", "???", "11.0.9.9", "12.0.0.1"}, {10, 20}},
      {"IPv6 hops", {"2a01::1", "2a02::1", "12.0.0.1"}, {10, 20}},
      {"nothing known", {"16.0.0.1", "???", "192.168.1.1"}, {}},
      {"no hops", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mtr::AsnPath(db_, hops(c.hosts)), c.want) << c.name;
  EXPECT_EQ(mtr::AsnPath(empty_, hops({"11.0.0.1", "12.0.0.1"})), std::vector<uint32_t>{});
}

TEST_F(WithTable, Signature) {
  // AS 10, 10, 20 among 14 hops, the rest unknown or silent.
  std::vector<std::string> fourteen = {"16.0.0.1", "11.0.0.1", "???", "11.0.0.2", "12.0.0.1"};
  while (fourteen.size() < 14) fourteen.push_back("???");
  struct Case {
    const char* name;
    const mtr::AsnDB& db;
    std::vector<std::string> hosts;
    std::string text, hash;
  };
  const Case cases[] = {
      {"AS path with all hops counted", db_, fourteen, "asn:10,20|len:14", "1b14748f3182de46"},
      {"loaded, no hop known: addresses", db_, {"16.0.0.1", "???", "17.0.0.1"}, "ip:16.0.0.1,17.0.0.1", "856421ef53b04e81"},
      {"not loaded: addresses", empty_, {"16.0.0.1", "???", "17.0.0.1"}, "ip:16.0.0.1,17.0.0.1", "856421ef53b04e81"},
      {"nothing answered", db_, {"???", "???"}, "ip:", "10724ce361f20f83"},
  };
  for (const auto& c : cases) {
    auto h = hops(c.hosts);
    // The path returned here goes into signatureText, so a wrong text and a wrong hash show up as
    // separate failures.
    auto [path, hash] = mtr::Signature(c.db, h);
    EXPECT_EQ(mtr::signatureText(c.db, h, path), c.text) << c.name;
    EXPECT_EQ(hash, c.hash) << c.name;
  }
  // The same AS path over a different number of hops is another signature.
  auto a = mtr::Signature(db_, hops({"11.0.0.1", "12.0.0.1"}));
  auto b = mtr::Signature(db_, hops({"11.0.0.1", "???", "12.0.0.1"}));
  EXPECT_EQ(a.first, b.first);
  EXPECT_NE(a.second, b.second);
  // ... but different addresses in the same ASes are not.
  EXPECT_EQ(a.second, mtr::Signature(db_, hops({"11.0.7.7", "12.0.7.7"})).second);
}

TEST_F(WithTable, ChangedWithAsInformation) {
  // Stored: 10 hops, AS path 100, 200.
  std::vector<std::string> stored = {"13.0.0.1", "13.0.0.2", "13.0.0.3", "16.0.0.1", "???",
                                     "14.0.0.1", "14.0.0.2", "14.0.0.3", "14.0.0.4", "14.0.0.5"};
  // The stored hash is just "h", which equals no computed signature. "same trace" still has to be
  // unchanged, so Changed must not take unequal hashes alone as a new route.
  mtr::Route old{hops(stored), mtr::AsnPath(db_, hops(stored)), "h", 1, std::nullopt};
  ASSERT_EQ(old.AsnPath, (std::vector<uint32_t>{100, 200}));

  // Takes the list by value, so `stored` stays intact for the other cases. `at` may be at most the
  // list's size; 10 appends to the ten stored hops.
  auto with = [&](std::vector<std::string> h, size_t at, const std::vector<std::string>& add) {
    h.insert(h.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
    return h;
  };
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    bool want;
  };
  const Case cases[] = {
      {"same trace", stored, false},
      {"one hop more, same AS path", with(stored, 3, {"16.0.0.9"}), false},
      {"one hop more at the end, same AS path", with(stored, 10, {"14.0.0.6"}), false},
      {"one hop less, different addresses, same AS path",
       {"13.0.0.1", "13.0.0.9", "16.0.0.1", "???", "14.0.0.1", "14.0.0.2", "14.0.0.3", "14.0.0.4", "14.0.9.5"}, false},
      {"three hops more, last four addresses different",
       {"13.0.0.1", "13.0.0.2", "13.0.0.3", "16.0.0.1", "???", "14.0.0.1", "14.0.0.2", "14.0.0.3", "14.0.0.4",
        "14.0.1.1", "14.0.1.2", "14.0.1.3", "14.0.1.4"},
       true},
      {"three hops more early, last four addresses the same", with(stored, 1, {"16.0.1.1", "16.0.1.2", "16.0.1.3"}),
       false},
      {"two hops less, tail different",
       {"13.0.0.1", "13.0.0.2", "16.0.0.1", "???", "14.0.0.1", "14.0.0.9", "14.0.0.8", "14.0.0.7"}, true},
      {"AS path 100, 300", {"13.0.0.1", "13.0.0.2", "13.0.0.3", "16.0.0.1", "???", "15.0.0.1", "15.0.0.2", "15.0.0.3",
                            "15.0.0.4", "15.0.0.5"},
       true},
      {"AS path longer", with(stored, 10, {"15.0.0.1"}), true},
      {"no AS known: addresses compared", {"16.0.0.1", "16.0.0.2"}, true},
  };
  for (const auto& c : cases) {
    auto h = hops(c.hosts);
    EXPECT_EQ(mtr::Changed(db_, old, h, mtr::AsnPath(db_, h)), c.want) << c.name;
  }
  // Without a stored route there is nothing to differ from, even though the new trace has a known
  // AS.
  EXPECT_FALSE(mtr::Changed(db_, std::nullopt, hops({"15.0.0.1"}), {300})) << "no stored route";
}

TEST_F(WithTable, ChangedWithoutAsInformation) {
  std::vector<std::string> stored = {"16.0.0.1", "16.0.0.2", "???", "17.0.0.1"};
  // The empty AS path stands for a route stored when no hop was known, which makes the comparison
  // fall back to addresses.
  mtr::Route old{hops(stored), {}, "h", 1, std::nullopt};
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    bool want;
  };
  const Case cases[] = {
      {"same addresses", stored, false},
      {"one silent hop more", {"16.0.0.1", "16.0.0.2", "???", "???", "17.0.0.1"}, false},
      {"one address replaced", {"16.0.0.1", "16.0.0.9", "???", "17.0.0.1"}, true},
      {"one answering hop silent now", {"16.0.0.1", "???", "???", "17.0.0.1"}, true},
      {"order swapped", {"16.0.0.2", "16.0.0.1", "???", "17.0.0.1"}, true},
  };
  for (const auto& c : cases) {
    auto h = hops(c.hosts);
    EXPECT_EQ(mtr::Changed(empty_, old, h, mtr::AsnPath(empty_, h)), c.want) << "not loaded: " << c.name;
    // Loaded, but the new path has no known hop: the addresses decide too.
    EXPECT_EQ(mtr::Changed(db_, old, h, mtr::AsnPath(db_, h)), c.want) << "loaded: " << c.name;
  }

  // A route stored without AS path while the table now knows the hops: only
  // a growth or shrinkage by two hops with a changed tail counts.
  auto h = hops({"11.0.0.1", "12.0.0.1", "???", "17.0.0.1"});
  // Four hops against four: the AS path went from empty to 10, 20 and two addresses differ, yet
  // this is no change. Otherwise loading a table would make routes stored before it look changed.
  EXPECT_FALSE(mtr::Changed(db_, old, h, mtr::AsnPath(db_, h)));
  h = hops({"11.0.0.1", "12.0.0.1", "???", "17.0.0.1", "12.0.0.2", "12.0.0.3"});
  EXPECT_TRUE(mtr::Changed(db_, old, h, mtr::AsnPath(db_, h)));
}

TEST(LastN, ShortAndLongLists) {
  std::vector<int> v = {1, 2, 3, 4};
  EXPECT_EQ(mtr::lastN(v, 2), (std::vector<int>{3, 4}));
  EXPECT_EQ(mtr::lastN(v, 4), v);
  EXPECT_EQ(mtr::lastN(v, 9), v);
  EXPECT_EQ(mtr::ipsOf(hops({"???", "a", "???", "b"})), (std::vector<std::string>{"a", "b"}));
}

}  // namespace

namespace {

// Derives the AS path from the first character of the hash, so "A" gives {65} and "B" gives {66}.
// Routes with different letters thus differ in more than the hash.
mtr::Route route(const std::string& hash, double ts) {
  mtr::Route r;
  r.Hash = hash;
  r.Ts = ts;
  r.AsnPath = {static_cast<uint32_t>(hash[0])};
  return r;
}

// Feeds a sequence of trace signatures to an empty store; returns the
// confirmed changes as "old>new" and the final stored hash.
std::pair<std::vector<std::string>, std::string> replay(const std::vector<std::string>& traces,
                                                        const std::set<std::string>& rejected = {}) {
  std::optional<mtr::Route> stored;
  std::vector<std::string> changes;
  double t = 0;
  for (const auto& h : traces) {
    auto fresh = route(h, ++t);
    // Stands in for mtr::Changed: the first trace has nothing stored and cannot be a change, and a
    // hash in `rejected` counts as unchanged although it differs.
    bool changed = stored && stored->Hash != h && !rejected.count(h);
    auto step = mtr::DecideRoute(stored, fresh, changed);
    // Must come before the store below, which overwrites the old hash that the event text needs.
    if (step.confirmed) changes.push_back(stored->Hash + ">" + h);
    // An empty step.store means keep what is there, including a waiting candidate.
    if (step.store) stored = step.store;
  }
  return {changes, stored ? stored->Hash : ""};
}

TEST(RouteChange, ConfirmedOnTheSecondDifferingTrace) {
  struct Case {
    std::vector<std::string> traces;
    std::vector<std::string> changes;
    std::string final;
  };
  // A differing trace first only becomes the candidate while the old route stays stored; the same
  // hash in the next trace confirms it. In the last case the way back from B to A needs two traces
  // as well, because B is the stored route by then.
  const Case cases[] = {
      {{"A"}, {}, "A"},                        // first trace: stored, no event
      {{"A", "B", "B"}, {"A>B"}, "B"},         // confirmed on the second B
      {{"A", "B", "A", "B"}, {}, "A"},         // A cancels the candidate; last B is new
      {{"A", "B", "C", "C"}, {"A>C"}, "C"},    // C replaces candidate B, then confirms
      {{"A", "B", "B", "B"}, {"A>B"}, "B"},    // one event only
      {{"A", "B", "B", "A", "A"}, {"A>B", "B>A"}, "A"},
  };
  for (const auto& c : cases) {
    auto [changes, final] = replay(c.traces);
    EXPECT_EQ(changes, c.changes) << fmt::format("{}", fmt::join(c.traces, ","));
    EXPECT_EQ(final, c.final) << fmt::format("{}", fmt::join(c.traces, ","));
  }
}

TEST(RouteChange, RejectedChangeStoresNothing) {
  std::optional<mtr::Route> stored = route("A", 1);
  // B already waits as the candidate, so one more differing B would confirm it. Passing false for
  // `changed` below has to prevent that.
  stored->Cand = mtr::Candidate{"B", 1};
  auto step = mtr::DecideRoute(stored, route("B", 2), false);
  EXPECT_FALSE(step.store);  // the old time and candidate stay
  EXPECT_FALSE(step.confirmed);
  // A trace with the stored hash is written back with its own time, 3, and clears the candidate,
  // so a later B has to start over.
  auto same = mtr::DecideRoute(stored, route("A", 3), false);
  ASSERT_TRUE(same.store);
  EXPECT_EQ(same.store->Ts, 3);
  EXPECT_FALSE(same.store->Cand);
  // An empty AS path gets a fixed label, since joining no numbers would leave a blank text.
  EXPECT_EQ(mtr::PathText({}), "ip-path");
  EXPECT_EQ(mtr::PathText({100, 200}), "100,200");
}

}  // namespace
