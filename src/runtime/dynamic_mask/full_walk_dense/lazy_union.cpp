#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <variant>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace {

using Members = absl::InlinedVector<std::uint32_t, 8>;
using DenseRow = std::array<std::uint32_t, 256>;

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
  return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

const ds::BitSet& no_terminals() {
  static const ds::BitSet empty;
  return empty;
}

void sort_unique(Members& m) {
  std::sort(m.begin(), m.end());
  m.erase(std::unique(m.begin(), m.end()), m.end());
}

std::atomic<std::uint32_t> g_capacity{FullWalkLazyUnion::kMaxUnions};

}  // namespace

void set_lazy_union_capacity_override(std::optional<std::uint32_t> capacity) {
  g_capacity.store(capacity ? std::min(*capacity, FullWalkLazyUnion::kMaxUnions) : FullWalkLazyUnion::kMaxUnions,
                   std::memory_order_relaxed);
}
std::uint32_t lazy_union_capacity() { return g_capacity.load(std::memory_order_relaxed); }

std::size_t lazy_union_cache_bytes(const DynamicLazyUnionCache& cache) {
  std::size_t bytes = cache.base_rows.capacity() * sizeof(cache.base_rows[0]);
  for (const auto& r : cache.base_rows) bytes += r ? sizeof(DenseRow) : 0;
  bytes += cache.subsets.capacity() * sizeof(cache.subsets[0]);
  for (const auto& m : cache.subsets) bytes += m.size() > 8 ? m.capacity() * sizeof(std::uint32_t) : 0;
  bytes += cache.rows.capacity() * sizeof(cache.rows[0]);
  for (const auto& r : cache.rows) {
    if (const auto* d = std::get_if<DynamicLazyUnionRow::Dense>(&r.row); d && *d) bytes += sizeof(DenseRow);
  }
  bytes += cache.metadata.capacity() * sizeof(cache.metadata[0]);
  for (const auto& m : cache.metadata) {
    if (m) bytes += (m->matched.words().size() + m->futures.words().size()) * sizeof(std::uint64_t);
  }
  const std::size_t entry = sizeof(std::uint64_t) + sizeof(std::uint32_t) + 1;
  if (cache.state_by_pair) bytes += cache.state_by_pair->capacity() * entry;
  if (cache.state_by_union_pair) bytes += cache.state_by_union_pair->capacity() * entry;
  bytes += cache.state_by_subset.capacity() * (sizeof(absl::InlinedVector<std::uint32_t, 8>) + sizeof(std::uint32_t) + 1);
  bytes += cache.dense_output_hints.capacity() * (sizeof(std::uint32_t) + 2);
  return bytes;
}

bool lazy_union_pair_memo_enabled_now() { return !base::env_true_word("KESTRIX_DISABLE_LAZY_UNION_PAIR_MEMO"); }

bool lazy_union_pair_memo_enabled() {
  return base::env_once([] { return lazy_union_pair_memo_enabled_now(); });
}

std::optional<std::pair<FullWalkLazyUnion, std::uint32_t>> FullWalkLazyUnion::make(
    const lexer::Tokenizer& tok, LazyUnionPhysical physical, const DynamicMaskVocab& vocab,
    std::unique_lock<std::mutex> lock, std::span<const std::uint32_t> roots, std::uint8_t& invalid_state,
    Options options) {
  if (!vocab.lazy_union_cache || lock.mutex() != &vocab.lazy_union_cache->mutex || !lock.owns_lock()) {
    base::fail_internal_invariant("a lazy-union table needs the lock of its vocabulary's cache");
  }
  if (roots.size() < 2) return std::nullopt;
  const std::uint64_t n = tok.num_states();
  if (n >= kMaxBaseStates) return std::nullopt;
  // Physical rows that do not cover the tokenizer are not used: a 16-bit
  // table can only address 0x7FFF states.
  if (!physical.flat16.empty() && (n > 0x7FFF || physical.flat16.size() != n * 256)) return std::nullopt;
  if (physical.flat16.empty() && !physical.flat32.empty() && physical.flat32.size() != n * 256) return std::nullopt;
  if (!physical.finalizer_code.empty() && physical.finalizer_code.size() != n) physical.finalizer_code = {};
  if (!physical.continues.empty() && physical.continues.size() != n) physical.continues = {};

  DynamicLazyUnionCache& cache = vocab.lazy_union_cache->value;
  const auto count = static_cast<std::uint32_t>(n);
  if (cache.base_state_count != count) {
    if (cache.base_state_count != 0) clear_cache(cache);
    cache.base_state_count = count;
  }
  if (cache.subsets.size() >= kResetUnions) {
    clear_cache(cache);
    cache.base_state_count = count;
  }
  cache.base_rows.resize(n);

  FullWalkLazyUnion t;
  t.tok_ = &tok;
  t.physical_ = physical;
  t.flat16_ = physical.flat16.empty() ? nullptr : physical.flat16.data();
  t.lock_ = std::move(lock);
  t.cache_ = &cache;
  t.invalid_ = &invalid_state;
  t.base_ = count;
  t.use_pair_memo_ = options.use_pair_memo;
  t.use_union_pair_memo_ =
      options.union_pair_memo.value_or(switches::full_walk_acceleration() && lazy_union_pair_memo_enabled());
  const std::optional<std::uint32_t> root = t.intern_states(roots);
  if (!root) return std::nullopt;  // the table, and with it the lock, goes here
  return std::pair<FullWalkLazyUnion, std::uint32_t>(std::move(t), *root);
}

void FullWalkLazyUnion::clear_cache(DynamicLazyUnionCache& cache) {
  cache.base_rows.clear();
  if (cache.state_by_pair) cache.state_by_pair->clear();
  if (cache.state_by_union_pair) cache.state_by_union_pair->clear();
  cache.state_by_subset.clear();
  cache.subsets.clear();
  cache.rows.clear();
  cache.metadata.clear();
  cache.dense_output_hints.clear();
}

std::optional<std::uint32_t> FullWalkLazyUnion::intern_sorted_physical(std::uint32_t base, DynamicLazyUnionCache& cache,
                                                                        std::span<const std::uint32_t> members,
                                                                        bool use_pair_memo) {
  if (members.empty()) return std::nullopt;
  for (const std::uint32_t m : members) {
    if (m >= base) return std::nullopt;
  }
  if (members.size() == 1) return members[0];
  const bool pair = use_pair_memo && members.size() == 2;
  const Members key(members.begin(), members.end());
  if (pair) {
    if (cache.state_by_pair) {
      if (const auto it = cache.state_by_pair->find(pair_key(members[0], members[1]));
          it != cache.state_by_pair->end()) {
        return it->second;
      }
    }
  } else if (const auto it = cache.state_by_subset.find(key); it != cache.state_by_subset.end()) {
    return it->second;
  }
  const std::size_t k = cache.subsets.size();
  if (k >= lazy_union_capacity() || std::uint64_t{base} + k > 0xFFFFFFFFull) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(base + k);
  if (pair) {
    if (!cache.state_by_pair) cache.state_by_pair = std::make_unique<absl::flat_hash_map<std::uint64_t, std::uint32_t>>();
    cache.state_by_pair->emplace(pair_key(members[0], members[1]), id);
  } else {
    cache.state_by_subset.emplace(key, id);
  }
  cache.subsets.push_back(key);
  cache.rows.push_back(DynamicLazyUnionRow{DynamicLazyUnionRow::Sparse{}});
  cache.metadata.emplace_back(std::nullopt);
  return id;
}

std::uint32_t FullWalkLazyUnion::liveness_row_states() const {
  const auto unions = static_cast<std::uint32_t>(cache_->subsets.size());
  return base_ + std::min(kMaxUnions, unions + kLivenessRowRoom);
}

std::optional<std::uint32_t> FullWalkLazyUnion::intern_states(std::span<const std::uint32_t> states) const {
  DynamicLazyUnionCache& cache = *cache_;
  std::optional<std::uint64_t> memo_key;
  if (states.size() == 2 && use_union_pair_memo_) {
    memo_key = pair_key(states[0], states[1]);
    if (cache.state_by_union_pair) {
      if (const auto it = cache.state_by_union_pair->find(*memo_key); it != cache.state_by_union_pair->end()) {
        return it->second;
      }
    }
  }
  Members members;
  for (const std::uint32_t s : states) {
    if (s < base_) {
      members.push_back(s);
      continue;
    }
    // A union id the cache no longer holds: nothing, without the flag (the
    // caller falls back; only a full cache is a failure of this walk).
    const std::size_t index = s - base_;
    if (index >= cache.subsets.size()) return std::nullopt;
    members.insert(members.end(), cache.subsets[index].begin(), cache.subsets[index].end());
  }
  sort_unique(members);
  const std::optional<std::uint32_t> id = intern_sorted_physical(base_, cache, members, use_pair_memo_);
  if (!id) {
    *invalid_ = 1;
    return std::nullopt;
  }
  if (memo_key) {
    if (!cache.state_by_union_pair) {
      cache.state_by_union_pair = std::make_unique<absl::flat_hash_map<std::uint64_t, std::uint32_t>>();
    }
    if (cache.state_by_union_pair->size() < kUnionPairMemoEntries) cache.state_by_union_pair->emplace(*memo_key, *id);
  }
  return id;
}

std::optional<std::size_t> FullWalkLazyUnion::union_index(std::uint32_t s) const {
  const DynamicLazyUnionCache& cache = *cache_;
  const std::size_t index = s - base_;
  if (index < cache.subsets.size() && index < cache.rows.size() && index < cache.metadata.size()) return index;
  if (base::env_present("KESTRIX_PROFILE_INVALID_LAZY_UNION_STATE")) {
    base::DiagLine(base::diag_prefix::kProfile, "invalid_lazy_union_state")
        .kv("state", s)
        .kv("base", base_)
        .kv("index", index)
        .kv("subsets", cache.subsets.size())
        .kv("rows", cache.rows.size())
        .kv("metadata", cache.metadata.size())
        .kv("reserved", kMaxUnions)
        .to_stderr();
  }
  *invalid_ = 1;
  return std::nullopt;
}

std::span<const std::uint32_t> FullWalkLazyUnion::members(std::uint32_t s) const {
  if (s < base_) return {};
  const auto index = union_index(s);
  if (!index) return {};
  const auto& m = cache_->subsets[*index];
  return {m.data(), m.size()};
}

// ----- transitions -----

FullWalkLazyUnion::Entry FullWalkLazyUnion::tokenizer_entry(std::uint32_t s, std::uint8_t b) const {
  const std::uint32_t t = tok_->get_transition(s, b);
  if (t == lexer::kNoTransition) return kDead;
  return t | (tok_->matched_terminal_bitset(t).is_zero() ? 0u : kFinalizing);
}

FullWalkLazyUnion::Entry FullWalkLazyUnion::physical_entry(std::uint32_t s, std::uint8_t b) const {
  if (!physical_.flat16.empty()) {
    const std::uint16_t e = physical_.flat16[(std::size_t{s} << 8) | b];
    if (e == 0xFFFF) return kDead;
    return static_cast<std::uint32_t>(e & 0x7FFF) | ((e & 0x8000) ? kFinalizing : 0u);
  }
  if (!physical_.flat32.empty()) return physical_.flat32[(std::size_t{s} << 8) | b];
  return tokenizer_entry(s, b);
}

FullWalkLazyUnion::Entry FullWalkLazyUnion::entry_slow(std::uint32_t s, std::uint8_t b) const {
  if (s < base_) {
    if (!physical_.flat16.empty() || !physical_.flat32.empty()) return physical_entry(s, b);
    // Tokenizer rows: each (state, byte) is computed once while the cache
    // lives.
    auto& row = cache_->base_rows[s];
    if (!row) {
      row = std::make_unique<DenseRow>();
      row->fill(kNotComputed);
    }
    std::uint32_t& e = (*row)[b];
    if (e == kNotComputed) e = tokenizer_entry(s, b);
    return e;
  }
  const auto index = union_index(s);
  if (!index) return kDead;
  return union_entry(*index, b);
}

FullWalkLazyUnion::Entry FullWalkLazyUnion::union_entry(std::size_t index, std::uint8_t b) const {
  {
    const DynamicLazyUnionRow& r = cache_->rows[index];
    if (const auto* dense = std::get_if<DynamicLazyUnionRow::Dense>(&r.row)) {
      if (*dense) {
        const std::uint32_t e = (**dense)[b];
        if (e != kNotComputed) return e;
      }
    } else if (const auto* sparse = std::get_if<DynamicLazyUnionRow::Sparse>(&r.row)) {
      for (const auto& [byte, e] : *sparse) {
        if (byte == b) return e;
      }
    }
  }
  if (maybe_materialize_sparse_wide_row(index)) {
    const auto& dense = std::get<DynamicLazyUnionRow::Dense>(cache_->rows[index].row);
    const std::uint32_t e = (*dense)[b];
    return e == kNotComputed ? kDead : e;
  }
  Members targets;
  std::uint32_t flag = 0;
  for (const std::uint32_t m : cache_->subsets[index]) {
    const Entry e = physical_entry(m, b);
    if (e == kDead) continue;
    targets.push_back(target(e));
    flag |= e & kFinalizing;
  }
  sort_unique(targets);
  Entry e = kDead;
  if (targets.size() == 1) {
    e = targets[0] | flag;
  } else if (targets.size() > 1) {
    const auto id = intern_sorted_physical(base_, *cache_, targets, use_pair_memo_);
    if (!id) {
      // A full cache: this walk's answer is dropped by the dispatcher.
      *invalid_ = 1;
      return kDead;
    }
    e = *id | flag;
  }
  store(index, b, e);
  return e;
}

void FullWalkLazyUnion::store(std::size_t index, std::uint8_t b, Entry e) const {
  DynamicLazyUnionRow& r = cache_->rows[index];
  if (auto* sparse = std::get_if<DynamicLazyUnionRow::Sparse>(&r.row)) {
    if (sparse->size() < kSparseRowEntries) {
      sparse->emplace_back(b, e);
      return;
    }
    // The ninth byte: the row goes dense and keeps the bytes it had.
    auto dense = std::make_unique<DenseRow>();
    dense->fill(kNotComputed);
    for (const auto& [byte, v] : *sparse) (*dense)[byte] = v;
    (*dense)[b] = e;
    r.row = std::move(dense);
    return;
  }
  auto& dense = std::get<DynamicLazyUnionRow::Dense>(r.row);
  if (!dense) {
    dense = std::make_unique<DenseRow>();
    dense->fill(kNotComputed);
  }
  (*dense)[b] = e;
}

bool FullWalkLazyUnion::maybe_materialize_sparse_wide_row(std::size_t index) const {
  if (!physical_.flat16.empty() || !physical_.flat32.empty()) return false;
  DynamicLazyUnionCache& cache = *cache_;
  if (index >= cache.rows.size() || index >= cache.subsets.size()) return false;
  const auto* sparse = std::get_if<DynamicLazyUnionRow::Sparse>(&cache.rows[index].row);
  if (sparse == nullptr || sparse->size() < kSparseRowEntries) return false;
  const Members members = cache.subsets[index];
  if (members.size() < kWideRowMembers) return false;
  // Only when the members are dense enough for a whole row to pay: on
  // average 1.5 to 8 transitions each.
  std::uint64_t sum = 0;
  for (const std::uint32_t m : members) {
    const auto c = tok_->dynamic_direct_transition_count(m);
    if (!c) return false;
    sum = *c > UINT64_MAX - sum ? UINT64_MAX : sum + *c;
    if (sum > 8 * std::uint64_t{members.size()}) return false;
  }
  if (2 * sum < 3 * std::uint64_t{members.size()}) return false;
  std::array<Members, 256> by_byte;
  std::array<bool, 256> flagged{};
  absl::InlinedVector<std::uint8_t, 32> order;
  for (const std::uint32_t m : members) {
    auto it = tok_->transitions_from(m);
    while (const auto next = it.next()) {
      const auto [byte, t] = *next;
      if (by_byte[byte].empty()) order.push_back(byte);
      by_byte[byte].push_back(t);
      if (!tok_->matched_terminal_bitset(t).is_zero()) flagged[byte] = true;
    }
  }
  auto row = std::make_unique<DenseRow>();
  row->fill(kDead);
  for (const std::uint8_t byte : order) {
    Members& targets = by_byte[byte];
    sort_unique(targets);
    std::uint32_t id = targets[0];
    if (targets.size() > 1) {
      const auto u = intern_sorted_physical(base_, cache, targets, use_pair_memo_);
      if (!u) {
        *invalid_ = 1;
        return false;
      }
      id = *u;
    }
    (*row)[byte] = id | (flagged[byte] ? kFinalizing : 0u);
  }
  cache.rows[index].row = std::move(row);
  return true;
}

// ----- terminal facts -----

const DynamicLazyUnionMetadata& FullWalkLazyUnion::metadata(std::size_t index) const {
  DynamicLazyUnionCache& cache = *cache_;
  if (index >= cache.subsets.size() || index >= cache.metadata.size()) {
    base::fail_internal_invariant("index out of range: lazy union metadata past the cache");
  }
  if (!cache.metadata[index]) {
    DynamicLazyUnionMetadata m;
    m.matched = ds::BitSet(tok_->num_terminals());
    m.futures = ds::BitSet(tok_->num_terminals());
    for (const std::uint32_t s : cache.subsets[index]) {
      m.matched.union_with(tok_->matched_terminal_bitset(s));
      m.futures.union_with(tok_->possible_future_terminals(s));
    }
    const std::uint64_t count = m.matched.count_ones();
    m.finalizer_code = kNoFinalizer;
    if (count == 1) {
      for (const auto t : m.matched.iter()) m.finalizer_code = static_cast<std::uint32_t>(t);
      m.single_finalizer_continues = m.futures.contains(m.finalizer_code) ? 1 : 0;
    } else if (count > 1) {
      m.finalizer_code = kManyFinalizers;
    }
    cache.metadata[index] = std::move(m);
  }
  if (!cache.metadata[index]) base::fail_internal_invariant("virtual subset metadata missing");
  return *cache.metadata[index];
}

std::uint32_t FullWalkLazyUnion::finalizer_code(std::uint32_t s) const {
  if (s < base_) {
    if (!physical_.finalizer_code.empty()) return physical_.finalizer_code[s];
    const std::span<const std::uint32_t> m = tok_->matched_terminals_slice(s);
    return m.empty() ? kNoFinalizer : m.size() == 1 ? m[0] : kManyFinalizers;
  }
  const auto index = union_index(s);
  return index ? metadata(*index).finalizer_code : kNoFinalizer;
}

bool FullWalkLazyUnion::continues(std::uint32_t s) const {
  if (s < base_) {
    if (!physical_.continues.empty()) return physical_.continues[s] != 0;
    const std::span<const std::uint32_t> m = tok_->matched_terminals_slice(s);
    return m.size() == 1 && tok_->possible_future_terminals(s).contains(m[0]);
  }
  const auto index = union_index(s);
  return index && metadata(*index).single_finalizer_continues != 0;
}

MatchedTerminals FullWalkLazyUnion::matched_terminals(std::uint32_t s) const {
  if (s < base_) {
    const std::span<const std::uint32_t> m = tok_->matched_terminals_slice(s);
    return MatchedTerminals(m.begin(), m.end());
  }
  MatchedTerminals out;
  const auto index = union_index(s);
  if (!index) return out;
  for (const auto t : metadata(*index).matched.iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

const ds::BitSet& FullWalkLazyUnion::futures(std::uint32_t s) const {
  if (s < base_) return tok_->possible_future_terminals(s);
  const auto index = union_index(s);
  return index ? metadata(*index).futures : no_terminals();
}

std::optional<std::uint32_t> FullWalkLazyUnion::sole_live_terminal(std::uint32_t s) const {
  if (s < base_) return physical_sole_live_terminal(*tok_, s);
  const auto index = union_index(s);
  if (!index) return std::nullopt;
  const DynamicLazyUnionMetadata& m = metadata(*index);
  return bitset_sole_live_terminal(m.matched, m.futures);
}

std::optional<FullWalkIdentityByteClasses> FullWalkLazyUnion::base_identity_byte_classes(std::uint32_t s) const {
  FullWalkIdentityByteClasses c;
  if (!physical_.flat16.empty() || !physical_.flat32.empty()) {
    for (unsigned b = 0; b < 256; ++b) {
      const Entry e = physical_entry(s, static_cast<std::uint8_t>(b));
      if (e == kDead || target(e) != s) continue;
      if (e & kFinalizing) {
        c.finalizing_identity.insert(static_cast<std::uint8_t>(b));
      } else {
        c.identity.insert(static_cast<std::uint8_t>(b));
      }
    }
    return c;
  }
  if (!tok_->dynamic_direct_transition_count(s)) return std::nullopt;
  const ds::U8Set loops = tok_->self_loop_bytes(s);
  if (tok_->matched_terminal_bitset(s).is_zero()) {
    c.identity = loops;
  } else {
    c.finalizing_identity = loops;
  }
  return c;
}

std::optional<FullWalkIdentityByteClasses> FullWalkLazyUnion::proven_identity_byte_classes(std::uint32_t s) const {
  if (s < base_) return base_identity_byte_classes(s);
  const auto index = union_index(s);
  if (!index) return std::nullopt;
  const Members members = cache_->subsets[*index];
  if (members.size() > kIdentityMembers) return std::nullopt;
  // A byte keeps the union in place when it keeps every member in place;
  // the step is finalizing when some member's is. The flagged set is taken
  // before the looping set is narrowed, so a byte flagged in one member and
  // plain in another lands among the flagged.
  ds::U8Set loops = ds::U8Set::full();
  ds::U8Set flagged;
  for (const std::uint32_t m : members) {
    const auto c = base_identity_byte_classes(m);
    if (!c) return std::nullopt;
    flagged = flagged.union_(c->finalizing_identity);
    loops = loops.intersection(c->identity.union_(c->finalizing_identity));
  }
  FullWalkIdentityByteClasses out;
  out.finalizing_identity = loops.intersection(flagged);
  out.identity = loops.difference(flagged);
  return out;
}

WitnessComponents FullWalkLazyUnion::continuation_witness_components(std::uint32_t s) const {
  if (s < base_) return WitnessComponents{s};
  const auto index = union_index(s);
  if (!index) return {};
  const auto& m = cache_->subsets[*index];
  if (m.size() > kWitnessMembers) return {};
  return WitnessComponents(m.begin(), m.end());
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
