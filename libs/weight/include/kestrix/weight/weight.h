// Weight: an immutable, shared set of (TSID, internal token id) pairs, the
// label of every transition and final state of the static engine's weighted
// automata.
//
// A weight is stored as disjoint ascending TSID ranges, each mapped to a
// shared TokenSet (a canonical set of token ranges with its token count).
// Equal token sets and equal weights built by the algebra share one
// allocation: two process-wide interners hold one live copy of each, weakly,
// so identity tests short-cut most comparisons and the per-thread memos can
// key on identities (the address of the shared value).
//
// Two singletons: the empty weight (no entries) and the full weight, stored
// as the one entry TSID u32::MAX -> {u32::MAX} and standing for every pair.
// TSID u32::MAX and token u32::MAX are reserved for it. The public
// operations test for it first and answer symbolically: union with it is
// full, intersection with it is the other operand, full minus anything
// non-empty is full, and the complement is exact only for the two
// singletons. Those are intended rules; callers must not read them as exact
// set algebra for the full weight. A few entry-level operations read its one
// entry literally; each says so.
//
// Invariant: no entry of a weight built here carries an empty token set
// (is_empty, the same-handle shortcut of is_disjoint and the union sweeps
// rely on it). Every constructor drops such entries; a debug check enforces
// it at interning.
//
// Weights decoded from saved artifacts may be built without the interners
// (the *_artifact_local functions): equal to, but not identical with, an
// interned weight of the same content. Every result the algebra builds anew
// is interned.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix/ds/range_set.h"
#include "kestrix/weight/shared_ref.h"

namespace kestrix::weight {

using ds::U32Range;
using ds::U32RangeSet;
inline constexpr std::uint32_t kReservedId = 0xffff'ffffu;

struct TokenSetData {
  U32RangeSet ranges;
  std::uint64_t count = 0;
  explicit TokenSetData(U32RangeSet r) : ranges(std::move(r)), count(ranges.count()) {}
};

// A shared handle to an immutable token set. Default-constructed: the
// process-wide empty token set.
class TokenSet {
 public:
  TokenSet();
  explicit TokenSet(SharedRef<TokenSetData> ref) : ref_(std::move(ref)) {}
  static TokenSet empty();

  const U32RangeSet& set() const { return ref_->ranges; }
  std::span<const U32Range> ranges() const { return ref_->ranges.ranges(); }
  std::size_t num_ranges() const { return ref_->ranges.num_ranges(); }
  std::uint64_t count() const { return ref_->count; }
  bool is_empty() const { return ref_->ranges.empty(); }
  bool contains(std::uint32_t token) const { return ref_->ranges.contains(token); }

  std::uintptr_t identity() const { return ref_.address(); }
  bool same_as(const TokenSet& o) const { return ref_.same_as(o.ref_); }
  // Same handle, or equal token counts and then equal ranges.
  bool content_equals(const TokenSet& o) const {
    return same_as(o) || (count() == o.count() && set() == o.set());
  }
  friend bool operator==(const TokenSet& a, const TokenSet& b) { return a.content_equals(b); }
  const SharedRef<TokenSetData>& ref() const { return ref_; }

 private:
  SharedRef<TokenSetData> ref_;
};

// Identity first, then content: the equality every joining rule uses.
inline bool same_shared_token_set(const TokenSet& a, const TokenSet& b) { return a.content_equals(b); }

struct TokenSetContentEq {
  bool operator()(const TokenSet& a, const TokenSet& b) const { return a.content_equals(b); }
};

// The content of a weight. Entries: ascending, disjoint TSID ranges.
struct WeightMap {
  using Entry = ds::U32RangeMap<TokenSet>::Entry;  // start, end, value (the token set)
  ds::U32RangeMap<TokenSet> entries;

  // Maps [start, end] to `tokens`, replacing overlaps and joining touching
  // entries with equal token sets.
  void insert(std::uint32_t start, std::uint32_t end, TokenSet tokens) {
    entries.insert(start, end, std::move(tokens), TokenSetContentEq{});
  }
};
using WeightEntry = WeightMap::Entry;

// One entry as a record: the form intersection indexes keep.
struct WeightRangeEntry {
  TokenSet token_set;
  std::uint32_t tsid_start = 0;
  std::uint32_t tsid_end = 0;
};

class Weight;

namespace detail {
// The operands a union keeps after filtering out empty weights. Eight live
// inline and more go to the heap: almost every union has a few operands, and
// this list is made on every call.
class KeptWeights {
 public:
  static constexpr std::size_t kInline = 8;

  void push_back(const Weight* w) {
    if (heap_.empty() && size_ < kInline) {
      inline_[size_++] = w;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    heap_.push_back(w);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool on_heap() const { return !heap_.empty(); }
  const Weight* operator[](std::size_t i) const { return data()[i]; }
  std::span<const Weight*> span() { return {data(), size_}; }
  std::span<const Weight* const> span() const { return {data(), size_}; }
  // Keeps the first n operands.
  void truncate(std::size_t n) {
    size_ = std::min(size_, n);
    if (!heap_.empty()) heap_.resize(size_);
  }

 private:
  const Weight** data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const Weight* const* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  std::array<const Weight*, kInline> inline_{};
  std::size_t size_ = 0;
  std::vector<const Weight*> heap_;
};
}  // namespace detail
class WeightIntersectionIndex;

// Interning. Each takes its input over.
TokenSet shared_rangeset(U32RangeSet set);  // the empty token set for an empty input
Weight finalize_weight_map(WeightMap map);  // the empty weight for a map without entries
TokenSet shared_rangeset_artifact_local(U32RangeSet set);  // a new handle, never interned
Weight finalize_weight_map_artifact_local(WeightMap map);  // empty weight when no entries, else a new handle

class Weight {
 public:
  // The empty weight.
  Weight();
  explicit Weight(SharedRef<WeightMap> ref) : ref_(std::move(ref)) {}
  static Weight empty();
  static Weight all();

  bool is_empty() const { return ref_->entries.empty(); }
  bool is_full() const;
  std::span<const WeightEntry> entries() const { return ref_->entries.entries(); }
  std::size_t num_entries() const { return ref_->entries.size(); }
  const WeightMap& map() const { return *ref_; }
  // The identity: the address of the WeightMap.
  std::uintptr_t ptr_key() const { return ref_.address(); }
  bool same_as(const Weight& o) const { return ref_.same_as(o.ref_); }
  const SharedRef<WeightMap>& ref() const { return ref_; }

  // Equality of content (identity first; full equals only full).
  friend bool operator==(const Weight& a, const Weight& b);
  // A hash of the content, equal for equal weights; remembered per thread by
  // identity. 0 for the empty weight, 0x517cc1b727220a95 for the full one.
  std::uint64_t structural_hash_cached() const;
  std::uint64_t structural_hash() const;
  // Hash tables feed the structural hash as one word, so equal weights hash
  // alike whatever their identity.
  template <class H>
  friend H AbslHashValue(H h, const Weight& w) {
    return H::combine(std::move(h), w.structural_hash_cached());
  }
  // Weight((0..=3, 5..=9, 12..=12), ...); Weight() when empty.
  std::string debug_string() const;

  // ----- construction -----
  // (TSID, token collection) items, ascending TSID, each TSID at most once. A
  // collection is a U32RangeSet, a list or ordered set of token ids, or a
  // 64-bit word whose set bits name token ids. Empty collections are left out.
  template <class Items>
  static Weight from_per_tsid_token_sets(Items&& items);
  // (TSID, TokenSet) items, ascending, each TSID once; sets used unchanged.
  template <class Items>
  static Weight from_per_tsid_shared(Items&& items);
  // (start, end, TokenSet) runs, ascending and disjoint; sets used unchanged.
  template <class Items>
  static Weight from_tsid_runs_shared(Items&& items);
  static Weight from_uniform(U32Range tsids, U32RangeSet tokens);
  // Runs read from outside (a grammar, a vocabulary, a file): TSID runs
  // ascending and disjoint, every range with start <= end. A run that breaks
  // this is refused with a message, never clipped or wrapped; runs whose
  // token list is empty are left out.
  struct CheckedRun {
    U32Range tsids;
    std::vector<U32Range> tokens;
  };
  static base::Result<Weight, std::string> from_checked_runs(std::span<const CheckedRun> runs);
  static Weight from_token_set_for_tsid(std::uint32_t tsid, U32RangeSet tokens);

  // ----- queries (see each for the full weight) -----
  std::optional<U32RangeSet> tsid_coverage() const;   // none for full
  std::optional<std::uint64_t> tsid_coverage_len() const;  // none for full
  std::optional<std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>>> compact_entries() const;
  std::vector<WeightRangeEntry> range_entries() const;  // literal: the full weight's one entry too
  U32RangeSet tokens_for_tsid(std::uint32_t tsid) const;  // {u32::MAX} for full
  TokenSet shared_tokens_for_tsid(std::uint32_t tsid) const;  // the sentinel set for full
  const TokenSet* token_set_for_tsid_ref(std::uint32_t tsid) const;  // literal, no full test
  std::vector<TokenSet> shared_tokens_for_sorted_tsids(std::span<const std::uint32_t> tsids) const;
  std::optional<std::pair<std::uint32_t, TokenSet>> single_tsid_shared_entry() const;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, TokenSet>> single_compact_entry_parts() const;  // literal

  // ----- algebra -----
  Weight union_with(const Weight& o) const;  // memoised per thread
  Weight union_uncached(const Weight& o) const;  // neither operand full
  Weight intersection(const Weight& o) const;  // memoised per thread
  Weight intersection_uncached(const Weight& o) const;
  Weight intersection_uncached_impl(const Weight& o) const;  // neither operand full
  Weight intersect_single_parts(std::uint32_t start, std::uint32_t end, const TokenSet& tokens) const;  // literal
  WeightIntersectionIndex intersection_index() const;
  Weight intersection_with_index(const WeightIntersectionIndex& index) const;
  Weight difference(const Weight& o) const;  // memoised per thread
  Weight difference_uncached(const Weight& o) const;  // neither operand full
  Weight complement() const;  // exact only for the two singletons
  bool is_subset(const Weight& o) const;
  bool is_disjoint(const Weight& o) const;

  // Any sequence of weights (or of records a projection maps to weights).
  template <class Seq, class Proj = std::identity>
  static Weight union_all(const Seq& seq, Proj proj = {});
  template <class Seq, class Proj = std::identity>
  static Weight union_all_direct(const Seq& seq, Proj proj = {});
  template <class Seq, class Proj = std::identity>
  static Weight union_all_reconstruction(const Seq& seq, Proj proj = {});
  // The union per TSID of (TSID, TokenSet) pairs in any order; sets unchanged.
  static Weight union_single_tsid_shared_entries(std::span<const std::pair<std::uint32_t, TokenSet>> items);
  // Pairs in ascending TSID order, equal TSIDs adjacent; empty sets skipped.
  static Weight union_sorted_point_entries(std::span<const std::pair<std::uint32_t, TokenSet>> items);

  // ----- rewrites -----
  // Single TSIDs take new token sets (an empty set removes the TSID).
  // Overrides ascending by TSID, each once. Full receiver: returned as is.
  Weight with_sparse_tsid_overrides(std::span<const std::pair<std::uint32_t, TokenSet>> overrides) const;
  // other ∩ (this with each override range taking its token set). Overrides
  // ascending and disjoint. Defined for an empty receiver too; the receiver
  // must not be full unless the override list is empty (checked).
  Weight with_sparse_tsid_range_overrides_intersection(
      std::span<const std::tuple<std::uint32_t, std::uint32_t, TokenSet>> overrides, const Weight& other) const;
  // Runs (start, end, coordinate), ascending by coordinate: each run's TSIDs
  // take the token set the receiver gives its coordinate. Literal.
  Weight lift_sorted_coordinate_runs(std::span<const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> runs) const;
  // Every token set replaced by remap(set), called once per entry in order.
  template <class Remap>
  Weight remap_token_sets_preserving_tsid_ranges(Remap&& remap) const;

  // The multiway worker after filtering: every input non-empty, none full.
  static Weight union_all_kept(detail::KeptWeights kept, bool direct, bool coalesce);

 private:
  SharedRef<WeightMap> ref_;
};

// Builds a weight from ascending disjoint runs, joining a run with the
// pending one when it starts one past its end and carries an equal token
// set. Runs with empty token sets are dropped.
class CompactRangeBuilder {
 public:
  void push(std::uint32_t start, std::uint32_t end, TokenSet tokens);
  // The interned weight (the empty weight when nothing was pushed).
  Weight finish();

 private:
  void flush();
  WeightMap map_;
  std::uint32_t pending_start_ = 0;
  std::uint32_t pending_end_ = 0;
  std::optional<TokenSet> pending_;
};

// A weight flattened once for repeated intersections against it.
class WeightIntersectionIndex {
 public:
  const Weight& weight() const { return weight_; }
  std::span<const WeightRangeEntry> entries() const { return entries_; }

 private:
  friend class Weight;
  Weight weight_;
  std::vector<WeightRangeEntry> entries_;
};

// ----- token-set operations -----
TokenSet shared_token_union(const TokenSet& a, const TokenSet& b);
// Nothing when two non-empty sets do not meet; an empty operand comes back
// as its own handle.
std::optional<TokenSet> shared_token_intersection(const TokenSet& a, const TokenSet& b);
// The boundary list of the one-entry sweeps: up to four ascending u64s.
void insert_boundary(std::uint64_t (&boundaries)[4], std::size_t& count, std::uint64_t value);
// The one-entry sweeps: cuts the TSID ranges of entries a and b at each
// other's ends and calls f(start, end, in_a, in_b) for every piece, in
// ascending order, that lies in at least one of them.
template <class F>
void for_each_piece_of_two_entries(const WeightEntry& a, const WeightEntry& b, F&& f) {
  std::uint64_t bounds[4];
  std::size_t n = 0;
  insert_boundary(bounds, n, a.start);
  insert_boundary(bounds, n, std::uint64_t{a.end} + 1);
  insert_boundary(bounds, n, b.start);
  insert_boundary(bounds, n, std::uint64_t{b.end} + 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint64_t lo = bounds[i];
    const bool in_a = a.start <= lo && lo <= a.end;
    const bool in_b = b.start <= lo && lo <= b.end;
    if (in_a || in_b) f(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(bounds[i + 1] - 1), in_a, in_b);
  }
}

// Turns a token collection into a range set.
inline U32RangeSet to_token_range_set(U32RangeSet s) { return s; }
inline U32RangeSet to_token_range_set(const std::vector<std::uint32_t>& ids) { return U32RangeSet::from_values(ids); }
inline U32RangeSet to_token_range_set(std::span<const std::uint32_t> ids) { return U32RangeSet::from_values(ids); }
inline U32RangeSet to_token_range_set(const std::set<std::uint32_t>& ids) {
  U32RangeSet s;
  for (std::uint32_t v : ids) s.insert(v);
  return s;
}
inline U32RangeSet to_token_range_set(std::uint64_t bits) {
  U32RangeSet s;
  for (std::uint32_t i = 0; i < 64; ++i) {
    if (bits >> i & 1) s.insert(i);
  }
  return s;
}

// ----- interner clean-up, caches and statistics -----

// While any guard lives, interner inserts are not counted and no sweep runs
// on its own; the end of the last guard sweeps both interners. A compile
// holds one for its whole duration.
class WeightInternerCleanupDeferral {
 public:
  WeightInternerCleanupDeferral();
  ~WeightInternerCleanupDeferral() { finish(); }
  WeightInternerCleanupDeferral(const WeightInternerCleanupDeferral&) = delete;
  WeightInternerCleanupDeferral& operator=(const WeightInternerCleanupDeferral&) = delete;
  // Ends the guard; a second end does nothing.
  void finish();

 private:
  bool active_ = true;
};

struct WeightCacheStats {
  std::uint64_t token_set_entries = 0;
  std::uint64_t live_token_set_entries = 0;
  std::uint64_t weight_buckets = 0;
  std::uint64_t weight_entries = 0;
  std::uint64_t live_weight_entries = 0;
  std::uint64_t current_thread_weight_ops = 0;
  std::uint64_t current_thread_token_set_ops = 0;
  std::uint64_t current_thread_public_intersections = 0;
  std::uint64_t current_thread_weight_hashes = 0;
  std::uint64_t weight_op_generation = 0;
  std::uint64_t weight_hash_generation = 0;
};

WeightCacheStats weight_cache_stats();
// Advances both memo generations, then sweeps the interners.
void clear_weight_caches();
// Advances both memo generations only.
void clear_weight_op_caches();
// Sweeps both interners now, whatever guards are alive.
void clear_stale_weights();

// ----- template definitions -----

template <class Items>
Weight Weight::from_per_tsid_token_sets(Items&& items) {
  CompactRangeBuilder b;
  for (auto&& [tsid, tokens] : items) {
    U32RangeSet set = to_token_range_set(tokens);
    if (set.empty()) continue;
    b.push(tsid, tsid, shared_rangeset(std::move(set)));
  }
  return b.finish();
}

template <class Items>
Weight Weight::from_per_tsid_shared(Items&& items) {
  CompactRangeBuilder b;
  for (auto&& [tsid, tokens] : items) {
    if (!tokens.is_empty()) b.push(tsid, tsid, tokens);
  }
  return b.finish();
}

template <class Items>
Weight Weight::from_tsid_runs_shared(Items&& items) {
  CompactRangeBuilder b;
  for (auto&& [start, end, tokens] : items) {
    if (!tokens.is_empty()) b.push(start, end, tokens);
  }
  return b.finish();
}

namespace detail {
// Filters a sequence: nullopt when a full weight ended it, else the kept
// pointers (no empty weight among them).
template <class Seq, class Proj>
std::optional<KeptWeights> keep_for_union(const Seq& seq, Proj& proj) {
  KeptWeights kept;
  for (const auto& item : seq) {
    const Weight& w = proj(item);
    if (w.is_full()) return std::nullopt;
    if (!w.is_empty()) kept.push_back(&w);
  }
  return kept;
}
}  // namespace detail

template <class Seq, class Proj>
Weight Weight::union_all(const Seq& seq, Proj proj) {
  auto kept = detail::keep_for_union(seq, proj);
  if (!kept) return all();
  return union_all_kept(std::move(*kept), false, false);
}

template <class Seq, class Proj>
Weight Weight::union_all_direct(const Seq& seq, Proj proj) {
  auto kept = detail::keep_for_union(seq, proj);
  if (!kept) return all();
  return union_all_kept(std::move(*kept), true, false);
}

template <class Seq, class Proj>
Weight Weight::union_all_reconstruction(const Seq& seq, Proj proj) {
  auto kept = detail::keep_for_union(seq, proj);
  if (!kept) return all();
  return union_all_kept(std::move(*kept), false, true);
}

template <class Remap>
Weight Weight::remap_token_sets_preserving_tsid_ranges(Remap&& remap) const {
  if (is_empty() || is_full()) return *this;
  WeightMap map;
  for (const WeightEntry& e : entries()) {
    TokenSet t = remap(e.value);
    if (t.is_empty()) continue;
    const auto& es = map.entries.entries();
    if (!es.empty() && es.back().end != kReservedId && es.back().end + 1 == e.start &&
        same_shared_token_set(es.back().value, t)) {
      map.entries.insert(e.start, e.end, es.back().value, TokenSetContentEq{});
    } else {
      map.entries.push_back_unchecked(e.start, e.end, std::move(t));
    }
  }
  return finalize_weight_map(std::move(map));
}

}  // namespace kestrix::weight

template <>
struct std::hash<kestrix::weight::Weight> {
  std::size_t operator()(const kestrix::weight::Weight& w) const noexcept {
    return static_cast<std::size_t>(w.structural_hash_cached());
  }
};
