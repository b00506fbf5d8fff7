// The process-wide log: levels, line format and the rotated file.
#include "logx/logx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/gofmt.h"

namespace logx {
namespace {

// A message longer than this is cut: text from outside (a banner, an answer,
// a center's message) can be as long as it likes, a log line cannot.
constexpr size_t kMaxMessage = 16384;

constexpr char kHex[] = "0123456789abcdef";

// Writes all of `data` unless an error stops it; returns the bytes written.
size_t writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

std::string EscapeMessage(std::string_view message) {
  bool cut = message.size() > kMaxMessage;
  if (cut) message = common::ShortenBytes(message, kMaxMessage);
  std::string out;
  out.reserve(message.size() + (cut ? 3 : 0));
  for (char ch : message) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out.push_back('\t'); break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  if (cut) out += "…";
  return out;
}

namespace {

std::string formatLine(std::string_view level, std::string_view component, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {} {} {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level, component,
                     message);
}

// mkdir -p with mode 0755; errors are left for the open that follows.
void makeParents(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string dir = path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string prefix = dir.substr(0, pos);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

class Logger {
 public:
  Logger(std::string path, int64_t maxBytes, int backups, bool toStdout)
      : path_(std::move(path)), maxBytes_(maxBytes), backups_(backups), stdout_(toStdout) {}
  ~Logger() {
    if (fd_ >= 0) ::close(fd_);
  }
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Only before the logger is shared.
  common::Status Open() { return open(); }

  void Write(std::string_view line) {
    std::lock_guard lk(mu_);
    if (hasFile_) {
      // An empty file is not rotated away: a line longer than maxBytes then
      // simply starts it.
      if (maxBytes_ > 0 && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > maxBytes_) rotate();
      if (fd_ >= 0) size_ += static_cast<int64_t>(writeAll(fd_, line));
    }
    if (stdout_ || !hasFile_) writeAll(STDOUT_FILENO, line);
  }

 private:
  common::Status open() {
    if (path_.empty()) return common::Ok();
    makeParents(path_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return common::Fail(common::ErrnoError("open " + path_, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return common::Fail(common::ErrnoError("stat " + path_, err));
    }
    fd_ = fd;
    size_ = st.st_size;
    hasFile_ = true;
    return common::Ok();
  }

  // With mu_ held. When the new file cannot be opened the logger keeps a
  // closed file: later lines are lost to it and size_ stays put, so no
  // further rotation is attempted.
  void rotate() {
    if (!hasFile_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    for (int n = backups_ - 1; n >= 1; --n)
      ::rename(fmt::format("{}.{}", path_, n).c_str(), fmt::format("{}.{}", path_, n + 1).c_str());
    ::rename(path_.c_str(), (path_ + ".1").c_str());
    // Not through the log itself, whose lock is held.
    if (auto st = open(); !st) writeAll(STDERR_FILENO, fmt::format("log: {}\n", st.error()));
  }

  std::mutex mu_;
  const std::string path_;
  bool hasFile_ = false;  // a file was opened; it stays "the file" even once closed
  int fd_ = -1;
  int64_t size_ = 0;
  const int64_t maxBytes_;
  const int backups_;
  const bool stdout_;
};

// Installed once by Init and never replaced (only ResetForTest removes it),
// so writers read it without a lock.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

common::Status Init(const std::string& path, int64_t maxBytes, int backups, bool toStdout) {
  if (g_logger.load(std::memory_order_acquire) != nullptr) return common::Fail("log already open");
  auto logger = std::make_unique<Logger>(path, maxBytes, backups, toStdout);
  if (auto st = logger->Open(); !st) return st;
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel))
    return common::Fail("log already open");
  logger.release();
  // Failures of best-effort steps are warnings of this log from now on.
  common::SetBestEffortSink([](std::string_view what, const common::Error& err) {
    Log{"best-effort"}.Warn("{}: {}", what, err);
  });
  return common::Ok();
}

void Log::write(std::string_view level, std::string_view message) const {
  std::string line = formatLine(level, component_, EscapeMessage(message));
  if (Logger* l = g_logger.load(std::memory_order_acquire)) {
    l->Write(line);
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

namespace internal {
void ResetForTest() { delete g_logger.exchange(nullptr, std::memory_order_acq_rel); }
}  // namespace internal

}  // namespace logx
