// The Client and the stand-alone endpoints against the development center.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/devcenter.h"
#include "config/local.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace {

using apitest::DevCenter;
using apitest::json;
using namespace std::chrono_literals;

// A default stop token can never be triggered, so the 60 s limit is what ends an exchange that
// hangs.
common::Ctx ctx() { return common::Ctx(std::stop_token{}).WithTimeout(60s); }

// Fixed content, so that a test can compare it with the heartbeat the center recorded.
api::JSONBody hb() { return api::JSONBody(json{{"version", "test"}, {"t", 1.5}}); }

json header(const json& rec, const std::string& name) {
  const auto& h = rec.at("headers");
  // A header that was not sent comes back as JSON null, one sent empty as "". Comparing with
  // nullptr therefore checks for absence.
  return h.contains(name) ? h.at(name) : json();
}

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<api::Client> client(std::vector<std::string> centers, std::string token = "") {
    // An empty token stands for the center's own valid one. A test that wants no token at all has
    // to call Client::New itself.
    return api::Client::New(std::move(centers), token.empty() ? dc_.token() : token);
  }
  DevCenter dc_;
};

// ------------------------------------------------------------ headers

TEST_F(ClientTest, SendsIdentityAndBodyHeaders) {
  auto c = client({dc_.url()});
  std::string ua = "velto-probe/" + config::Version() + " (linux; " + std::string(config::Arch()) + ")";
  EXPECT_EQ(api::UserAgent(), ua);
  auto rows = json{{"ping", json::array({{{"ip", "192.0.2.1"}, {"sent", 3}}})}, {"check", json::array()}};

  struct Case {
    const char* name;
    std::function<void()> exchange;
    const char* path;
    json contentType, contentEncoding, idem;
  };
  // nullptr means the header must be missing. Heartbeats go out as plain JSON while metrics and
  // events are gzipped, and the idempotency key appears just where the caller gave one.
  const Case cases[] = {
      {"postJSON", [&] { ASSERT_TRUE(c->Heartbeat(ctx(), hb())); }, "/probe/heartbeat", "application/json",
       nullptr, nullptr},
      {"GET without body", [&] { ASSERT_TRUE(c->Config(ctx(), "")); }, "/probe/config", nullptr, nullptr,
       nullptr},
      {"gzip with key", [&] { ASSERT_TRUE(c->Metrics(ctx(), api::JSONBody(rows), "k-1")); }, "/probe/metrics",
       "application/json", "gzip", "k-1"},
      {"gzip without key", [&] { ASSERT_TRUE(c->Events(ctx(), api::JSONBody(json{{"events", json::array()}}))); },
       "/probe/events", "application/json", "gzip", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.exchange();
    json rec = dc_.last(tc.path);
    EXPECT_EQ(header(rec, "User-Agent"), ua);
    EXPECT_EQ(header(rec, "Accept"), "application/json");
    EXPECT_EQ(header(rec, "Authorization"), "Bearer " + dc_.token());
    EXPECT_EQ(header(rec, "Content-Type"), tc.contentType);
    EXPECT_EQ(header(rec, "Content-Encoding"), tc.contentEncoding);
    EXPECT_EQ(header(rec, "Idempotency-Key"), tc.idem);
    // An "Expect: 100-continue" would have the client wait for an interim answer before it sends
    // its body.
    EXPECT_EQ(header(rec, "Expect"), nullptr);
  }
}

TEST_F(ClientTest, NoAuthorizationWithoutTokenAnd401IsRecognisedAfterWrapping) {
  auto c = api::Client::New({dc_.url()}, "");
  // With a single center, rotating leads back to the same one, so the heartbeat still arrives at
  // dc_.
  c->rotate();
  auto r = c->Heartbeat(ctx(), hb());
  ASSERT_FALSE(r);
  EXPECT_EQ(header(dc_.last("/probe/heartbeat"), "Authorization"), nullptr);
  EXPECT_TRUE(r.error().Is(api::ErrUnauthorized)) << r.error().text();
  auto wrapped = common::Wrap(r.error(), "heartbeat");
  EXPECT_TRUE(wrapped.Is(api::ErrUnauthorized));
  EXPECT_EQ(wrapped.text(), "heartbeat: 401 unauthorized");
  // The match goes by the error's identity, not its words: the same text made by hand is not
  // ErrUnauthorized, while the wrapped error still is.
  EXPECT_FALSE(common::Error("401 unauthorized").Is(api::ErrUnauthorized));
  EXPECT_EQ(c->Failures(), 0) << "a 401 answer resets the failure count";
}

// do_ supplies application/json when there is a body and the caller set no type. A type set by the
// caller wins, even an empty one, which is then sent as an empty header.
TEST_F(ClientTest, DoSetsContentTypeOnlyForBodiesUnlessGiven) {
  auto c = client({dc_.url()});
  struct Case {
    const char* name;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> extra;
    json want;
  } cases[] = {
      {"no body", std::nullopt, {}, nullptr},
      {"body", std::string("{\"ok\":true,\"result\":1}"), {}, "application/json"},
      {"given type", std::string("{\"ok\":true,\"result\":1}"), {{"Content-Type", "text/plain"}}, "text/plain"},
      {"given empty type", std::string("{}"), {{"Content-Type", ""}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api::Headers h;
    for (const auto& [k, v] : tc.extra) h.Set(k, v);
    auto r = c->do_(ctx(), "POST", "/probe/diag", h, tc.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(header(dc_.last("/probe/diag"), "Content-Type"), tc.want);
  }
}

// ------------------------------------------------------------ bodies

TEST_F(ClientTest, GzipBodiesDecodeAtTheServerAndKeysDeduplicate) {
  auto c = client({dc_.url()});
  json rows = json::array();
  // The addresses repeat after 250 rows, so the batch has plenty of redundancy for the size check
  // below.
  for (int i = 0; i < 500; ++i) rows.push_back({{"ip", "198.51.100." + std::to_string(i % 250)}, {"n", i}});
  json batch = {{"ping", rows}, {"check", json::array()}};
  std::string key = api::NewIdem();
  ASSERT_TRUE(c->Metrics(ctx(), api::JSONBody(batch), key));
  // The same key a second time: the center counts a duplicate and keeps 500 rows instead of 1000.
  ASSERT_TRUE(c->Metrics(ctx(), api::JSONBody(batch), key));
  EXPECT_EQ(dc_.control("metrics_rows").size(), 500u);
  EXPECT_EQ(dc_.control("duplicates"), 1);
  json rec = dc_.last("/probe/metrics");
  EXPECT_LT(rec.at("body_bytes").get<int>(), static_cast<int>(batch.dump().size()) / 3) << "sent compressed";

  // Characters that some JSON encoders escape must read back unchanged after encoding, compression
  // and decoding.
  json report = {{"host", "x<y>&z"}, {"loads", {0.5, 0.25}}};
  ASSERT_TRUE(c->Diag(ctx(), api::JSONBody(report)));
  EXPECT_EQ(dc_.control("diags").back(), report);

  // A body can also be produced by a callback on a writer; the center must see the same document
  // as from a ready value.
  auto writer = api::JSONBody([](common::json::Writer& w) {
    w.BeginObject().Field("events", std::vector<std::string>{}).EndObject();
  });
  ASSERT_TRUE(c->Events(ctx(), writer));
  EXPECT_EQ(dc_.last("/probe/events").at("body"), json({{"events", json::array()}}));
}

TEST_F(ClientTest, InvalidRawJSONIsNotSent) {
  auto c = client({dc_.url()});
  // Raw text is checked before anything goes out. A document cut off like this one is an error on
  // the caller's side, so it leaves no record at the center and does not count towards a switch.
  auto r = c->Heartbeat(ctx(), api::JSONBody::Raw("{\"a\":"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(dc_.records().empty());
  EXPECT_EQ(c->Failures(), 0);
}

TEST_F(ClientTest, GzipAnswersAreDecoded) {
  auto c = client({dc_.url()});
  dc_.control("set_gzip_responses", {{"on", true}});
  dc_.control("set_heartbeat_reply", {{"status", "paused"}});
  auto r = c->Heartbeat(ctx(), hb());
  ASSERT_TRUE(r) << r.error().text();
  // The status can be read only if the compressed answer was unpacked first.
  EXPECT_EQ(r->Status, "paused");
  EXPECT_NE(header(dc_.last("/probe/heartbeat"), "Accept-Encoding").get<std::string>().find("gzip"),
            std::string::npos);
}

// ------------------------------------------------------------ rotation

class RotationTest : public ClientTest {
 protected:
  void SetUp() override {
    // Switches are observed through the log, so each test writes to a file of its own.
    log_ = dir_ / "api.log";
    ASSERT_TRUE(logx::Init(log_, 0, 1, false));
  }
  // The logger is shared by the whole process; without the reset it would stay set up for this
  // test's temporary directory.
  void TearDown() override { logx::internal::ResetForTest(); }
  int switches(const std::string& to) {
    // The needle ends with the line break, so a center on port 4000 is not mistaken for one on
    // port 40001.
    std::string text = apitest::readFile(log_), needle = "WARN api switching center → " + to + "\n";
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  apitest::TempDir dir_;
  std::string log_;
  // Tests in this class hand the client dc_'s token for both centers, and this one accepts it too.
  DevCenter second_;
};

TEST_F(RotationTest, ThreeServerErrorsSwitchOnceAndA404ResetsTheCount) {
  auto c = client({dc_.url(), second_.url()});
  // 503, 503, 404, 503, 503: no switch yet.
  dc_.failNext("/probe/heartbeat", 503, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = c->Heartbeat(ctx(), hb());
    ASSERT_FALSE(r);
    // A 5xx is reported with method and full URL, which tells the reader which center failed; a
    // 4xx, as below, shows the status and the answer's body instead.
    EXPECT_EQ(r.error().text(), "POST " + dc_.url() + "/probe/heartbeat: server 503");
    EXPECT_EQ(r.error().kind(), common::ErrorKind::Http);
    EXPECT_EQ(r.error().HttpStatus(), 503);
  }
  dc_.failNext("/probe/heartbeat", 404);
  auto r404 = c->Heartbeat(ctx(), hb());
  ASSERT_FALSE(r404);
  EXPECT_EQ(r404.error().text().substr(0, 10), "http 404: ");
  EXPECT_EQ(r404.error().HttpStatus(), 404);
  // A 404 proves that the center is up and answering, so the two failures before it are forgotten.
  EXPECT_EQ(c->Failures(), 0);
  dc_.failNext("/probe/heartbeat", 503, 3);
  // Two of the three prepared failures. Had the 404 not reset the count, the first of them would
  // already have switched.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(c->Heartbeat(ctx(), hb()));
  EXPECT_EQ(c->Current(), dc_.url());
  EXPECT_EQ(switches(second_.url()), 0);
  // The third consecutive failure switches, once.
  ASSERT_FALSE(c->Heartbeat(ctx(), hb()));
  EXPECT_EQ(c->Current(), second_.url());
  // The count starts afresh for the new center, so it too gets three failures before the next
  // switch.
  EXPECT_EQ(c->Failures(), 0);
  ASSERT_TRUE(c->Heartbeat(ctx(), hb()));
  EXPECT_EQ(second_.records("/probe/heartbeat").size(), 1u);
  EXPECT_EQ(switches(second_.url()), 1);
  // Two errors, the 404 and three more errors make six. A retry inside the client would show up as
  // a higher number here or as an extra heartbeat at the second center.
  EXPECT_EQ(dc_.records("/probe/heartbeat").size(), 6u) << "the failed exchange is not retried";
}

TEST_F(RotationTest, TransportFailuresCountAndRotationWraps) {
  auto c = client({dc_.url(), second_.url()});
  // From here on the second center refuses connections, which must count towards a switch just as
  // a 5xx does.
  second_.kill();
  dc_.failNext("/probe/*", 500, 3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->Config(ctx(), ""));
  ASSERT_EQ(c->Current(), second_.url());
  for (int i = 0; i < 3; ++i) {
    auto r = c->Config(ctx(), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("GET " + second_.url() + "/probe/config: failed to connect"))
        << r.error().text();
  }
  EXPECT_EQ(c->Current(), dc_.url()) << "wrapped around to the first center";
  EXPECT_EQ(switches(dc_.url()), 1);
  // The three prepared errors are used up, so the first center answers normally again.
  EXPECT_TRUE(c->Config(ctx(), ""));
}

TEST_F(RotationTest, OneCenterNeverSwitches) {
  auto c = client({dc_.url()});
  dc_.failNext("/probe/heartbeat", 503, 7);
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(c->Heartbeat(ctx(), hb()));
  // Nothing resets the count when there is no other center to go to, so it runs on past three.
  EXPECT_EQ(c->Failures(), 7);
  EXPECT_EQ(c->Current(), dc_.url());
  EXPECT_EQ(apitest::readFile(log_).find("switching"), std::string::npos);
}

TEST_F(ClientTest, RequestsThatCannotBeBuiltAreNotCounted) {
  // The space makes the URL unparsable. No center was contacted, so the failure says nothing about
  // its health and must not push the client towards another one.
  auto c = api::Client::New({"http://bad host"}, dc_.token());
  auto r = c->Config(ctx(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(c->Failures(), 0);
  EXPECT_TRUE(r.error().text().starts_with("parse \"http://bad host/probe/config\": ")) << r.error().text();
  auto hdr = client({dc_.url()});
  api::Headers h;
  // A line break inside a value would end the header and start a second one, so the request is
  // refused before it is sent.
  h.Set("X-Evil", "a\r\nInjected: 1");
  EXPECT_FALSE(hdr->do_(ctx(), "GET", "/probe/config", h, std::nullopt));
  EXPECT_TRUE(dc_.records().empty());
  // An empty list of centers falls back to the built-in default.
  EXPECT_EQ(api::Client::New({}, "")->Current(), config::DefaultCenter());
}

// ------------------------------------------------------------ status mapping

TEST_F(ClientTest, HTTPErrorTextShortensA300ByteBody) {
  auto c = client({dc_.url()});
  // The blanks around the body are trimmed before it is shortened: the expected text starts with
  // the first x, holds 200 of them and ends in an ellipsis.
  dc_.failNext("/probe/heartbeat", 400, 1, "  " + std::string(300, 'x') + " \n");
  auto r = c->Heartbeat(ctx(), hb());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http 400: " + std::string(200, 'x') + "…");
  auto he = common::Wrap(r.error(), "heartbeat");
  // Wrapping adds text in front but keeps the kind and the status, so callers higher up can still
  // tell a 400 from a transport failure.
  EXPECT_EQ(he.kind(), common::ErrorKind::Http);
  EXPECT_EQ(he.HttpStatus(), 400);
}

TEST_F(ClientTest, ConfigEntityTags) {
  auto c = client({dc_.url()});
  auto first = c->Config(ctx(), "");
  // Two levels to check: the outer one is empty on an error, the inner one on a 304. A fresh
  // document needs both.
  ASSERT_TRUE(first && *first) << (first ? "304" : first.error().text());
  // An empty tag means that no document is held yet, so no condition is sent.
  EXPECT_EQ(header(dc_.last("/probe/config"), "If-None-Match"), nullptr);
  std::string tag = json::parse(**first).at("etag");
  auto again = c->Config(ctx(), tag);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again) << "304: no body";
  EXPECT_EQ(header(dc_.last("/probe/config"), "If-None-Match"), tag);
  // A tag the center does not recognise brings the full document again.
  auto other = c->Config(ctx(), "\"other\"");
  ASSERT_TRUE(other && *other);
  dc_.failNext("/probe/config", 418);
  auto bad = c->Config(ctx(), "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("http 418: "));
}

TEST_F(ClientTest, AsnAssetKeepsTheTagOn404And304) {
  auto c = client({dc_.url()});
  // The center has no table yet. Its 404 is not treated as an error: the result has no data and
  // returns the caller's tag.
  auto none = c->AsnAsset(ctx(), "\"old\"");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->Data);
  EXPECT_EQ(none->ETag, "\"old\"");

  std::string table = "1.0.0.0/24 13335\n";
  dc_.control("set_asn", {{"data", table}});
  auto got = c->AsnAsset(ctx(), "\"old\"");
  ASSERT_TRUE(got && got->Data);
  EXPECT_EQ(*got->Data, table);
  // The tag comes from the center now and replaces the caller's old one.
  ASSERT_FALSE(got->ETag.empty());
  auto same = c->AsnAsset(ctx(), got->ETag);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Data);
  // Since 404 and 304 hand back the tag that was passed in, a caller can store the returned tag
  // after each successful call without losing the one it had.
  EXPECT_EQ(same->ETag, got->ETag);
  EXPECT_EQ(header(dc_.last("/probe/assets/asn.dat"), "If-None-Match"), got->ETag);
}

TEST_F(ClientTest, CommandsAndResults) {
  auto c = client({dc_.url()});
  json id = dc_.control("queue_command", {{"type", "run_check"}, {"payload", {{"check_id", 7}}}}).at("id");
  auto cmds = c->Commands(ctx());
  ASSERT_TRUE(cmds) << cmds.error().text();
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ((*cmds)[0].ID, id.get<int64_t>());
  EXPECT_EQ((*cmds)[0].Type, "run_check");
  EXPECT_EQ((*cmds)[0].Payload, json({{"check_id", 7}}));
  ASSERT_TRUE(c->CommandResult(ctx(), (*cmds)[0].ID, true, api::JSONBody(json{{"rtt", 1.25}})));
  // The center stores the inner result; the envelope with "ok" around it is checked on the second
  // report below.
  EXPECT_EQ(dc_.control("command_results").at(0).at("result"), json({{"rtt", 1.25}}));

  // No command 42 was queued, so the center refuses the report. The request is still recorded,
  // which allows its body to be checked; the result may be a bare JSON string.
  auto unknown = c->CommandResult(ctx(), 42, false, api::JSONBody(json("boom")));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("http 404: "));
  json rec = dc_.last("/probe/commands/*");
  EXPECT_EQ(rec.at("path"), "/probe/commands/42/result");
  EXPECT_EQ(rec.at("body"), json({{"ok", false}, {"result", "boom"}}));

  struct Case {
    const char* body;
    size_t n;
    bool ok;
  } cases[] = {{"{}", 0, true}, {"{\"commands\":null}", 0, true}, {"[]", 0, false}, {"{\"commands\":", 0, false}};
  // A missing or null list means that there are no commands. An array at the top level or text
  // that breaks off is an error, so a garbled answer is not taken for an empty queue.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Despite its name, failNext can also replace the body of a 200 answer.
    dc_.failNext("/probe/commands", 200, 1, tc.body);
    auto r = c->Commands(ctx());
    ASSERT_EQ(bool(r), tc.ok);
    if (r) EXPECT_EQ(r->size(), tc.n);
    else EXPECT_TRUE(r.error().text().starts_with("commands: bad json: ")) << r.error().text();
  }
}

TEST_F(ClientTest, HeartbeatRegisterAndUnenroll) {
  auto c = client({dc_.url()});
  dc_.control("set_heartbeat_reply", {{"reload_config", true}, {"commands_pending", true}});
  auto r = c->Heartbeat(ctx(), hb());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ReloadConfig);
  EXPECT_TRUE(r->CommandsPending);
  // Larger than 1e9, as a Unix time in seconds is.
  EXPECT_GT(r->ServerTime, 1e9);
  EXPECT_EQ(dc_.control("heartbeats").back(), json({{"version", "test"}, {"t", 1.5}}));

  dc_.failNext("/probe/heartbeat", 200, 1, "not json");
  auto bad = c->Heartbeat(ctx(), hb());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("heartbeat: bad json: ")) << bad.error().text();

  auto cfg = c->Register(ctx(), api::JSONBody(json{{"version", "test"}}));
  ASSERT_TRUE(cfg) << cfg.error().text();
  // Register returns the configuration as unparsed text, so the test parses it to find the tag.
  EXPECT_TRUE(json::parse(*cfg).contains("etag"));

  ASSERT_TRUE(c->Unenroll(ctx()));
  EXPECT_EQ(dc_.last("/probe/unenroll").at("body"), json::object());
  // Unenrolling makes the token invalid at the center, so the same client is now refused.
  auto after = c->Heartbeat(ctx(), hb());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(api::ErrUnauthorized));
}

// ------------------------------------------------------------ transport

TEST_F(ClientTest, SetSourceBindsAndSwapsTheTransport) {
  auto c = client({dc_.url()});
  ASSERT_TRUE(c->Heartbeat(ctx(), hb()));
  EXPECT_EQ(dc_.last("/probe/heartbeat").at("client"), "127.0.0.1");

  c->SetSource("127.0.0.2");
  auto bound = c->Transport();
  EXPECT_EQ(bound->BoundTo(), "127.0.0.2");
  ASSERT_TRUE(c->Heartbeat(ctx(), hb()));
  EXPECT_EQ(dc_.last("/probe/heartbeat").at("client"), "127.0.0.2");
  c->SetSource("127.0.0.2");
  // Replacing the transport for an unchanged address would throw away its open connections for
  // nothing.
  EXPECT_EQ(c->Transport(), bound) << "the same address keeps the transport";

  c->SetSource("eth0");
  EXPECT_EQ(c->Source(), "eth0");
  EXPECT_NE(c->Transport(), bound);
  // "eth0" is no IP address, so the new transport is not bound to one. The setting itself is still
  // reported as given, and the center sees the default source again.
  EXPECT_EQ(c->Transport()->BoundTo(), "");
  ASSERT_TRUE(c->Heartbeat(ctx(), hb()));
  EXPECT_EQ(dc_.last("/probe/heartbeat").at("client"), "127.0.0.1");
}

TEST_F(ClientTest, ReusesOneConnectionForSequentialExchanges) {
  auto c = client({dc_.url()});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->Heartbeat(ctx(), hb()));
  // Twenty requests over one connection; a second one would mean that an exchange did not hand its
  // connection back for reuse.
  EXPECT_EQ(dc_.control("connections", {{"path", "/probe/heartbeat"}}), 1);
}

TEST_F(ClientTest, KeepsAtMostFourIdleConnections) {
  auto c = client({dc_.url()});
  // Six overlapping exchanges need six connections; four of them are kept
  // and serve the next six, which open two more.
  auto round = [&] {
    // Half a second per answer keeps the six requests in flight together; with quick answers a
    // later one could reuse a connection already free again, and the counts below would not be
    // fixed.
    dc_.control("delay", {{"path", "/probe/heartbeat"}, {"seconds", 0.5}, {"count", 6}});
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&] {
        if (!c->Heartbeat(ctx(), hb())) failures++;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures, 0);
  };
  round();
  EXPECT_EQ(dc_.control("connections", {{"path", "/probe/heartbeat"}}), 6);
  round();
  // The center's count is cumulative: six from the first round plus two new ones, as four were
  // kept.
  EXPECT_EQ(dc_.control("connections", {{"path", "/probe/heartbeat"}}), 8);
}

TEST_F(ClientTest, ConcurrentExchangesWhileTheSourceChanges) {
  auto c = client({dc_.url()});
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 15; ++i)
        if (!c->Heartbeat(ctx(), hb())) failures++;
    });
  }
  std::thread flipper([&] {
    for (int i = 0; !done; ++i) {
      // The address alternates, so each call really replaces the transport while requests are
      // running on the previous one.
      c->SetSource(i % 2 ? "127.0.0.2" : "127.0.0.3");
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& w : workers) w.join();
  // Set after the workers are done, so the source goes on changing for as long as they send.
  done = true;
  flipper.join();
  EXPECT_EQ(failures, 0);
  // Four workers with 15 heartbeats each: no exchange was lost in a swap and none was sent twice.
  EXPECT_EQ(dc_.records("/probe/heartbeat").size(), 60u);
}

TEST_F(ClientTest, AStalledServerIsCutByTheHeaderLimit) {
  dc_.control("delay", {{"path", "/probe/config"}, {"seconds", 20}, {"count", 1}});
  // 700 ms for the answer to begin, against a delay of 20 s at the center and 60 s in the context.
  // Ending within 15 s with this message shows that the header limit cut the exchange.
  auto hc = api::NewHTTPClient("", 700ms);
  api::HTTPRequest req;
  req.URL = dc_.url() + "/probe/config";
  auto t0 = std::chrono::steady_clock::now();
  auto r = hc->Do(ctx(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timeout awaiting response headers"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().kind(), common::ErrorKind::Timeout);
  // No answer arrived, so there is no status to report.
  EXPECT_EQ(r.error().HttpStatus(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST_F(ClientTest, TheStopSignalCancelsAnExchangeInFlight) {
  auto c = client({dc_.url()});
  dc_.control("delay", {{"path", "/probe/heartbeat"}, {"seconds", 20}, {"count", 1}});
  std::stop_source stop;
  std::thread stopper([&] {
    // Leaves time for the request to reach the delayed center, so the stop hits an exchange that
    // is already waiting.
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c->Heartbeat(common::Ctx(stop.get_token()), hb());
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(r);
  // The request and its center once, then the cause.
  EXPECT_EQ(r.error().text(), "POST " + dc_.url() + "/probe/heartbeat: canceled");
  EXPECT_EQ(r.error().kind(), common::ErrorKind::Canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  // Already stopped: nothing is sent.
  size_t before = dc_.records().size();
  EXPECT_FALSE(c->Config(common::Ctx(stop.get_token()), ""));
  EXPECT_EQ(dc_.records().size(), before);
}

TEST_F(ClientTest, BodiesAreCappedAndCutBodiesFail) {
  dc_.control("set_asn", {{"data", std::string(10000, 'a')}});
  auto hc = api::NewHTTPClient("", 10s);
  api::HTTPRequest req;
  req.URL = dc_.url() + "/probe/assets/asn.dat";
  // The bare HTTP client knows no token, so the test adds the header that Client would set.
  req.Header.Set("Authorization", "Bearer " + dc_.token());
  req.MaxBody = 1000;
  auto r = hc->Do(ctx(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, 200);
  // Reaching the cap is no error: the first 1000 of 10000 bytes come back with status 200.
  EXPECT_EQ(r->Body, std::string(1000, 'a'));

  // An answer that ends before its length is a failed exchange, not a
  // shorter document.
  auto c = client({dc_.url()});
  dc_.control("inject", {{"path", "/probe/assets/asn.dat"}, {"cut_after", 100}});
  auto cut = c->AsnAsset(ctx(), "");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text().find("reading body"), std::string::npos) << cut.error().text();
  // A broken transfer counts like a refused connection, even though the center had begun to
  // answer.
  EXPECT_EQ(c->Failures(), 1);
  auto whole = c->AsnAsset(ctx(), "");
  ASSERT_TRUE(whole && whole->Data);
  EXPECT_EQ(whole->Data->size(), 10000u);
}

// ------------------------------------------------------------ stand-alone

TEST_F(ClientTest, EnrollPostsWithoutTokenAndMapsRefusals) {
  std::string token = api::NewToken();
  json body = {{"token", token}, {"name", "enroll-test"}, {"country", "DE"}, {"city", "Berlin"}, {"email", "a@b.c"}};
  // The trailing slashes must be removed when the path is added; the center is expected to see
  // exactly /probe/enroll.
  auto r = api::Enroll(ctx(), dc_.url() + "//", api::JSONBody(body));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Name, "enroll-test");
  EXPECT_GT(r->ProbeID, 0);
  json rec = dc_.last("/probe/enroll");
  EXPECT_EQ(rec.at("path"), "/probe/enroll");
  // The token being registered travels in the body, as the center does not know it yet.
  EXPECT_EQ(header(rec, "Authorization"), nullptr);
  EXPECT_EQ(header(rec, "Accept"), nullptr);
  EXPECT_EQ(header(rec, "Content-Type"), "application/json");
  EXPECT_EQ(header(rec, "User-Agent"), api::UserAgent());

  // A new token with the name already enrolled, so the refusal is about the name.
  body["token"] = api::NewToken();
  auto taken = api::Enroll(ctx(), dc_.url(), api::JSONBody(body));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "enroll: http 409: {\"error\":\"name already taken\"}");
  auto ee = common::Wrap(taken.error(), "center {}", 1);
  // The status stays readable through two wraps, the "enroll" prefix and this one.
  EXPECT_EQ(ee.kind(), common::ErrorKind::Http);
  EXPECT_EQ(ee.HttpStatus(), 409);

  // Valid JSON whose probe_id is text rather than a number: a wrong type is reported in the same
  // way as broken syntax.
  dc_.failNext("/probe/enroll", 200, 1, "{\"probe_id\":\"x\"}");
  auto bad = api::Enroll(ctx(), dc_.url(), api::JSONBody(body));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("enroll: bad json: ")) << bad.error().text();
}

TEST(ReleaseMetaTest, Sequences) {
  DevCenter a, b;
  // A port with no listener, so connecting fails at once.
  std::string closed = "http://127.0.0.1:" + std::to_string(apitest::freePort());
  for (const DevCenter* dc : {&a, &b})
    dc->control("add_release", {{"version", "2.1.0"}, {"data_b64", "AAAA"}});
  auto meta = [&](std::vector<std::string> centers, std::string version = "2.1.0") {
    return api::ReleaseMeta(ctx(), centers, version);
  };

  // The first center cannot be reached, so the second is asked; the slash at the end of its URL
  // must not be doubled in the path.
  auto unreachable = meta({closed, b.url() + "/"});
  ASSERT_TRUE(unreachable) << unreachable.error().text();
  EXPECT_EQ(unreachable->Version, "2.1.0");
  // The four base64 characters of the release data decode to three bytes.
  EXPECT_EQ(unreachable->Size, 3);
  EXPECT_FALSE(unreachable->Sha256.empty());
  json rec = b.last("/probe/releases/meta/*");
  EXPECT_EQ(rec.at("path"), "/probe/releases/meta/2.1.0");
  EXPECT_EQ(rec.at("query"), "os=linux");
  EXPECT_EQ(header(rec, "Authorization"), nullptr);
  EXPECT_EQ(header(rec, "Accept"), "application/json");

  // Taken before the call, so that an unchanged count afterwards proves b was left alone.
  size_t bAsked = b.records().size();
  auto missing = meta({a.url(), b.url()}, "9.9.9");
  ASSERT_FALSE(missing);
  // Unlike a refused connection, a 404 is a definite answer, and the remaining centers are not
  // tried.
  EXPECT_TRUE(missing.error().text().starts_with("http 404: ")) << missing.error().text();
  EXPECT_EQ(b.records().size(), bAsked) << "a 404 ends the lookup";

  // A 5xx, by contrast, moves the lookup on, so the answer below has to come from b.
  a.failNext("/probe/releases/meta/*", 500);
  auto retried = meta({a.url(), b.url()});
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->Version, "2.1.0");

  // An empty version asks for the latest release.
  auto latest = meta({a.url()}, "");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(a.last("/probe/releases/meta/*").at("path"), "/probe/releases/meta/latest");

  a.failNext("/probe/releases/meta/*", 502);
  auto allFail = meta({"http://bad host", a.url()});
  ASSERT_FALSE(allFail);
  // Both centers fail, the first because its URL cannot be parsed. The error returned is that of
  // the last one tried.
  EXPECT_TRUE(allFail.error().text().starts_with("http 502: ")) << allFail.error().text();

  // A 200 with unreadable JSON ends the lookup as a 404 does: the error is returned and b is not
  // asked.
  a.failNext("/probe/releases/meta/*", 200, 1, "{");
  bAsked = b.records().size();
  auto bad = meta({a.url(), b.url()});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("release meta: bad json: ")) << bad.error().text();
  EXPECT_EQ(b.records().size(), bAsked);

  // With an empty list there is no last error to pass on, so the lookup has a message of its own.
  auto none = meta({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no centers configured");
}

}  // namespace
