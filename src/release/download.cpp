// Fetching a release package with resumption of a partial file.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "api/transfer.h"
#include "common/gofmt.h"
#include "config/paths.h"
#include "logx/logx.h"
#include "release/release.h"

namespace release {

namespace {

using common::Fail;
using common::Status;

// Downloads a URL into a local file with libcurl, going on from the bytes already there. Download
// tries its two addresses in turn, and each attempt finds the resume point, sets up a handle,
// performs the request and judges the outcome by callback error, curl code and HTTP status, in
// that order. The curl callbacks and the caller share one Sink, which must outlive the transfer. A
// failed attempt leaves its partial file in place, so the next one can resume from it.
constexpr logx::Log kLog{"release"};
constexpr long kConnectTimeoutMs = 10'000;

// What the body callback needs: the file is opened on the first body bytes,
// when the status is known.
struct Sink {
  CURL* curl = nullptr;
  std::string dest;
  int64_t have = 0;     // bytes already on disk before the request
  int64_t limit = 0;    // most bytes the file may reach
  // Stays -1 until a body worth keeping arrives, and also while an error answer's body is dropped.
  int fd = -1;
  // 0 until open() has run; a set status keeps onBody from calling open() again.
  long status = 0;
  // Size of the file so far, resumed bytes included, so that it compares directly with limit.
  int64_t written = 0;
  common::Error err;
  const common::Ctx* ctx = nullptr;

  ~Sink() {
    if (fd >= 0) ::close(fd);
  }
  bool open() {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 206 goes on after the bytes on disk. A 200 carries the whole package even if a range was
    // asked for, so the file is cut to zero and written starts at 0; appending would double the
    // start.
    if (status == 206 && have > 0) {
      fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      written = have;
    } else if (status == 200) {
      fd = ::open(dest.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    } else {
      return true;  // a body we do not keep
    }
    if (fd < 0) err = common::ErrnoError("open " + dest, errno);
    return fd >= 0;
  }
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  // Returning fewer bytes than offered makes curl abort the transfer. For a 404, open() succeeds
  // without a file, the body is counted as taken, and download can report the status.
  if (s->fd < 0 && s->status == 0 && !s->open()) return 0;
  if (s->fd < 0) return len;
  // Checked before writing, so the file never passes the limit: with limit 1000 and 600 written, a
  // chunk of 500 is refused whole.
  if (s->written + static_cast<int64_t>(len) > s->limit) {
    s->err = common::Errf("download exceeds {} bytes", s->limit);
    return 0;
  }
  // write may take only part of the chunk, so the rest is offered again.
  for (size_t off = 0; off < len;) {
    ssize_t w = ::write(s->fd, p + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      s->err = common::ErrnoError("write " + s->dest, errno);
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  s->written += static_cast<int64_t>(len);
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Sink*>(ud)->ctx->Done() ? 1 : 0;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  // A file that is missing or cannot be examined counts as empty.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Where a new request starts: the bytes already on disk that it resumes
// after, none when a file longer than the package is thrown away. The
// directory is made first.
common::Result<int64_t> resumePoint(const std::string& dest, int64_t size) {
  auto dir = std::filesystem::path(dest).parent_path().string();
  if (!dir.empty())
    if (auto st = config::MkdirAll(dir, 0755); !st) return Fail(st.error());
  int64_t have = fileSize(dest);
  // With no known size (0 or less) nothing can be judged too long, and the file is kept.
  if (size > 0 && have > size) {
    ::unlink(dest.c_str());
    have = 0;
  }
  return have;
}

// The request's strings, which the handle points into until it is performed.
struct RequestText {
  std::string url;
  std::string userAgent;
  std::string range;
};

Status setOptions(CURL* e, const RequestText& t, bool resume, char* errbuf, Sink& sink,
                  const DownloadOptions& opt) {
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  if (api::LimitToHTTP(e) != CURLE_OK) return Fail("curl protocols failed");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Bounds the whole transfer, body included, not just the connecting.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opt.trust.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt.trust.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // Matches every host, so proxy settings in the environment do not apply.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_USERAGENT, t.userAgent.c_str());
  if (resume) curl_easy_setopt(e, CURLOPT_RANGE, t.range.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  // The progress callback is called only with this switched off; without it a cancelled context
  // would not end the transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &sink);
  return common::Ok();
}

// A 200 or 206 answer: the file is closed, or made empty when a 200 carried
// no body and so never reached the body callback.
Status keepBody(Sink& sink, long status) {
  // The file is still cut to zero here, or old partial bytes would pass for the new content.
  if (sink.fd < 0 && status == 200) {
    int fd = ::open(sink.dest.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(common::ErrnoError("open " + sink.dest, errno));
    ::close(fd);
  }
  // Taken out of the sink first, so its destructor does not close the descriptor a second time.
  int fd = std::exchange(sink.fd, -1);
  if (fd >= 0 && ::close(fd) != 0) return Fail(common::ErrnoError("close " + sink.dest, errno));
  return common::Ok();
}

}  // namespace

Status download(const common::Ctx& ctx, std::string_view url, const std::string& dest, int64_t size,
                const DownloadOptions& opt) {
  static std::once_flag once;
  // Global setup runs once per process, even when downloads start on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto have = resumePoint(dest, size);
  if (!have) return Fail(have.error());
  // Already complete by length: no request is made.
  if (size > 0 && *have == size) return common::Ok();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Fail("curl init failed");
  Sink sink;
  sink.curl = c.get();
  sink.dest = dest;
  sink.have = *have;
  // The smaller bound wins: size 1000 with maxBytes 500 gives 500.
  sink.limit = size > 0 ? std::min(size, opt.maxBytes) : opt.maxBytes;
  sink.ctx = &ctx;
  // With 600 bytes on disk the range is "600-", everything from offset 600 on.
  RequestText text{std::string(url), api::UserAgent(), fmt::format("{}-", *have)};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = c.get();
  if (auto st = setOptions(e, text, *have > 0, errbuf, sink, opt); !st) return st;
  CURLcode rc = curl_easy_perform(e);
  // Comes before the curl code, which would only say that the callback failed.
  if (sink.err) return Fail(sink.err);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(common::Error(ctx.Stopped() ? "cancelled" : "deadline exceeded"));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) return Fail("get {}: {}", text.url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // The server has nothing from that offset on, so the file is taken as complete and left as it
  // is.
  if (status == 416 && *have > 0) return common::Ok();
  if (status == 200 || (status == 206 && *have > 0)) return keepBody(sink, status);
  return Fail("http {}", status);
}

std::string ForLog(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return common::Quote(s);
  return std::string(s);
}

Status Download(const common::Ctx& ctx, std::string_view url, std::string_view apiURL,
                const std::string& dest, int64_t size, const DownloadOptions& opt) {
  common::Error last;
  // Both addresses write to the same dest, so the second resumes what the first left.
  for (auto u : {url, apiURL}) {
    if (u.empty()) continue;
    auto st = download(ctx, u, dest, size, opt);
    if (st) return st;
    kLog.Warn("download {}: {}", ForLog(u), st.error());
    last = st.error();
  }
  // Still unset only when both addresses were empty.
  if (!last) return Fail("no download url");
  return Fail(last);
}

}  // namespace release
