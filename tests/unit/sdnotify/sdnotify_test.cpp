/*
 * Sends notifications through NOTIFY_SOCKET and checks what arrives at a real datagram socket
 * bound by the test. Listener is the receiving end; the fixture supplies a directory for path
 * sockets and clears the variable after each test. A Listener has to be bound before Send is
 * called, since a datagram to an unbound name is lost.
 */
#include "sdnotify/sdnotify.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A datagram socket standing in for the service manager. `name` is a path,
// or "@..." for the abstract namespace.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The length covers just the name. In the abstract namespace every byte counts, so passing the
    // full structure size would bind a different, zero-padded name.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // The next datagram, or nothing within `ms`.
  std::optional<std::string> Receive(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // Zero is a timeout and -1 an error; both read as no datagram.
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class SdnotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sdnotify_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    fs::remove_all(dir_);
  }
  // The process id keeps parallel runs apart. An abstract name vanishes with its socket and leaves
  // no file to remove.
  std::string uniqueAbstract(const char* tag) const {
    return "@/org/velto-test/" + std::to_string(::getpid()) + "/" + tag;
  }
  fs::path dir_;
};

TEST_F(SdnotifyTest, SendsToPathAndAbstractSockets) {
  // Both messages are sent before the first read, so they must queue as two separate datagrams in
  // order.
  for (std::string name : {(dir_ / "notify").string(), uniqueAbstract("x")}) {
    SCOPED_TRACE(name);
    Listener l(name);
    ASSERT_TRUE(l.ok());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    sdnotify::Send("READY=1");
    sdnotify::Send("WATCHDOG=1");
    EXPECT_EQ(l.Receive(), "READY=1");
    EXPECT_EQ(l.Receive(), "WATCHDOG=1");
  }
}

// Send has to return quietly whatever the variable holds. The listener's name is in none of the
// cases, so anything it receives went astray. The last path has 201 characters, more than sun_path
// can hold.
TEST_F(SdnotifyTest, SilentWithoutAReceiver) {
  Listener l(uniqueAbstract("z"));
  ASSERT_TRUE(l.ok());
  struct Case {
    const char* name;
    std::optional<std::string> env;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"missing path", (dir_ / "nothing-here").string()},
      {"missing abstract socket", uniqueAbstract("missing")},
      {"not a socket", dir_.string()},
      {"too long", "/" + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("NOTIFY_SOCKET", c.env->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    sdnotify::Send("READY=1");
  }
  EXPECT_EQ(l.Receive(100), std::nullopt);
}

}  // namespace
