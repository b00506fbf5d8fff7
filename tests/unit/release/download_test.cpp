// Download with resumption against a scripted HTTP peer on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/home_fixture.h"
#include "release/release.h"

namespace {

// Answers each connection with the next scripted reply and keeps the
// request heads it saw.
class Scripted {
 public:
  // The port in the address is left at zero, so the kernel picks a free one. The socket listens
  // before the thread starts, so a client may connect as soon as the constructor returns.
  explicit Scripted(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // Reads the address back to learn the port the kernel chose; url() is built from it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { serve(); });
  }
  // The shutdown makes an accept() that is still waiting return with an error, so serve() ends and
  // the join does not hang when a test used fewer connections than it scripted.
  ~Scripted() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg"; }
  // Filled by the server thread without a lock. A head is stored before its reply is sent, so
  // tests read this only after the download has returned.
  std::vector<std::string> heads;

 private:
  void serve() {
    // One connection per reply, in order. After the last one the thread ends, though the socket
    // stays open until the destructor.
    for (const auto& reply : replies_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A head may arrive in several reads, so they are joined until the blank line. A peer that
      // closes early leaves a short head, which is stored as it is.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      heads.push_back(head);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::vector<std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::thread t_;
};

// Content-Length follows from the body: reply(206, "4567") announces 4 bytes. A reply that must
// lie about its length is written out by hand instead.
std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class DownloadTest : public HomeTest {};

TEST_F(DownloadTest, ResumesByStatus) {
  struct Case {
    const char* name;
    // What is on disk before the download; nullopt means no file at all.
    std::optional<std::string> existing;
    // The expected total, with 0 when it is not known.
    int64_t size;
    std::string reply;
    std::string wantRange;  // "" = no Range header
    // An empty wantFile skips the content check, and "<missing>" is what read() gives for a file
    // that does not exist. An empty wantErr means success.
    std::string wantFile, wantErr;
  } cases[] = {
      {"fresh", std::nullopt, 20, reply(200, "01234567890123456789"), "", "01234567890123456789", ""},
      {"206 appends", "0123456789", 20, reply(206, "abcdefghij"), "bytes=10-", "0123456789abcdefghij", ""},
      {"200 rewrites", "0123456789", 20, reply(200, "ABCDEFGHIJKLMNOPQRST"), "bytes=10-", "ABCDEFGHIJKLMNOPQRST", ""},
      {"416 complete", "0123456789", 0, reply(416, ""), "bytes=10-", "0123456789", ""},
      {"range without size", "0123", 0, reply(206, "4567"), "bytes=4-", "01234567", ""},
      {"over-long partial deleted", std::string(30, 'x'), 20, reply(200, "01234567890123456789"), "",
       "01234567890123456789", ""},
      {"500", "0123456789", 20, reply(500, "no"), "bytes=10-", "0123456789", "http 500"},
      {"206 without partial", std::nullopt, 20, reply(206, "abc"), "", "<missing>", "http 206"},
      {"longer than the meta says", std::nullopt, 5, reply(200, "0123456789"), "", "", "download exceeds 5 bytes"},
  };
  // In "206 appends" 10 of 20 bytes are on disk, so the request asks for bytes=10- and the 10
  // bytes sent complete the file. A 200 to the same request replaces the partial. With 30 bytes on
  // disk for a size of 20 there is nothing to resume, so no Range is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = home_ + "/.dl/pkg.tar.gz";
    // A partial left by the case before would turn a fresh download into a resumed one.
    std::filesystem::remove_all(home_ + "/.dl");
    if (c.existing) write(dest, *c.existing);
    Scripted srv({c.reply});
    auto st = release::download(common::Ctx(), srv.url(), dest, c.size);
    EXPECT_EQ(st ? "" : st.error().text(), c.wantErr);
    // Must stop the test on failure, since heads[0] is read below.
    ASSERT_EQ(srv.heads.size(), 1u);
    auto at = srv.heads[0].find("Range: ");
    // The 7 is the length of "Range: "; the value runs up to the carriage return, giving
    // "bytes=10-" for example.
    EXPECT_EQ(at == std::string::npos ? "" : srv.heads[0].substr(at + 7, srv.heads[0].find('\r', at) - at - 7),
              c.wantRange);
    EXPECT_NE(srv.heads[0].find("User-Agent: velto-probe/"), std::string::npos);
    if (!c.wantFile.empty()) {
      EXPECT_EQ(read(dest), c.wantFile);
    }
  }
}

// The file already has the 10 bytes asked for, so success must come without reaching the address,
// where no test server listens.
TEST_F(DownloadTest, CompleteFileNeedsNoRequest) {
  std::string dest = home_ + "/.dl/pkg";
  write(dest, "0123456789");
  EXPECT_TRUE(release::download(common::Ctx(), "http://127.0.0.1:1/never", dest, 10));
}

TEST_F(DownloadTest, FallsBackToTheSecondAddress) {
  std::string dest = home_ + "/.dl/pkg";
  // The 404 from the first address leads to the second, whose 4 bytes match the size passed.
  Scripted a({reply(404, "gone")}), b({reply(200, "body")});
  EXPECT_TRUE(release::Download(common::Ctx(), a.url(), b.url(), dest, 4));
  EXPECT_EQ(read(dest), "body");
  Scripted c({reply(500, "")});
  // Needs a path of its own: dest is complete by now, and a complete file succeeds without a
  // request. The empty first address is passed over, so the error is the second one's.
  auto st = release::Download(common::Ctx(), "", c.url(), home_ + "/other", 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "http 500");
  // Fails even though dest already holds all 4 bytes: having no address at all is an error before
  // the file on disk counts.
  auto none = release::Download(common::Ctx(), "", "", dest, 4);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no download url");
}

TEST_F(DownloadTest, CutBodyKeepsThePartialForTheNextAttempt) {
  std::string dest = home_ + "/.dl/pkg";
  // Content-Length promises 20 bytes, 8 arrive.
  Scripted srv({"HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n01234567",
                reply(206, "890123456789")});
  // The first attempt fails but leaves its 8 bytes. The second resumes from them, and the 12 bytes
  // of the 206 make up the 20.
  EXPECT_FALSE(release::download(common::Ctx(), srv.url(), dest, 20));
  EXPECT_EQ(read(dest), "01234567");
  EXPECT_TRUE(release::download(common::Ctx(), srv.url(), dest, 20));
  EXPECT_EQ(read(dest), "01234567890123456789");
}

}  // namespace

namespace {

// A server that sends more than it should (a meta without a size, or a
// body longer than the meta's) cannot fill the disk: the download stops at
// the cap and keeps what it has for the next attempt.
TEST_F(DownloadTest, StopsAtTheCap) {
  struct Case {
    const char* name;
    int64_t size;  // the meta's; 0: none
    int64_t cap;
    // The smaller of size and cap, or the cap alone when there is no size.
    int64_t stopsAt;
  };
  for (auto c : {Case{"no size", 0, 100'000, 100'000}, Case{"size below the cap", 50'000, 100'000, 50'000}}) {
    SCOPED_TRACE(c.name);
    Scripted peer({reply(200, std::string(300'000, 'x'))});
    // A file for each case, so the second does not resume the first one's partial.
    std::string dest = home_ + "/.dl/pkg-" + std::to_string(c.size);
    release::DownloadOptions opt;
    opt.maxBytes = c.cap;
    auto st = release::download(common::Ctx(), peer.url(), dest, c.size, opt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "download exceeds " + std::to_string(c.stopsAt) + " bytes");
    // Only an upper bound: how much is kept below the limit is left open.
    EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(dest)), c.stopsAt);
  }
}

}  // namespace
