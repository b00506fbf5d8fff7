/*
 * Checks how NetView turns route and source addresses into a snapshot, names the differences
 * between two snapshots, and publishes a new one. Reading() builds the snapshot, Changes()
 * compares two of them, and Replace() swaps one in and hands back its predecessor. The accessors
 * and the event payload are then checked against the stored snapshot.
 */
#include "probe/view/net_view.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

netinfo::Source src(const char* ip, bool primary = false) { return {ip, primary, "eth0"}; }

// A primary source overrides the route's public address, but fills in the local address only when
// the route gave none. Without sources the primary is an empty string.
TEST(NetView, PrimarySourceIsTheProbesIPv4Address) {
  struct Case {
    const char* name;
    std::optional<std::string> routeIPv4, routeLocal;
    std::vector<netinfo::Source> sources;
    std::optional<std::string> ipv4, local;
    std::string primary;
  };
  const Case cases[] = {
      {"no sources: the route's addresses", "198.51.100.1", "198.51.100.1", {}, "198.51.100.1", "198.51.100.1", ""},
      {"primary over the route", "198.51.100.1", "10.0.0.1", {src("203.0.113.5", true)}, "203.0.113.5", "10.0.0.1",
       "203.0.113.5"},
      {"primary fills a missing local address", std::nullopt, std::nullopt, {src("203.0.113.5", true)},
       "203.0.113.5", "203.0.113.5", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netinfo::Info info;
    info.IPv4 = c.routeIPv4;
    info.LocalIPv4 = c.routeLocal;
    auto r = NetView::Reading(info, c.sources, true);
    EXPECT_EQ(r.info.IPv4, c.ipv4);
    EXPECT_EQ(r.info.LocalIPv4, c.local);
    EXPECT_EQ(r.primary, c.primary);
    EXPECT_EQ(*r.sources, c.sources);
  }
}

TEST(NetView, ChangesAreNamedInOrder) {
  // Builds a new snapshot on each call, so a case can alter one copy and compare it with an
  // untouched one.
  auto base = [] {
    netinfo::Info info;
    info.IPv4 = "198.51.100.1";
    info.LocalIPv4 = "10.0.0.1";
    return NetView::Reading(info, {src("198.51.100.1", true)}, false);
  };
  struct Case {
    const char* name;
    void (*change)(NetView::Snapshot&);
    std::vector<std::string> what;
  };
  const Case cases[] = {
      {"nothing", [](NetView::Snapshot&) {}, {}},
      {"public IPv6 appears", [](NetView::Snapshot& s) { s.info.IPv6 = "2001:db8::1"; }, {"ipv6"}},
      {"behind NAT now",
       [](NetView::Snapshot& s) {
         s.info.NAT = true;
         s.info.IPv4.reset();
       },
       {"ipv4", "nat"}},
      {"IPv6 reaches out", [](NetView::Snapshot& s) { s.hasV6 = true; }, {"has_ipv6"}},
      {"a source more",
       [](NetView::Snapshot& s) {
         // The list is shared and const, so a change means copying it and pointing the snapshot at
         // the new list.
         auto more = *s.sources;
         more.push_back(src("198.51.100.2"));
         s.sources = std::make_shared<const std::vector<netinfo::Source>>(more);
       },
       {"sources"}},
      {"local address and source label",
       [](NetView::Snapshot& s) {
         s.info.LocalIPv4 = "10.0.0.2";
         s.sources = std::make_shared<const std::vector<netinfo::Source>>(
             std::vector<netinfo::Source>{{"198.51.100.1", true, "eth1"}});
       },
       {"local_ipv4", "sources"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several changes come out in a fixed order: losing IPv4 and gaining NAT gives "ipv4" then
    // "nat", although the case sets NAT first.
    auto after = base();
    c.change(after);
    EXPECT_EQ(NetView::Changes(base(), after), c.what);
  }
}

TEST(NetView, ReplaceReturnsTheOldReadingAndEventNamesTheChanges) {
  NetView v;
  EXPECT_EQ(v.Primary(), "");
  EXPECT_FALSE(v.HasV6());
  netinfo::Info info;
  info.IPv4 = "198.51.100.1";
  auto first = NetView::Reading(info, {src("198.51.100.1", true)}, true);
  auto old = v.Replace(first);
  // The view starts with an empty list, not a null pointer, so the first old reading can be
  // dereferenced.
  EXPECT_TRUE(old.sources->empty());
  EXPECT_EQ(v.SourceFor(4), "198.51.100.1");
  // The primary is an IPv4 address, so family 6 gets no source even though hasV6 is true.
  EXPECT_EQ(v.SourceFor(6), "");
  EXPECT_TRUE(v.HasV6());
  // The payload is compared as text: keys are sorted and a missing address is written as null.
  EXPECT_EQ(NetView::ChangedPayload(v.Get(), {"has_ipv6"}),
            R"({"has_ipv6":true,"ipv4":"198.51.100.1","ipv6":null,"local_ipv4":"198.51.100.1","nat":false,)"
            R"("sources":[{"ip":"198.51.100.1","primary":true,"label":"eth0"}],"what":["has_ipv6"]})");
}

}  // namespace
}  // namespace probe
