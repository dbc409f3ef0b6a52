// ScopedWeightOpCache: a cache of weight operations owned by one caller for
// the length of a larger task (a determinisation, a merge). It answers with
// the same content as the public operations but keeps its own tables, which
// hold their results alive until the owner drops the cache; the per-thread
// memos and their generations play no part. Operands are held weakly and
// checked by identity on a hit, so an address reused by a new weight never
// hits. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "kestrix/weight/weight.h"

namespace kestrix::weight {

class ScopedWeightOpCache {
 public:
  ScopedWeightOpCache();
  ~ScopedWeightOpCache();
  ScopedWeightOpCache(ScopedWeightOpCache&&) noexcept;
  ScopedWeightOpCache& operator=(ScopedWeightOpCache&&) noexcept;

  Weight union_with(const Weight& a, const Weight& b);
  Weight intersection(const Weight& a, const Weight& b);
  Weight difference(const Weight& a, const Weight& b);
  // Any sequence of weights, or of records a projection maps to weights.
  template <class Seq, class Proj = std::identity>
  Weight union_all(const Seq& seq, Proj proj = {}) {
    auto kept = detail::keep_for_union(seq, proj);
    if (!kept) return Weight::all();
    return union_all_kept(std::move(*kept));
  }

  std::size_t union_entries() const;
  std::size_t intersection_entries() const;
  std::size_t difference_entries() const;
  std::size_t token_cache_entries() const;

 private:
  Weight union_all_kept(detail::KeptWeights kept);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix::weight
