// The center endpoints: Client operations and the stand-alone enrollment and
// release lookup.
#include "api/client.h"

namespace api {

namespace {

using common::Fail;
using common::json::ObjectReader;

// Cap on the answers of Enroll and ReleaseMeta, 1 MiB in place of the 64 MiB default. A longer
// answer is cut there rather than refused, so the cut shows up later as a JSON error in decode.
constexpr size_t kStandaloneBody = size_t{1} << 20;

bool is2xx(long s) { return s >= 200 && s <= 299; }

// Decodes a JSON object answer into a record; errors are "<what>: bad json: …".
template <class T, class F>
common::Result<T> decode(std::string_view body, std::string_view what, F read) {
  auto j = common::json::Parse(body);
  if (!j) return Fail(common::Wrap(j.error(), "{}: bad json", what));
  T out{};
  // The reader carries its own status. The field callbacks return nothing, so a failure inside
  // them surfaces only at the second ok() check, and the partly filled record is then dropped.
  ObjectReader r(*j, what);
  if (r.ok()) read(r, out);
  if (!r.ok()) return Fail(common::Wrap(r.status().error(), "{}: bad json", what));
  return out;
}

std::string trimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// An empty tag adds no field, which makes the request unconditional.
Headers ifNoneMatch(std::string_view etag) {
  Headers h;
  if (!etag.empty()) h.Set("If-None-Match", etag);
  return h;
}

}  // namespace

common::Result<std::optional<std::string>> Client::Config(const common::Ctx& ctx, std::string_view etag) {
  auto r = do_(ctx, "GET", "/probe/config", ifNoneMatch(etag), std::nullopt);
  if (!r) return Fail(r.error());
  // Has to come before the 2xx check, which would turn 304 into an error. 401 and 5xx never get
  // this far, since do_ already returns them as errors.
  if (r->Status == 304) return std::optional<std::string>();
  if (!is2xx(r->Status)) return Fail(HTTPError{r->Status, r->Body}.Err());
  return std::optional<std::string>(std::move(r->Body));
}

common::Result<HeartbeatResp> Client::Heartbeat(const common::Ctx& ctx, const JSONBody& body) {
  auto b = postJSON(ctx, "/probe/heartbeat", body);
  if (!b) return Fail(b.error());
  return decode<HeartbeatResp>(*b, "heartbeat", [](ObjectReader& r, HeartbeatResp& h) {
    r.Bool("reload_config", h.ReloadConfig)
        .Bool("commands_pending", h.CommandsPending)
        .Double("server_time", h.ServerTime)
        .String("status", h.Status);
  });
}

common::Result<std::vector<Command>> Client::Commands(const common::Ctx& ctx) {
  auto r = do_(ctx, "GET", "/probe/commands", Headers{}, std::nullopt);
  if (!r) return Fail(r.error());
  if (!is2xx(r->Status)) return Fail(HTTPError{r->Status, r->Body}.Err());
  using List = std::vector<Command>;
  return decode<List>(r->Body, "commands", [](ObjectReader& r, List& out) {
    // Each array element is read through its own reader. The payload is taken as any JSON value,
    // so its shape is not checked here.
    r.List("commands", out, [](ObjectReader& c, Command& cmd) {
      c.Int("id", cmd.ID).String("type", cmd.Type).Any("payload", cmd.Payload);
    });
  });
}

common::Status Client::CommandResult(const common::Ctx& ctx, int64_t id, bool ok, const JSONBody& result) {
  // Encoded up front because the writer callback below has no way to report an error; a result
  // that cannot be encoded is never posted.
  auto res = result.Encode();
  if (!res) return Fail(res.error());
  // Captures ok and res by reference, so both must outlive the post. With id 7, ok true and result
  // {"n":1}, /probe/commands/7/result receives {"ok":true,"result":{"n":1}}.
  JSONBody body([&](common::json::Writer& w) {
    w.BeginObject().Field("ok", ok).Key("result").Raw(*res).EndObject();
  });
  auto b = postJSON(ctx, fmt::format("/probe/commands/{}/result", id), body);
  if (!b) return Fail(b.error());
  return common::Ok();
}

common::Result<Asset> Client::AsnAsset(const common::Ctx& ctx, std::string_view etag) {
  auto r = do_(ctx, "GET", "/probe/assets/asn.dat", ifNoneMatch(etag), std::nullopt);
  if (!r) return Fail(r.error());
  // Both statuses count as success, so callers must test Data to learn whether a table came.
  // Handing back the tag asked with lets them store ETag without a special case.
  if (r->Status == 304 || r->Status == 404) return Asset{std::nullopt, std::string(etag)};
  if (!is2xx(r->Status)) return Fail(HTTPError{r->Status, r->Body}.Err());
  return Asset{std::move(r->Body), r->Header.Get("ETag")};
}

common::Result<std::string> Client::Register(const common::Ctx& ctx, const JSONBody& body) {
  return postJSON(ctx, "/probe/register", body);
}

common::Status Client::Unenroll(const common::Ctx& ctx) {
  auto b = postJSON(ctx, "/probe/unenroll", JSONBody(common::json::Json::object()));
  if (!b) return Fail(b.error());
  return common::Ok();
}

common::Status Client::Metrics(const common::Ctx& ctx, const JSONBody& batch, std::string_view idem) {
  // The key comes from the caller, so a batch sent again can carry the same one. Events and Diag
  // pass an empty key.
  auto b = gzipPost(ctx, "/probe/metrics", batch, idem);
  if (!b) return Fail(b.error());
  return common::Ok();
}

common::Status Client::Events(const common::Ctx& ctx, const JSONBody& batch) {
  auto b = gzipPost(ctx, "/probe/events", batch, "");
  if (!b) return Fail(b.error());
  return common::Ok();
}

common::Status Client::Diag(const common::Ctx& ctx, const JSONBody& report) {
  auto b = gzipPost(ctx, "/probe/diag", report, "");
  if (!b) return Fail(b.error());
  return common::Ok();
}

// ---------------------------------------------------------------- stand-alone

common::Result<EnrollResp> Enroll(const common::Ctx& ctx, std::string_view center, const JSONBody& body,
                                  const TrustForTest& trust) {
  auto enc = body.Encode();
  if (!enc) return Fail(enc.error());
  // An empty source is no IP address, so the connection stays unbound. The transport lives for
  // this one call.
  auto hc = NewHTTPClient("", kTimeout, trust);
  HTTPRequest req;
  req.Method = "POST";
  req.URL = trimSlashes(center) + "/probe/enroll";
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("User-Agent", UserAgent());
  req.Body = std::move(*enc);
  req.MaxBody = kStandaloneBody;
  auto r = hc->Do(ctx, req);
  if (!r) return Fail(r.error());
  // Do returns any final status as an answer, so 401 and 5xx are also turned into errors here,
  // unlike in the Client operations.
  if (!is2xx(r->Status)) return Fail(EnrollError{r->Status, r->Body}.Err());
  return decode<EnrollResp>(r->Body, "enroll", [](ObjectReader& rd, EnrollResp& e) {
    rd.Int("probe_id", e.ProbeID).String("name", e.Name).String("status", e.Status);
  });
}

common::Result<Meta> ReleaseMeta(const common::Ctx& ctx, const std::vector<std::string>& centers,
                                 std::string_view version, const TrustForTest& trust) {
  // Without this check the loop would not run and the default-constructed error would be returned.
  if (centers.empty()) return Fail("no centers configured");
  auto hc = NewHTTPClient("", kTimeout, trust);
  common::Error last;
  for (const auto& c : centers) {
    HTTPRequest req;
    req.URL = fmt::format("{}/probe/releases/meta/{}?os=linux", trimSlashes(c),
                          version.empty() ? std::string_view("latest") : version);
    req.Header.Set("User-Agent", UserAgent());
    req.Header.Set("Accept", "application/json");
    req.MaxBody = kStandaloneBody;
    // The time limit applies to each center anew: three silent ones can take 90 s, unless ctx ends
    // sooner. Once ctx is done, the remaining centers fail without connecting.
    auto r = hc->Do(ctx, req);
    if (!r) {
      last = r.error();
      continue;
    }
    if (is2xx(r->Status)) {
      // A 2xx answer settles the search even when its JSON does not decode; later centers are not
      // tried.
      return decode<Meta>(r->Body, "release meta", [](ObjectReader& rd, Meta& m) {
        rd.String("version", m.Version)
            .String("os", m.OS)
            .String("channel", m.Channel)
            .String("url", m.URL)
            .String("api_url", m.APIURL)
            .Int("size", m.Size)
            .String("sha256", m.Sha256)
            .String("signature", m.Signature)
            .String("min_installer", m.MinInstaller)
            .String("pubkey", m.Pubkey)
            .String("notes", m.Notes)
            .String("published_at", m.PublishedAt);
      });
    }
    HTTPError he{r->Status, r->Body};
    if (r->Status == 404) return Fail(he.Err());
    // Any other status, such as 503, moves on to the next center. Only the latest failure is kept,
    // so the caller sees the error of the last center tried.
    last = he.Err();
  }
  return Fail(last);
}

}  // namespace api
