// packed_pooled_parts: splits a DWA into its distinct rows, weights and token
// sets, each numbered by first use.
//
// Row classes: with shared rows the class key of a state is the identity of
// its shared or packed row (every owned row is a class of its own); without,
// each state's row is hashed (a shared or packed row by its handle, an owned
// row by its labels, targets and weight identities) and joins the first
// class in its bucket whose representative's row is equal. So two owned rows
// with equal content but distinct weight handles stay two classes: sharing
// is by identity wherever the automaton offers one.
//
// Cost: one hash per state (computed in parallel from 4096 states when the
// pool has two threads or more; the classes are then formed in state order,
// so the numbering never depends on the threads), one identity lookup per
// row entry and final weight, one per weight entry for token sets. Rows are read entry by entry,
// so packed rows are never materialised, except in a bucket comparison of
// rows that hash alike.
#include "kestrix/weighted_automata/pooled_parts.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/parallel_map.h"
#include "pool_threads.h"

namespace kestrix::weighted_automata {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kParallelRowHashStates = 4096;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The identity of a state's shared or packed row; none for an owned row.
std::optional<std::uintptr_t> row_identity(const DwaTransitionMap& m) {
  if (const auto* s = m.shared_handle()) return reinterpret_cast<std::uintptr_t>(s->get());
  if (const auto* p = m.packed_handle()) return reinterpret_cast<std::uintptr_t>(p->get());
  return std::nullopt;
}

std::uint64_t row_hash(const DwaTransitionMap& m) {
  base::WordHasher h;
  if (auto id = row_identity(m)) return h.add(1).add(*id).finish();
  const std::size_t n = m.len();
  h.add(2).add(n);
  for (std::size_t i = 0; i < n; ++i) {
    DwaEntryView e = m.entry(i);
    h.add(static_cast<std::uint32_t>(e.label)).add(e.target).add(e.weight.ptr_key());
  }
  return h.finish();
}

// Row classes of the states: the class of every state and the
// representative of every class.
struct RowClasses {
  std::vector<std::uint32_t> class_of;
  std::vector<std::uint32_t> representative;
};

RowClasses row_classes(const DWA& dwa) {
  RowClasses rc;
  const std::size_t n = dwa.states.size();
  rc.class_of.resize(n);
  auto open = [&](std::size_t s) {
    const auto c = static_cast<std::uint32_t>(rc.representative.size());
    rc.representative.push_back(static_cast<std::uint32_t>(s));
    rc.class_of[s] = c;
    return c;
  };
  if (dwa.shared_transition_rows) {
    absl::flat_hash_map<std::uintptr_t, std::uint32_t> by_identity;
    for (std::size_t s = 0; s < n; ++s) {
      auto id = row_identity(dwa.states[s].transitions);
      if (!id) {
        open(s);
        continue;
      }
      auto [it, inserted] = by_identity.try_emplace(*id, 0);
      if (inserted) {
        it->second = open(s);
      } else {
        rc.class_of[s] = it->second;
      }
    }
    return rc;
  }
  // Hashing reads owned rows entry by entry (shared and packed rows only by
  // handle), so states hash independently of each other.
  const bool parallel = n >= kParallelRowHashStates && detail::current_pool_threads() >= 2;
  const std::vector<std::uint64_t> hashes =
      base::parallel_map(n, parallel, [&](std::size_t s) { return row_hash(dwa.states[s].transitions); });
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
  for (std::size_t s = 0; s < n; ++s) {
    const DwaTransitionMap& row = dwa.states[s].transitions;
    std::vector<std::uint32_t>& bucket = buckets[hashes[s]];
    bool joined = false;
    for (std::uint32_t c : bucket) {
      if (dwa.states[rc.representative[c]].transitions == row) {
        rc.class_of[s] = c;
        joined = true;
        break;
      }
    }
    if (!joined) bucket.push_back(open(s));
  }
  return rc;
}

}  // namespace

PackedPooledParts packed_pooled_parts(const DWA& dwa) {
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_SERIALIZATION");
  const auto t0 = Clock::now();
  PackedPooledParts out;
  for (const DWAState& s : dwa.states) out.transition_count += s.transitions.len();

  RowClasses rc = row_classes(dwa);
  const double row_classes_ms = ms_since(t0);

  // Weight discovery by identity: rows first, then final weights.
  const auto t1 = Clock::now();
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> weight_ids;
  std::vector<const Weight*> discovered;
  auto weight_id = [&](const Weight& w) {
    auto [it, inserted] = weight_ids.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(discovered.size()));
    if (inserted) discovered.push_back(&w);
    return it->second;
  };
  std::size_t entries = 0;
  out.unique_rows.reserve(rc.representative.size());
  for (std::uint32_t rep : rc.representative) {
    const DwaTransitionMap& m = dwa.states[rep].transitions;
    std::vector<PooledRowEntry> row;
    row.reserve(m.len());
    for (std::size_t i = 0; i < m.len(); ++i) {
      DwaEntryView e = m.entry(i);
      row.push_back(PooledRowEntry{e.label, e.target, weight_id(e.weight)});
    }
    entries += row.size();
    out.unique_rows.push_back(std::move(row));
  }
  const double transition_rows_ms = ms_since(t1);
  const auto t2 = Clock::now();
  std::size_t final_weights = 0;
  out.state_rows.reserve(dwa.states.size());
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    PooledStateRow r{rc.class_of[s], std::nullopt};
    if (const auto& f = dwa.states[s].final_weight) {
      r.final_weight = weight_id(*f);
      ++final_weights;
    }
    out.state_rows.push_back(r);
  }
  const double state_rows_ms = ms_since(t2);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dwa_weight_discovery_split")
        .ms("transition_rows_ms", transition_rows_ms)
        .ms("state_rows_ms", state_rows_ms)
        .kv("transition_entries", entries)
        .kv("final_weights", final_weights)
        .to_stderr();
  }

  // Materialising a weight is reading its entries (they are already a flat
  // list), so the two steps run as one pass; the token-set numbering follows
  // weight order and entry order all the same.
  const auto t3 = Clock::now();
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> token_ids;
  out.weights.reserve(discovered.size());
  for (const Weight* w : discovered) {
    WeightPoolEntry e;
    if (w->is_full()) {
      e.is_full = true;
    } else {
      e.entries.reserve(w->num_entries());
      for (const weight::WeightEntry& we : w->entries()) {
        auto [it, inserted] =
            token_ids.try_emplace(we.value.identity(), static_cast<std::uint32_t>(out.token_sets.size()));
        if (inserted) out.token_sets.push_back(we.value);
        e.entries.push_back({we.start, we.end, it->second});
      }
    }
    out.weights.push_back(std::move(e));
  }
  const double intern_ms = ms_since(t3);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dwa_pooled_parts")
        .ms("row_classes_ms", row_classes_ms)
        .ms("weight_discovery_ms", transition_rows_ms + state_rows_ms)
        .ms("weight_materialize_ms", 0.0)
        .ms("token_set_intern_ms", intern_ms)
        .ms("total_ms", ms_since(t0))
        .kv("unique_rows", out.unique_rows.size())
        .kv("weights", out.weights.size())
        .kv("token_sets", out.token_sets.size())
        .to_stderr();
  }
  return out;
}

}  // namespace kestrix::weighted_automata
