#include "kestrix/weight/scoped_cache.h"

#include "algebra_internal.h"

namespace kestrix::weight {

namespace {
struct Entry {
  WeakRef<WeightMap> left;
  WeakRef<WeightMap> right;
  Weight result;
  // Both operands alive and exactly x and y.
  bool matches(const Weight& x, const Weight& y) const {
    SharedRef<WeightMap> l = left.upgrade();
    if (!l) return false;
    SharedRef<WeightMap> r = right.upgrade();
    if (!r) return false;
    return l.same_as(x.ref()) && r.same_as(y.ref());
  }
};
using Table = absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Entry>;

template <class Compute>
Weight cached(Table& table, const Weight& l, const Weight& r, Compute&& compute) {
  const auto key = std::pair{l.ptr_key(), r.ptr_key()};
  auto it = table.find(key);
  if (it != table.end()) {
    if (it->second.matches(l, r)) return it->second.result;
    table.erase(it);
  }
  Weight res = compute();
  table.insert_or_assign(key, Entry{WeakRef<WeightMap>(l.ref()), WeakRef<WeightMap>(r.ref()), res});
  return res;
}
}  // namespace

struct ScopedWeightOpCache::Impl {
  Table unions;
  Table intersections;
  Table differences;
  detail::TokenUnionCache tokens;
};

ScopedWeightOpCache::ScopedWeightOpCache() : impl_(std::make_unique<Impl>()) {}
ScopedWeightOpCache::~ScopedWeightOpCache() = default;
ScopedWeightOpCache::ScopedWeightOpCache(ScopedWeightOpCache&&) noexcept = default;
ScopedWeightOpCache& ScopedWeightOpCache::operator=(ScopedWeightOpCache&&) noexcept = default;

Weight ScopedWeightOpCache::union_with(const Weight& a, const Weight& b) {
  if (a.is_full() || b.is_full()) return Weight::all();
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  if (a.same_as(b)) return a;
  const bool swap = b.ptr_key() < a.ptr_key();
  const Weight& lo = swap ? b : a;
  const Weight& hi = swap ? a : b;
  return cached(impl_->unions, lo, hi, [&] { return a.union_uncached(b); });
}

Weight ScopedWeightOpCache::intersection(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.same_as(b)) return a;
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const bool swap = b.ptr_key() < a.ptr_key();
  const Weight& lo = swap ? b : a;
  const Weight& hi = swap ? a : b;
  return cached(impl_->intersections, lo, hi, [&] { return a.intersection_uncached_impl(b); });
}

Weight ScopedWeightOpCache::difference(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_full()) return Weight::empty();
  if (b.is_empty()) return a;
  if (a.same_as(b)) return Weight::empty();
  if (a.is_full()) return Weight::all();
  return cached(impl_->differences, a, b, [&] { return a.difference_uncached(b); });
}

Weight ScopedWeightOpCache::union_all_kept(detail::KeptWeights kept) {
  return detail::union_all_after_filter(
      std::move(kept), false, [this](const Weight& a, const Weight& b) { return union_with(a, b); },
      [this](std::span<const Weight* const> ws) {
        return detail::union_all_multiway_impl_with_token_cache(ws, false, impl_->tokens);
      });
}

std::size_t ScopedWeightOpCache::union_entries() const { return impl_->unions.size(); }
std::size_t ScopedWeightOpCache::intersection_entries() const { return impl_->intersections.size(); }
std::size_t ScopedWeightOpCache::difference_entries() const { return impl_->differences.size(); }
std::size_t ScopedWeightOpCache::token_cache_entries() const { return impl_->tokens.map.size(); }

}  // namespace kestrix::weight
