// The Client core: identity headers, center rotation, status mapping, JSON
// and gzip bodies; the error records and the random keys.
#include "api/client.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "common/gofmt.h"
#include "config/local.h"
#include "config/paths.h"
#include "logx/logx.h"

namespace api {

namespace {

// Sends requests to one of several centers and turns the answers into bodies or errors. postJSON
// and gzipPost encode a value and pass it through mapped to do_, which picks the center and
// transport, sends once and updates the failure count. A missing answer or a 5xx goes to rotate,
// which may change the center for later requests; any other answer resets the count. Center index,
// count, source and transport sit behind one lock, which is not held while a request is under way.
constexpr logx::Log kLog{"api"};
constexpr size_t kShortBody = 200;

using common::Fail;

std::string hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The error of an answer with an unexpected status: kind Unauthorized for a
// 401, Http for any other, the status kept.
common::Error statusError(std::string text, long code) {
  return common::Error(std::move(text), code == 401 ? common::ErrorKind::Unauthorized : common::ErrorKind::Http, code);
}

}  // namespace

const common::Error ErrUnauthorized = common::MakeSentinel("401 unauthorized", common::ErrorKind::Unauthorized, 401);

std::string UserAgent() { return fmt::format("velto-probe/{} (linux; {})", config::Version(), config::Arch()); }

// ---------------------------------------------------------------- errors

std::string ShortBody(std::string_view body) {
  std::string_view t = common::TrimSpace(body);
  if (t.size() <= kShortBody) return std::string(t);
  return fmt::format("{}…", t.substr(0, kShortBody));
}

std::string HTTPError::Text() const { return fmt::format("http {}: {}", Code, ShortBody(Body)); }
common::Error HTTPError::Err() const { return statusError(Text(), Code); }

std::string EnrollError::Text() const { return fmt::format("enroll: http {}: {}", Code, ShortBody(Body)); }
common::Error EnrollError::Err() const { return statusError(Text(), Code); }

// ---------------------------------------------------------------- bodies

JSONBody::JSONBody(const common::json::Json& v) {
  encode_ = [v]() -> common::Result<std::string> { return common::json::Encode(v); };
}

JSONBody::JSONBody(std::function<void(common::json::Writer&)> write) {
  // write runs at each Encode, not here, so whatever it refers to must live until the last of
  // them.
  encode_ = [write = std::move(write)]() -> common::Result<std::string> {
    std::string out;
    common::json::Writer w(&out);
    write(w);
    return out;
  };
}

JSONBody JSONBody::Raw(std::string encoded) {
  JSONBody b;
  // The string sits on the heap under shared ownership, so copies of the body share it and its
  // address stays put for text_.
  b.own_ = std::make_shared<const std::string>(std::move(encoded));
  b.text_ = *b.own_;
  return b;
}

JSONBody JSONBody::View(std::string_view encoded) {
  JSONBody b;
  // Nothing is copied here: the caller's text must outlive this body, its copies and the views
  // that Encode(buf) returns.
  b.text_ = encoded;
  return b;
}

common::Result<std::string> JSONBody::Encode() const {
  std::string buf;
  auto v = Encode(buf);
  if (!v) return Fail(v.error());
  // The same address means the text was built in buf, which can be returned as it is. Otherwise it
  // belongs to a Raw or View body and is copied.
  if (v->data() == buf.data()) return buf;
  return std::string(*v);
}

common::Result<std::string_view> JSONBody::Encode(std::string& buf) const {
  if (encode_) {
    auto r = encode_();
    if (!r) return Fail(r.error());
    buf = std::move(*r);
    return std::string_view(buf);
  }
  if (!common::json::Json::accept(text_.begin(), text_.end())) return Fail("json: invalid encoded value");
  return text_;
}

common::Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of its
  // own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: init failed");
  // Rows compress to a fraction of their text: the output starts at a
  // quarter of it and grows as needed, rather than at the worst case.
  const size_t bound = deflateBound(&z, data.size()) + 32;
  std::string out(std::min(bound, data.size() / 4 + 256), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    // Set again each round, since growing the string may move it; total_out marks where the output
    // goes on.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = deflate(&z, Z_FINISH);
    // Z_OK or Z_BUF_ERROR means the output ran full before the end, so the string grows by half,
    // at least 256 bytes. For 4000 input bytes it starts at 1256 and then becomes 1884.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    out.resize(std::max(out.size() + out.size() / 2, out.size() + 256));
  }
  const size_t n = z.total_out;
  // Called before rc is judged, so the zlib state is freed on failure too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed ({})", rc);
  out.resize(n);
  return out;
}

void CryptoRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Without a working random source no key or token can be trusted.
    std::fputs("fatal: system random source failed\n", stderr);
    std::abort();
  }
}

std::string NewIdem(const RandomSource& rand) {
  uint8_t b[16];
  rand(b);
  return hex(b);
}

std::string NewToken(const RandomSource& rand) {
  uint8_t b[24];
  rand(b);
  return "velto_" + hex(b);
}

// ---------------------------------------------------------------- client

Client::Client(std::vector<std::string> centers, std::string token, TrustForTest trust)
    : centers_(std::move(centers)), token_(std::move(token)), trust_(std::move(trust)) {
  st_.lock()->hc = NewHTTPClient("", kTimeout, trust_);
}

std::unique_ptr<Client> Client::New(std::vector<std::string> centers, std::string token,
                                    const TrustForTest& trust) {
  // The list must hold at least one center, since do_ and Current index it without a check.
  if (centers.empty()) centers.emplace_back(config::DefaultCenter());
  return std::unique_ptr<Client>(new Client(std::move(centers), std::move(token), trust));
}

void Client::SetSource(std::string_view source) {
  // Declared outside the lock's scope, so that closing connections, and perhaps destroying the
  // transport, happens with the lock released.
  std::shared_ptr<HTTPClient> old;
  {
    auto s = st_.lock();
    if (s->local == source) return;
    s->local = std::string(source);
    old = std::exchange(s->hc, NewHTTPClient(source, kTimeout, trust_));
  }
  // Exchanges still holding the old transport finish on it; it goes away
  // with the last of them.
  if (old) old->CloseIdleConnections();
}

void Client::rotate() {
  std::string to;
  {
    auto s = st_.lock();
    s->fails++;
    // The third failure in a row moves on, wrapping from the last center to the first, and the
    // count starts afresh. Parallel requests share the count. With a single center it grows until
    // an answer resets it.
    if (s->fails > 2 && centers_.size() > 1) {
      s->idx = (s->idx + 1) % centers_.size();
      s->fails = 0;
      to = centers_[s->idx];
    }
  }
  if (!to.empty()) kLog.Warn("switching center → {}", to);
}

void Client::ok() { st_.lock()->fails = 0; }

HTTPRequest Client::request(std::string_view base, std::string_view method, std::string_view path,
                            const Headers& headers, const std::optional<std::string>& body) const {
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = std::string(base) + std::string(path);
  req.Body = body;
  req.Header.Set("User-Agent", UserAgent());
  req.Header.Set("Accept", "application/json");
  if (!token_.empty()) req.Header.Set("Authorization", "Bearer " + token_);
  if (body && headers.Get("Content-Type").empty()) req.Header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers.All()) req.Header.Set(k, v);
  return req;
}

common::Result<HTTPResponse> Client::do_(const common::Ctx& ctx, std::string_view method, std::string_view path,
                                         const Headers& headers, const std::optional<std::string>& body) {
  // Both are copied under the lock and used after it. The shared pointer keeps this transport
  // alive if SetSource swaps it meanwhile, and a switch of center does not touch a request already
  // built.
  std::shared_ptr<HTTPClient> hc;
  std::string base;
  {
    auto s = st_.lock();
    hc = s->hc;
    base = centers_[s->idx];
  }
  HTTPRequest req = request(base, method, path, headers, body);
  // A request that fails this check was never sent, so it does not count against the center.
  if (auto st = HTTPClient::Check(req); !st) return Fail(st.error());
  auto resp = hc->Do(ctx, req);
  if (!resp) {
    rotate();
    // "POST https://center/probe/metrics: <cause>": the request and the
    // center once, then why no answer came.
    const common::Error& err = resp.error();
    return Fail(common::Wrap(err.cause() ? err.cause() : err, "{} {}", method, req.URL));
  }
  if (resp->Status >= 500) {
    rotate();
    return Fail(statusError(fmt::format("{} {}: server {}", method, req.URL, resp->Status), resp->Status));
  }
  // Any status below 500 shows that the center works, so even a 401 or 404 resets the count. That
  // is why this comes before the 401 test.
  ok();
  if (resp->Status == 401) return Fail(ErrUnauthorized);
  return resp;
}

common::Result<std::string> Client::mapped(const common::Ctx& ctx, std::string_view path,
                                            const Headers& headers, std::string body) {
  auto r = do_(ctx, "POST", path, headers, std::move(body));
  if (!r) return Fail(r.error());
  // Judges what do_ lets through: a 401 or a 5xx has already become an error there, so this
  // catches the other statuses outside 2xx.
  if (r->Status < 200 || r->Status > 299) return Fail(HTTPError{r->Status, r->Body}.Err());
  return std::move(r->Body);
}

common::Result<std::string> Client::postJSON(const common::Ctx& ctx, std::string_view path,
                                             const JSONBody& value) {
  auto enc = value.Encode();
  if (!enc) return Fail(enc.error());
  return mapped(ctx, path, Headers{}, std::move(*enc));
}

common::Result<std::string> Client::gzipPost(const common::Ctx& ctx, std::string_view path,
                                             const JSONBody& value, std::string_view idem) {
  // Must live until Gzip has read the text, because enc may be a view into it.
  std::string buf;
  auto enc = value.Encode(buf);
  if (!enc) return Fail(enc.error());
  auto gz = Gzip(*enc);
  if (!gz) return Fail(gz.error());
  Headers h;
  h.Set("Content-Type", "application/json");
  h.Set("Content-Encoding", "gzip");
  // The key comes from the caller, so sending the same data again must pass the same key for the
  // receiver to recognise the repeat.
  if (!idem.empty()) h.Set("Idempotency-Key", idem);
  return mapped(ctx, path, h, std::move(*gz));
}

std::string Client::Current() const {
  return centers_[st_.read_only_lock()->idx];
}

// Also 0 right after a switch of center, so 0 does not prove that the last request was answered.
int Client::Failures() const { return st_.read_only_lock()->fails; }

std::string Client::Source() const { return st_.read_only_lock()->local; }

std::shared_ptr<HTTPClient> Client::Transport() const {
  // The caller becomes a co-owner, so the object outlives a later SetSource, though its idle
  // connections are closed then.
  return st_.read_only_lock()->hc;
}

}  // namespace api
