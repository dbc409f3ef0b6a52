// The weight data model: singletons, the two interners with their batched
// clean-up, equality, structural hashing and the debug form.
#include <atomic>
#include <cassert>

#include <fmt/format.h>

#include "kestrix/base/hash.h"
#include "kestrix/weight/sharded_interner.h"
#include "kestrix/weight/weight.h"
#include "memo.h"

namespace kestrix::weight {

namespace {

constexpr std::uint64_t kCleanupEvery = 1024;

// Interners live for the whole process and are never destroyed, so that
// weights dropped during static destruction still find them.
struct Interners {
  ShardedWeakInterner<TokenSetData> token_sets;
  ShardedWeakInterner<WeightMap> weights;
  std::atomic<std::uint64_t> token_inserts{0};
  std::atomic<std::uint64_t> weight_inserts{0};
  std::atomic<bool> token_cleanup_in_progress{false};
  std::atomic<bool> weight_cleanup_in_progress{false};
  std::atomic<std::uint64_t> deferral_depth{0};
};

Interners& interners() {
  static Interners* i = new Interners;
  return *i;
}

template <class T>
void cleanup_trigger(ShardedWeakInterner<T>& interner, std::atomic<std::uint64_t>& inserts,
                     std::atomic<bool>& in_progress) {
  Interners& in = interners();
  if (in.deferral_depth.load(std::memory_order_acquire) != 0) return;
  if (inserts.fetch_add(1, std::memory_order_acq_rel) + 1 < kCleanupEvery) return;
  bool expected = false;
  if (!in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  inserts.store(0, std::memory_order_release);
  interner.sweep();
  in_progress.store(false, std::memory_order_release);
}

void sweep_both() {
  Interners& in = interners();
  in.token_sets.sweep();
  in.weights.sweep();
}

std::uint64_t token_content_hash(const U32RangeSet& s) {
  base::WordHasher h;
  for (const U32Range& r : s.ranges()) h.add(r.start).add(r.end);
  return h.finish();
}

std::uint64_t weight_content_hash(const WeightMap& m) {
  base::WordHasher h;
  for (const WeightEntry& e : m.entries.entries()) {
    h.add(e.start).add(e.end).add(static_cast<std::uint64_t>(e.value.identity()));
  }
  return h.finish();
}

bool maps_match(const WeightMap& a, const WeightMap& b) {
  auto ea = a.entries.entries();
  auto eb = b.entries.entries();
  if (ea.size() != eb.size()) return false;
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].end != eb[i].end || ea[i].start != eb[i].start || !ea[i].value.content_equals(eb[i].value)) {
      return false;
    }
  }
  return true;
}

const TokenSet& empty_rangeset() {
  static const TokenSet* s = new TokenSet(SharedRef<TokenSetData>::make(U32RangeSet()));
  return *s;
}

const Weight& empty_weight() {
  static const Weight* w = new Weight(SharedRef<WeightMap>::make());
  return *w;
}

const Weight& all_weight() {
  static const Weight* w = [] {
    TokenSet sentinel = shared_rangeset(U32RangeSet::single(kReservedId, kReservedId));
    WeightMap map;
    map.insert(kReservedId, kReservedId, std::move(sentinel));
    return new Weight(finalize_weight_map(std::move(map)));
  }();
  return *w;
}

}  // namespace

// ----- handles and singletons -----

TokenSet::TokenSet() : ref_(empty_rangeset().ref()) {}
TokenSet TokenSet::empty() { return empty_rangeset(); }
Weight::Weight() : ref_(empty_weight().ref()) {}
Weight Weight::empty() { return empty_weight(); }
Weight Weight::all() { return all_weight(); }

bool Weight::is_full() const {
  auto es = entries();
  if (es.size() != 1) return false;
  const WeightEntry& e = es[0];
  if (e.start != kReservedId || e.end != kReservedId) return false;
  auto rs = e.value.ranges();
  return rs.size() == 1 && rs[0].start == kReservedId && rs[0].end == kReservedId;
}

// ----- interning -----

TokenSet shared_rangeset(U32RangeSet set) {
  if (set.empty()) return empty_rangeset();
  Interners& in = interners();
  const std::uint64_t h = token_content_hash(set);
  const std::uint64_t count = set.count();
  auto [ref, inserted] = in.token_sets.intern(
      h, [&](const TokenSetData& d) { return d.count == count && d.ranges == set; },
      [&] { return SharedRef<TokenSetData>::make(std::move(set)); });
  if (inserted) cleanup_trigger(in.token_sets, in.token_inserts, in.token_cleanup_in_progress);
  return TokenSet(std::move(ref));
}

Weight finalize_weight_map(WeightMap map) {
  if (map.entries.empty()) return empty_weight();
#ifndef NDEBUG
  for (const WeightEntry& e : map.entries.entries()) assert(!e.value.is_empty() && e.start <= e.end);
#endif
  Interners& in = interners();
  const std::uint64_t h = weight_content_hash(map);
  auto [ref, inserted] = in.weights.intern(
      h, [&](const WeightMap& m) { return maps_match(m, map); },
      [&] { return SharedRef<WeightMap>::make(std::move(map)); });
  if (inserted) cleanup_trigger(in.weights, in.weight_inserts, in.weight_cleanup_in_progress);
  return Weight(std::move(ref));
}

TokenSet shared_rangeset_artifact_local(U32RangeSet set) {
  return TokenSet(SharedRef<TokenSetData>::make(std::move(set)));
}

Weight finalize_weight_map_artifact_local(WeightMap map) {
  if (map.entries.empty()) return empty_weight();
  return Weight(SharedRef<WeightMap>::make(std::move(map)));
}

// ----- deferral guard, sweeps, caches -----

WeightInternerCleanupDeferral::WeightInternerCleanupDeferral() {
  interners().deferral_depth.fetch_add(1, std::memory_order_acq_rel);
}

void WeightInternerCleanupDeferral::finish() {
  if (!active_) return;
  active_ = false;
  Interners& in = interners();
  if (in.deferral_depth.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    sweep_both();
    in.token_inserts.store(0, std::memory_order_release);
    in.weight_inserts.store(0, std::memory_order_release);
    in.token_cleanup_in_progress.store(false, std::memory_order_release);
    in.weight_cleanup_in_progress.store(false, std::memory_order_release);
  }
}

void clear_stale_weights() { sweep_both(); }

void clear_weight_op_caches() {
  memo::weight_op_generation().fetch_add(1, std::memory_order_acq_rel);
  memo::weight_hash_generation().fetch_add(1, std::memory_order_acq_rel);
}

void clear_weight_caches() {
  clear_weight_op_caches();
  clear_stale_weights();
}

WeightCacheStats weight_cache_stats() {
  Interners& in = interners();
  WeightCacheStats s;
  const auto t = in.token_sets.counts();
  s.token_set_entries = t.entries;
  s.live_token_set_entries = t.live_entries;
  const auto w = in.weights.counts();
  s.weight_buckets = w.buckets;
  s.weight_entries = w.entries;
  s.live_weight_entries = w.live_entries;
  const memo::ThreadMemoSizes m = memo::current_thread_sizes();
  s.current_thread_weight_ops = m.weight_ops;
  s.current_thread_token_set_ops = m.token_set_ops;
  s.current_thread_public_intersections = m.public_intersections;
  s.current_thread_weight_hashes = m.weight_hashes;
  s.weight_op_generation = memo::weight_op_generation().load(std::memory_order_acquire);
  s.weight_hash_generation = memo::weight_hash_generation().load(std::memory_order_acquire);
  return s;
}

// ----- equality, hashing, debug form -----

bool operator==(const Weight& a, const Weight& b) {
  if (a.same_as(b)) return true;
  const bool fa = a.is_full(), fb = b.is_full();
  if (fa || fb) return fa && fb;
  auto ea = a.entries();
  auto eb = b.entries();
  if (ea.size() != eb.size()) return false;
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].end != eb[i].end || ea[i].start != eb[i].start || ea[i].value.count() != eb[i].value.count() ||
        ea[i].value.set() != eb[i].value.set()) {
      return false;
    }
  }
  return true;
}

std::uint64_t Weight::structural_hash() const {
  if (is_full()) return base::WordHasher::kSeed;
  base::WordHasher h;
  for (const WeightEntry& e : entries()) {
    h.add(e.start).add(e.end).add(e.value.count()).add(e.value.num_ranges());
    for (const U32Range& r : e.value.ranges()) h.add(r.start).add(r.end);
  }
  return h.finish();
}

std::uint64_t Weight::structural_hash_cached() const { return memo::hash_memo_get_or_insert(*this); }

std::string Weight::debug_string() const {
  std::string s = "Weight(";
  bool first = true;
  for (const WeightEntry& e : entries()) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("({}..={}", e.start, e.end);
    for (const U32Range& r : e.value.ranges()) s += fmt::format(", {}..={}", r.start, r.end);
    s += ")";
  }
  s += ")";
  return s;
}

}  // namespace kestrix::weight
