// Union: pairwise (with the per-thread memo), of token sets, and of many
// weights in one sweep.
#include <algorithm>
#include <utility>
#include <atomic>
#include <map>

#include <absl/container/inlined_vector.h>

#include "algebra_internal.h"
#include "kestrix/base/guards.h"
#include "memo.h"

namespace kestrix::weight {

// ----- token sets -----

TokenSet shared_token_union(const TokenSet& a, const TokenSet& b) {
  if (a.same_as(b)) return a;
  if (a.count() == b.count() && a.set() == b.set()) return b;
  if (a.count() > b.count()) {
    if (b.set().is_subset_of(a.set())) return a;
  } else {
    if (a.set().is_subset_of(b.set())) return b;
    if (a.count() == b.count() && b.set().is_subset_of(a.set())) return a;
  }
  if (auto hit = memo::lookup_token_set_op(memo::Op::Union, a, b)) return *hit;
  TokenSet r = shared_rangeset(a.set().union_with(b.set()));
  memo::store_token_set_op(memo::Op::Union, a, b, r);
  return r;
}

// ----- pairwise -----

Weight Weight::union_with(const Weight& o) const {
  if (is_full() || o.is_full()) return all();
  if (is_empty()) return o;
  if (o.is_empty()) return *this;
  if (same_as(o)) return *this;
  if (auto hit = memo::lookup_weight_op(memo::Op::Union, *this, o)) return *hit;
  Weight r = union_uncached(o);
  memo::store_weight_op(memo::Op::Union, *this, o, r);
  return r;
}

Weight Weight::union_uncached(const Weight& o) const {
  if (is_empty()) return o;
  if (o.is_empty()) return *this;
  auto ea = entries();
  auto eb = o.entries();
  // Disjoint spans: concatenate.
  if (ea.back().end < eb.front().start || eb.back().end < ea.front().start) {
    CompactRangeBuilder b;
    const bool a_first = ea.back().end < eb.front().start;
    for (const WeightEntry& e : a_first ? ea : eb) b.push(e.start, e.end, e.value);
    for (const WeightEntry& e : a_first ? eb : ea) b.push(e.start, e.end, e.value);
    return b.finish();
  }
  // One entry each: cut at the four boundaries.
  if (ea.size() == 1 && eb.size() == 1) {
    const WeightEntry& a = ea[0];
    const WeightEntry& bb = eb[0];
    CompactRangeBuilder b;
    for_each_piece_of_two_entries(a, bb, [&](std::uint32_t s, std::uint32_t e, bool in_a, bool in_b) {
      if (in_a && in_b) {
        b.push(s, e, shared_token_union(a.value, bb.value));
      } else {
        b.push(s, e, in_a ? a.value : bb.value);
      }
    });
    return b.finish();
  }
  // General sweep.
  CompactRangeBuilder b;
  std::size_t i = 0, j = 0;
  std::uint64_t as = ea[0].start, bs = eb[0].start;  // current starts, advanced in place when split
  while (true) {
    if (i == ea.size()) {
      for (; j < eb.size(); ++j) {
        b.push(static_cast<std::uint32_t>(bs), eb[j].end, eb[j].value);
        if (j + 1 < eb.size()) bs = eb[j + 1].start;
      }
      break;
    }
    if (j == eb.size()) {
      for (; i < ea.size(); ++i) {
        b.push(static_cast<std::uint32_t>(as), ea[i].end, ea[i].value);
        if (i + 1 < ea.size()) as = ea[i + 1].start;
      }
      break;
    }
    const WeightEntry& ca = ea[i];
    const WeightEntry& cb = eb[j];
    auto next_a = [&] {
      if (++i < ea.size()) as = ea[i].start;
    };
    auto next_b = [&] {
      if (++j < eb.size()) bs = eb[j].start;
    };
    if (ca.end < bs) {
      b.push(static_cast<std::uint32_t>(as), ca.end, ca.value);
      next_a();
      continue;
    }
    if (cb.end < as) {
      b.push(static_cast<std::uint32_t>(bs), cb.end, cb.value);
      next_b();
      continue;
    }
    if (as < bs) {
      b.push(static_cast<std::uint32_t>(as), static_cast<std::uint32_t>(bs - 1), ca.value);
      as = bs;
    } else if (bs < as) {
      b.push(static_cast<std::uint32_t>(bs), static_cast<std::uint32_t>(as - 1), cb.value);
      bs = as;
    }
    const std::uint32_t e = std::min(ca.end, cb.end);
    b.push(static_cast<std::uint32_t>(as), e, shared_token_union(ca.value, cb.value));
    if (ca.end == e && cb.end == e) {
      next_a();
      next_b();
    } else if (ca.end == e) {
      bs = std::uint64_t{e} + 1;
      next_a();
    } else {
      as = std::uint64_t{e} + 1;
      next_b();
    }
  }
  return b.finish();
}

// ----- multiway -----

namespace detail {

namespace {
std::atomic<SweepChoice> g_sweep_choice{SweepChoice::Auto};

struct FlatEntry {
  std::uint32_t start;
  std::uint32_t end;
  const TokenSet* tokens;  // held alive by the input weights
};

constexpr std::size_t kIncrementalFrom = 64;
constexpr std::size_t kCoalesceFrom = 2048;
constexpr std::size_t kCoalesceRatio = 32;

// Joins the ranges of entries that share one token set (identity), when few
// distinct sets recur over many entries and the join shrinks the list to at
// most 1/32 of its size.
bool coalesce_repeated_token_body_ranges(std::vector<FlatEntry>& flat) {
  std::vector<std::uintptr_t> order;
  absl::flat_hash_map<std::uintptr_t, std::size_t> group_of;
  for (const FlatEntry& e : flat) {
    if (group_of.emplace(e.tokens->identity(), order.size()).second) order.push_back(e.tokens->identity());
  }
  if (kCoalesceRatio * order.size() > flat.size()) return false;
  struct Group {
    const TokenSet* tokens = nullptr;
    std::vector<U32Range> ranges;
  };
  std::vector<Group> groups(order.size());
  for (const FlatEntry& e : flat) {
    Group& g = groups[group_of[e.tokens->identity()]];
    g.tokens = e.tokens;
    g.ranges.push_back({e.start, e.end});
  }
  std::vector<FlatEntry> out;
  for (Group& g : groups) {
    std::sort(g.ranges.begin(), g.ranges.end(),
              [](const U32Range& x, const U32Range& y) { return x.start < y.start || (x.start == y.start && x.end < y.end); });
    for (const U32Range& r : ds::merge_sorted_ranges(g.ranges)) out.push_back({r.start, r.end, g.tokens});
  }
  if (kCoalesceRatio * out.size() > flat.size()) return false;
  flat = std::move(out);
  return true;
}

}  // namespace

void force_multiway_sweep_for_tests(SweepChoice choice) { g_sweep_choice.store(choice); }

std::optional<TokenSet> union_active_token_sets(std::span<const TokenSet* const> sets, TokenUnionCache& cache) {
  if (sets.empty()) return std::nullopt;
  if (sets.size() == 1) return *sets[0];
  if (sets.size() == 2) return shared_token_union(*sets[0], *sets[1]);
  std::vector<std::uintptr_t> key;
  key.reserve(sets.size());
  for (const TokenSet* s : sets) key.push_back(s->identity());
  if (!cache.map.empty()) {
    auto it = cache.map.find(key);
    if (it != cache.map.end()) return it->second.result;
  }
  // Each set's ranges are sorted already: a k-way merge by start, joining
  // overlapping and touching ranges as they come.
  struct Cursor {
    std::uint32_t start;
    std::uint32_t set;
    std::size_t pos;
    bool operator>(const Cursor& o) const { return start > o.start || (start == o.start && set > o.set); }
  };
  std::vector<Cursor> heap;
  std::size_t total = 0;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    if (!sets[k]->is_empty()) heap.push_back({sets[k]->ranges()[0].start, static_cast<std::uint32_t>(k), 0});
    total += sets[k]->num_ranges();
  }
  if (heap.empty()) return std::nullopt;
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  std::vector<U32Range> merged;
  merged.reserve(total);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    Cursor& c = heap.back();
    const auto rs = sets[c.set]->ranges();
    const U32Range r = rs[c.pos];
    if (!merged.empty() && std::uint64_t{r.start} <= std::uint64_t{merged.back().end} + 1) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
    if (++c.pos < rs.size()) {
      c.start = rs[c.pos].start;
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    } else {
      heap.pop_back();
    }
  }
  TokenSet r = shared_rangeset(U32RangeSet::from_canonical(std::move(merged)));
  TokenUnionCache::Value v;
  v.key_sets.reserve(sets.size());
  for (const TokenSet* s : sets) v.key_sets.push_back(*s);
  v.result = r;
  cache.map.insert_or_assign(std::move(key), std::move(v));
  return r;
}

Weight union_all_multiway_impl_with_token_cache(std::span<const Weight* const> weights, bool coalesce,
                                                 TokenUnionCache& cache) {
  std::size_t total = 0;
  for (const Weight* w : weights) total += w->num_entries();
  std::vector<FlatEntry> flat;
  flat.reserve(total);
  for (const Weight* w : weights) {
    for (const WeightEntry& e : w->entries()) flat.push_back({e.start, e.end, &e.value});
  }
  if (flat.empty()) return Weight::empty();
  if (coalesce && flat.size() >= kCoalesceFrom) coalesce_repeated_token_body_ranges(flat);
  // Stable, so the order among equal starts is the same on every run.
  std::stable_sort(flat.begin(), flat.end(), [](const FlatEntry& x, const FlatEntry& y) { return x.start < y.start; });

  CompactRangeBuilder b;
  bool disjoint = true;
  for (std::size_t i = 0; i + 1 < flat.size() && disjoint; ++i) disjoint = flat[i].end < flat[i + 1].start;
  if (disjoint) {
    for (const FlatEntry& e : flat) b.push(e.start, e.end, *e.tokens);
    return b.finish();
  }

  const SweepChoice forced = g_sweep_choice.load(std::memory_order_relaxed);
  const bool incremental = forced == SweepChoice::Auto ? flat.size() >= kIncrementalFrom
                                                       : forced == SweepChoice::Incremental;
  if (incremental) {
    struct EndKey {
      std::uint64_t key;  // end + 1
      const TokenSet* tokens;
    };
    std::vector<EndKey> ends;
    ends.reserve(flat.size());
    for (const FlatEntry& e : flat) ends.push_back({std::uint64_t{e.end} + 1, e.tokens});
    std::stable_sort(ends.begin(), ends.end(), [](const EndKey& x, const EndKey& y) { return x.key < y.key; });
    std::map<std::uintptr_t, std::pair<const TokenSet*, std::uint32_t>> active;
    std::vector<const TokenSet*> listed;
    std::size_t i = 0, j = 0;
    while (i < flat.size() || j < ends.size()) {
      std::uint64_t p = j < ends.size() ? ends[j].key : ~std::uint64_t{0};
      if (i < flat.size()) p = std::min<std::uint64_t>(p, flat[i].start);
      for (; j < ends.size() && ends[j].key == p; ++j) {
        auto it = active.find(ends[j].tokens->identity());
        if (--it->second.second == 0) active.erase(it);
      }
      for (; i < flat.size() && flat[i].start == p; ++i) {
        auto [it, fresh] = active.try_emplace(flat[i].tokens->identity(), flat[i].tokens, 0);
        ++it->second.second;
      }
      if (j >= ends.size()) break;
      std::uint64_t q = ends[j].key;
      if (i < flat.size()) q = std::min<std::uint64_t>(q, flat[i].start);
      if (active.empty()) continue;
      listed.clear();
      for (const auto& [id, v] : active) listed.push_back(v.first);
      std::optional<TokenSet> u = union_active_token_sets(listed, cache);
      if (!u) base::fail_internal_invariant("non-empty active set has a token union");
      b.push(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q - 1), std::move(*u));
    }
    return b.finish();
  }

  // Rescan sweep.
  std::vector<std::uint64_t> bounds;
  bounds.reserve(2 * flat.size());
  for (const FlatEntry& e : flat) {
    bounds.push_back(e.start);
    bounds.push_back(std::uint64_t{e.end} + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::size_t c = 0;
  std::vector<const TokenSet*> taken;
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::uint64_t lo = bounds[k], hi = bounds[k + 1];
    while (c < flat.size() && flat[c].end < lo) ++c;
    taken.clear();
    for (std::size_t x = c; x < flat.size() && flat[x].start <= lo; ++x) {
      if (flat[x].end >= hi - 1) taken.push_back(flat[x].tokens);
    }
    std::sort(taken.begin(), taken.end(),
              [](const TokenSet* x, const TokenSet* y) { return x->identity() < y->identity(); });
    taken.erase(std::unique(taken.begin(), taken.end(),
                            [](const TokenSet* x, const TokenSet* y) { return x->identity() == y->identity(); }),
                taken.end());
    if (auto u = union_active_token_sets(taken, cache)) {
      b.push(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi - 1), std::move(*u));
    }
  }
  return b.finish();
}

std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight* const> weights) {
  for (const Weight* w : weights) {
    if (!w->single_tsid_shared_entry()) return std::nullopt;
  }
  std::map<std::uint32_t, TokenSet> per;
  for (const Weight* w : weights) {
    const WeightEntry& e = w->entries()[0];
    auto [it, fresh] = per.try_emplace(e.start, e.value);
    if (!fresh) it->second = shared_token_union(it->second, e.value);
  }
  CompactRangeBuilder b;
  for (auto& [t, s] : per) b.push(t, t, s);
  return b.finish();
}

Weight union_all_after_filter(KeptWeights kept, bool direct,
                              const std::function<Weight(const Weight&, const Weight&)>& pairwise,
                              const std::function<Weight(std::span<const Weight* const>)>& multiway) {
  if (kept.empty()) return Weight::empty();
  if (kept.size() == 1) return *kept[0];
  if (direct || kept.size() > 4) {
    const std::span<const Weight*> ws = kept.span();
    std::sort(ws.begin(), ws.end(), [](const Weight* x, const Weight* y) { return x->ptr_key() < y->ptr_key(); });
    const auto last = std::unique(ws.begin(), ws.end(),
                                  [](const Weight* x, const Weight* y) { return x->ptr_key() == y->ptr_key(); });
    kept.truncate(static_cast<std::size_t>(last - ws.begin()));
    if (kept.size() == 1) return *kept[0];
  }
  if (auto w = union_all_single_tsid_entries(std::as_const(kept).span())) return std::move(*w);
  if (direct || kept.size() >= 5) return multiway(std::as_const(kept).span());
  Weight acc = *kept[0];
  for (std::size_t i = 1; i < kept.size(); ++i) acc = pairwise(acc, *kept[i]);
  return acc;
}

}  // namespace detail

Weight Weight::union_all_kept(detail::KeptWeights kept, bool direct, bool coalesce) {
  return detail::union_all_after_filter(
      std::move(kept), direct,
      [](const Weight& a, const Weight& b) { return a.union_with(b); },
      [coalesce](std::span<const Weight* const> ws) {
        detail::TokenUnionCache cache;
        return detail::union_all_multiway_impl_with_token_cache(ws, coalesce, cache);
      });
}

Weight Weight::union_single_tsid_shared_entries(std::span<const std::pair<std::uint32_t, TokenSet>> items) {
  std::map<std::uint32_t, TokenSet> per;
  for (const auto& [t, s] : items) {
    auto [it, fresh] = per.try_emplace(t, s);
    if (!fresh) it->second = shared_token_union(it->second, s);
  }
  CompactRangeBuilder b;
  for (auto& [t, s] : per) b.push(t, t, s);
  return b.finish();
}

Weight Weight::union_sorted_point_entries(std::span<const std::pair<std::uint32_t, TokenSet>> items) {
  CompactRangeBuilder b;
  std::optional<std::pair<std::uint32_t, TokenSet>> pending;
  for (const auto& [t, s] : items) {
    if (s.is_empty()) continue;
    if (pending && pending->first == t) {
      pending->second = shared_token_union(pending->second, s);
      continue;
    }
    if (pending) b.push(pending->first, pending->first, std::move(pending->second));
    pending.emplace(t, s);
  }
  if (pending) b.push(pending->first, pending->first, std::move(pending->second));
  return b.finish();
}

}  // namespace kestrix::weight
