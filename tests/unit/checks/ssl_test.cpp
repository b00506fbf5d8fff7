// The TLS check against openssl s_server with certificates the test makes:
// valid, close to expiry, expired, for another name, self-signed, and an
// address literal as the server name. The test authority is trusted only
// through the request's test-only trust field.
#include <regex>

#include <fmt/format.h>

#include "checks/checks.h"
#include "fixture.h"
#include "pki.h"

namespace {

using namespace checkstest;

// Runs the ssl check against openssl s_server processes and judges its verdict, its count of days
// left and its error texts. The suite setup writes one certificate for each situation; a test
// starts a server on one of them and calls check(), which pins the request to loopback and, unless
// told otherwise, trusts the test authority. Validity periods are chosen so that the number of
// whole days stays the same while the tests run. Failures before any certificate is seen are
// played by plain TCP servers.
constexpr long kDay = 86400;

// One s_server process on its own port, stopped when the object goes out of scope.
class SServer {
 public:
  SServer(const PKI& pki, const std::string& name, std::vector<std::string> extra = {}) : port_(freePort()) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port_),
                                     "-cert", pki.cert(name), "-key", pki.key(name), "-www", "-quiet"};
    // Extra options follow the fixed ones, so a test can add a protocol limit or a second
    // certificate.
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn(argv);
    // Returning earlier would let the first check meet a closed port.
    waitListening("127.0.0.1", port_, "openssl s_server");
  }
  ~SServer() { stopPid(pid_); }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = 0;
};

class SSLTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new PKI(dir_->path());
    // Thirty days less a minute leaves 29 whole days, and that count does not change for almost a
    // day.
    pki_->leaf("good", "good.test", {"DNS:good.test", "DNS:www.good.test"}, -3600, 30 * kDay - 60);
    // Counts as 14 whole days for the next 23 hours, right on the default warning limit.
    pki_->leaf("soon", "soon.test", {"DNS:soon.test"}, -3600, 14 * kDay + 23 * 3600);
    // Expired an hour ago. The days are rounded down, so this counts as -1 and not 0.
    pki_->leaf("expired", "old.test", {"DNS:old.test"}, -10 * kDay, -3600);
    pki_->leaf("other", "other.test", {"DNS:other.test"}, -3600, 30 * kDay - 60);
    // Has the right name and dates, so the missing authority is all that can fail.
    pki_->leaf("self", "good.test", {"DNS:good.test"}, -3600, 30 * kDay - 60, true);
    // The name stands only in the CN, with no alternative names.
    pki_->leaf("nosan", "bare.test", {}, -3600, 30 * kDay - 60);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  checks::CheckResult check(int port, const std::string& address, checks::Params params = {}, bool trustCA = true) {
    // The port is set here for each call, replacing a "port" the caller may have passed.
    params["port"] = port;
    checks::Request req{.Type = "ssl", .Address = address, .IP = "127.0.0.1", .Params = std::move(params)};
    if (trustCA) req.Trust.CAFile = pki_->ca();
    return checks::Run(ctx(), req);
  }

  static inline TempDir* dir_ = nullptr;
  static inline PKI* pki_ = nullptr;
};

TEST_F(SSLTest, ValidCertificate) {
  SServer srv(*pki_, "good");
  auto r = check(srv.port(), "good.test");
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Code, 29);
  EXPECT_EQ(r.Msg, "expires in 29 days");
  EXPECT_EQ(r.IP, "127.0.0.1");
  EXPECT_GT(r.Ms, 0);
  EXPECT_EQ(r.Detail.at("days_left"), 29);
  EXPECT_EQ(r.Detail.at("issuer"), "velto test ca");
  EXPECT_EQ(r.Detail.at("subject"), "good.test");
  EXPECT_EQ(r.Detail.at("sans"), Json::array({"good.test", "www.good.test"}));
  EXPECT_EQ(r.Detail.at("protocol"), "TLS 1.3");
  EXPECT_TRUE(std::regex_match(r.Detail.at("expires").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << r.Detail.at("expires");
  EXPECT_FALSE(r.Detail.contains("error"));

  // "sni" replaces the address as the name sent and checked; "warn_days"
  // moves the pass line.
  EXPECT_TRUE(check(srv.port(), "127.0.0.1", {{"sni", "www.good.test"}}).OK);
  // The days left must exceed warn_days: 29 is not more than 29, so the check fails although the
  // certificate is valid and the message is unchanged.
  r = check(srv.port(), "good.test", {{"warn_days", "29"}});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Msg, "expires in 29 days");
}

TEST_F(SSLTest, TLS12Negotiated) {
  // Limits the server to TLS 1.2, which shows that the reported protocol is the negotiated one.
  SServer srv(*pki_, "good", {"-tls1_2"});
  auto r = check(srv.port(), "good.test");
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("protocol"), "TLS 1.2");
}

TEST_F(SSLTest, CloseToExpiry) {
  SServer srv(*pki_, "soon");
  auto r = check(srv.port(), "soon.test");
  EXPECT_FALSE(r.OK) << "14 days left is not more than the default 14";
  EXPECT_EQ(r.Code, 14);
  EXPECT_EQ(r.Msg, "expires in 14 days");
  EXPECT_FALSE(r.Detail.contains("error"));
  // The same certificate passes once the limit is 13, since 14 is more than 13.
  EXPECT_TRUE(check(srv.port(), "soon.test", {{"warn_days", 13}}).OK);
}

TEST_F(SSLTest, InvalidChains) {
  struct Case {
    std::string cert, address;
    std::string errorHas;
    int64_t code;
  };
  // The days are reported even when the chain is refused, so the code is 29 for certificates that
  // are wrong in some other way. The last case shows that a CN matching the address does not stand
  // in for a missing alternative name.
  const std::vector<Case> cases = {
      {"expired", "old.test", "certificate has expired", -1},
      {"other", "good.test", "not valid for good.test", 29},
      {"self", "good.test", "self-signed", 29},
      {"nosan", "bare.test", "not valid for bare.test", 29},
  };
  for (const auto& c : cases) {
    SServer srv(*pki_, c.cert);
    auto r = check(srv.port(), c.address);
    EXPECT_FALSE(r.OK) << c.cert;
    EXPECT_EQ(r.Code, c.code) << c.cert;
    ASSERT_TRUE(r.Detail.contains("error")) << c.cert;
    std::string err = r.Detail.at("error");
    EXPECT_NE(err.find(c.errorHas), std::string::npos) << c.cert << ": " << err;
    // The message carries the shortened error, while the detail keeps the longer text.
    EXPECT_EQ(r.Msg, "invalid chain: " + checks::short_(err)) << c.cert;
    EXPECT_EQ(r.Detail.at("days_left"), c.code) << c.cert;
  }
}

TEST_F(SSLTest, SystemStoreDoesNotKnowTheTestAuthority) {
  SServer srv(*pki_, "good");
  auto r = check(srv.port(), "good.test", {}, false);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Msg.starts_with("invalid chain: ")) << r.Msg;
  // Distrust does not hide the dates: the days left are still counted.
  EXPECT_EQ(r.Code, 29);
}

TEST_F(SSLTest, AddressLiteralSendsAndChecksNoName) {
  // The server fails any handshake whose name is not good.test; without a
  // name it serves the default certificate, which is for other.test.
  SServer srv(*pki_, "other",
              {"-servername", "good.test", "-servername_fatal", "-cert2", pki_->cert("good"), "-key2", pki_->key("good")});
  // The name setting wins over the address. Being an address literal, it is neither sent nor
  // compared, so a certificate for other.test passes.
  auto r = check(srv.port(), "good.test", {{"sni", "127.0.0.1"}});
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("subject"), "other.test") << "no name was sent";

  // The same holds when the address itself is the literal and no "sni" is given.
  r = check(srv.port(), "127.0.0.1");
  EXPECT_TRUE(r.OK) << r.Msg;

  r = check(srv.port(), "good.test");
  EXPECT_TRUE(r.OK) << r.Msg;
  EXPECT_EQ(r.Detail.at("subject"), "good.test") << "the name was sent";

  r = check(srv.port(), "wrong.test");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Msg.starts_with("handshake failed: ")) << r.Msg;
  // The server breaks off before a certificate is judged, so there are no days to report and the
  // code is 0, unlike an invalid chain.
  EXPECT_EQ(r.Code, 0);
}

TEST_F(SSLTest, ConnectAndHandshakeFailures) {
  // Nothing was started on this port, so the connection is refused.
  int port = freePort();
  auto r = check(port, "good.test");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Msg.starts_with("connect failed: ")) << r.Msg;
  EXPECT_NE(r.Detail.at("error").get<std::string>().find("connection refused"), std::string::npos);

  // A server that speaks something else.
  TCPServer plain("127.0.0.1", [](int fd) {
    const char junk[] = "220 not tls at all\r\n";
    // The size less one leaves out the string's closing zero byte. MSG_NOSIGNAL keeps a client
    // that has already gone from ending the test process with SIGPIPE.
    send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
  });
  r = check(plain.port(), "good.test");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Msg.starts_with("handshake failed: ")) << r.Msg;

  // A server that never answers is cut off by the caller's deadline.
  TCPServer silent("127.0.0.1", [](int fd) {
    char b[256];
    pollfd p{fd, POLLIN, 0};
    // Reads and drops whatever arrives, and stops when the client closes or after 100 rounds. Idle
    // rounds last 50 ms, so a silent client holds the handler for about 5 seconds.
    for (int i = 0; i < 100 && !(poll(&p, 1, 50) > 0 && recv(fd, b, sizeof b, 0) <= 0);) ++i;
  });
  auto t0 = std::chrono::steady_clock::now();
  // Built by hand because check() uses the default context, and this case needs its own 2 second
  // deadline.
  checks::Request req{.Type = "ssl", .Address = "good.test", .IP = "127.0.0.1", .Params = {{"port", silent.port()}}};
  r = checks::Run(ctx(2s), req);
  // The bound is well above the 2 second deadline, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(r.Msg.starts_with("handshake failed: ")) << r.Msg;
}

}  // namespace
