// Errors from errno and the names of the error kinds.
#include "common/result.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>

namespace common {

namespace {

// Turns errno values into Errors and gives failures that no caller returns a place to go. Such a
// failure passes through BestEffort to one process-wide sink, an atomic function pointer that
// starts at toStderr, so it can be swapped while other threads report.
ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case ECANCELED:
      return ErrorKind::Canceled;
    case EFBIG:
    case E2BIG:
    case EMSGSIZE:
    case ENAMETOOLONG:
      return ErrorKind::TooLarge;
    default:
      return ErrorKind::Io;
  }
}

}  // namespace

std::string_view KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other: return "other";
    case ErrorKind::Io: return "io";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Canceled: return "canceled";
    case ErrorKind::Parse: return "parse";
    case ErrorKind::Http: return "http";
    case ErrorKind::Unauthorized: return "unauthorized";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::TooLarge: return "too large";
  }
  return "other";
}

Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  // Only the first letter changes. The cast to unsigned char is needed because tolower is
  // undefined for negative values, which a plain char may hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), errnoKind(err));
}

Error ErrnoError(std::string_view op, int err) { return ErrnoError(err).Wrap(op); }

namespace {

void toStderr(std::string_view what, const Error& err) {
  std::string line = fmt::format("warning: {}: {}\n", what, err);
  std::fputs(line.c_str(), stderr);
}

constinit std::atomic<BestEffortSink> bestEffortSink{&toStderr};

}  // namespace

// Null puts toStderr back, so the pointer BestEffort calls through is never null.
void SetBestEffortSink(BestEffortSink sink) { bestEffortSink.store(sink ? sink : &toStderr); }

void BestEffort(std::string_view what, const Error& err) {
  if (err) bestEffortSink.load()(what, err);
}

void BestEffortSys(std::string_view what, long rc) {
  // errno is read only here, so nothing that may change it can stand between the system call and
  // this one.
  if (rc == -1) BestEffort(what, ErrnoError(errno));
}

}  // namespace common
