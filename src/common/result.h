// Errors and results shared by every module.
//
// An Error is a short lower-case text with an optional wrapped cause, so that
// callers compose context as "prefix: inner" (Go's "%w"), and a kind (and,
// for an HTTP answer, its status) that callers branch on instead of reading
// the text; wrapping keeps both. Fixed errors such as api::ErrUnauthorized
// are created once with MakeSentinel() and recognised by identity with Is(),
// also when wrapped. Result<T> is what an operation that the environment can
// make fail returns; no exception crosses a module boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace common {

// What went wrong, as far as a caller acts on it.
enum class ErrorKind {
  Other,         // nothing a caller tells apart
  Io,            // the system refused a file, socket or program operation
  Timeout,       // a deadline or time limit passed
  Canceled,      // the stop signal came
  Parse,         // input that does not read as what it should be
  Http,          // the peer answered with an unexpected status (HttpStatus())
  Unauthorized,  // the peer refused the credentials (HTTP 401)
  NotFound,      // a file or entry asked for does not exist (an HTTP 404 is Http)
  TooLarge,      // a size or count beyond its limit
};
// "other", "io", "timeout", ...: for logs and test messages.
std::string_view KindName(ErrorKind k);

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, long httpStatus = 0)
      : node_(std::make_shared<Node>(Node{std::move(text), nullptr, kind, httpStatus})) {}

  // The full text: this error's prefix followed by the cause's text.
  const std::string& text() const {
    static const std::string empty;
    return node_ ? node_->full : empty;
  }
  // The wrapped cause, or an empty Error.
  Error cause() const { return node_ && node_->cause ? Error(node_->cause) : Error(); }
  explicit operator bool() const { return node_ != nullptr; }
  // The kind given where the error arose, kept by every Wrap; Other for an
  // empty Error.
  ErrorKind kind() const { return node_ ? node_->kind : ErrorKind::Other; }
  // The status of the HTTP answer the error stands for; 0 when it stands for
  // none.
  long HttpStatus() const { return node_ ? node_->status : 0; }

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const {
    for (auto n = node_; n; n = n->cause)
      if (n == target.node_) return true;
    return false;
  }

  // "prefix: <this error's text>", keeping this error as the cause.
  Error Wrap(std::string_view prefix) const {
    auto n = std::make_shared<Node>();
    n->cause = node_;
    n->full = std::string(prefix) + ": " + text();
    n->kind = kind();
    n->status = HttpStatus();
    return Error(std::move(n));
  }

 private:
  struct Node {
    std::string full;
    std::shared_ptr<const Node> cause;
    ErrorKind kind = ErrorKind::Other;
    long status = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A fixed error, compared by identity: keep the returned value and hand out
// copies of it.
inline Error MakeSentinel(std::string text, ErrorKind kind = ErrorKind::Other, long httpStatus = 0) {
  return Error(std::move(text), kind, httpStatus);
}

// Errorf-style constructor over fmt: Errf("bad port {}", p).
template <class... A>
Error Errf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}
// The same with a kind: Errk(ErrorKind::Parse, "bad port {}", p).
template <class... A>
Error Errk(ErrorKind kind, fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...), kind);
}

// Wrap(err, "{} {}", method, path) gives "<method> <path>: <err>".
template <class... A>
Error Wrap(const Error& err, fmt::format_string<A...> f, A&&... a) {
  return err.Wrap(fmt::format(f, std::forward<A>(a)...));
}

// What an operation that can fail returns: a value or an Error. It must be
// looked at; a failure the caller goes on without is passed to BestEffort.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}       // NOLINT(google-explicit-constructor): from and_then, map
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
template <class... A>
tl::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... a) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
tl::unexpected<Error> Fail(ErrorKind kind, fmt::format_string<A...> f, A&&... a) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...), kind));
}
inline Status Ok() { return {}; }

// ---------------------------------------------------------------- best effort

// A step whose failure changes nothing for its caller says so by name:
// BestEffort("roll back nft", run(...)). The failure is not returned but
// still reported, as "<what>: <error>", to the sink the log module installs
// (standard error until then).
using BestEffortSink = void (*)(std::string_view what, const Error& err);
void SetBestEffortSink(BestEffortSink sink);
void BestEffort(std::string_view what, const Error& err);  // nothing when err is empty
template <class T>
void BestEffort(std::string_view what, const tl::expected<T, Error>& r) {
  if (!r) BestEffort(what, r.error());
}
// A system call's return value: -1 is reported with errno's text.
void BestEffortSys(std::string_view what, long rc);

// Error from errno: the system's text in lower case, like Go's syscall errors;
// kind NotFound (ENOENT), Timeout (ETIMEDOUT), Canceled (ECANCELED),
// TooLarge (EFBIG, E2BIG, EMSGSIZE, ENAMETOOLONG) or else Io.
Error ErrnoError(int err);
Error ErrnoError(std::string_view op, int err);  // "<op>: <text>"

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
