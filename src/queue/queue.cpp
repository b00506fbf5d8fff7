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
#include "config/paths.h"

namespace queue {

namespace {

constexpr int64_t kSegmentBytes = 2097152;
constexpr size_t kMaxLine = 64u << 20;

int64_t rowLimit(std::string_view stream) { return stream == kMetrics ? 10 : 50; }

// Reads a file line by line; a line longer than kMaxLine ends the reading.
template <class F>
bool forEachLine(const std::string& path, F fn) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  std::string line;
  char buf[1 << 16];
  bool tooLong = false;
  while (!tooLong) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxLine) {
        tooLong = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      fn(std::string_view(line));
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!tooLong && !line.empty()) fn(std::string_view(line));
  std::fclose(f);
  return true;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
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

ScanResult scan(const std::string& path) {
  ScanResult r;
  bool ok = forEachLine(path, [&](std::string_view line) {
    if (!blank(line)) ++r.rows;
  });
  if (!ok) return {};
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
      segs.push_back(segment{path, s.rows, s.size, s.mtime, false});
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
  std::string path;
  {
    std::lock_guard lk(mu_);
    auto it = segs_.find(stream);
    if (it == segs_.end() || it->second.empty()) return std::nullopt;
    it->second.front().sealed = true;
    path = it->second.front().path;
  }
  Batch b{path, {}};
  bool ok = forEachLine(path, [&](std::string_view line) {
    if (auto body = rowBody(line)) b.Bodies.push_back(std::move(*body));
  });
  if (!ok || b.Bodies.empty()) {
    Ack(path);
    return std::nullopt;
  }
  return b;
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
