// The pure parts of the on-demand measurements (parameters, source choice)
// and the order of ManualCheck's refusals, with parts that record calls.
#include "probe/commands/on_demand.h"

#include <gtest/gtest.h>

namespace probe {
namespace {

using common::json::Json;
using common::json::JsonMap;

// Each case adds one layer, so the winner for a key can be read off the table. In the fourth, port
// is 22 in the check, 2222 in params and the text "23" at the top level, and the result keeps "23"
// as text. Null at the top level overrides nothing, and type, address, count and src do not pass
// into the merged parameters.
TEST(MergeParams, CheckThenParamsThenTopLevel) {
  config::Check c;
  c.Params = {{"port", 22}, {"expect_banner", "SSH"}, {"keep", true}};
  struct Case {
    const char* name;
    const config::Check* check;
    const char* payload;
    JsonMap want;
  };
  const Case cases[] = {
      {"nothing", nullptr, "{}", {}},
      {"check only", &c, "{}", c.Params},
      {"params over check", &c, R"({"params":{"port":2222,"x":1}})",
       {{"port", 2222}, {"expect_banner", "SSH"}, {"keep", true}, {"x", 1}}},
      {"top level over params", &c, R"({"params":{"port":2222},"port":"23","url":"http://a/"})",
       {{"port", "23"}, {"expect_banner", "SSH"}, {"keep", true}, {"url", "http://a/"}}},
      {"null top level keeps", &c, R"({"port":null,"type":"tcp","address":"h"})", c.Params},
      {"params not an object", nullptr, R"({"params":[1],"qtype":"AAAA"})", {{"qtype", "AAAA"}}},
      {"unlisted top-level keys stay out", nullptr, R"({"count":3,"src":"1.2.3.4","follow":false})",
       {{"follow", false}}},
  };
  for (const auto& k : cases) EXPECT_EQ(MergeParams(k.check, Json::parse(k.payload)), k.want) << k.name;
}

// An empty request takes the primary. A named one must be in the list, though it need not be the
// primary, and the refusal lists what could have been asked for.
TEST(SelectSource, RequestedMustBeASource) {
  std::vector<netinfo::Source> sources = {{"11.0.0.1", true, "eth0"}, {"11.0.0.2", false, "eth1"}};
  EXPECT_EQ(SelectSource(sources, "11.0.0.1", "").value(), "11.0.0.1");
  EXPECT_EQ(SelectSource(sources, "11.0.0.1", "11.0.0.2").value(), "11.0.0.2");
  auto bad = SelectSource(sources, "11.0.0.1", "10.0.0.9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown source 10.0.0.9 (available: 11.0.0.1, 11.0.0.2)");
  EXPECT_EQ(SelectSource({}, "", "10.0.0.9").error().text(), "unknown source 10.0.0.9 (available: )");
}

// The fixture plays all four collaborators itself. Those bases are private, so *this converts to
// them only inside this class, which is why run() builds the OnDemand and not the test body.
class ManualCheckTest : public ::testing::Test, NameLookup, CheckRunner, PingerSource, Tracer {
 protected:
  ManualCheckTest() {
    auto cfg = std::make_shared<config::Center>();
    config::Check c;
    c.ID = 5;
    c.Address = "svc.example";
    c.Params = {{"port", 22}};
    cfg->Checks.push_back(c);
    cfgs.Restore(cfg);
    // One IPv4 source is all this snapshot is given, and a family 6 request made against it is
    // refused.
    NetView::Snapshot snap;
    snap.primary = "11.0.0.1";
    snap.sources = std::make_shared<std::vector<netinfo::Source>>(std::vector<netinfo::Source>{{"11.0.0.1", true, ""}});
    net.Replace(snap);
  }
  // Recording the name shows afterwards which requests got as far as resolving.
  Resolution Resolve(const std::string& a, const common::Ctx&, bool) override {
    resolved.push_back(a);
    return Resolution{"11.0.0.9", "", 0};
  }
  std::pair<std::string, int> ResolveFamily(const std::string&, config::Family, const common::Ctx&, bool) override {
    return {"", 4};
  }
  std::pair<checks::CheckResult, int> RunCheck(const common::Ctx&, const config::Check& c,
                                               const std::string& src) override {
    // The configured check sets no Type, so the "tcp" in this record can only have come from the
    // payload, while the address and port come from the check.
    ran.push_back(c.Type + " " + c.Address + " " + src + " " + common::json::Encode(Json(c.Params)));
    checks::CheckResult r;
    r.OK = true;
    r.Ms = 1.5;
    r.IP = "11.0.0.9";
    return std::pair{r, 4};
  }
  common::Result<std::shared_ptr<icmp::Pinger>> Pinger(int, const std::string&) override {
    return common::Fail("no pingers here");
  }
  // With no tracer available, the payload that names only a check_id ends in the mtr refusal.
  bool Available() const override { return false; }
  common::Result<std::vector<mtr::Hop>> Trace(const common::Ctx&, const TraceSpec&) override {
    return common::Fail("no tracer here");
  }
  // Folds answer and refusal into one string, so that a single table column can hold either.
  std::string run(const char* payload) {
    OnDemand od(OnDemand::Parts{cfgs, net, *this, *this, *this, *this});
    auto r = od.ManualCheck(common::Ctx(), Json::parse(payload));
    return r ? *r : "error: " + r.error().text();
  }
  ConfigHolder cfgs;
  NetView net;
  std::vector<std::string> resolved, ran;
};

TEST_F(ManualCheckTest, AnswersAndRefusals) {
  struct Case {
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type":"tcp","check_id":5})",
       R"({"code":0,"detail":{},"ip":"11.0.0.9","ms":1.5,"ok":true,"src":"11.0.0.1"})"},
      {R"({"type":"tcp","check_id":6})", "error: unknown check"},
      {R"({"type":"tcp"})", "error: address or check_id required"},
      {R"({"type":"tcp","address":"h","src":"11.0.0.7"})", "error: unknown source 11.0.0.7 (available: 11.0.0.1)"},
      {R"({"type":"smtp","address":"h"})", "error: check type smtp not supported in "},
      {R"({"type":"ping","address":"h","family":6})", "error: no IPv6 connectivity on this probe"},
      {R"({"type":"ping","address":"h","family":5})", "error: family must be 4 or 6, not 5"},
      {R"({"check_id":5})", "error: mtr not installed on this probe"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.payload);
    // Only a prefix as long as the wanted text is compared, so an entry may stop early, as the
    // smtp one does after "not supported in ".
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.payload;
  }
  // Of all the payloads only the first reaches the runner, with the primary filled in as its
  // source.
  EXPECT_EQ(ran, std::vector<std::string>{R"(tcp svc.example 11.0.0.1 {"port":22})"});
  // Refused before resolving: family 6 without IPv6 and a bad family.
  EXPECT_EQ(resolved, std::vector<std::string>{"svc.example"});
}

}  // namespace
}  // namespace probe
