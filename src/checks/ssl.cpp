// The TLS check: handshake without the library's verification, then an
// explicit verification of the presented chain against the system trust
// store, at the server name and the current time, and the leaf's expiry.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cmath>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/net.h"

namespace checks {

namespace {

using common::json::Json;

constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 15s;

struct SSLCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SSLFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

// The library's queued errors as one text; `fallback` when there are none.
std::string sslErrors(std::string fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string r = reason ? reason : fmt::format("error {:x}", e);
    if (!out.empty()) out += ": ";
    out += r;
  }
  return out.empty() ? fallback : out;
}

// Drives the client handshake on a non-blocking socket until it completes,
// fails, passes the deadline or ctx is done.
NetResult<void> handshake(const common::Ctx& ctx, SSL* ssl, int fd, common::SteadyClock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      std::string why;
      if (err == SSL_ERROR_SYSCALL) {
        int e = errno;
        why = ERR_peek_error() ? sslErrors("") : (e != 0 ? common::ErrnoError(e).text() : "eof");
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        why = "eof";
      } else {
        why = sslErrors("handshake error");
      }
      return tl::unexpected(NetError{common::Error("tls: " + why)});
    }
    if (auto w = waitFd(ctx, fd, events, deadline); !w) return w;
  }
}

std::string utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return "";
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

// The last common name of a distinguished name ("" when there is none).
std::string commonName(const X509_NAME* name) {
  std::string cn;
  int i = -1;
  while ((i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0)
    cn = utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  return cn;
}

Json dnsNames(X509* cert) {
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  Json out = Json::array();
  if (gens) {
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
      if (g->type == GEN_DNS) out.push_back(utf8(g->d.dNSName));
    }
    GENERAL_NAMES_free(gens);
  }
  if (out.empty()) return Json(nullptr);
  return out;
}

// Seconds from now until the certificate's notAfter.
std::optional<int64_t> secondsLeft(X509* cert, time_t now, std::string& rfc3339) {
  const ASN1_TIME* na = X509_get0_notAfter(cert);
  tm t{};
  if (!na || ASN1_TIME_to_tm(na, &t) != 1) return std::nullopt;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  rfc3339 = buf;
  int64_t expiry = timegm(&t);
  return expiry - static_cast<int64_t>(now);
}

// Verifies the leaf with the further certificates as intermediates against
// the trust store, for TLS server use at `name` (no name check when empty)
// and at `now`. Returns the verification error text, "" when valid.
std::string verifyChain(STACK_OF(X509) * chain, const std::string& name, time_t now, const TrustForTest& trust) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return "cannot create trust store";
  if (!trust.CAFile.empty()) {
    if (X509_STORE_load_file(store.get(), trust.CAFile.c_str()) != 1)
      return "cannot load " + trust.CAFile + ": " + sslErrors("bad file");
  } else if (X509_STORE_set_default_paths(store.get()) != 1) {
    return "cannot load the system trust store: " + sslErrors("no store");
  }
  X509* leaf = sk_X509_value(chain, 0);
  std::unique_ptr<STACK_OF(X509), StackFree> inter(sk_X509_new_null());
  for (int i = 1; i < sk_X509_num(chain); ++i) sk_X509_push(inter.get(), sk_X509_value(chain, i));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
  if (!vctx || X509_STORE_CTX_init(vctx.get(), store.get(), leaf, inter.get()) != 1)
    return "cannot start verification";
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, now);
  if (!name.empty()) {
    // Names come from the subject alternative names only, never the common name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  ERR_clear_error();
  if (X509_verify_cert(vctx.get()) == 1) return "";
  int err = X509_STORE_CTX_get_error(vctx.get());
  std::string text = X509_verify_cert_error_string(err);
  if (err == X509_V_ERR_HOSTNAME_MISMATCH) text = fmt::format("certificate is not valid for {}", name);
  return fmt::format("x509: {} (depth {})", text, X509_STORE_CTX_get_error_depth(vctx.get()));
}

// A TLS session over a connected socket.
struct TLSSession {
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx;
  std::unique_ptr<SSL, SSLFree> ssl;
};

// Sets up TLS on the connected `fd`, naming `sni` to the server unless it is
// empty or an address, and shakes hands before the handshake's time limit.
// The error is the reason the check reports.
common::Result<TLSSession> startTLS(const common::Ctx& ctx, int fd, const std::string& sni, bool sniIsIP) {
  TLSSession s;
  s.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.ctx) return common::Fail(common::Error(sslErrors("cannot create tls context")));
  SSL_CTX_set_min_proto_version(s.ctx.get(), TLS1_2_VERSION);
  // The chain is judged afterwards, with our own rules and error texts.
  SSL_CTX_set_verify(s.ctx.get(), SSL_VERIFY_NONE, nullptr);
  s.ssl.reset(SSL_new(s.ctx.get()));
  if (!s.ssl || SSL_set_fd(s.ssl.get(), fd) != 1)
    return common::Fail(common::Error(sslErrors("cannot create tls session")));
  if (!sni.empty() && !sniIsIP) SSL_set_tlsext_host_name(s.ssl.get(), sni.c_str());
  if (auto h = handshake(ctx, s.ssl.get(), fd, common::SteadyClock::now() + kHandshakeTimeout); !h)
    return common::Fail(h.error().err);
  return s;
}

// Judges the chain the server presented: verified at `name` (none when
// empty), the leaf's expiry against `warnDays`, and its names, issuer and
// the protocol in the details.
void judgeChain(CheckResult& r, SSL* ssl, const std::string& name, int64_t warnDays, const TrustForTest& trust) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (!chain || sk_X509_num(chain) == 0) {
    r.Msg = "no certificate";
    r.Detail["error"] = "no certificate";
    return;
  }
  X509* leaf = sk_X509_value(chain, 0);
  time_t now = std::time(nullptr);
  std::string verr = verifyChain(chain, name, now, trust);

  std::string expires;
  int64_t daysLeft = 0;
  if (auto secs = secondsLeft(leaf, now, expires)) {
    daysLeft = static_cast<int64_t>(std::floor(static_cast<double>(*secs) / 86400.0));
  }
  r.Detail["expires"] = expires;
  r.Detail["issuer"] = commonName(X509_get_issuer_name(leaf));
  r.Detail["subject"] = commonName(X509_get_subject_name(leaf));
  int ver = SSL_version(ssl);
  r.Detail["protocol"] = ver == TLS1_3_VERSION ? "TLS 1.3" : ver == TLS1_2_VERSION ? "TLS 1.2" : SSL_get_version(ssl);
  r.Detail["days_left"] = daysLeft;
  r.Detail["sans"] = dnsNames(leaf);
  if (!verr.empty()) r.Detail["error"] = verr;

  r.OK = verr.empty() && daysLeft > warnDays;
  r.Code = daysLeft;
  r.Msg = verr.empty() ? fmt::format("expires in {} days", daysLeft) : "invalid chain: " + short_(verr);
}

}  // namespace

CheckResult runSSL(const common::Ctx& ctx, const Request& req) {
  CheckResult r;
  int64_t port = Int(req.Params, "port", 443);
  int64_t warnDays = Int(req.Params, "warn_days", 14);
  std::string sni = Str(req.Params, "sni", req.Address);
  const bool sniIsIP = common::IP::Parse(sni).has_value();

  auto start = common::SteadyClock::now();
  r.IP = req.IP;
  auto conn = dialer(req.Src, kConnectTimeout).DialTCP(ctx, req.IP, port);
  if (!conn) {
    r.Ms = ms(common::SteadyClock::now() - start);
    r.Msg = "connect failed: " + short_(conn.error().text());
    r.Detail["error"] = conn.error().text();
    return r;
  }
  auto tls = startTLS(ctx, conn->fd(), sni, sniIsIP);
  r.Ms = ms(common::SteadyClock::now() - start);
  if (!tls) {
    r.Msg = "handshake failed: " + short_(tls.error().text());
    r.Detail["error"] = tls.error().text();
    return r;
  }
  judgeChain(r, tls->ssl.get(), sniIsIP ? "" : sni, warnDays, req.Trust);
  // Close politely; the connection goes with the socket either way.
  SSL_shutdown(tls->ssl.get());
  return r;
}

}  // namespace checks
