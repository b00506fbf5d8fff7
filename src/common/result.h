// Errors and results shared by every module.
//
// An Error is a short lower-case text with an optional wrapped cause, so that
// callers compose context as "prefix: inner" (Go's "%w"). Fixed errors such as
// api::ErrUnauthorized are created once with MakeSentinel() and recognised by
// identity with Is(), also when wrapped. Result<T> is what an operation that
// the environment can make fail returns; no exception crosses a module
// boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

  // The full text: this error's prefix followed by the cause's text.
  const std::string& text() const {
    static const std::string empty;
    return node_ ? node_->full : empty;
  }
  // The wrapped cause, or an empty Error.
  Error cause() const { return node_ && node_->cause ? Error(node_->cause) : Error(); }
  explicit operator bool() const { return node_ != nullptr; }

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
    return Error(std::move(n));
  }

 private:
  struct Node {
    std::string full;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A fixed error, compared by identity: keep the returned value and hand out
// copies of it.
inline Error MakeSentinel(std::string text) { return Error(std::move(text)); }

// Errorf-style constructor over fmt: Errf("bad port {}", p).
template <class... A>
Error Errf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wrap(err, "{} {}", method, path) gives "<method> <path>: <err>".
template <class... A>
Error Wrap(const Error& err, fmt::format_string<A...> f, A&&... a) {
  return err.Wrap(fmt::format(f, std::forward<A>(a)...));
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
template <class... A>
tl::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... a) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...)));
}
inline Status Ok() { return {}; }

// Error from errno: the system's text in lower case, like Go's syscall errors.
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
