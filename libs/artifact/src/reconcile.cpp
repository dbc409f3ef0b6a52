// Batches of weight rewrites, and reconciling two groups of weights.
//
// A batch remaps each distinct weight (by handle) once and writes the result
// back to every slot that held it. When both run maps exist, every distinct
// token set of the batch is remapped once up front (the global cache); sets
// made of long ranges go through a table of distinct ranges instead, so a
// range is mapped once however many sets share it.
//
// Reconciliation prefers not to build anything: when one map refines the
// other, the finer one is the common map and only the coarser side's weights
// move. Equal partitions keep the left map.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "env_words.h"
#include "kestrix/artifact/reconcile.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"

namespace kestrix::artifact {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool profiling() {
  return base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY") || base::env_present("KESTRIX_PROFILE_COMPOSE");
}

bool parallel_pool() { return base::process_pool().num_threads() >= 2; }

bool is_identity(const LocalToCommon& lists, std::size_t common) {
  if (lists.size() != common) return false;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() != 1 || lists[i][0] != i) return false;
  }
  return true;
}

std::size_t common_token_count(const LocalToCommon& lists) {
  std::size_t n = 0;
  for (const auto& l : lists) {
    for (std::uint32_t c : l) n = std::max<std::size_t>(n, std::size_t{c} + 1);
  }
  return n;
}

struct Maps {
  const LocalToCommon& tsid_lists;
  const LocalToCommon& token_lists;
  std::size_t common_tsids;
  std::optional<InjectiveLocalMap> tsid_injective;
  std::optional<DisjointRunLocalMap> tsid_runs;
  std::optional<InjectiveLocalMap> token_injective;
  std::optional<DisjointRunLocalMap> token_runs;
  bool identity_tsids = false;
};

Weight remap_one(const Weight& w, const Maps& m, const TokenRemapCache* global) {
  const InjectiveLocalMap* tinj = m.token_injective ? &*m.token_injective : nullptr;
  const DisjointRunLocalMap* truns = m.token_runs ? &*m.token_runs : nullptr;
  if (m.identity_tsids) return remap_weight_with_identity_tsids(w, tinj, truns, global, m.token_lists);
  if (!m.tsid_injective || !m.token_injective || w.is_full()) {
    if (w.is_full() || !m.tsid_runs) return remap_weight_general(w, m.tsid_lists, m.token_lists, m.common_tsids);
    TokenRemapCache cache;
    if (auto r = remap_weight_with_disjoint_tsid_runs(w, *m.tsid_runs, tinj, truns, global, m.token_lists, cache)) {
      return *r;
    }
    return remap_weight_general(w, m.tsid_lists, m.token_lists, m.common_tsids);
  }
  TokenRemapCache cache;
  return remap_weight_with_injective_maps(w, *m.tsid_injective, *m.token_injective, global, cache);
}

// Every distinct token set of the unique weights remapped once.
TokenRemapCache build_global_cache(const std::vector<const Weight*>& unique, const DisjointRunLocalMap& token_runs) {
  std::vector<TokenSet> sets;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> seen;
  std::uint64_t tokens = 0;
  std::uint64_t ranges = 0;
  for (const Weight* w : unique) {
    if (w->is_full()) continue;
    for (const weight::WeightEntry& e : w->entries()) {
      if (seen.try_emplace(e.value.identity(), static_cast<std::uint32_t>(sets.size())).second) {
        sets.push_back(e.value);
        tokens += e.value.count();
        ranges += e.value.num_ranges();
      }
    }
  }
  std::vector<TokenSet> images;
  if (sets.size() >= 128 && tokens >= 8192 && 4 * ranges < tokens) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> distinct;
    absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, bool> seen_ranges;
    for (const TokenSet& s : sets) {
      for (const ds::U32Range& r : s.ranges()) {
        if (seen_ranges.try_emplace(std::pair{r.start, r.end}, true).second) distinct.emplace_back(r.start, r.end);
      }
    }
    auto range_images = base::parallel_map(distinct.size(), distinct.size() >= 128 && parallel_pool(), [&](std::size_t i) {
      return remap_local_token_range_with_disjoint_runs(distinct[i].first, distinct[i].second, token_runs);
    });
    RangeRemapTable table;
    for (std::size_t i = 0; i < distinct.size(); ++i) table.emplace(distinct[i], std::move(range_images[i]));
    images = base::parallel_map(sets.size(), parallel_pool(), [&](std::size_t i) {
      return remap_token_set_with_precomputed_local_ranges(sets[i], table);
    });
  } else {
    images = base::parallel_map(sets.size(), sets.size() >= 128 && parallel_pool(), [&](std::size_t i) {
      return remap_token_set_with_disjoint_runs_uncached(sets[i], token_runs);
    });
  }
  TokenRemapCache cache;
  for (std::size_t i = 0; i < sets.size(); ++i) cache.insert(sets[i], std::move(images[i]));
  return cache;
}

void fanout(base::DiagLine& line, std::string_view key, const LocalToCommon& lists) {
  std::size_t total = 0;
  std::size_t split = 0;
  std::size_t widest = 0;
  for (const auto& l : lists) {
    total += l.size();
    split += l.size() > 1;
    widest = std::max(widest, l.size());
  }
  line.kv(key, fmt::format("{}/{}/{}", total, split, widest));
}

// Deferred token maps made explicit, on a copy only when needed.
const InternalIdMap& explicit_map(const InternalIdMap& m, std::optional<InternalIdMap>& storage) {
  if (!m.deferred_vocab_singleton_original_ids) return m;
  storage = m;
  storage->materialize_deferred_vocab_singletons();
  return *storage;
}

}  // namespace

std::vector<Weight> remap_weights_computed(std::span<Weight* const> weights, const LocalToCommon& tsid_local_to_common,
                                           const LocalToCommon& token_local_to_common, std::size_t common_tsids) {
  const bool profile = profiling();
  const auto t0 = Clock::now();
  const std::size_t common_tokens = common_token_count(token_local_to_common);
  Maps m{tsid_local_to_common, token_local_to_common, common_tsids, {}, {}, {}, {}, false};
  m.tsid_injective = InjectiveLocalMap::from_local_to_common(tsid_local_to_common, common_tsids);
  m.tsid_runs = DisjointRunLocalMap::from_local_to_common(tsid_local_to_common, common_tsids);
  m.token_injective = InjectiveLocalMap::from_local_to_common(token_local_to_common, common_tokens);
  m.token_runs = DisjointRunLocalMap::from_local_to_common(token_local_to_common, common_tokens);
  m.identity_tsids = is_identity(tsid_local_to_common, common_tsids);
  const bool identity_tokens = is_identity(token_local_to_common, common_tokens);

  std::vector<Weight> out;
  out.reserve(weights.size());
  if (m.identity_tsids && identity_tokens) {
    for (Weight* w : weights) out.push_back(*w);
    if (profile) {
      base::DiagLine(base::diag_prefix::kProfile, "token_run_reconcile")
          .kv("weights", weights.size())
          .kv("identity_tsids", true)
          .kv("identity_tokens", true)
          .kv("action", "skip")
          .ms("total_ms", ms_since(t0))
          .to_stderr();
    }
    return out;
  }

  absl::flat_hash_map<std::uintptr_t, std::uint32_t> unique_ids;
  std::vector<const Weight*> unique;
  std::vector<std::uint32_t> slot_unique;
  slot_unique.reserve(weights.size());
  for (Weight* w : weights) {
    auto [it, inserted] = unique_ids.try_emplace(w->ptr_key(), static_cast<std::uint32_t>(unique.size()));
    if (inserted) unique.push_back(w);
    slot_unique.push_back(it->second);
  }

  const auto tp = Clock::now();
  std::optional<TokenRemapCache> global;
  if (m.tsid_runs && m.token_runs) global = build_global_cache(unique, *m.token_runs);
  const double precompute_ms = ms_since(tp);

  const auto tu = Clock::now();
  const TokenRemapCache* g = global ? &*global : nullptr;
  const std::size_t threads = base::process_pool().num_threads();
  const bool parallel = threads >= 2 && (unique.size() >= 128 || (unique.size() >= threads && global));
  std::vector<Weight> results = base::parallel_map(unique.size(), parallel, [&](std::size_t i) { return remap_one(*unique[i], m, g); });
  const double unique_remap_ms = ms_since(tu);

  if (global && base::env_present("KESTRIX_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE")) {
    std::vector<Weight> again = base::parallel_map(unique.size(), unique.size() >= 128 && threads >= 2,
                                                   [&](std::size_t i) { return remap_one(*unique[i], m, nullptr); });
    for (std::size_t i = 0; i < unique.size(); ++i) {
      if (!(results[i] == again[i])) {
        base::fail_internal_invariant(fmt::format("global token remap cache changed unique weight {}: left={} right={}", i,
                                                  results[i].debug_string(), again[i].debug_string()));
      }
    }
    base::DiagLine(base::diag_prefix::kValidate, "global_token_remap_cache")
        .kv("unique_weights", unique.size())
        .kv("token_sets", global->size())
        .kv("exact", true)
        .to_stderr();
  }

  for (std::uint32_t u : slot_unique) out.push_back(results[u]);

  if (profile) {
    std::size_t refs = 0;
    absl::flat_hash_map<std::uintptr_t, bool> sets;
    std::uint64_t local_tokens = 0;
    std::uint64_t local_ranges = 0;
    for (const Weight* w : unique) {
      if (w->is_full()) continue;
      for (const weight::WeightEntry& e : w->entries()) {
        ++refs;
        if (sets.try_emplace(e.value.identity(), true).second) {
          local_tokens += e.value.count();
          local_ranges += e.value.num_ranges();
        }
      }
    }
    base::DiagLine(base::diag_prefix::kProfile, "token_run_reconcile")
        .kv("weights", weights.size())
        .kv("unique_weights", unique.size())
        .kv("token_set_refs", refs)
        .kv("unique_token_sets", sets.size())
        .kv("unique_local_tokens", local_tokens)
        .kv("unique_local_ranges", local_ranges)
        .kv("identity_tsids", m.identity_tsids)
        .kv("tsid_map", m.tsid_injective.has_value())
        .kv("tsid_run_map", m.tsid_runs.has_value())
        .kv("token_map", m.token_injective.has_value())
        .kv("token_run_map", m.token_runs.has_value())
        .kv("precomputed_token_sets", global ? global->size() : 0)
        .ms("precompute_ms", precompute_ms)
        .ms("unique_remap_ms", unique_remap_ms)
        .ms("total_ms", ms_since(t0))
        .to_stderr();
  }
  return out;
}

void remap_weights_with_maps(std::span<Weight* const> weights, const LocalToCommon& tsid_local_to_common,
                             const LocalToCommon& token_local_to_common, std::size_t common_tsids) {
  std::vector<Weight> out = remap_weights_computed(weights, tsid_local_to_common, token_local_to_common, common_tsids);
  for (std::size_t i = 0; i < weights.size(); ++i) *weights[i] = std::move(out[i]);
}

bool many_to_one_id_map_refines(const ManyToOneIdMap& a, std::span<const std::uint32_t> b, bool allow_unmapped) {
  if (a.original_to_internal.size() < b.size()) return false;
  const std::size_t classes = a.num_classes();
  std::vector<std::uint32_t> first(classes, 0);
  std::vector<bool> seen(classes, false);
  for (std::size_t o = 0; o < a.original_to_internal.size(); ++o) {
    const std::uint32_t c = a.original_to_internal[o];
    const std::uint32_t d = o < b.size() ? b[o] : kUnmapped;
    if (allow_unmapped && c == kUnmapped && d == kUnmapped) continue;
    if (c >= classes) return false;
    if (!seen[c]) {
      seen[c] = true;
      first[c] = d;
    } else if (first[c] != d) {
      return false;
    }
  }
  return true;
}

bool internal_id_map_refines(const InternalIdMap& a, const InternalIdMap& b) {
  return many_to_one_id_map_refines(a.tokenizer_states, b.tokenizer_states.original_to_internal, false) &&
         many_to_one_id_map_refines(a.vocab_tokens, b.vocab_tokens.original_to_internal, true);
}

namespace {

std::vector<Weight> remap_into_existing_computed(std::span<Weight* const> weights, const InternalIdMap& local,
                                                 const InternalIdMap& common) {
  if (weights.empty()) return {};
  const LocalToCommon tsids = build_local_to_common_tsid_map(local, common.tokenizer_states.original_to_internal);
  const LocalToCommon tokens =
      build_local_to_common_token_map_from_common_classes(local, common.vocab_tokens.internal_to_originals);
  return remap_weights_computed(weights, tsids, tokens, common.tokenizer_states.num_classes());
}

void write_back(std::span<Weight* const> weights, std::vector<Weight> values) {
  for (std::size_t i = 0; i < values.size(); ++i) *weights[i] = std::move(values[i]);
}

// The forced road on explicit maps: the common map and both sides' new
// weights, nothing written yet.
struct ForcedOutcome {
  InternalIdMap common;
  std::vector<Weight> left;
  std::vector<Weight> right;
};

ForcedOutcome forced_common(std::span<Weight* const> left, const InternalIdMap& lmap, std::span<Weight* const> right,
                            const InternalIdMap& rmap) {
  const bool profile = profiling();
  const auto t0 = Clock::now();
  const InternalIdMap* inputs[] = {&lmap, &rmap};
  ForcedOutcome out;
  out.common = build_common_internal_id_map_impl(inputs, false);
  const double build_ms = ms_since(t0);
  const auto tm = Clock::now();
  const auto& common_states = out.common.tokenizer_states;
  const auto& common_tokens = out.common.vocab_tokens.internal_to_originals;
  const LocalToCommon lt = build_local_to_common_tsid_map(lmap, common_states.original_to_internal);
  const LocalToCommon lk = build_local_to_common_token_map_from_common_classes(lmap, common_tokens);
  const LocalToCommon rt = build_local_to_common_tsid_map(rmap, common_states.original_to_internal);
  const LocalToCommon rk = build_local_to_common_token_map_from_common_classes(rmap, common_tokens);
  const double maps_ms = ms_since(tm);
  const std::size_t n = common_states.num_classes();
  double left_ms = 0;
  double right_ms = 0;
  auto do_left = [&] {
    const auto t = Clock::now();
    auto r = remap_weights_computed(left, lt, lk, n);
    left_ms = ms_since(t);
    return r;
  };
  auto do_right = [&] {
    const auto t = Clock::now();
    auto r = remap_weights_computed(right, rt, rk, n);
    right_ms = ms_since(t);
    return r;
  };
  if (detail::env_off_word("KESTRIX_PARALLEL_FORCED_COMMON_REMAP")) {
    out.left = do_left();
    out.right = do_right();
  } else {
    auto [a, b] = base::join(do_left, do_right);
    out.left = std::move(a);
    out.right = std::move(b);
  }
  if (profile) {
    base::DiagLine line(base::diag_prefix::kProfile, "forced_common_reconcile");
    line.kv("left_weights", left.size())
        .kv("right_weights", right.size())
        .kv("left_tsids", lmap.tokenizer_states.num_classes())
        .kv("right_tsids", rmap.tokenizer_states.num_classes())
        .kv("common_tsids", n)
        .kv("left_tokens", lmap.num_internal_tokens())
        .kv("right_tokens", rmap.num_internal_tokens())
        .kv("common_tokens", out.common.num_internal_tokens())
        .ms("build_ms", build_ms)
        .ms("maps_ms", maps_ms)
        .ms("left_remap_ms", left_ms)
        .ms("right_remap_ms", right_ms)
        .ms("total_ms", ms_since(t0));
    fanout(line, "left_tsid_fanout", lt);
    fanout(line, "right_tsid_fanout", rt);
    fanout(line, "left_token_fanout", lk);
    fanout(line, "right_token_fanout", rk);
    line.to_stderr();
  }
  return out;
}

}  // namespace

void remap_weights_into_existing_common(std::span<Weight* const> weights, const InternalIdMap& local,
                                        const InternalIdMap& common) {
  if (weights.empty()) return;
  std::optional<InternalIdMap> ls;
  std::optional<InternalIdMap> cs;
  write_back(weights, remap_into_existing_computed(weights, explicit_map(local, ls), explicit_map(common, cs)));
}

void reconcile_weight_id_maps(std::span<Weight* const> left, InternalIdMap& left_map, std::span<Weight* const> right,
                              InternalIdMap& right_map) {
  std::optional<InternalIdMap> ls;
  std::optional<InternalIdMap> rs;
  const InternalIdMap& l = explicit_map(left_map, ls);
  const InternalIdMap& r = explicit_map(right_map, rs);
  if (right.empty()) {
    right_map = left_map;
    return;
  }
  if (left.empty()) {
    left_map = right_map;
    return;
  }
  if (internal_id_map_refines(l, r)) {
    write_back(right, remap_into_existing_computed(right, r, l));
    left_map = l;
    right_map = l;
    return;
  }
  if (internal_id_map_refines(r, l)) {
    write_back(left, remap_into_existing_computed(left, l, r));
    InternalIdMap keep = r;
    left_map = keep;
    right_map = std::move(keep);
    return;
  }
  ForcedOutcome f = forced_common(left, l, right, r);
  write_back(left, std::move(f.left));
  write_back(right, std::move(f.right));
  left_map = f.common;
  right_map = std::move(f.common);
}

InternalIdMap reconcile_weight_id_maps_into_common(std::span<Weight* const> left, const InternalIdMap& left_map,
                                                   std::span<Weight* const> right, const InternalIdMap& right_map) {
  if (right.empty()) return left_map;
  if (left.empty()) return right_map;
  std::optional<InternalIdMap> ls;
  std::optional<InternalIdMap> rs;
  const InternalIdMap& l = explicit_map(left_map, ls);
  const InternalIdMap& r = explicit_map(right_map, rs);
  if (internal_id_map_refines(l, r)) {
    write_back(right, remap_into_existing_computed(right, r, l));
    return l;
  }
  if (internal_id_map_refines(r, l)) {
    write_back(left, remap_into_existing_computed(left, l, r));
    return r;
  }
  ForcedOutcome f = forced_common(left, l, right, r);
  write_back(left, std::move(f.left));
  write_back(right, std::move(f.right));
  return std::move(f.common);
}

InternalIdMap reconcile_weight_id_maps_into_forced_common(std::span<Weight* const> left, const InternalIdMap& left_map,
                                                          std::span<Weight* const> right,
                                                          const InternalIdMap& right_map) {
  std::optional<InternalIdMap> ls;
  std::optional<InternalIdMap> rs;
  ForcedOutcome f = forced_common(left, explicit_map(left_map, ls), right, explicit_map(right_map, rs));
  write_back(left, std::move(f.left));
  write_back(right, std::move(f.right));
  return std::move(f.common);
}

}  // namespace kestrix::artifact
