// The center API client: every HTTP exchange of the probe with its centers.
//
// NewHTTPClient builds the transport every exchange uses (time limits,
// keep-alive, source binding, TLS verification, HTTP/2, redirect policy,
// connection reuse). A Client adds the probe's identity on top: the ordered
// center list and its rotation after repeated failures, the bearer token,
// JSON and gzip bodies, and the mapping of answers to errors. One Client is
// shared by every worker thread. Enroll and ReleaseMeta run without a token
// and outside the rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/lock_guarded.h"
#include "common/result.h"

namespace api {

using Millis = std::chrono::milliseconds;

// Most bytes of an answer kept by Client exchanges (64 MiB).
inline constexpr size_t kMaxBody = size_t{64} << 20;
// Time limit of every Client, Enroll and ReleaseMeta exchange.
inline constexpr Millis kTimeout{30'000};

// The answer to every 401: recognised by identity, also when wrapped; kind
// Unauthorized, status 401.
extern const common::Error ErrUnauthorized;

// "velto-probe/<version> (linux; <arch>)".
std::string UserAgent();

// ---------------------------------------------------------------- transport

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  // Replaces every earlier value of the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::optional<std::string> Body;  // none: no body at all
  size_t MaxBody = kMaxBody;        // bytes of the answer kept, the rest dropped
};

struct HTTPResponse {
  long Status = 0;
  std::string Body;
  Headers Header;
  std::string Proto;  // "HTTP/2" or "HTTP/1.1"
  std::string URL;    // where the answer came from, after redirects
};

// Trust settings for tests only: CAFile replaces the system trust store by a
// test authority. Verification of chain and host name stays on; nothing
// turns it off.
struct TrustForTest {
  std::string CAFile;
};

// An HTTP client with fixed settings. Safe to use from several threads.
class HTTPClient {
 public:
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request and reads the answer, following redirects. An answer
  // whose body cannot be read completely is a failure (a body beyond
  // MaxBody is not: it is cut there). Stops when ctx is done.
  common::Result<HTTPResponse> Do(const common::Ctx& ctx, const HTTPRequest& req) const;
  // Whether the request can be sent at all (method, header fields, URL);
  // Do checks the same before sending.
  static common::Status Check(const HTTPRequest& req);
  // Closes the connections kept for reuse; exchanges under way finish.
  void CloseIdleConnections() const;
  // The source address outgoing connections are bound to ("" when none).
  const std::string& BoundTo() const { return bound_; }

 private:
  struct Pooled;
  friend std::shared_ptr<HTTPClient> NewHTTPClient(std::string_view, Millis, const TrustForTest&);
  HTTPClient() = default;
  struct Hop;
  common::Result<Hop> transfer(const common::Ctx& ctx, const HTTPRequest& req,
                               common::SteadyClock::time_point deadline) const;
  std::unique_ptr<Pooled> acquire(const std::string& origin) const;
  void release(std::unique_ptr<Pooled> p) const;

  std::string bound_;
  Millis timeout_{kTimeout};
  std::string caFile_;
  mutable common::LockGuarded<std::vector<std::unique_ptr<Pooled>>> idle_;
};

// The transport of every exchange: connect 10 s, TCP keep-alive every 30 s,
// bound to `source` when it is an IP address (anything else is ignored),
// verified TLS, HTTP/2 when offered, answer headers and the whole exchange
// within `timeout`, at most 4 idle connections kept (90 s each), no proxy,
// at most 10 redirects, gzip answers decoded.
std::shared_ptr<HTTPClient> NewHTTPClient(std::string_view source, Millis timeout,
                                          const TrustForTest& trust = {});

// ---------------------------------------------------------------- errors

// An answer with an unexpected status: "http <code>: <body shortened>", of
// kind Http (Unauthorized for 401) with the status kept in the Error: callers
// read err.kind() and err.HttpStatus(), never the text.
struct HTTPError {
  long Code = 0;
  std::string Body;
  std::string Text() const;
  common::Error Err() const;
};
// An enrollment refused by the center: "enroll: http <code>: <body shortened>".
struct EnrollError {
  long Code = 0;
  std::string Body;
  std::string Text() const;
  common::Error Err() const;
};

// Body text for display: white space trimmed, more than 200 bytes cut to 200
// followed by "…" (by bytes, so a character may be split).
std::string ShortBody(std::string_view body);

// ---------------------------------------------------------------- bodies

// A value sent as JSON: an nlohmann value, a function writing a record with
// the project's writer, or text already encoded (checked before sending).
class JSONBody {
 public:
  JSONBody(const common::json::Json& v);  // NOLINT(google-explicit-constructor)
  JSONBody(std::function<void(common::json::Writer&)> write);  // NOLINT
  static JSONBody Raw(std::string encoded);
  // Text already encoded that its caller keeps while the body is in use.
  static JSONBody View(std::string_view encoded);
  common::Result<std::string> Encode() const;
  // The same without a copy of text the body holds already; what has to be
  // encoded is kept in `buf`.
  common::Result<std::string_view> Encode(std::string& buf) const;

 private:
  JSONBody() = default;
  std::function<common::Result<std::string>()> encode_;  // or else the text:
  std::shared_ptr<const std::string> own_;
  std::string_view text_;
};

// Random bytes for keys and tokens; the default is the system's CSPRNG.
using RandomSource = std::function<void(std::span<uint8_t>)>;
void CryptoRandom(std::span<uint8_t> out);

// A new idempotency key: 32 lower-case hex digits of 16 random bytes.
std::string NewIdem(const RandomSource& rand = CryptoRandom);
// A new probe token: "velto_" and 48 lower-case hex digits of 24 random bytes.
std::string NewToken(const RandomSource& rand = CryptoRandom);

// ---------------------------------------------------------------- records

struct HeartbeatResp {
  bool ReloadConfig = false;
  bool CommandsPending = false;
  double ServerTime = 0;
  std::string Status;
};

struct Command {
  int64_t ID = 0;
  std::string Type;
  common::json::Json Payload;  // kept as sent, read by the command handlers
};

struct EnrollResp {
  int64_t ProbeID = 0;
  std::string Name;
  std::string Status;
};

struct Meta {
  std::string Version, OS, Channel, URL, APIURL;
  int64_t Size = 0;
  std::string Sha256, Signature, MinInstaller, Pubkey, Notes, PublishedAt;
};

// The ASN table answer: Data is absent when the center had nothing new (304)
// or nothing at all (404); ETag is then the tag that was asked with.
struct Asset {
  std::optional<std::string> Data;
  std::string ETag;
};

// ---------------------------------------------------------------- client

class Client {
 public:
  // centers in order of preference (empty: the built-in default center).
  static std::unique_ptr<Client> New(std::vector<std::string> centers, std::string token,
                                     const TrustForTest& trust = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Binds later connections to this source address; exchanges under way
  // finish on the previous transport.
  void SetSource(std::string_view source);

  // GET /probe/config; absent on 304.
  common::Result<std::optional<std::string>> Config(const common::Ctx& ctx, std::string_view etag);
  common::Result<HeartbeatResp> Heartbeat(const common::Ctx& ctx, const JSONBody& body);
  common::Result<std::vector<Command>> Commands(const common::Ctx& ctx);
  common::Status CommandResult(const common::Ctx& ctx, int64_t id, bool ok, const JSONBody& result);
  common::Result<Asset> AsnAsset(const common::Ctx& ctx, std::string_view etag);
  // The raw answer: the center configuration.
  common::Result<std::string> Register(const common::Ctx& ctx, const JSONBody& body);
  common::Status Unenroll(const common::Ctx& ctx);
  common::Status Metrics(const common::Ctx& ctx, const JSONBody& batch, std::string_view idem);
  common::Status Events(const common::Ctx& ctx, const JSONBody& batch);
  common::Status Diag(const common::Ctx& ctx, const JSONBody& report);

  // The exchange primitives the endpoints are built on.
  void rotate();
  void ok();
  // The current center's answer. No answer is an error, and so are the
  // answers no endpoint takes: 401 (ErrUnauthorized) and 5xx (kind Http,
  // with the status); a 5xx or no answer counts toward rotation.
  common::Result<HTTPResponse> do_(const common::Ctx& ctx, std::string_view method, std::string_view path,
                                   const Headers& headers, const std::optional<std::string>& body);
  common::Result<std::string> postJSON(const common::Ctx& ctx, std::string_view path,
                                       const JSONBody& value);
  common::Result<std::string> gzipPost(const common::Ctx& ctx, std::string_view path,
                                       const JSONBody& value, std::string_view idem);

  // Views of the state, for diagnostics and tests.
  std::string Current() const;
  int Failures() const;
  std::string Source() const;
  std::shared_ptr<HTTPClient> Transport() const;

 private:
  Client(std::vector<std::string> centers, std::string token, TrustForTest trust);
  // The request to `base` + `path` with the probe's identity and `headers`.
  HTTPRequest request(std::string_view base, std::string_view method, std::string_view path,
                      const Headers& headers, const std::optional<std::string>& body) const;
  common::Result<std::string> mapped(const common::Ctx& ctx, std::string_view path,
                                     const Headers& headers, std::string body);

  struct State {
    size_t idx = 0;
    int fails = 0;
    std::shared_ptr<HTTPClient> hc;
    std::string local;
  };
  const std::vector<std::string> centers_;  // never empty, never changed
  const std::string token_;
  const TrustForTest trust_;
  common::LockGuarded<State> st_;
};

// ---------------------------------------------------------------- stand-alone

// POST <center without trailing "/">/probe/enroll, without token.
common::Result<EnrollResp> Enroll(const common::Ctx& ctx, std::string_view center,
                                  const JSONBody& body, const TrustForTest& trust = {});
// The release record of `version` ("" asks for "latest"), from the first
// center that answers; a 404 ends the search.
common::Result<Meta> ReleaseMeta(const common::Ctx& ctx, const std::vector<std::string>& centers,
                                 std::string_view version, const TrustForTest& trust = {});

// gzip stream of data at the default level.
common::Result<std::string> Gzip(std::string_view data);

}  // namespace api
