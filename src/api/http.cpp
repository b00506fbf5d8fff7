// The transport on libcurl.
//
// Each pooled entry is one easy handle driven through its own multi handle,
// whose connection cache holds the entry's one kept-alive connection. The
// multi handle lets a waiting exchange be woken at once when the stop token
// fires, and lets us enforce the answer-header limit that libcurl lacks.
// Redirects are followed here rather than by libcurl, so that the method,
// body and Authorization rules are ours.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "api/client.h"
#include "api/transfer.h"
#include "common/gofmt.h"

namespace api {

namespace {

using common::Fail;
using common::SteadyClock;

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kKeepAliveS = 30;
constexpr long kIdleS = 90;
constexpr size_t kMaxIdle = 4;
constexpr int kMaxRedirects = 10;
constexpr auto kPollSlice = Millis{1000};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

bool validValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct URLParts {
  std::string scheme, host, port;
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

common::Result<URLParts> parseURL(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return Fail("out of memory");
  URLParts out;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  auto part = [&](CURLUPart p, std::string& dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(h, p, &v, flags) == CURLUE_OK && v) dst = v;
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    part(CURLUPART_SCHEME, out.scheme, 0);
    part(CURLUPART_HOST, out.host, 0);
    part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return Fail(common::ErrorKind::Parse, "parse {}: {}", common::Q(url), lowerFirst(curl_url_strerror(rc)));
  out.scheme = lower(out.scheme);
  out.host = lower(out.host);
  return out;
}

// Whether dest is the host itself or one of its subdomains (never for
// address literals).
bool domainOrSubdomain(std::string_view dest, std::string_view host) {
  if (dest == host) return true;
  if (host.find(':') != std::string_view::npos || host.starts_with('[')) return false;
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1) return false;
  return dest.size() > host.size() && dest.ends_with(host) &&
         dest[dest.size() - host.size() - 1] == '.';
}

std::string protoName(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    default: return "HTTP/1.1";
  }
}

// What one transfer collects through libcurl's callbacks.
struct Xfer {
  size_t maxBody = kMaxBody;
  std::string body;
  bool truncated = false;
  bool headersDone = false;
  Headers header;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  size_t len = size * n;
  size_t room = x->maxBody - x->body.size();
  if (len > room) {
    x->body.append(data, room);
    x->truncated = true;
    return 0;  // stops the transfer; what fits is kept
  }
  x->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Xfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after 1xx): forget the previous fields.
    x->header = Headers{};
    x->headersDone = false;
    return len;
  }
  if (line.empty()) {
    // End of a header block. Interim answers (1xx) are followed by another.
    x->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->header.Add(common::TrimSpace(line.substr(0, colon)), common::TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  bool add(const std::string& s) {
    auto* n = curl_slist_append(l, s.c_str());
    if (!n) return false;
    l = n;
    return true;
  }
};

}  // namespace

struct HTTPClient::Pooled {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
  SteadyClock::time_point idleSince;

  Pooled() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Pooled() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the kept connection
  }
  bool ok() const { return easy && multi; }
};

struct HTTPClient::Hop {
  long status = 0;
  std::string body;
  Headers header;
  std::string proto;
  std::string redirect;  // absolute Location, "" when none
};

HTTPClient::~HTTPClient() { CloseIdleConnections(); }

void HTTPClient::CloseIdleConnections() const {
  std::vector<std::unique_ptr<Pooled>> gone;
  gone.swap(*idle_.lock());
  // gone is released here, outside the lock.
}

std::unique_ptr<HTTPClient::Pooled> HTTPClient::acquire(const std::string& origin) const {
  std::vector<std::unique_ptr<Pooled>> stale;
  std::unique_ptr<Pooled> got;
  {
    auto pool = idle_.lock();
    auto now = SteadyClock::now();
    for (auto it = pool->begin(); it != pool->end();) {
      if (now - (*it)->idleSince >= std::chrono::seconds(kIdleS)) {
        stale.push_back(std::move(*it));
        it = pool->erase(it);
      } else {
        ++it;
      }
    }
    // The most recently used entry for this origin, else the most recent one.
    auto match = std::find_if(pool->rbegin(), pool->rend(),
                              [&](const auto& p) { return p->origin == origin; });
    if (match == pool->rend() && !pool->empty()) match = pool->rbegin();
    if (match != pool->rend()) {
      got = std::move(*match);
      pool->erase(std::next(match).base());
    }
  }
  if (!got) got = std::make_unique<Pooled>();
  return got;
}

void HTTPClient::release(std::unique_ptr<Pooled> p) const {
  std::unique_ptr<Pooled> evicted;
  p->idleSince = SteadyClock::now();
  auto pool = idle_.lock();
  if (pool->size() >= kMaxIdle) {
    evicted = std::move(pool->front());
    pool->erase(pool->begin());
  }
  pool->push_back(std::move(p));
  // evicted (the longest idle) is closed after the lock is released: it is
  // declared first, so destroyed after the lock handle.
}

std::shared_ptr<HTTPClient> NewHTTPClient(std::string_view source, Millis timeout,
                                          const TrustForTest& trust) {
  globalInit();
  std::shared_ptr<HTTPClient> c(new HTTPClient());
  std::string src(source);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, src.c_str(), &a4) == 1 || inet_pton(AF_INET6, src.c_str(), &a6) == 1)
    c->bound_ = src;
  c->timeout_ = timeout;
  c->caFile_ = trust.CAFile;
  return c;
}

namespace {

// The method and body of the request.
void setMethod(CURL* e, const HTTPRequest& req) {
  static const std::string kEmpty;
  const std::string* body = req.Body ? &*req.Body : nullptr;
  if (!body && (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH")) body = &kEmpty;
  if (body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
    if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

}

// Every option of an exchange but its method and body.
void setOptions(CURL* e, const HTTPRequest& req, Xfer& x, char* errbuf, curl_slist* headers, const std::string& iface,
                const std::string& caFile) {
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveS);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveS);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleS);
  if (!iface.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, iface.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  SetExchangeOptions(e, headers, onHeader, onBody, &x);
}

// The request's header lines, and empty ones that keep libcurl from adding
// its own defaults the request did not ask for.
void addHeaderLines(SList& hl, const HTTPRequest& req) {
  for (const auto& [k, v] : req.Header.All()) hl.add(v.empty() ? k + ";" : k + ": " + v);
  if (!req.Header.Has("Accept")) hl.add("Accept:");
  if (!req.Header.Has("Content-Type")) hl.add("Content-Type:");
  hl.add("Expect:");
}

// How a driven exchange ended: answered (a body cut at its limit included),
// or cut short or failed for `cause` of `kind`.
struct Ending {
  bool answered = false;
  std::string cause;
  // Every reason to abort is a time limit but the stop signal.
  common::ErrorKind kind = common::ErrorKind::Timeout;
};

// Runs the prepared exchange until the answer is in, the stop signal, the
// caller's deadline, or a time limit: `headerDeadline` for the header block,
// `deadline` for the whole answer.
Ending runExchange(CURLM* m, CURL* e, const common::Ctx& ctx, const Xfer& x, const char* errbuf,
                   SteadyClock::time_point headerDeadline, SteadyClock::time_point deadline) {
  Ending end;
  Driven d = Drive(
      m, e, ctx,
      [&](SteadyClock::time_point now) -> std::string {
        if (ctx.Stopped()) {
          end.kind = common::ErrorKind::Canceled;
          return "canceled";
        }
        if (ctx.Expired()) return "context deadline exceeded";
        if (!x.headersDone && now >= headerDeadline) return "timeout awaiting response headers";
        if (now >= deadline) return "timeout exceeded while reading body";
        return "";
      },
      [&] { return x.headersDone ? deadline : headerDeadline; }, kPollSlice);
  end.cause = std::move(d.abortCause);
  if (d.finished && (d.result == CURLE_OK || (d.result == CURLE_WRITE_ERROR && x.truncated))) {
    end.answered = true;
  } else if (d.finished) {
    end.kind = d.result == CURLE_OPERATION_TIMEDOUT ? common::ErrorKind::Timeout : common::ErrorKind::Io;
    end.cause = errbuf[0] ? lowerFirst(errbuf) : lowerFirst(curl_easy_strerror(d.result));
    if (x.headersDone) end.cause = "reading body: " + end.cause;
  }
  return end;
}

// What libcurl tells of an answered exchange: the status, the protocol
// and the absolute target of a redirect ("" when none).
void readAnswer(CURL* e, long& status, std::string& proto, std::string& redirect) {
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long ver = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
  proto = protoName(ver);
  char* loc = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) redirect = loc;
}

}  // namespace

common::Result<HTTPClient::Hop> HTTPClient::transfer(const common::Ctx& ctx, const HTTPRequest& req,
                                                     SteadyClock::time_point deadline) const {
  auto parts = parseURL(req.URL);
  if (!parts) return Fail(parts.error());
  // The cause stays an error of its own, so that a caller that names the
  // request itself can tell just the cause.
  auto failWith = [&](std::string_view cause, common::ErrorKind kind = common::ErrorKind::Io) {
    return Fail(common::Wrap(common::Error(std::string(cause), kind), "{} {}", lower(req.Method), common::Q(req.URL)));
  };

  if (ctx.Stopped()) return failWith("canceled", common::ErrorKind::Canceled);
  if (ctx.Expired()) return failWith("context deadline exceeded", common::ErrorKind::Timeout);
  auto p = acquire(parts->origin());
  if (!p->ok()) return failWith("cannot create transfer");
  p->origin = parts->origin();
  CURL* e = p->easy;
  curl_easy_reset(e);

  Xfer x;
  x.maxBody = req.MaxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList hl;
  addHeaderLines(hl, req);
  if (LimitToHTTP(e) != CURLE_OK) return failWith("cannot limit protocols");
  const std::string iface = bound_.empty() ? "" : "host!" + bound_;
  setOptions(e, req, x, errbuf, hl.l, iface, caFile_);
  setMethod(e, req);

  const auto headerDeadline = std::min(deadline, SteadyClock::now() + timeout_);
  Ending end = runExchange(p->multi, e, ctx, x, errbuf, headerDeadline, deadline);
  Hop hop;
  if (end.answered) readAnswer(e, hop.status, hop.proto, hop.redirect);
  // Removing an unfinished transfer closes its connection; a finished one
  // stays in the entry's cache for the next exchange.
  curl_multi_remove_handle(p->multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  release(std::move(p));

  if (!end.cause.empty()) return failWith(end.cause, end.kind);
  hop.body = std::move(x.body);
  hop.header = std::move(x.header);
  return hop;
}

common::Status HTTPClient::Check(const HTTPRequest& req) {
  if (!isToken(req.Method)) return Fail(common::ErrorKind::Parse, "invalid method {}", common::Q(req.Method));
  for (const auto& [k, v] : req.Header.All()) {
    if (!isToken(k)) return Fail(common::ErrorKind::Parse, "invalid header field name {}", common::Q(k));
    if (!validValue(v)) return Fail(common::ErrorKind::Parse, "invalid header field value for {}", common::Q(k));
  }
  auto u = parseURL(req.URL);
  if (!u) return Fail(u.error());
  return common::Ok();
}

common::Result<HTTPResponse> HTTPClient::Do(const common::Ctx& ctx, const HTTPRequest& in) const {
  if (auto st = Check(in); !st) return Fail(st.error());
  auto first = parseURL(in.URL);
  if (!first) return Fail(first.error());

  auto deadline = SteadyClock::now() + timeout_;
  if (ctx.Deadline()) deadline = std::min(deadline, *ctx.Deadline());

  HTTPRequest req = in;
  bool stripAuth = false;
  for (int redirects = 0;; ++redirects) {
    auto hop = transfer(ctx, req, deadline);
    if (!hop) return Fail(hop.error());
    long s = hop->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || hop->redirect.empty()) {
      HTTPResponse r;
      r.Status = s;
      r.Body = std::move(hop->body);
      r.Header = std::move(hop->header);
      r.Proto = std::move(hop->proto);
      r.URL = req.URL;
      return r;
    }
    if (redirects >= kMaxRedirects)
      return Fail("{} {}: stopped after {} redirects", lower(req.Method), common::Q(req.URL),
                  kMaxRedirects);
    auto next = parseURL(hop->redirect);
    if (!next) return Fail("{} {}: bad redirect: {}", lower(req.Method), common::Q(req.URL), next.error());
    if (s == 301 || s == 302 || s == 303) {
      if (req.Method != "GET" && req.Method != "HEAD") req.Method = "GET";
      if (req.Body) {
        req.Body.reset();
        for (auto h : {"Content-Type", "Content-Encoding", "Content-Length", "Idempotency-Key"})
          req.Header.Del(h);
      }
    }
    // Credentials go only where the first request went, and never from
    // https down to plain http (where anyone on the path could read them).
    if (!stripAuth && (!domainOrSubdomain(next->host, first->host) || (first->scheme == "https" && next->scheme != "https")))
      stripAuth = true;
    if (stripAuth) {
      for (auto h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.Header.Del(h);
    }
    req.URL = hop->redirect;
  }
}

// ---------------------------------------------------------------- Headers

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

Driven Drive(CURLM* m, CURL* e, const common::Ctx& ctx,
             const std::function<std::string(SteadyClock::time_point now)>& overdue,
             const std::function<SteadyClock::time_point()>& waitUntil, Millis slice) {
  Driven d;
  curl_multi_add_handle(m, e);
  std::stop_callback wake(ctx.Token(), [m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      d.abortCause = lowerFirst(curl_multi_strerror(mc));
      return d;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        d.result = msg->data.result;
        d.finished = true;
      }
    }
    if (d.finished) return d;
    auto now = SteadyClock::now();
    d.abortCause = overdue(now);
    if (!d.abortCause.empty()) return d;
    auto wait = std::clamp(std::chrono::duration_cast<Millis>(waitUntil() - now) + Millis{1}, Millis{1}, slice);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

void SetExchangeOptions(CURL* e, curl_slist* headers, curl_write_callback onHeader, curl_write_callback onBody,
                        void* user) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, user);
}

CURLcode LimitToHTTP(CURL* e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  constexpr long kHTTP = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  CURLcode rc = curl_easy_setopt(e, CURLOPT_PROTOCOLS, kHTTP);
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, kHTTP);
#pragma GCC diagnostic pop
  return rc;
}

}  // namespace api
