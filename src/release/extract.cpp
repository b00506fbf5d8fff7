// Unpacking a release package into the staging directory.
//
// Every write goes through directory descriptors opened from the staging
// directory down with O_NOFOLLOW, so neither a link planted in the staging
// directory nor a crafted name can make a write land outside it. Only
// regular files and directories are made, with at most the low nine
// permission bits; the total content and the number of entries are bounded.
#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "common/gofmt.h"
#include "config/paths.h"
#include "release/release.h"

#ifndef VELTO_EXTRACT_MAX_BYTES
#define VELTO_EXTRACT_MAX_BYTES (1LL << 30)
#endif

namespace release {

namespace {

using common::Fail;
using common::Status;

constexpr int64_t kMaxEntries = 10000;
constexpr std::string_view kTop = "velto-probe";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using Archive = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

common::Error archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return common::Error(s ? s : "archive read error");
}

// Opens (creating as needed) the directory `rel` below root without
// following any link on the way.
common::Result<Fd> openDirs(int root, std::string_view rel) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return Fail(common::ErrnoError("dup", errno));
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(common::ErrnoError("mkdir " + part, errno));
    Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(common::ErrnoError("open " + part, errno));
    cur = std::move(next);
  }
  return cur;
}

struct Budget {
  ExtractLimits limits;
  int64_t bytes = 0;
};

Status writeFile(struct archive* a, struct archive_entry* e, int root, const std::string& rest,
                 Budget& budget) {
  auto slash = rest.rfind('/');
  std::string dir = slash == std::string::npos ? "" : rest.substr(0, slash);
  std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
  auto d = openDirs(root, dir);
  if (!d) return Fail(d.error());
  mode_t perm = archive_entry_perm(e) & 0777;
  if (perm == 0) perm = 0644;
  Fd out(::openat(d->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (out.get() < 0) return Fail(common::ErrnoError("open " + rest, errno));
  char buf[1 << 16];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Fail(archiveError(a));
    if (n == 0) return common::Ok();
    budget.bytes += n;
    if (budget.bytes > budget.limits.maxBytes)
      return Fail("archive content exceeds {} bytes", budget.limits.maxBytes);
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(common::ErrnoError("write " + rest, errno));
      off += w;
    }
  }
}

// The part of an entry's name below the top directory: "" for the top
// directory itself; an error for any other layout.
common::Result<std::string> entryRest(const char* raw) {
  std::string_view name = raw ? raw : "";
  std::string_view n = name;
  if (n.starts_with("./")) n.remove_prefix(2);
  std::string clean = common::CleanPath(n);
  auto slash = clean.find('/');
  std::string top = clean.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : clean.substr(slash + 1);
  if (top != kTop) return Fail("bad archive layout: {}", name);
  if (rest.empty() || rest == ".") return std::string();
  if (rest.starts_with("..") || rest.find("/../") != std::string::npos) return Fail("unsafe path {}", name);
  return rest;
}

Status entry(struct archive* a, struct archive_entry* e, int root, Budget& budget) {
  auto rest = entryRest(archive_entry_pathname(e));
  if (!rest) return Fail(rest.error());
  if (rest->empty()) return common::Ok();
  auto type = archive_entry_filetype(e);
  // A hard link is reported as a regular file that names its target.
  if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
    int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (declared < 0 || declared > budget.limits.maxBytes - budget.bytes)
      return Fail("archive content exceeds {} bytes", budget.limits.maxBytes);
    return writeFile(a, e, root, *rest, budget);
  }
  if (type == AE_IFDIR) {
    auto d = openDirs(root, *rest);
    if (!d) return Fail(d.error());
  }
  return common::Ok();
}

}  // namespace

ExtractLimits DefaultExtractLimits() { return {VELTO_EXTRACT_MAX_BYTES, kMaxEntries}; }

Status Extract(const std::string& archive, const std::string& target) {
  return Extract(archive, target, DefaultExtractLimits());
}

Status Extract(const std::string& path, const std::string& target, const ExtractLimits& limits) {
  Archive a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return Fail(archiveError(a.get()));
  // Releases are gzip-compressed tar and nothing else: the reader takes an
  // uncompressed tar as well, so the filter is checked.
  if (archive_filter_count(a.get()) != 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return Fail("{}: not a gzip-compressed tar (compression: {})", path, archive_filter_name(a.get(), 0));
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec) return Fail(common::Error(ec.message()).Wrap("remove " + target));
  if (auto st = config::MkdirAll(target, 0755); !st) return st;
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return Fail(common::ErrnoError("open " + target, errno));
  Budget budget{limits};
  int64_t entries = 0;
  while (true) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      if (entries == 0) return Fail("empty archive");
      return common::Ok();
    }
    if (r < ARCHIVE_WARN) return Fail(archiveError(a.get()));
    if (++entries > limits.maxEntries) return Fail("archive has more than {} entries", limits.maxEntries);
    if (auto st = entry(a.get(), e, root.get(), budget); !st) return st;
  }
}

}  // namespace release
