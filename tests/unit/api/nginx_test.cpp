// The transport against Debian's nginx on loopback: TLS with a test
// authority, HTTP/2, connection reuse and redirects. nginx proxies the probe
// paths to a development center, which records what finally arrived.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/devcenter.h"
#include "common/process.h"

namespace {

using apitest::DevCenter;
using apitest::json;
using namespace std::chrono_literals;

// Each test gets its own temporary directory, development center, certificates and nginx, brought
// up in that order because nginx needs the center's port and the certificate files. The tests then
// look at a request from up to three sides: the result the client returns, the record the center
// kept, and nginx's access log, which shows protocol and connection. Calls under test run with a
// context limited to 60 s, so a hang turns into a failure.
common::Ctx ctx() { return common::Ctx(std::stop_token{}).WithTimeout(60s); }

// Tells only that something accepts TCP connections on the loopback port; no TLS handshake takes
// place.
bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Throws both when there is no result and when the tool reports failure: the message carries the
// error's text in the first case and the tool's output in the second.
void run(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(common::Ctx().WithTimeout(60s), argv, {.combined = true});
  if (!r || !r->Success())
    throw std::runtime_error(argv[0] + " failed: " + (r ? r->output : r.error().text()));
}

// A test authority and two server certificates: one for 127.0.0.1 and
// localhost, one for another name.
struct TestPKI {
  explicit TestPKI(const apitest::TempDir& d) : dir(d) {
    // With -nodes the keys are stored unencrypted, so neither openssl nor nginx stops to ask for a
    // passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> a = {"openssl", "req"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), extra.begin(), extra.end());
      run(a);
    };
    // Self-signed. CA:TRUE and keyCertSign mark it as a certificate that may sign others;
    // verifiers reject an issuer without them.
    req({"-x509", "-days", "2", "-keyout", d / "ca.key", "-out", d / "ca.pem", "-subj", "/CN=velto test ca",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    issue("server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    // Signed by the same authority, so the name is the only thing a client can object to.
    issue("wrong", "subjectAltName=DNS:wrong.example");
  }
  void issue(const std::string& name, const std::string& san) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(dir / (name + ".ext")) << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / (name + ".key"), "-out", dir / (name + ".csr"), "-subj", "/CN=" + name});
    // The extensions come from the .ext file, not from the signing request. Serials must differ
    // within one authority: server gets 2 and any other name 3, so a third certificate would need
    // a new number.
    run({"openssl", "x509", "-req", "-in", dir / (name + ".csr"), "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-set_serial", name == "server" ? "2" : "3", "-days", "2", "-out", dir / (name + ".pem"), "-extfile",
         dir / (name + ".ext")});
  }
  std::string ca() const { return dir / "ca.pem"; }
  const apitest::TempDir& dir;
};

// The directory must already hold the server and wrong certificates, since nginx loads them at
// start. It is kept by reference and must outlive this object.
class Nginx {
 public:
  Nginx(const apitest::TempDir& d, int upstream) : dir_(d) {
    tls_ = apitest::freePort();
    wrong_ = apitest::freePort();
    std::string p = d.path();
    // Doubled braces are literal ones for fmt; single ones are placeholders. The temp paths lie in
    // the test directory so that an ordinary user can run nginx. When started as root, the workers
    // stay root too, as nginx would otherwise switch them to another account that may not get into
    // that directory. $connection numbers the client connections, which lets a test count them.
    std::ofstream(d / "nginx.conf") << fmt::format(R"(
{user}
worker_processes 1;
events {{ worker_connections 64; }}
http {{
  log_format probe '$server_protocol $request_method $uri $status conn=$connection auth=$http_authorization';
  access_log {p}/access.log probe;
  client_body_temp_path {p}/body;
  proxy_temp_path {p}/proxy;
  fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi;
  scgi_temp_path {p}/scgi;
  server {{
    listen 127.0.0.1:{tls} ssl http2;
    ssl_certificate {p}/server.pem;
    ssl_certificate_key {p}/server.key;
    location = /r301 {{ return 301 /probe/config; }}
    location = /r303 {{ return 303 /probe/config; }}
    location = /r307 {{ return 307 /probe/heartbeat; }}
    location = /r308 {{ return 308 /probe/heartbeat; }}
    location = /r307-other-host {{ return 307 https://localhost:{tls}/probe/heartbeat; }}
    location = /r307-plain {{ return 307 http://127.0.0.1:{up}/probe/heartbeat; }}
    location = /loop {{ return 302 /loop; }}
    location / {{ proxy_set_header Host $host; proxy_pass http://127.0.0.1:{up}; }}
  }}
  server {{
    listen 127.0.0.1:{wrong} ssl;
    ssl_certificate {p}/wrong.pem;
    ssl_certificate_key {p}/wrong.key;
    location / {{ return 200 '{{}}'; }}
  }}
}}
)",
                                                   fmt::arg("user", geteuid() == 0 ? "user root root;" : ""),
                                                   fmt::arg("p", p), fmt::arg("tls", tls_), fmt::arg("wrong", wrong_),
                                                   fmt::arg("up", upstream));
    // "daemon off" keeps nginx as the direct child, so pid_ is the process that stopPid can signal
    // and wait for.
    pid_ = apitest::spawn({"/usr/sbin/nginx", "-p", p + "/", "-c", d / "nginx.conf", "-e", d / "error.log", "-g",
                           "daemon off; pid " + (d / "nginx.pid") + ";"});
    // Waits up to about 5 s (200 x 25 ms) for both servers to listen.
    for (int i = 0; i < 200 && !(canConnect(tls_) && canConnect(wrong_)); ++i) std::this_thread::sleep_for(25ms);
    if (!canConnect(tls_)) throw std::runtime_error("nginx did not start: " + apitest::readFile(d / "error.log"));
  }
  ~Nginx() { apitest::stopPid(pid_); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(tls_); }
  std::string wrongURL() const { return "https://127.0.0.1:" + std::to_string(wrong_); }
  // Access log lines for a path.
  std::vector<std::string> log(const std::string& uri) const {
    std::vector<std::string> out;
    // Opened anew on each call, so a polling caller sees lines added since the last one.
    std::ifstream in(dir_ / "access.log");
    // The spaces on both sides make the match exact: "/r307" does not find "/r307-plain".
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + uri + " ") != std::string::npos) out.push_back(line);
    return out;
  }
  // The lines for a path once there are at least `want` of them: nginx logs
  // a request only after the client has its answer. Gives up after 10 s.
  std::vector<std::string> logAtLeast(const std::string& uri, size_t want) const {
    auto lines = log(uri);
    for (int i = 0; i < 200 && lines.size() < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lines = log(uri);
    }
    // May be fewer than wanted after the timeout, so callers still check the size.
    return lines;
  }

 private:
  const apitest::TempDir& dir_;
  pid_t pid_ = 0;
  int tls_ = 0, wrong_ = 0;
};

class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A machine without nginx skips these tests instead of failing them.
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed (tools/deps.sh)";
  }
  void SetUp() override {
    // Certificates first: the nginx configuration names their files.
    pki_ = std::make_unique<TestPKI>(dir_);
    nginx_ = std::make_unique<Nginx>(dir_, dc_.port());
  }
  // Trusts the test authority; without it the handshake with nginx would fail.
  std::unique_ptr<api::Client> client() {
    return api::Client::New({nginx_->url()}, dc_.token(), api::TrustForTest{pki_->ca()});
  }

  // Members are destroyed in reverse order, so nginx stops first and the directory goes last. pki_
  // and nginx_ both refer to dir_, so it has to stay ahead of them.
  apitest::TempDir dir_;
  DevCenter dc_;
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<Nginx> nginx_;
};

api::JSONBody hb() { return api::JSONBody(json{{"version", "test"}}); }

TEST_F(NginxTest, HTTP2OverVerifiedTLSWithOneConnection) {
  auto c = client();
  // Five requests through one client, which the access log must later show on a single connection.
  for (int i = 0; i < 5; ++i) {
    auto r = c->Heartbeat(ctx(), hb());
    ASSERT_TRUE(r) << r.error().text();
  }
  json rows = {{"ping", json::array({{{"ip", "192.0.2.7"}}})}, {"check", json::array()}};
  ASSERT_TRUE(c->Metrics(ctx(), api::JSONBody(rows), "key-h2"));
  // Only ping has a row, so the center is expected to hold just that one.
  EXPECT_EQ(dc_.control("metrics_rows"), rows["ping"]);
  json rec = dc_.last("/probe/metrics");
  EXPECT_EQ(rec.at("headers").at("Idempotency-Key"), "key-h2");
  EXPECT_EQ(rec.at("headers").at("User-Agent"), api::UserAgent());

  // Uses the transport directly to read the response's Proto, so the Authorization header has to
  // be set by hand.
  api::HTTPRequest req;
  req.URL = nginx_->url() + "/probe/config";
  req.Header.Set("Authorization", "Bearer " + dc_.token());
  auto resp = c->Transport()->Do(ctx(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Proto, "HTTP/2");

  std::set<std::string> conns;
  auto heartbeats = nginx_->logAtLeast("/probe/heartbeat", 5);
  for (const auto& line : heartbeats) {
    EXPECT_TRUE(line.starts_with("HTTP/2.0 POST")) << line;
    // Takes the rest of the line from "conn=", which includes the auth field. One entry in the set
    // therefore means the same connection and the same token for all heartbeats.
    conns.insert(line.substr(line.find("conn=")));
  }
  // logAtLeast may return more than it was asked for; a heartbeat sent twice would show up as a
  // sixth line.
  EXPECT_EQ(heartbeats.size(), 5u);
  EXPECT_EQ(conns.size(), 1u) << "one kept-alive connection";
}

TEST_F(NginxTest, CertificatesAreVerified) {
  struct Case {
    const char* name;
    std::string url;
    bool testCA;
  } cases[] = {
      {"unknown authority (system store only)", nginx_->url(), false},
      {"name mismatch", nginx_->wrongURL(), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto hc = tc.testCA ? api::NewHTTPClient("", 10s, api::TrustForTest{pki_->ca()}) : api::NewHTTPClient("", 10s);
    api::HTTPRequest req;
    req.URL = tc.url + "/probe/config";
    auto r = hc->Do(ctx(), req);
    ASSERT_FALSE(r) << "status " << r->Status;
    // Looks for the word so that a refused connection or a timeout does not pass for a rejected
    // certificate.
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
}

TEST_F(NginxTest, RedirectsAfterPost) {
  auto c = client();
  const std::string body = R"({"version":"test"})";
  struct Case {
    const char* path;
    const char* target;
    const char* method;
    bool keepsBody;
  } cases[] = {
      {"/r301", "/probe/config", "GET", false},
      {"/r303", "/probe/config", "GET", false},
      {"/r307", "/probe/heartbeat", "POST", true},
      {"/r308", "/probe/heartbeat", "POST", true},
  };
  // 301 and 303 turn the POST into a GET without a body, while 307 and 308 repeat method and body.
  // The center's record for the target shows which request came out of the redirect.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c->postJSON(ctx(), tc.path, api::JSONBody::Raw(body));
    ASSERT_TRUE(r) << r.error().text();
    json rec = dc_.last(tc.target);
    EXPECT_EQ(rec.at("method"), tc.method);
    EXPECT_EQ(rec.at("headers").at("Authorization"), "Bearer " + dc_.token()) << "same host keeps it";
    if (tc.keepsBody) {
      EXPECT_EQ(rec.at("body"), json::parse(body));
    } else {
      // A request that lost its body must also lose the header describing it.
      EXPECT_EQ(rec.at("body_bytes"), 0);
      EXPECT_FALSE(rec.at("headers").contains("Content-Type"));
    }
  }

  // Another host: the token stays behind, so the center refuses.
  auto other = c->postJSON(ctx(), "/r307-other-host", api::JSONBody::Raw(body));
  ASSERT_FALSE(other);
  // The certificate covers localhost too, so the handshake succeeds and the refusal is the
  // center's answer, not a TLS error.
  EXPECT_TRUE(other.error().Is(api::ErrUnauthorized)) << other.error().text();
  json rec = dc_.last("/probe/heartbeat");
  EXPECT_FALSE(rec.at("headers").contains("Authorization"));
  // nginx forwards $host, which has no port, so this shows that the client really went to the
  // other name.
  EXPECT_EQ(rec.at("headers").at("Host"), "localhost");

  // The same host over plain http: the token would cross the wire readable.
  auto plain = c->postJSON(ctx(), "/r307-plain", api::JSONBody::Raw(body));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(api::ErrUnauthorized)) << plain.error().text();
  // Fetched again, since this redirect leads straight to the center's own port, past nginx, and
  // adds a newer record.
  rec = dc_.last("/probe/heartbeat");
  EXPECT_FALSE(rec.at("headers").contains("Authorization"));

  auto loop = c->postJSON(ctx(), "/loop", api::JSONBody::Raw(body));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos) << loop.error().text();
  // The first request plus ten followed redirects make 11 lines.
  EXPECT_EQ(nginx_->logAtLeast("/loop", 11).size(), 11u);
}

}  // namespace
