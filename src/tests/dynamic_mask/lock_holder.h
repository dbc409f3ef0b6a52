// A thread that holds a vocabulary's lazy-union lock until it is released,
// for tests of the dispatchers' busy-lock paths (std::mutex may not be
// tried by the thread that holds it).
#pragma once

#include <future>
#include <thread>

#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime::dynamic_mask::testing {

class LazyUnionLockHolder {
 public:
  explicit LazyUnionLockHolder(const DynamicMaskVocab& v) {
    std::promise<void> taken;
    auto ready = taken.get_future();
    thread_ = std::thread([&v, &taken, this] {
      auto lock = v.lock_lazy_union_cache();
      taken.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  ~LazyUnionLockHolder() {
    release_.set_value();
    thread_.join();
  }
  LazyUnionLockHolder(const LazyUnionLockHolder&) = delete;
  LazyUnionLockHolder& operator=(const LazyUnionLockHolder&) = delete;

 private:
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace kestrix::runtime::dynamic_mask::testing
