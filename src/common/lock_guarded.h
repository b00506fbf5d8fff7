// Data shared between threads, reachable only through its lock.
//
//   LockGuarded<std::vector<Row>> rows;
//   rows.lock()->push_back(r);                 // exclusive
//   auto n = rows.read_only_lock()->size();    // shared, with a shared_mutex
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace common {

template <class T, class Mutex = std::mutex>
class LockGuarded {
 public:
  template <class... A>
  explicit LockGuarded(A&&... a) : value_(std::forward<A>(a)...) {}

  template <class V, class L>
  class Handle {
   public:
    Handle(V& v, Mutex& m) : lock_(m), value_(&v) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }

   private:
    L lock_;
    V* value_;
  };

  Handle<T, std::unique_lock<Mutex>> lock() { return {value_, mu_}; }
  auto read_only_lock() const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      return Handle<const T, std::shared_lock<Mutex>>(value_, mu_);
    } else {
      return Handle<const T, std::unique_lock<Mutex>>(value_, mu_);
    }
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace common
