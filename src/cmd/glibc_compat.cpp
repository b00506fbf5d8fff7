// arc4random for the oldest supported glibc.
//
// The portable program links the C++ runtime in, and that runtime was built
// against glibc 2.36, where std::random_device calls arc4random. Ubuntu
// 22.04 has glibc 2.35, which lacks it, so the program is linked with
// --wrap=arc4random and its calls land here: the kernel's random source
// through getrandom(2) (glibc 2.25), /dev/urandom where that is refused,
// as glibc's own arc4random does.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool fromUrandom(void* buf, size_t len) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == len;
}

}  // namespace

extern "C" uint32_t __wrap_arc4random(void) {
  uint32_t v = 0;
  for (;;) {
    ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno == EINTR) continue;
    // No randomness at all is not something to go on without.
    if (!fromUrandom(&v, sizeof v)) std::abort();
    return v;
  }
}
