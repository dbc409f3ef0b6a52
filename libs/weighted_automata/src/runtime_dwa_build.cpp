// Building the run-time DWA.
//
// Two roads. A DWA without shared rows goes through packed_pooled_parts,
// which deduplicates rows by content and weights and token sets by identity,
// and is packed into the wide form with its token sets cut into chunks of
// 1024 (chunks are independent, so they are built in parallel from 2048
// sets on). A DWA whose states point at shared rows (the minimiser's and the
// loader's output) skips that pass: rows, weights and token sets are pooled
// by object identity in order of first appearance, which is one hash lookup
// per reference and no row comparison. That road also chooses the smallest
// token-set store that holds the DWA:
//   - the narrow form, when the token sets fit a compact u16 stream and
//     every record fits its 16/24-bit field, and the DWA does not already fit
//     the 17/15-bit layout the artifact writer uses for small automata (that
//     layout is smaller still; keeping the narrow form for the rest avoids
//     holding both);
//   - else the u16 flat pool, when every token range ends below 0x10000;
//   - else the token sets themselves.
//
// Both roads check every offset and count against u32 and fail with a fixed
// message instead of wrapping; nothing partial escapes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/pooled_parts.h"
#include "kestrix/weighted_automata/runtime_dwa.h"

namespace kestrix::weighted_automata {

namespace {

using Clock = std::chrono::steady_clock;
using Geometry = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
constexpr std::uint64_t kU32Limit = 0x1'0000'0000ULL;
constexpr std::size_t kTokenChunk = 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::uint32_t word_spans_of(std::span<const ds::U32Range> ranges) {
  std::uint64_t sum = 0;
  for (const ds::U32Range& r : ranges) sum += std::uint64_t{r.end / 64} - r.start / 64 + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xffff'ffffu));
}

// Geometry 0 is always the empty one, so empty weights share it.
class GeometryTable {
 public:
  GeometryTable() {
    ids_.emplace(Geometry{}, 0);
    list_.emplace_back();
  }
  base::Result<std::uint32_t, std::string> intern(Geometry g) {
    auto it = ids_.find(g);
    if (it != ids_.end()) return it->second;
    if (list_.size() >= kU32Limit) return base::err("packed runtime DWA has too many weight geometries");
    const auto id = static_cast<std::uint32_t>(list_.size());
    ids_.emplace(g, id);
    list_.push_back(std::move(g));
    return id;
  }
  std::vector<Geometry> take() && { return std::move(list_); }
  std::size_t size() const { return list_.size(); }

 private:
  absl::flat_hash_map<Geometry, std::uint32_t> ids_;
  std::vector<Geometry> list_;
};

base::Result<PackedRuntimeTokenSetChunk, std::string> build_chunk(std::span<const weight::TokenSet> sets) {
  PackedRuntimeTokenSetChunk chunk;
  chunk.spans.reserve(sets.size());
  for (const weight::TokenSet& s : sets) {
    if (chunk.ranges.size() >= kU32Limit) return base::err("packed runtime token-set chunk exceeds u32 offsets");
    if (s.num_ranges() >= kU32Limit) return base::err("packed runtime token set exceeds u32 ranges");
    const auto start = static_cast<std::uint32_t>(chunk.ranges.size());
    for (const ds::U32Range& r : s.ranges()) chunk.ranges.push_back({r.start, r.end});
    chunk.spans.push_back({start, static_cast<std::uint32_t>(s.num_ranges()), word_spans_of(s.ranges())});
  }
  return chunk;
}

bool pool_is_parallel() { return base::process_pool().num_threads() >= 2; }

}  // namespace

base::Result<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_dwa(const DWA& dwa) {
  if (dwa.shared_transition_rows) return from_shared_dwa_direct(dwa);
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_RUNTIME_BUILD");
  const auto t0 = Clock::now();
  PackedPooledParts parts = packed_pooled_parts(dwa);
  const double pooled_ms = ms_since(t0);
  PackedRuntimeDwa out;

  // Token chunks.
  auto t = Clock::now();
  const std::size_t num_sets = parts.token_sets.size();
  const std::size_t num_chunks = (num_sets + kTokenChunk - 1) / kTokenChunk;
  const bool parallel = num_sets >= 2 * kTokenChunk && pool_is_parallel();
  auto chunks = base::parallel_map(num_chunks, parallel, [&](std::size_t c) {
    const std::size_t lo = c * kTokenChunk;
    const std::size_t hi = std::min(num_sets, lo + kTokenChunk);
    return build_chunk(std::span<const weight::TokenSet>(parts.token_sets).subspan(lo, hi - lo));
  });
  out.token_set_chunks.reserve(num_chunks);
  for (auto& c : chunks) {
    if (!c.ok()) return base::err(std::move(c).error());
    out.token_set_chunks.push_back(std::move(c).value());
  }
  out.token_set_locations.reserve(num_sets);
  for (std::size_t i = 0; i < num_sets; ++i) {
    out.token_set_locations.push_back(
        {static_cast<std::uint32_t>(i / kTokenChunk), static_cast<std::uint32_t>(i % kTokenChunk)});
  }
  const double token_ms = ms_since(t);

  std::size_t total_ranges = 0;
  double range_ms = 0;
  std::uint64_t checksum = 0;
  if (profile) {
    const auto tr = Clock::now();
    for (const weight::TokenSet& s : parts.token_sets) {
      for (const ds::U32Range& r : s.ranges()) {
        ++total_ranges;
        checksum += std::uint64_t{r.start} + std::uint64_t{r.end} * 131072;
      }
    }
    range_ms = ms_since(tr);
  }

  // Weights.
  t = Clock::now();
  GeometryTable geometries;
  out.weights.reserve(parts.weights.size());
  for (const WeightPoolEntry& w : parts.weights) {
    if (out.weight_token_ids.size() >= kU32Limit) return base::err("packed runtime DWA weight token ids exceed u32 offsets");
    const auto start = static_cast<std::uint32_t>(out.weight_token_ids.size());
    if (w.is_full) {
      out.weights.push_back({0, start, 1});
      continue;
    }
    Geometry g;
    g.reserve(w.entries.size());
    for (const WeightPoolEntry::Entry& e : w.entries) {
      g.emplace_back(e.tsid_start, e.tsid_end);
      if (e.token_set >= num_sets) return base::err("invalid direct packed-runtime token-set id");
      out.weight_token_ids.push_back(e.token_set);
    }
    auto id = geometries.intern(std::move(g));
    if (!id.ok()) return base::err(std::move(id).error());
    out.weights.push_back({*id, start, 0});
  }
  const double weights_ms = ms_since(t);

  // Rows: row class r is sequence r in all three pools.
  t = Clock::now();
  std::size_t row_entries = 0;
  for (std::size_t r = 0; r < parts.unique_rows.size(); ++r) {
    const auto& row = parts.unique_rows[r];
    if (out.label_pool.values.size() >= kU32Limit) return base::err("packed runtime DWA row pool exceeds u32 offsets");
    if (row.size() >= kU32Limit) return base::err("packed runtime DWA row exceeds u32 entries");
    const auto start = static_cast<std::uint32_t>(out.label_pool.values.size());
    for (const PooledRowEntry& e : row) {
      if (e.weight >= out.weights.size()) return base::err("invalid direct packed-runtime Weight id");
      out.label_pool.values.push_back(e.label);
      out.target_pool.values.push_back(e.target);
      out.weight_id_pool.values.push_back(e.weight);
    }
    const std::array<std::uint32_t, 2> span{start, static_cast<std::uint32_t>(row.size())};
    out.label_pool.spans.push_back(span);
    out.target_pool.spans.push_back(span);
    out.weight_id_pool.spans.push_back(span);
    if (r >= kU32Limit) return base::err("packed runtime DWA has too many rows");
    const auto id = static_cast<std::uint32_t>(r);
    out.rows.push_back({id, id, id});
    row_entries += row.size();
  }
  const double rows_ms = ms_since(t);

  t = Clock::now();
  out.states.reserve(parts.state_rows.size());
  for (const PooledStateRow& s : parts.state_rows) {
    if (s.row_class >= out.rows.size()) return base::err("invalid direct packed-runtime row id");
    std::uint32_t final_weight = kRuntimeNoWeight;
    if (s.final_weight && *s.final_weight != kRuntimeNoWeight) {
      if (*s.final_weight >= out.weights.size()) return base::err("invalid direct packed-runtime final Weight id");
      final_weight = *s.final_weight;
    }
    out.states.push_back({s.row_class, final_weight});
  }
  const double states_ms = ms_since(t);

  out.start_state = dwa.start_state;
  const std::size_t num_geometries = geometries.size();
  out.geometries = std::move(geometries).take();
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "packed_runtime_dwa_from_dwa")
        .ms("pooled_ms", pooled_ms)
        .ms("token_ms", token_ms)
        .ms("weights_ms", weights_ms)
        .ms("rows_ms", rows_ms)
        .ms("states_ms", states_ms)
        .ms("total_ms", ms_since(t0))
        .kv("token_sets", num_sets)
        .kv("token_ranges", total_ranges)
        .kv("weights", out.weights.size())
        .kv("geometries", num_geometries)
        .kv("rows", out.rows.size())
        .kv("row_entries", row_entries)
        .kv("states", out.states.size())
        .to_stderr();
    base::DiagLine(base::diag_prefix::kProfile, "packed_runtime_dwa_range_iter")
        .ms("ms", range_ms)
        .kv("ranges", total_ranges)
        .kv("checksum", checksum)
        .to_stderr();
  }
  return out;
}

namespace {

// The compact u16 token stream of the narrow form.
struct CompactTokenStream {
  std::vector<std::uint16_t> ranges;
  std::vector<PackedRuntimeTokenSetSpan> spans;
  std::vector<std::uint32_t> overflow_starts;
  std::vector<std::uint16_t> overflows;
};

// Sets of up to this many ranges are written as one u16 entry per range
// (plus an overflow length for ranges of 8 tokens or more); longer sets as
// plain pairs, where the entry form stops paying for its overflow lookups.
constexpr std::size_t kCompactRangeLimit = 320;

base::Result<std::optional<CompactTokenStream>, std::string> compact_token_stream(
    std::span<const weight::TokenSet> sets, std::span<const std::uint32_t> word_spans) {
  CompactTokenStream s;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::size_t p = s.ranges.size();
    if (p > 0x7fff'ffffu) return base::err("compact runtime token stream exceeds u32");
    if (s.overflows.size() >= kU32Limit) return base::err("compact runtime overflow stream exceeds u32");
    s.overflow_starts.push_back(static_cast<std::uint32_t>(s.overflows.size()));
    const auto ranges = sets[i].ranges();
    std::uint32_t start = static_cast<std::uint32_t>(2 * p);
    if (ranges.size() <= kCompactRangeLimit) {
      for (const ds::U32Range& r : ranges) {
        const std::uint32_t d = r.end - r.start;
        s.ranges.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(d, 7) * 8192 + r.start));
        if (d >= 7) s.overflows.push_back(static_cast<std::uint16_t>(d));
      }
    } else {
      start += 1;
      for (const ds::U32Range& r : ranges) {
        s.ranges.push_back(static_cast<std::uint16_t>(r.start));
        s.ranges.push_back(static_cast<std::uint16_t>(r.end));
      }
    }
    s.spans.push_back({start, static_cast<std::uint32_t>(ranges.size()), word_spans[i]});
  }
  if (s.ranges.size() >= 0x80'0000u || s.overflows.size() >= 0x100'0000u) return std::optional<CompactTokenStream>{};
  return std::optional<CompactTokenStream>(std::move(s));
}

void put_u16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u24(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put_u16(b, v);
  b.push_back(static_cast<std::uint8_t>(v >> 16));
}

// Whether every record of the wide form fits the narrow fields.
bool fits_narrow(const PackedRuntimeDwa& d, std::size_t num_sets, std::span<const std::uint32_t> word_spans) {
  if (num_sets > 0x10000) return false;
  for (std::uint32_t w : word_spans) {
    if (w >= 0x10000) return false;
  }
  if (d.weights.size() > 0xfffe || d.geometries.size() > 0x10000) return false;
  for (const Geometry& g : d.geometries) {
    if (g.size() >= 0x10000) return false;
    for (const auto& [a, b] : g) {
      if (a > 0xffff || b > 0xffff) return false;
    }
  }
  for (std::uint32_t t : d.weight_token_ids) {
    if (t >= 0x10000) return false;
  }
  for (const PackedRuntimeWeight& w : d.weights) {
    if (w.geometry > 0xffff || w.token_ids_start > 0xff'ffff || w.full >= 0x100) return false;
  }
  if (d.label_pool.values.size() != d.target_pool.values.size() ||
      d.label_pool.values.size() != d.weight_id_pool.values.size()) {
    return false;
  }
  for (std::int32_t l : d.label_pool.values) {
    if (l != kRuntimeDefaultLabel && (l < 0 || l >= 0xffff)) return false;
  }
  for (std::uint32_t t : d.target_pool.values) {
    if (t >= 0x100'0000) return false;
  }
  for (std::uint32_t w : d.weight_id_pool.values) {
    if (w >= 0x10000) return false;
  }
  for (const auto& [start, len] : d.label_pool.spans) {
    if (start > 0x3f'ffff || len >= 0x400) return false;
  }
  for (const PackedRuntimeState& s : d.states) {
    if (s.row > 0xffff || s.final_weight + 1u >= 0x10000) return false;
  }
  return true;
}

// The 17/15-bit layout: 17-bit targets and 15-bit weight ids in one u32.
bool fits_17_15(const PackedRuntimeDwa& d) {
  if (d.states.size() > 0x20000) return false;
  for (std::uint32_t t : d.target_pool.values) {
    if (t > 0x1ffff) return false;
  }
  for (std::uint32_t w : d.weight_id_pool.values) {
    if (w >= 0x8000) return false;
  }
  return true;
}

OwnedNarrowPackedRuntimeDwa encode_narrow(const PackedRuntimeDwa& d, CompactTokenStream tokens) {
  OwnedNarrowPackedRuntimeDwa n;
  const std::size_t count = d.label_pool.values.size();
  n.transitions.reserve(count * 7);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t l = d.label_pool.values[i];
    put_u16(n.transitions, l == kRuntimeDefaultLabel ? 0xffffu : static_cast<std::uint32_t>(l));
    put_u24(n.transitions, d.target_pool.values[i]);
    put_u16(n.transitions, d.weight_id_pool.values[i]);
  }
  n.spans.reserve(d.label_pool.spans.size());
  for (const auto& [start, len] : d.label_pool.spans) n.spans.push_back(start * 1024 + len);
  n.states.reserve(d.states.size() * 4);
  for (const PackedRuntimeState& s : d.states) {
    put_u16(n.states, s.row);
    put_u16(n.states, s.final_weight + 1u);
  }
  n.weights.reserve(d.weights.size() * 6);
  for (const PackedRuntimeWeight& w : d.weights) {
    put_u16(n.weights, w.geometry);
    put_u24(n.weights, w.token_ids_start);
    n.weights.push_back(static_cast<std::uint8_t>(w.full));
  }
  n.weight_token_ids.assign(d.weight_token_ids.begin(), d.weight_token_ids.end());
  n.token_ranges = std::move(tokens.ranges);
  n.token_spans = std::move(tokens.spans);
  n.token_range_overflow_starts = std::move(tokens.overflow_starts);
  n.token_range_overflows = std::move(tokens.overflows);
  return n;
}

}  // namespace

base::Result<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_shared_dwa_direct(const DWA& dwa) {
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_RUNTIME_BUILD");
  const auto t0 = Clock::now();
  PackedRuntimeDwa out;
  const std::size_t num_states = dwa.states.size();

  // Row classes by identity: a shared or packed row is one object; an owned
  // row is its state's own.
  auto t = Clock::now();
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> class_ids;
  class_ids.reserve(std::min<std::size_t>(num_states, 0x8000));
  std::vector<std::uint32_t> class_of(num_states);
  std::vector<std::uint32_t> representative;
  for (std::size_t s = 0; s < num_states; ++s) {
    const DwaTransitionMap& m = dwa.states[s].transitions;
    std::uintptr_t key = 0;
    if (const auto* h = m.shared_handle()) {
      key = reinterpret_cast<std::uintptr_t>(h->get());
    } else if (const auto* p = m.packed_handle()) {
      key = reinterpret_cast<std::uintptr_t>(p->get());
    } else {
      key = reinterpret_cast<std::uintptr_t>(&m);
    }
    auto [it, inserted] = class_ids.try_emplace(key, static_cast<std::uint32_t>(representative.size()));
    if (inserted) representative.push_back(static_cast<std::uint32_t>(s));
    class_of[s] = it->second;
  }
  const double row_classes_ms = ms_since(t);

  // Rows, numbering weights by identity as they appear.
  t = Clock::now();
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> weight_ids;
  weight_ids.reserve(0x8000);
  std::vector<Weight> weight_list;
  auto weight_id = [&](const Weight& w) {
    auto [it, inserted] = weight_ids.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(weight_list.size()));
    if (inserted) weight_list.push_back(w);
    return it->second;
  };
  std::size_t row_entries = 0;
  for (std::size_t c = 0; c < representative.size(); ++c) {
    const DwaTransitionMap& m = dwa.states[representative[c]].transitions;
    if (out.label_pool.values.size() >= kU32Limit) return base::err("packed runtime DWA row pool exceeds u32 offsets");
    const std::size_t n = m.len();
    if (n >= kU32Limit) return base::err("packed runtime DWA row exceeds u32 entries");
    const auto start = static_cast<std::uint32_t>(out.label_pool.values.size());
    for (std::size_t i = 0; i < n; ++i) {
      DwaEntryView e = m.entry(i);
      out.label_pool.values.push_back(e.label);
      out.target_pool.values.push_back(e.target);
      out.weight_id_pool.values.push_back(weight_id(e.weight));
    }
    const std::array<std::uint32_t, 2> span{start, static_cast<std::uint32_t>(n)};
    out.label_pool.spans.push_back(span);
    out.target_pool.spans.push_back(span);
    out.weight_id_pool.spans.push_back(span);
    if (c >= kU32Limit) return base::err("packed runtime DWA has too many rows");
    const auto id = static_cast<std::uint32_t>(c);
    out.rows.push_back({id, id, id});
    row_entries += n;
  }
  const double rows_ms = ms_since(t);

  t = Clock::now();
  out.states.reserve(num_states);
  for (std::size_t s = 0; s < num_states; ++s) {
    const auto& f = dwa.states[s].final_weight;
    out.states.push_back({class_of[s], f ? weight_id(*f) : kRuntimeNoWeight});
  }
  const double states_ms = ms_since(t);

  // Weight pool, numbering token sets by identity as they appear.
  t = Clock::now();
  GeometryTable geometries;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> token_ids;
  token_ids.reserve(std::max<std::size_t>(0x10000, 4 * weight_list.size()));
  std::vector<weight::TokenSet> token_sets;
  out.weights.reserve(weight_list.size());
  for (const Weight& w : weight_list) {
    if (out.weight_token_ids.size() >= kU32Limit) return base::err("packed runtime DWA weight token ids exceed u32 offsets");
    const auto start = static_cast<std::uint32_t>(out.weight_token_ids.size());
    if (w.is_full()) {
      out.weights.push_back({0, start, 1});
      continue;
    }
    Geometry g;
    g.reserve(w.num_entries());
    for (const weight::WeightEntry& e : w.entries()) {
      g.emplace_back(e.start, e.end);
      auto [it, inserted] = token_ids.try_emplace(e.value.identity(), static_cast<std::uint32_t>(token_sets.size()));
      if (inserted) {
        if (token_sets.size() >= kU32Limit - 1) return base::err("packed runtime DWA has too many token sets");
        token_sets.push_back(e.value);
      }
      out.weight_token_ids.push_back(it->second);
    }
    auto id = geometries.intern(std::move(g));
    if (!id.ok()) return base::err(std::move(id).error());
    out.weights.push_back({*id, start, 0});
  }
  const std::size_t num_geometries = geometries.size();
  out.geometries = std::move(geometries).take();
  const double weight_pool_ms = ms_since(t);

  // Token statistics and the u16 flat pool, kept while every range ends
  // below 0x10000.
  t = Clock::now();
  std::vector<std::uint32_t> word_spans;
  word_spans.reserve(token_sets.size());
  std::vector<std::array<std::uint16_t, 2>> flat;
  std::vector<PackedRuntimeTokenSetSpan> flat_spans;
  bool flat_ok = true;
  bool starts_below_13_bits = true;
  std::size_t total_ranges = 0;
  for (const weight::TokenSet& s : token_sets) {
    const auto ranges = s.ranges();
    const std::uint32_t ws = word_spans_of(ranges);
    word_spans.push_back(ws);
    total_ranges += ranges.size();
    if (!flat_ok) continue;
    if (flat.size() >= kU32Limit) return base::err("packed runtime token range slab exceeds u32");
    if (ranges.size() >= kU32Limit) return base::err("packed runtime token set exceeds u32 ranges");
    const auto start = static_cast<std::uint32_t>(flat.size());
    for (const ds::U32Range& r : ranges) {
      if (r.end >= 0x10000) {
        flat_ok = false;
        break;
      }
      if (r.start >= 0x2000) starts_below_13_bits = false;
      flat.push_back({static_cast<std::uint16_t>(r.start), static_cast<std::uint16_t>(r.end)});
    }
    if (flat_ok) flat_spans.push_back({start, static_cast<std::uint32_t>(ranges.size()), ws});
  }
  const double token_stats_ms = ms_since(t);

  const std::size_t num_token_sets = token_sets.size();
  std::optional<CompactTokenStream> compact;
  if (flat_ok && starts_below_13_bits) {
    auto c = compact_token_stream(token_sets, word_spans);
    if (!c.ok()) return base::err(std::move(c).error());
    compact = std::move(c).value();
  }
  if (compact && !fits_17_15(out) && fits_narrow(out, token_sets.size(), word_spans)) {
    out.owned_narrow = encode_narrow(out, std::move(*compact));
  } else if (flat_ok) {
    out.flat_token_ranges_u16 = std::move(flat);
    out.flat_token_spans = std::move(flat_spans);
  } else {
    out.materialized_token_word_spans = std::move(word_spans);
    out.materialized_token_sets = std::move(token_sets);
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "packed_runtime_dwa_from_shared_dwa")
        .ms("row_classes_ms", row_classes_ms)
        .ms("rows_ms", rows_ms)
        .ms("states_ms", states_ms)
        .ms("weight_pool_ms", weight_pool_ms)
        .ms("token_stats_ms", token_stats_ms)
        .ms("total_ms", ms_since(t0))
        .kv("token_sets", num_token_sets)
        .kv("token_ranges", total_ranges)
        .kv("weight_entries", out.weight_token_ids.size())
        .kv("weights", out.weights.size())
        .kv("geometries", num_geometries)
        .kv("rows", out.rows.size())
        .kv("row_entries", row_entries)
        .kv("states", out.states.size())
        .to_stderr();
  }
  out.start_state = dwa.start_state;
  return out;
}

}  // namespace kestrix::weighted_automata
