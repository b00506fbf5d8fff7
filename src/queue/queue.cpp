// The disk queue of failed uploads: spill, oldest-first drain and caps.
#include "queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "common/json.h"
#include "common/result.h"
#include "config/paths.h"

namespace queue {

namespace {

constexpr int64_t kSegmentBytes = 2097152;
constexpr size_t kMaxLine = 64u << 20;

int64_t rowLimit(std::string_view stream) { return stream == kMetrics ? 10 : 50; }

// Reads of a segment that fail this often (a bad sector, not a passing
// shortage of descriptors) set the segment aside.
constexpr int kMaxReadFailures = 3;

// Errors of a read that may pass: the segment is kept and read again later.
bool transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS || err == EINTR || err == EAGAIN ||
         err == EIO;
}

struct LineRead {
  int err = 0;        // errno of a failed open or read; 0 when all was read
  bool torn = false;  // the file does not end in a new line
};

// Reads a file line by line; a line longer than kMaxLine is skipped whole,
// and the lines after it are still read.
template <class F>
LineRead forEachLine(const std::string& path, F fn) {
  LineRead r;
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    r.err = errno ? errno : EIO;
    return r;
  }
  std::string line;
  char buf[1 << 16];
  bool skipping = false;
  char last = '\n';
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    last = buf[n - 1];
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (!skipping) line.append(chunk.substr(0, nl));
      if (line.size() > kMaxLine) {
        skipping = true;
        line.clear();
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) fn(std::string_view(line));
      skipping = false;
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (std::ferror(f)) r.err = errno ? errno : EIO;
  if (!r.err && !skipping && !line.empty()) fn(std::string_view(line));
  std::fclose(f);
  r.torn = last != '\n';
  return r;
}

// The body of a row as its raw text, or nothing when the line is not a row.
std::optional<std::string> rowBody(std::string_view line) {
  auto parsed = common::json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* body = common::json::Member(*parsed, "body");
  if (!body) return std::nullopt;
  // Rows are written as {"ts":<number>,"body":<raw>}: hand the body out as it
  // was pushed, member order included.
  constexpr std::string_view kHead = "{\"ts\":";
  if (line.substr(0, kHead.size()) == kHead) {
    auto at = line.find(",\"body\":");
    if (at != std::string_view::npos) {
      auto raw = line.substr(at + 8);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
      if (!raw.empty() && raw.back() == '}') {
        raw.remove_suffix(1);
        if (!raw.empty()) return std::string(raw);
      }
    }
  }
  return common::json::Encode(*body);
}

}  // namespace

ScanResult scan(const std::string& path, const std::function<int64_t(std::string_view body)>& weigh) {
  ScanResult r;
  auto read = forEachLine(path, [&](std::string_view line) {
    if (auto body = rowBody(line)) r.rows += weigh ? weigh(*body) : 1;
  });
  // An unreadable file still has its age and size: a passing failure must
  // not make the age limit take it for ancient.
  if (read.err) r = ScanResult{.unreadable = true};
  r.torn = read.torn;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    r.size = st.st_size;
    r.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  return r;
}

Queue::Queue(std::string dir, Clock now) : dir_(std::move(dir)), now_(now ? std::move(now) : Clock(config::Now)) {}

common::Result<std::unique_ptr<Queue>> Queue::Open(const std::string& dir, Clock now) {
  std::unique_ptr<Queue> q(new Queue(dir, std::move(now)));
  for (std::string_view stream : {kMetrics, kEvents}) {
    std::string sdir = dir + "/" + std::string(stream);
    if (auto st = config::MkdirAll(sdir); !st) return common::Fail(st.error());
    auto& segs = q->segs_[std::string(stream)];
    auto& next = q->next_[std::string(stream)];
    std::vector<std::string> names;
    if (DIR* d = ::opendir(sdir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl") names.emplace_back(name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = sdir + "/" + name;
      auto s = scan(path);
      // A torn last line (power loss mid-write) or a file that cannot be read
      // takes no more rows: appending would glue the next row to the fragment.
      segs.push_back(segment{path, s.rows, s.size, s.mtime, s.torn || s.unreadable});
      int64_t n = 0;
      for (char c : name) {
        if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) break;
        n = n * 10 + (c - '0');
      }
      if (n >= next) next = n + 1;
    }
  }
  return q;
}

void Queue::SetLimits(int64_t maxAgeH, int64_t maxMB) {
  std::lock_guard lk(mu_);
  if (maxAgeH > 0) maxAgeH_ = static_cast<double>(maxAgeH);
  if (maxMB > 0) maxMB_ = static_cast<double>(maxMB);
}

common::Status Queue::Push(std::string_view stream, std::string_view body) {
  double now = now_();
  std::string line;
  common::json::Writer w(&line);
  w.BeginObject().Field("ts", now).Key("body").Raw(body).EndObject();
  line.push_back('\n');

  std::lock_guard lk(mu_);
  auto& segs = segs_[std::string(stream)];
  if (segs.empty() || segs.back().sealed || segs.back().lines >= rowLimit(stream) ||
      segs.back().bytes + static_cast<int64_t>(line.size()) >= kSegmentBytes) {
    int64_t n = next_[std::string(stream)]++;
    segs.push_back(segment{fmt::format("{}/{}/{:010d}.jsonl", dir_, stream, n), 0, 0, now, false});
  }
  segment& seg = segs.back();
  int fd = ::open(seg.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(common::ErrnoError("open " + seg.path, errno));
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    if (n >= 0) {
      // A short write leaves a torn line; cut it off so the file stays whole rows.
      if (::truncate(seg.path.c_str(), seg.bytes) != 0) seg.bytes += n;
      return common::Fail(common::ErrnoError("write " + seg.path, n >= 0 ? ENOSPC : err));
    }
    return common::Fail(common::ErrnoError("write " + seg.path, err));
  }
  seg.lines++;
  seg.bytes += static_cast<int64_t>(line.size());
  seg.mtime = now;
  enforceLocked();
  return common::Ok();
}

std::optional<Batch> Queue::Pop(std::string_view stream) {
  for (;;) {
    std::string path;
    {
      std::lock_guard lk(mu_);
      auto it = segs_.find(stream);
      if (it == segs_.end() || it->second.empty()) return std::nullopt;
      it->second.front().sealed = true;
      path = it->second.front().path;
    }
    Batch b{path, {}};
    auto read = forEachLine(path, [&](std::string_view line) {
      if (auto body = rowBody(line)) b.Bodies.push_back(std::move(*body));
    });
    if (read.err && read.err != ENOENT) {
      // Rows that could not be read are never deleted: a passing failure
      // leaves the segment for the next drain; a lasting one sets it aside
      // and the next segment follows, so it cannot block the stream.
      if (!setAside(path, read.err)) return std::nullopt;
      continue;
    }
    if (read.err || b.Bodies.empty()) {
      Ack(path);
      return std::nullopt;
    }
    return b;
  }
}

bool Queue::setAside(const std::string& path, int err) {
  std::lock_guard lk(mu_);
  for (auto& [stream, segs] : segs_) {
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].path != path) continue;
      if (transient(err) && ++segs[i].readFailures < kMaxReadFailures) return false;
      // Kept on disk under a name Open does not list, for whoever looks.
      common::BestEffortSys("queue: set aside " + path, ::rename(path.c_str(), (path + ".unreadable").c_str()));
      segs.erase(segs.begin() + static_cast<long>(i));
      return true;
    }
  }
  return true;
}

void Queue::Ack(const std::string& id) {
  std::lock_guard lk(mu_);
  for (auto& [stream, segs] : segs_) {
    for (size_t i = 0; i < segs.size(); ++i) {
      if (segs[i].path == id) {
        ::unlink(id.c_str());
        segs.erase(segs.begin() + static_cast<long>(i));
        return;
      }
    }
  }
}

int64_t Queue::Rows() const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& [stream, segs] : segs_)
    for (const auto& s : segs) n += s.lines;
  return n;
}

double Queue::sizeMBLocked() const {
  int64_t b = 0;
  for (const auto& [stream, segs] : segs_)
    for (const auto& s : segs) b += s.bytes;
  return static_cast<double>(b) / 1e6;
}

double Queue::SizeMB() const {
  std::lock_guard lk(mu_);
  return sizeMBLocked();
}

int64_t Queue::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void Queue::dropLocked(const std::string& stream, size_t i) {
  auto& segs = segs_[stream];
  dropped_ += segs[i].lines;
  ::unlink(segs[i].path.c_str());
  segs.erase(segs.begin() + static_cast<long>(i));
}

void Queue::enforceLocked() {
  double cutoff = now_() - std::trunc(maxAgeH_ * 3.6e12) / 1e9;
  for (std::string stream : {std::string(kMetrics), std::string(kEvents)}) {
    auto& segs = segs_[stream];
    for (size_t i = 0; i < segs.size();) {
      if (segs[i].mtime < cutoff) {
        dropLocked(stream, i);
      } else {
        ++i;
      }
    }
  }
  while (sizeMBLocked() > maxMB_) {
    if (!segs_[std::string(kMetrics)].empty()) {
      dropLocked(std::string(kMetrics), 0);
    } else if (!segs_[std::string(kEvents)].empty()) {
      dropLocked(std::string(kEvents), 0);
    } else {
      break;
    }
  }
}

void Queue::EnforceLimits() {
  std::lock_guard lk(mu_);
  enforceLocked();
}

}  // namespace queue
