// Arc<T>: a shared, immutable-by-convention value with an atomic reference
// count and a reliable uniqueness check.
//
// std::shared_ptr::use_count is only a hint under concurrency; copy-on-write
// needs an answer that is exact when it says "unique": the count is read with
// acquire ordering and every release decrements with release ordering, so a
// thread that sees 1 owns every write the other owners made.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kestrix::base {

template <class T>
class Arc {
  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::uint64_t> count{1};
    T value;
  };

 public:
  Arc() = default;
  template <class... Args>
  static Arc make(Args&&... args) {
    Arc a;
    a.block_ = new Block(std::forward<Args>(args)...);
    return a;
  }
  Arc(const Arc& o) : block_(o.block_) {
    if (block_) block_->count.fetch_add(1, std::memory_order_relaxed);
  }
  Arc(Arc&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  Arc& operator=(Arc o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  ~Arc() { release(); }

  explicit operator bool() const { return block_ != nullptr; }
  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  const T* get() const { return block_ ? &block_->value : nullptr; }

  // True when this handle is the only owner.
  bool is_unique() const { return block_ && block_->count.load(std::memory_order_acquire) == 1; }
  std::uint64_t use_count() const { return block_ ? block_->count.load(std::memory_order_acquire) : 0; }

  // Mutable access, copying the value first when it is shared.
  T& make_mut() {
    if (!is_unique()) *this = make(block_->value);
    return block_->value;
  }
  // Mutable access only when unique.
  T* get_mut() { return is_unique() ? &block_->value : nullptr; }

  bool same_as(const Arc& o) const { return block_ == o.block_; }

 private:
  void release() {
    if (block_ && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
  }
  Block* block_ = nullptr;
};

}  // namespace kestrix::base
