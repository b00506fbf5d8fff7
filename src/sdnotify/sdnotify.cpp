// Notifications to the service manager over $NOTIFY_SOCKET.
#include "sdnotify/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/result.h"

namespace sdnotify {

// Passes one state text to the service manager's datagram socket, opening and closing a socket for
// each call and giving up quietly when a step fails.
void Send(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return;
  std::string name(env);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() > sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // The length counts just the bytes of the name, since in the abstract namespace trailing zeros
  // would belong to it: "@abc" adds 4.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0)
    common::BestEffortSys("sdnotify: send", ::send(fd, state.data(), state.size(), MSG_NOSIGNAL));
  ::close(fd);
}

}  // namespace sdnotify
