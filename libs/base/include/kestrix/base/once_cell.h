// OnceCell<T>: a value computed at most once, on first use, by whichever
// thread asks first; concurrent askers wait for that one computation.
// Copying a cell copies its value when it has one (an empty cell copies as
// empty), so derived data can live next to the data it derives from in
// copyable records.
//
// The initialiser runs isolated: while it waits on parallel work of its own,
// the thread never steals an outer task that could ask for this same cell.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrix/base/pool.h"

namespace kestrix::base {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& other) {
    if (const T* v = other.get()) set_value(*v);
  }
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) {
      std::lock_guard lock(mutex_);
      if (const T* v = other.get()) {
        value_.emplace(*v);
        ready_.store(true, std::memory_order_release);
      } else {
        value_.reset();
        ready_.store(false, std::memory_order_release);
      }
    }
    return *this;
  }

  // The value, or nullptr when not yet initialised.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  template <class F>
  const T& get_or_init(F&& init) {
    if (const T* v = get()) return *v;
    isolate([&] {
      std::lock_guard lock(mutex_);
      if (!ready_.load(std::memory_order_relaxed)) {
        value_.emplace(std::forward<F>(init)());
        ready_.store(true, std::memory_order_release);
      }
    });
    return *value_;
  }

  // Stores v unless a value is already there; returns whether it stored.
  bool set(T v) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
    return true;
  }

 private:
  void set_value(const T& v) {
    value_.emplace(v);
    ready_.store(true, std::memory_order_release);
  }
  mutable std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace kestrix::base
