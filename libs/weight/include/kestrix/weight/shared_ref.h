// SharedRef<T> and WeakRef<T>: a shared immutable value with an atomic
// reference count, and a weak reference to it.
//
// The interners and the operation memos need weak references that keep an
// address reserved: a memo keyed by the address of a value holds a WeakRef
// to it, and while that WeakRef exists the storage is not freed, so no new
// value can appear at the same address and be mistaken for the old one. The
// value itself is destroyed when the last SharedRef goes; the storage when
// the last WeakRef goes as well. (base::Arc has no weak side, and
// std::shared_ptr costs two words per handle, which every automaton row
// would pay.)
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace kestrix::weight {

template <class T>
class WeakRef;

namespace detail {
template <class T>
struct RefBlock {
  // Every strong reference together holds one weak count, so the storage
  // outlives the value.
  std::atomic<std::uint32_t> strong{1};
  std::atomic<std::uint32_t> weak{1};
  alignas(T) unsigned char storage[sizeof(T)];

  T* value() { return std::launder(reinterpret_cast<T*>(storage)); }
  void release_weak() {
    if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void release_strong() {
    if (strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      value()->~T();
      release_weak();
    }
  }
};
}  // namespace detail

template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  template <class... Args>
  static SharedRef make(Args&&... args) {
    auto* b = new detail::RefBlock<T>;
    try {
      new (b->storage) T(std::forward<Args>(args)...);
    } catch (...) {
      delete b;
      throw;
    }
    SharedRef r;
    r.block_ = b;
    return r;
  }
  SharedRef(const SharedRef& o) noexcept : block_(o.block_) {
    if (block_) block_->strong.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRef(SharedRef&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedRef& operator=(const SharedRef& o) noexcept {
    SharedRef tmp(o);
    std::swap(block_, tmp.block_);
    return *this;
  }
  SharedRef& operator=(SharedRef&& o) noexcept {
    SharedRef tmp(std::move(o));
    std::swap(block_, tmp.block_);
    return *this;
  }
  ~SharedRef() {
    if (block_) block_->release_strong();
  }

  explicit operator bool() const { return block_ != nullptr; }
  const T& operator*() const { return *block_->value(); }
  const T* operator->() const { return block_->value(); }
  const T* get() const { return block_ ? block_->value() : nullptr; }
  // The identity: the address of the shared value.
  std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(get()); }
  bool same_as(const SharedRef& o) const { return block_ == o.block_; }
  std::uint32_t strong_count() const { return block_ ? block_->strong.load(std::memory_order_acquire) : 0; }

 private:
  friend class WeakRef<T>;
  detail::RefBlock<T>* block_ = nullptr;
};

template <class T>
class WeakRef {
 public:
  WeakRef() = default;
  explicit WeakRef(const SharedRef<T>& s) noexcept : block_(s.block_) {
    if (block_) block_->weak.fetch_add(1, std::memory_order_relaxed);
  }
  WeakRef(const WeakRef& o) noexcept : block_(o.block_) {
    if (block_) block_->weak.fetch_add(1, std::memory_order_relaxed);
  }
  WeakRef(WeakRef&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  WeakRef& operator=(WeakRef o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~WeakRef() {
    if (block_) block_->release_weak();
  }

  // A strong handle while the value lives, else an empty one.
  SharedRef<T> upgrade() const {
    SharedRef<T> r;
    if (!block_) return r;
    std::uint32_t n = block_->strong.load(std::memory_order_relaxed);
    while (n != 0) {
      if (block_->strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        r.block_ = block_;
        return r;
      }
    }
    return r;
  }
  bool alive() const { return block_ && block_->strong.load(std::memory_order_acquire) != 0; }
  // The address the value has or had; reserved while this reference lives.
  std::uintptr_t address() const { return block_ ? reinterpret_cast<std::uintptr_t>(block_->value()) : 0; }
  bool refers_to(const SharedRef<T>& s) const { return block_ == s.block_; }

 private:
  detail::RefBlock<T>* block_ = nullptr;
};

}  // namespace kestrix::weight
