// The HTTP check against Debian's nginx on loopback, started with its own
// configuration and prefix: pinning to Request.IP, status rules, redirects,
// gzip, the body cap, the Host override, regex tests and HTTPS with a test
// authority trusted through the test-only field.
#include <fmt/format.h>

#include "checks/checks.h"
#include "fixture.h"
#include "pki.h"

namespace {

using namespace checkstest;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Owns one nginx process and its two listeners, plain and TLS. The object's lifetime is the
// server's lifetime: the constructor returns once both ports accept, and the destructor stops the
// process.
class Nginx {
 public:
  Nginx(const TempDir& d, const PKI& pki) : dir_(d), http_(freePort()), tls_(freePort()) {
    std::string p = d.path();
    std::filesystem::create_directories(d / "files");
    std::string small;
    // The phrase is 12 bytes long, so the file is 12000 bytes, the count the gzip test expects
    // after decompression.
    for (int i = 0; i < 1000; ++i) small += "compress me ";
    writeFile(d / "files/small.txt", small);
    // The run of "a" is 1048576 bytes, exactly the body cap, so NEEDLE starts at the first byte
    // past it and must not be seen by a regex.
    writeFile(d / "files/big.txt", std::string(1 << 20, 'a') + "NEEDLE" + std::string(1000, 'b'));
    // Doubled braces come out as single ones, while {p}, {http} and {tls} are filled in. The log
    // format keeps spaces around $uri because log() searches for them. Temporary paths lie under
    // the test directory so nginx need not write to system ones. When started as root, the user
    // line keeps the workers root; they would otherwise switch to an unprivileged account that may
    // be unable to read the directory.
    writeFile(d / "nginx.conf", fmt::format(R"(
{user}
worker_processes 1;
events {{ worker_connections 64; }}
http {{
  log_format probe '$request_method $uri $status sent=$body_bytes_sent host=$http_host';
  access_log {p}/access.log probe;
  client_body_temp_path {p}/body;
  proxy_temp_path {p}/proxy;
  fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi;
  scgi_temp_path {p}/scgi;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{http};
    location = /ok {{ return 200 "hello world\n"; }}
    location = /teapot {{ return 418 "short and stout"; }}
    location = /r301 {{ return 301 /ok; }}
    location = /loop {{ return 302 /loop; }}
    location = /other {{ return 302 http://other.test:{http}/ok; }}
    location = /echo {{ return 200 "host=$host method=$request_method ua=$http_user_agent"; }}
    location /files/ {{ root {p}; gzip on; gzip_types text/plain; gzip_min_length 1; }}
  }}
  server {{
    listen 127.0.0.1:{tls} ssl;
    ssl_certificate {p}/secure.pem;
    ssl_certificate_key {p}/secure.key;
    location = /ok {{ return 200 "secure $ssl_server_name"; }}
  }}
}}
)",
                                            fmt::arg("user", geteuid() == 0 ? "user root root;" : ""), fmt::arg("p", p),
                                            fmt::arg("http", http_), fmt::arg("tls", tls_)));
    (void)pki;
    // "daemon off" keeps nginx in the spawned process, so pid_ stays the one to stop. With -e,
    // errors met before the configuration is read also land in the file quoted below.
    pid_ = spawn({kNginx, "-p", p + "/", "-c", d / "nginx.conf", "-e", d / "error.log", "-g",
                  "daemon off; pid " + (d / "nginx.pid") + ";"});
    // Waits for both listeners, with at most 400 sleeps of 25 ms, about 10 seconds.
    for (int i = 0; i < 400 && !(canConnect("127.0.0.1", http_) && canConnect("127.0.0.1", tls_)); ++i)
      std::this_thread::sleep_for(25ms);
    if (!canConnect("127.0.0.1", tls_)) throw std::runtime_error("nginx did not start: " + readFile(d / "error.log"));
  }
  ~Nginx() { stopPid(pid_); }

  // The host goes into the URL text as it stands; it decides the name the request carries, while
  // the check's pinned address decides where it connects.
  std::string url(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, http_, path);
  }
  std::string tlsURL(const std::string& host, const std::string& path) const {
    return fmt::format("https://{}:{}{}", host, tls_, path);
  }
  // Returns the log lines for one path, oldest first, reading the file afresh on each call. A
  // missing file gives an empty list.
  std::vector<std::string> log(const std::string& uri) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "access.log");
    // The surrounding spaces make the match exact: "/ok" does not pick up a line for a longer path
    // such as "/ok2".
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + uri + " ") != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  // Held by reference, so the directory has to outlive this object; the suite teardown deletes in
  // that order.
  const TempDir& dir_;
  int http_, tls_;
  pid_t pid_ = 0;
};

// Shares one server, directory and authority among the tests through static pointers, since
// starting nginx for each test would be slow.
class HTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skipping here happens before anything is allocated, so nginx_ stays null and SetUp skips the
    // tests too.
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx not installed (tools/deps.sh)";
    dir_ = new TempDir();
    pki_ = new PKI(dir_->path());
    // Must come before the server starts, because nginx loads secure.pem and secure.key while
    // reading its configuration.
    pki_->leaf("secure", "secure.test", {"DNS:secure.test"}, -3600, 30 * 86400);
    nginx_ = new Nginx(*dir_, *pki_);
  }
  static void TearDownTestSuite() {
    // The server goes first, while its directory still exists. After a skipped setup the pointers
    // are null and deleting them does nothing.
    delete nginx_;
    delete pki_;
    delete dir_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_) GTEST_SKIP();
  }

  // A check of `url` pinned to 127.0.0.1; every other host name is unknown
  // unless a resolver is given.
  static checks::CheckResult get(checks::Params params, std::function<std::string(const std::string&, int)> resolve = {},
                                 int family = 4, bool trust = false) {
    checks::Request req{.Type = "http", .Address = "site.test", .IP = "127.0.0.1", .Family = family,
                        .Params = std::move(params), .Resolve = std::move(resolve)};
    // Without this the request is left with the system's certificate store, which is what the
    // HTTPS test relies on for its refusal.
    if (trust) req.Trust.CAFile = pki_->ca();
    return checks::Run(ctx(), req);
  }

  static inline TempDir* dir_ = nullptr;
  static inline PKI* pki_ = nullptr;
  static inline Nginx* nginx_ = nullptr;
};

TEST_F(HTTPTest, PinnedRequest) {
  auto r = get({{"url", nginx_->url("site.test", "/ok")}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Msg, "HTTP 200");
  EXPECT_EQ(r.IP, "127.0.0.1");
  // "hello world" plus the newline that nginx makes of the escape is 12 bytes.
  EXPECT_EQ(r.Detail.at("bytes"), 12);
  EXPECT_EQ(r.Detail.at("redirects"), 0);
  EXPECT_EQ(r.Detail.at("final_url"), nginx_->url("site.test", "/ok"));
  EXPECT_GT(r.Detail.at("ttfb_ms").get<double>(), 0);
  // The first byte cannot arrive later than the end of the whole check, so this time is bounded by
  // the total.
  EXPECT_LE(r.Detail.at("ttfb_ms").get<double>(), r.Ms);
  // The key is present only when a regex was asked for, so its absence differs from a regex that
  // did not match.
  EXPECT_FALSE(r.Detail.contains("matched"));
  // The request carried the URL's host and the probe's agent.
  r = get({{"url", nginx_->url("site.test", "/echo")}, {"regex", "host=site\\.test method=GET ua=velto-probe/"}});
  EXPECT_EQ(r.Detail.at("matched"), true) << r.Msg;
}

// Without expect_code a 418 fails, while naming it makes the same answer pass. The expected code
// may be a string or a number, and once given it replaces the default rule: a 200 fails when 204
// is wanted.
TEST_F(HTTPTest, StatusRules) {
  auto r = get({{"url", nginx_->url("site.test", "/teapot")}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 418);
  EXPECT_EQ(r.Msg, "HTTP 418");
  r = get({{"url", nginx_->url("site.test", "/teapot")}, {"expect_code", "418"}});
  EXPECT_TRUE(r.OK);
  r = get({{"url", nginx_->url("site.test", "/ok")}, {"expect_code", 204}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Msg, "HTTP 200");
}

TEST_F(HTTPTest, FollowRules) {
  auto r = get({{"url", nginx_->url("site.test", "/r301")}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("redirects"), 1);
  EXPECT_EQ(r.Detail.at("final_url"), nginx_->url("site.test", "/ok"));

  // Each spelling, as text, boolean or number, has to switch following off. The check then judges
  // the 301 itself, which fails by default, and final_url stays the first URL.
  for (const Json& off : {Json("false"), Json("0"), Json("no"), Json(false), Json(0)}) {
    r = get({{"url", nginx_->url("site.test", "/r301")}, {"follow", off}});
    EXPECT_FALSE(r.OK) << off;
    EXPECT_EQ(r.Code, 301) << off;
    EXPECT_EQ(r.Detail.at("redirects"), 0);
    EXPECT_EQ(r.Detail.at("final_url"), nginx_->url("site.test", "/r301"));
  }
  // An answer that is not followed can still pass when its code is the expected one.
  r = get({{"url", nginx_->url("site.test", "/r301")}, {"follow", false}, {"expect_code", 301}});
  EXPECT_TRUE(r.OK);
  // Null and arrays have no boolean reading, so the default stays in force and the redirect is
  // followed to the 200.
  for (const Json& keep : {Json(nullptr), Json::array({false})}) {
    r = get({{"url", nginx_->url("site.test", "/r301")}, {"follow", keep}});
    EXPECT_EQ(r.Code, 200) << keep;
  }
}

// nginx writes its access log line after the answer has gone out: give it a
// moment to catch up with the client.
std::vector<std::string> logAtLeast(Nginx* n, const std::string& path, size_t count) {
  auto lines = n->log(path);
  // Polls at most 100 times, 20 ms apart, about 2 seconds. On timeout it returns the lines it has,
  // so callers must still check the count.
  for (int i = 0; i < 100 && lines.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = n->log(path);
  }
  return lines;
}

TEST_F(HTTPTest, EndlessRedirects) {
  // The log is shared by the suite, so the test counts from here rather than from zero.
  size_t before = nginx_->log("/loop").size();
  auto r = get({{"url", nginx_->url("site.test", "/loop")}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Msg.starts_with("request failed: ")) << r.Msg;
  EXPECT_TRUE(r.Detail.at("error").get<std::string>().ends_with("too many redirects")) << r.Detail.at("error");
  // The count includes the redirect that was refused: ten requests bring ten 302 answers, nine are
  // followed, and the tenth ends the check.
  EXPECT_EQ(r.Detail.at("redirects"), 10);
  EXPECT_EQ(r.IP, "127.0.0.1");
  EXPECT_EQ(logAtLeast(nginx_, "/loop", before + 10).size() - before, 10u) << "ten requests, nine redirects followed";
}

TEST_F(HTTPTest, RedirectToAnotherHostResolvesInFamily) {
  std::vector<std::pair<std::string, int>> asked;
  // Records each lookup, and knows just one name; an empty string stands for no address.
  auto resolve = [&](const std::string& host, int family) {
    asked.emplace_back(host, family);
    return host == "other.test" ? std::string("127.0.0.1") : std::string();
  };
  auto r = get({{"url", nginx_->url("site.test", "/other")}}, resolve);
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("final_url"), nginx_->url("other.test", "/ok"));
  // One lookup in all: site.test is pinned and is not asked for, and the redirect target is
  // resolved in the request's own family, 4.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"other.test", 4}}));

  // With family 6 and no resolver the new host has no address. The redirect is counted even though
  // its target could not be requested.
  r = get({{"url", nginx_->url("site.test", "/other")}}, {}, 6);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Detail.at("error").get<std::string>().ends_with("no v6 address for other.test"))
      << r.Detail.at("error");
  EXPECT_EQ(r.Detail.at("redirects"), 1);

  // The Host override does not follow a redirect to an absolute location.
  r = get({{"url", nginx_->url("site.test", "/other")}, {"host", "virtual.test"}}, resolve);
  EXPECT_TRUE(r.OK) << r.Msg;
  // $http_host is the raw header and may carry a port, so the test searches for the start of the
  // value rather than comparing all of it.
  EXPECT_NE(nginx_->log("/ok").back().find("host=other.test"), std::string::npos) << nginx_->log("/ok").back();
}

TEST_F(HTTPTest, GzipAndBodyCap) {
  auto r = get({{"url", nginx_->url("site.test", "/files/small.txt")}, {"regex", "^(compress me )+$"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("bytes"), 12000) << "the body is counted decompressed";
  EXPECT_EQ(r.Detail.at("matched"), true);
  auto lines = logAtLeast(nginx_, "/files/small.txt", 1);
  ASSERT_FALSE(lines.empty());
  auto line = lines.back();
  // $body_bytes_sent counts bytes on the wire, so a value of 12000 here would mean the file went
  // out uncompressed and the decompression was not exercised.
  EXPECT_EQ(line.find("sent=12000"), std::string::npos) << "nginx sent it compressed: " << line;

  // The file is 1048576 + 6 + 1000 bytes. Reading stops at the cap without a request error: the
  // code stays 200, and the check fails only on the regex.
  r = get({{"url", nginx_->url("site.test", "/files/big.txt")}, {"regex", "NEEDLE"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.Detail.at("bytes"), 1048576);
  EXPECT_EQ(r.Detail.at("matched"), false);
  EXPECT_EQ(r.Msg, "HTTP 200, regex not matched");

  // The part that was kept is still tested, so a match inside the first 1048576 bytes passes
  // although the body was cut.
  r = get({{"url", nginx_->url("site.test", "/files/big.txt")}, {"regex", "a{100}"}});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Detail.at("matched"), true);
}

TEST_F(HTTPTest, HostOverrideMethodAndRegex) {
  // The lower-case "post" has to reach the server as POST, and the overridden name as the Host
  // header, while the URL still says site.test.
  auto r = get({{"url", nginx_->url("site.test", "/echo")}, {"host", "virtual.test"}, {"method", "post"},
                {"regex", "host=virtual\\.test method=POST"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("matched"), true);

  // An unclosed group cannot be compiled. The result still carries code 200, so the answer's
  // status is reported beside the pattern's error.
  r = get({{"url", nginx_->url("site.test", "/ok")}, {"regex", "("}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Msg, "bad regex");
  EXPECT_FALSE(r.Detail.at("regex_error").get<std::string>().empty());
  EXPECT_EQ(r.Code, 200);

  r = get({{"url", nginx_->url("site.test", "/ok")}, {"method", "head"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  // A HEAD answer has no body, so nothing is counted, although a GET of the same path gives 12
  // bytes.
  EXPECT_EQ(r.Detail.at("bytes"), 0);

  // A line break in the value would end the Host header and begin another one, so the request has
  // to fail instead of being sent that way.
  r = get({{"url", nginx_->url("site.test", "/ok")}, {"host", "a.test\r\nX-Injected: 1"}});
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Msg.starts_with("request failed: ")) << r.Msg;
}

TEST_F(HTTPTest, InputErrors) {
  struct Case {
    checks::Params params;
    std::string address, msg;
  };
  // Covers a URL without a host, text that is no URL, neither URL nor address to work from, and a
  // method with a space in it, which is not a valid token.
  const std::vector<Case> cases = {
      {P(R"({"url":"http://"})"), "site.test", "bad url"},
      {P(R"({"url":"not a url"})"), "site.test", "bad url"},
      {P(R"({})"), "", "bad url"},
      {P(R"({"url":"http://site.test/","method":"GET X"})"), "site.test", "bad request"},
  };
  for (const auto& c : cases) {
    auto r = checks::Run(ctx(), checks::Request{.Type = "http", .Address = c.address, .IP = "127.0.0.1", .Params = c.params});
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Msg, c.msg) << c.params.begin()->second;
    EXPECT_EQ(r.Code, 0);
    // These inputs are rejected before a connection is tried, so address and time stay empty. A
    // request that fails later, as in the endless redirect test, does report its address.
    EXPECT_EQ(r.IP, "");
    EXPECT_EQ(r.Ms, 0);
    EXPECT_TRUE(r.Detail.contains("error"));
  }
  // Nothing listening.
  auto r = get({{"url", fmt::format("http://site.test:{}/", freePort())}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Msg.starts_with("request failed: ")) << r.Msg;
  EXPECT_EQ(r.Detail.at("redirects"), 0);
}

// The server's body repeats the name it received in the TLS handshake, so the anchored regex
// proves which name was sent, and the passing check proves that it was accepted against the
// certificate.
TEST_F(HTTPTest, HTTPSKeepsTheURLHost) {
  // Pinned to 127.0.0.1, the name sent and verified is still secure.test.
  auto r = get({{"url", nginx_->tlsURL("secure.test", "/ok")}, {"regex", "^secure secure\\.test$"}}, {}, 4, true);
  EXPECT_TRUE(r.OK) << r.Msg << " " << r.Detail["error"];
  EXPECT_EQ(r.Detail.at("matched"), true);

  // The system store does not know the test authority.
  r = get({{"url", nginx_->tlsURL("secure.test", "/ok")}});
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Msg.starts_with("request failed: ")) << r.Msg;

  // The certificate is not for the address.
  r = get({{"url", nginx_->tlsURL("127.0.0.1", "/ok")}}, {}, 4, true);
  // The authority is trusted here, so what fails is the name: the leaf lists only DNS:secure.test,
  // not 127.0.0.1.
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Msg.starts_with("request failed: ")) << r.Msg;

  // "insecure" judges the service, not its certificate.
  r = get({{"url", nginx_->tlsURL("secure.test", "/ok")}, {"insecure", true}});
  EXPECT_TRUE(r.OK) << r.Msg;
}

}  // namespace

namespace {

// Reads a request's header block, then writes `answer` and closes.
std::function<void(int)> answers(std::string answer, std::atomic<int>* served = nullptr) {
  // The answer is captured by copy, so it lives as long as the handler. The counter is a plain
  // pointer and must outlive the server.
  return [answer, served](int fd) {
    std::string got;
    char buf[4096];
    // The blank line may be split between two reads, so the search runs over everything received
    // so far. A wait of more than 5 seconds, or a closed connection, ends the exchange without an
    // answer.
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    // Counted before the answer is written, so a client that has the answer also finds the counter
    // raised.
    if (served) ++*served;
    (void)!write(fd, answer.data(), answer.size());
  };
}

// An empty body and "Connection: close" end the exchange at once, so following the redirect takes
// a new connection.
std::string redirectTo(const std::string& url) {
  return "HTTP/1.1 302 Found\r\nLocation: " + url + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(HTTPRedirects, APublicTargetCannotLeadTheCheckIntoLocalAddresses) {
  Netns ns;
  if (auto why = ns.tryCreate(); !why.empty()) GTEST_SKIP() << why;
  ns.inside([] {
    std::atomic<int> localServed{0};
    TCPServer local("127.0.0.1",
                    answers("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret", &localServed));
    const std::string localURL = fmt::format("http://127.0.0.1:{}/latest/meta-data", local.port());
    struct Case {
      std::string name, location, params;
      bool refused;
    };
    const Case cases[] = {
        {"loopback", localURL, "{}", true},
        {"cloud metadata", "http://169.254.169.254/latest/meta-data/", "{}", true},
        {"unspecified", "http://0.0.0.0/", "{}", true},
        {"operator allows it", localURL, R"({"allow_local_redirects": true})", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TCPServer pub("10.201.0.1", answers(redirectTo(c.location)));
      auto params = P(c.params);
      params["url"] = fmt::format("http://10.201.0.1:{}/", pub.port());
      // Only the local server's body holds "secret", so a match shows that its content reached the
      // check.
      params["regex"] = "secret";
      checks::Request req{.Type = "http", .Address = "10.201.0.1", .IP = "10.201.0.1", .Params = params};
      // The counter runs on through the cases, so each one compares with its own starting value.
      int before = localServed;
      auto r = checks::Run(ctx(15s), req);
      if (c.refused) {
        EXPECT_FALSE(r.OK);
        EXPECT_TRUE(r.Msg.starts_with("request failed: ")) << r.Msg;
        // Refusal has to be total: the error says so, no regex result exists, and the local server
        // saw no request.
        EXPECT_NE(r.Detail.at("error").get<std::string>().find("refused"), std::string::npos) << r.Detail.at("error");
        EXPECT_FALSE(r.Detail.contains("matched"));
        EXPECT_EQ(localServed, before);
      } else {
        EXPECT_TRUE(r.OK) << r.Msg;
        EXPECT_EQ(r.Detail.at("matched"), true);
        EXPECT_EQ(localServed, before + 1);
      }
    }
    // A check of a local service keeps following its local redirects.
    TCPServer self("127.0.0.1", answers(redirectTo(localURL)));
    checks::Request req{.Type = "http", .Address = "127.0.0.1", .IP = "127.0.0.1",
                        .Params = P(fmt::format(R"({{"url":"http://127.0.0.1:{}/"}})", self.port()))};
    auto r = checks::Run(ctx(15s), req);
    EXPECT_TRUE(r.OK) << r.Msg;
    EXPECT_EQ(r.Detail.at("redirects"), 1);
  });
}

}  // namespace
