// The HTTP check: one exchange with its own libcurl client, redirects
// followed here so that every connection goes through the check's dial
// rules, status and body tests on the final answer.
//
// Dialling: the URL's own host is pinned to Request.IP (CURLOPT_CONNECT_TO),
// so TLS still sends and verifies the URL's host name; hosts reached by
// redirects are resolved in the check's family through Request.Resolve.
// libcurl never resolves a name itself.
//
// A redirect into a loopback, link-local or unspecified address (the host
// itself, a cloud's metadata service) is refused unless the check's own
// target is such an address already (a check of a local service keeps its
// local redirects) or its parameters say "allow_local_redirects": true.
#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "api/client.h"
#include "api/transfer.h"
#include "checks/checks.h"
#include "checks/net.h"
#include "common/gofmt.h"

namespace checks {

namespace {

using common::SteadyClock;

constexpr long kConnectTimeoutMs = 10'000;
constexpr auto kHeaderTimeout = 15s;
constexpr auto kOverallTimeout = 20s;
constexpr size_t kMaxBody = 1 << 20;
constexpr int kMaxRequests = 10;
constexpr auto kPollSlice = 100ms;

// Where a redirect from a public target must not lead.
bool isLocalAddress(std::string_view text) {
  static const common::Prefix kLocal[] = {
      *common::Prefix::Parse("127.0.0.0/8"),    *common::Prefix::Parse("0.0.0.0/8"),
      *common::Prefix::Parse("169.254.0.0/16"), *common::Prefix::Parse("::1/128"),
      *common::Prefix::Parse("::/128"),         *common::Prefix::Parse("fe80::/10"),
  };
  auto ip = common::IP::Parse(text.substr(0, text.find('%')));
  if (!ip) return false;
  auto bare = ip->Unmap();
  return std::any_of(std::begin(kLocal), std::end(kLocal), [&](const auto& p) { return p.Contains(bare); });
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// libcurl's messages start with a capital; errors here are lower case, but
// names such as "OpenSSL" keep their spelling.
std::string lowerFirst(std::string s) {
  size_t wordEnd = s.find_first_of(" :/");
  std::string_view word = std::string_view(s).substr(0, wordEnd);
  bool plainWord = std::none_of(word.begin() + (word.empty() ? 0 : 1), word.end(),
                                [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
  if (!s.empty() && plainWord) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

struct URLParts {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;
};

std::optional<URLParts> parseURL(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  URLParts out;
  bool ok = false;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
      std::string hs = host;
      if (hs.size() >= 2 && hs.front() == '[' && hs.back() == ']') hs = hs.substr(1, hs.size() - 2);
      out.host = lower(hs);
      out.port = port;
      ok = !out.host.empty();
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  if (!ok) return std::nullopt;
  return out;
}

struct CurlFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct SList {
  curl_slist* l = nullptr;
  ~SList() { curl_slist_free_all(l); }
  void add(const std::string& s) {
    if (auto* n = curl_slist_append(l, s.c_str())) l = n;
  }
};

// What one request's callbacks collect.
struct Hop {
  SteadyClock::time_point start;  // of the whole check, for the first-byte time
  std::optional<SteadyClock::duration> firstByte;
  long status = 0;
  bool headersDone = false;  // a final (non-1xx) header block has ended
  std::string location;
  std::string body;
  bool capped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  size_t len = size * n;
  size_t room = kMaxBody - h->body.size();
  if (len > room) {
    h->body.append(data, room);
    h->capped = true;
    return 0;  // ends the transfer; what fits is kept
  }
  h->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  size_t len = size * n;
  if (!h->firstByte) h->firstByte = SteadyClock::now() - h->start;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    h->status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        h->status = std::stol(std::string(code));
    }
    h->location.clear();
    return len;
  }
  if (line.empty()) {
    if (h->status >= 200) h->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && lower(common::TrimSpace(line.substr(0, colon))) == "location")
    h->location = std::string(common::TrimSpace(line.substr(colon + 1)));
  return len;
}

struct Exchange {
  const common::Ctx& ctx;
  const Request& req;
  std::string method;
  std::string hostOverride;
  std::string firstHost;  // the URL's host, lower case
  bool insecure = false;
  bool allowLocal = false;  // redirects may lead into local addresses
  int sent = 0;             // requests dialled so far
  SteadyClock::time_point start, deadline;
  std::optional<SteadyClock::duration> ttfb;

  // The address to dial for a host, or the dial error.
  common::Result<std::string> dialAddress(const std::string& host) const {
    if (host == firstHost && !req.IP.empty()) return req.IP;
    if (common::IP::Parse(host)) return host;
    if (req.Resolve) {
      std::string a = req.Resolve(host, req.Family);
      if (!a.empty()) return a;
    }
    return common::Fail("no v{} address for {}", req.Family, host);
  }

  // Every option of one request: a fresh connection to `connectTo`, the
  // check's TLS rules, no proxy, no redirects followed by libcurl.
  void setOptions(CURL* e, const std::string& url, Hop& hop, char* errbuf, curl_slist* headers, curl_slist* connectTo,
                  const std::string& iface) const {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
    if (!req.Trust.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.Trust.CAFile.c_str());
    api::SetExchangeOptions(e, headers, onHeader, onBody, &hop);
    if (!iface.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, iface.c_str());
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  // The address a request to `url` dials. A redirect into a local address is
  // refused unless the first request went to one or they were allowed.
  common::Result<std::string> address(const std::string& url) {
    auto parts = parseURL(url);
    if (!parts) return common::Fail("bad url");
    auto addr = dialAddress(parts->host);
    if (!addr) return addr;
    if (sent++ == 0) {
      allowLocal = allowLocal || isLocalAddress(*addr);
    } else if (!allowLocal && isLocalAddress(*addr)) {
      return common::Fail("redirect to local address {} refused", *addr);
    }
    return addr;
  }

  // Runs the prepared transfer until it ends, the deadline or the stop
  // signal; what ended it early or made it fail, "" when it completed.
  std::string perform(CURLM* multi, CURL* e, const Hop& hop, const char* errbuf) {
    const auto hopStart = SteadyClock::now();
    api::Driven d = api::Drive(
        multi, e, ctx,
        [&](SteadyClock::time_point now) -> std::string {
          if (ctx.Stopped()) return "operation was canceled";
          if (ctx.Deadline() && now >= *ctx.Deadline()) return "context deadline exceeded";
          if (now >= deadline) return "timeout exceeded";
          // The answer's header is due 15 s after the request was sent.
          if (!hop.headersDone) {
            curl_off_t sentUs = 0;
            curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sentUs);
            if (sentUs > 0 && now >= hopStart + std::chrono::microseconds(sentUs) + kHeaderTimeout)
              return "timeout awaiting response headers";
          }
          return "";
        },
        [&] { return deadline; }, std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice));
    curl_multi_remove_handle(multi, e);
    if (d.abortCause.empty() && d.finished && d.result != CURLE_OK)
      return errbuf[0] ? lowerFirst(errbuf) : lowerFirst(curl_easy_strerror(d.result));
    return std::move(d.abortCause);
  }

  // One request to `url`; an error when no final header block arrived.
  common::Result<Hop> send(const std::string& url, bool keepHost) {
    auto fail = [&](std::string_view cause) { return common::Fail("{} {}: {}", lower(method), common::Q(url), cause); };
    auto addr = address(url);
    if (!addr) return fail(addr.error().text());

    std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return fail("cannot create transfer");
    CURL* e = easy.get();
    Hop hop;
    hop.start = start;
    char errbuf[CURL_ERROR_SIZE] = {0};
    SList headers;
    headers.add("User-Agent: " + api::UserAgent());
    headers.add("Accept:");
    if (keepHost && !hostOverride.empty()) headers.add("Host: " + hostOverride);
    SList connectTo;
    connectTo.add("::" + (addr->find(':') != std::string::npos ? "[" + *addr + "]" : *addr) + ":");

    if (api::LimitToHTTP(e) != CURLE_OK) return fail("cannot limit protocols");
    std::string iface;
    if (auto src = common::IP::Parse(req.Src)) iface = "host!" + src->String();
    setOptions(e, url, hop, errbuf, headers.l, connectTo.l, iface);

    std::string cause = perform(multi.get(), e, hop, errbuf);
    if (hop.firstByte) ttfb = hop.firstByte;
    // Once the final header block is in, a failing body read only ends the
    // body: the answer stands with what was read.
    if (hop.headersDone) return hop;
    return fail(cause.empty() ? "no response" : cause);
  }
};

bool isRedirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Resolves a Location value against the URL it came from.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& loc) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, loc.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* u = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &u, 0) == CURLUE_OK && u) out = u;
    curl_free(u);
  }
  curl_url_cleanup(h);
  return out;
}

bool isRelative(std::string_view loc) {
  if (loc.starts_with("//")) return false;
  auto colon = loc.find(':');
  if (colon == std::string_view::npos) return true;
  auto slash = loc.find('/');
  return slash != std::string_view::npos && slash < colon;
}

}  // namespace

namespace {

// Sends the request and follows redirects (when `follow`) up to the limit.
// `url` ends as the last URL asked; `redirects` counts the redirects taken.
common::Result<Hop> walk(Exchange& x, std::string& url, bool follow, int64_t& redirects) {
  bool keepHost = true;
  for (int requests = 1;; ++requests) {
    auto hop = x.send(url, keepHost);
    if (!hop) return hop;
    if (!follow || !isRedirect(hop->status) || hop->location.empty()) return hop;
    redirects = requests;
    if (requests >= kMaxRequests)
      return common::Fail("{} {}: too many redirects", lower(x.method), common::Q(url));
    auto next = resolveLocation(url, hop->location);
    if (!next)
      return common::Fail("{} {}: failed to parse location header {}", lower(x.method), common::Q(url),
                          common::Q(hop->location));
    // The Host override carries over only to a relative location.
    keepHost = keepHost && isRelative(hop->location);
    if ((hop->status == 301 || hop->status == 302 || hop->status == 303) && x.method != "GET" && x.method != "HEAD")
      x.method = "GET";
    url = *next;
  }
}

// The URL asked when the check names none: the target's root over HTTP.
std::string addressURL(std::string a) {
  if (a.find(':') != std::string::npos && common::IP::Parse(a)) a = "[" + a + "]";
  return "http://" + a + "/";
}

// The status rule: the expected code, or any 2xx when none is expected.
void judgeAnswer(CheckResult& r, const Hop& hop, int64_t expectCode, std::optional<SteadyClock::duration> ttfb) {
  const long status = hop.status;
  r.OK = expectCode != 0 ? status == expectCode : (status >= 200 && status <= 299);
  r.Code = status;
  r.Msg = fmt::format("HTTP {}", status);
  r.Detail["ttfb_ms"] = ms(ttfb.value_or(SteadyClock::duration::zero()));
  r.Detail["bytes"] = static_cast<int64_t>(hop.body.size());
}

// The content rule: the answer passes only when `pattern` matches its body.
void judgeContent(CheckResult& r, const std::string& body, const std::string& pattern, long status) {
  RE2::Options opt;
  opt.set_log_errors(false);
  RE2 re(pattern, opt);
  if (!re.ok()) {
    r.Detail["regex_error"] = re.error();
    r.Msg = "bad regex";
    r.OK = false;
    return;
  }
  bool matched = RE2::PartialMatch(body, re);
  r.Detail["matched"] = matched;
  if (!matched) {
    r.Msg = fmt::format("HTTP {}, regex not matched", status);
    r.OK = false;
  }
}

}  // namespace

CheckResult runHTTP(const common::Ctx& ctx, const Request& req) {
  globalInit();
  CheckResult r;
  std::string url = Str(req.Params, "url", "");
  std::string method = upper(Str(req.Params, "method", "GET"));
  int64_t expectCode = Int(req.Params, "expect_code", 0);
  bool follow = Bool(req.Params, "follow", true);
  bool insecure = Bool(req.Params, "insecure", false);
  std::string host = Str(req.Params, "host", "");
  std::string pattern = Str(req.Params, "regex", "");

  if (url.empty()) url = addressURL(req.Address);
  auto first = parseURL(url);
  if (!first) {
    r.Msg = "bad url";
    r.Detail["error"] = "bad url";
    return r;
  }
  if (!isToken(method)) {
    r.Msg = "bad request";
    r.Detail["error"] = fmt::format("invalid method {}", common::Q(method));
    return r;
  }

  Exchange x{ctx, req, method, host, first->host, insecure, Bool(req.Params, "allow_local_redirects", false)};
  x.start = SteadyClock::now();
  x.deadline = x.start + kOverallTimeout;
  r.IP = req.IP;
  int64_t redirects = 0;
  auto failed = [&](const std::string& err) {
    r.Ms = ms(SteadyClock::now() - x.start);
    r.Msg = "request failed: " + short_(err);
    r.Detail["error"] = err;
    r.Detail["redirects"] = redirects;
    return r;
  };
  // A Host value that could end the header line is never sent.
  if (host.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return failed(fmt::format("{} {}: invalid host header {}", lower(method), common::Q(url), common::Q(host)));

  std::string current = url;
  auto hop = walk(x, current, follow, redirects);
  if (!hop) return failed(hop.error().text());

  r.Ms = ms(SteadyClock::now() - x.start);
  judgeAnswer(r, *hop, expectCode, x.ttfb);
  r.Detail["redirects"] = redirects;
  r.Detail["final_url"] = current;
  if (!pattern.empty()) judgeContent(r, hop->body, pattern, hop->status);
  return r;
}

}  // namespace checks
