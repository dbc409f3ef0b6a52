// Lookups of the run-time DWA on its owned forms and the backed one.
//
// Every accessor checks the narrow form first, then the backed records, then
// reads the wide fields.
// Each read is bounds-checked and answers none when out of range: the mask
// engine walks these tables on every mask, so a lookup never throws and
// never allocates (transition_token_set_ids, run when caches are rebuilt, is
// the one exception).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/weighted_automata/runtime_dwa.h"

namespace kestrix::weighted_automata {

namespace {

std::uint32_t read_u16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t read_u24(const std::uint8_t* p) { return read_u16(p) | std::uint32_t{p[2]} << 16; }

std::int32_t narrow_label(std::uint32_t raw) {
  return raw == 0xffffu ? kRuntimeDefaultLabel : static_cast<std::int32_t>(raw);
}

}  // namespace

std::optional<std::uint32_t> BackedPackedRuntimeDwa::u32_at(std::size_t offset) const {
  if (offset > section_len || section_len - offset < 4) return std::nullopt;
  const std::uint8_t* p = backing->data() + section_start + offset;
  return read_u16(p) | read_u16(p + 2) << 16;
}

std::optional<std::uint32_t> BackedPackedRuntimeDwa::u16_at(std::size_t offset) const {
  if (offset > section_len || section_len - offset < 2) return std::nullopt;
  return read_u16(backing->data() + section_start + offset);
}

std::optional<std::uint32_t> BackedPackedRuntimeDwa::u24_at(std::size_t offset) const {
  if (offset > section_len || section_len - offset < 3) return std::nullopt;
  return read_u24(backing->data() + section_start + offset);
}

std::size_t PackedRuntimeDwa::num_states() const {
  if (backed) return backed->state_count;
  return owned_narrow ? owned_narrow->states.size() / 4 : states.size();
}

std::optional<PackedRuntimeState> PackedRuntimeDwa::state_record(std::uint32_t state) const {
  if (owned_narrow) {
    const auto& b = owned_narrow->states;
    if (std::size_t{state} * 4 + 4 > b.size()) return std::nullopt;
    const std::uint8_t* p = b.data() + std::size_t{state} * 4;
    return PackedRuntimeState{read_u16(p), read_u16(p + 2) - 1u};  // 0 wraps to u32::MAX
  }
  if (backed && backed->narrow) {
    if (state >= backed->state_count) return std::nullopt;
    const std::size_t at = backed->states_start + std::size_t{state} * 4;
    auto row = backed->u16_at(at);
    auto fin = backed->u16_at(at + 2);
    if (!row || !fin) return std::nullopt;
    return PackedRuntimeState{*row, *fin - 1u};  // 0 wraps to u32::MAX
  }
  if (backed) {
    if (state >= backed->state_count) return std::nullopt;
    const std::size_t at = backed->states_start + std::size_t{state} * 8;
    auto row = backed->u32_at(at);
    auto fin = backed->u32_at(at + 4);
    if (!row || !fin) return std::nullopt;
    return PackedRuntimeState{*row, *fin};
  }
  if (state >= states.size()) return std::nullopt;
  return states[state];
}

std::optional<PackedRuntimeWeight> PackedRuntimeDwa::weight_record(std::uint32_t weight) const {
  if (owned_narrow) {
    const auto& b = owned_narrow->weights;
    if (std::size_t{weight} * 6 + 6 > b.size()) return std::nullopt;
    const std::uint8_t* p = b.data() + std::size_t{weight} * 6;
    return PackedRuntimeWeight{read_u16(p), read_u24(p + 2), p[5]};
  }
  if (backed && backed->narrow) {
    if (weight >= backed->weight_count) return std::nullopt;
    const std::size_t at = backed->weights_start + std::size_t{weight} * 6;
    auto g = backed->u16_at(at);
    auto t = backed->u24_at(at + 2);
    auto f = backed->u16_at(at + 4);
    if (!g || !t || !f) return std::nullopt;
    return PackedRuntimeWeight{*g, *t, *f >> 8};
  }
  if (backed) {
    if (weight >= backed->weight_count) return std::nullopt;
    const std::size_t at = backed->weights_start + std::size_t{weight} * 12;
    auto g = backed->u32_at(at);
    auto t = backed->u32_at(at + 4);
    auto f = backed->u32_at(at + 8);
    if (!g || !t || !f) return std::nullopt;
    return PackedRuntimeWeight{*g, *t, *f};
  }
  if (weight >= weights.size()) return std::nullopt;
  return weights[weight];
}

std::optional<std::uint32_t> PackedRuntimeDwa::target_value_at(std::size_t index) const {
  if (owned_narrow) {
    const auto& b = owned_narrow->transitions;
    if (index >= b.size() / 7) return std::nullopt;
    return read_u24(b.data() + index * 7 + 2);
  }
  if (backed) {
    const BackedPackedRuntimeDwa& b = *backed;
    if (index >= b.target_value_count) return std::nullopt;
    if (!b.narrow) return b.u32_at(b.target_values_start + index * 4);
    if (b.split_target_weight) return b.u24_at(b.target_values_start + index * 7 + 2);
    auto v = b.u32_at(b.target_values_start + (b.label_dedup ? index * 4 : index * 6 + 2));
    if (!v) return std::nullopt;
    return *v & 0x1'ffffu;
  }
  if (index >= target_pool.values.size()) return std::nullopt;
  return target_pool.values[index];
}

std::optional<std::uint32_t> PackedRuntimeDwa::narrow_weight_value(std::size_t index) const {
  const auto& b = owned_narrow->transitions;
  if (index >= b.size() / 7) return std::nullopt;
  return read_u16(b.data() + index * 7 + 5);
}

std::optional<std::uint32_t> PackedRuntimeDwa::weight_value_at(std::size_t index) const {
  if (owned_narrow) return narrow_weight_value(index);
  if (backed) {
    const BackedPackedRuntimeDwa& b = *backed;
    if (index >= b.weight_value_count) return std::nullopt;
    if (!b.narrow) return b.u32_at(b.weight_values_start + index * 4);
    if (b.split_target_weight) return b.u16_at(b.weight_values_start + index * 7 + 5);
    auto v = b.u32_at(b.weight_values_start + (b.label_dedup ? index * 4 : index * 6 + 2));
    if (!v) return std::nullopt;
    return *v >> 17;
  }
  if (index >= weight_id_pool.values.size()) return std::nullopt;
  return weight_id_pool.values[index];
}

std::optional<std::uint32_t> PackedRuntimeDwa::weight_token_id_at(std::size_t index) const {
  if (owned_narrow) {
    if (index >= owned_narrow->weight_token_ids.size()) return std::nullopt;
    return owned_narrow->weight_token_ids[index];
  }
  if (backed) {
    if (index >= backed->weight_token_id_count) return std::nullopt;
    if (backed->narrow) return backed->u16_at(backed->weight_token_ids_start + index * 2);
    return backed->u32_at(backed->weight_token_ids_start + index * 4);
  }
  if (index >= weight_token_ids.size()) return std::nullopt;
  return weight_token_ids[index];
}

std::optional<std::pair<std::uint32_t, PackedRuntimeWeightRef>> PackedRuntimeDwa::transition(
    std::uint32_t state, std::int32_t label) const {
  auto st = state_record(state);
  if (!st) return std::nullopt;
  if (owned_narrow) {
    const auto& n = *owned_narrow;
    if (st->row >= n.spans.size()) return std::nullopt;
    const std::uint32_t v = n.spans[st->row];
    const std::size_t start = v >> 10;
    std::size_t lo = 0;
    std::size_t hi = v & 0x3ffu;
    const std::size_t count = n.transitions.size() / 7;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::size_t at = start + mid;
      if (at >= count) return std::nullopt;
      const std::uint8_t* p = n.transitions.data() + at * 7;
      const std::int32_t here = narrow_label(read_u16(p));
      if (label < here) {
        hi = mid;
      } else if (label > here) {
        lo = mid + 1;
      } else {
        const std::uint32_t w = read_u16(p + 5);
        if (!weight_record(w)) return std::nullopt;
        return std::pair{read_u24(p + 2), PackedRuntimeWeightRef(*this, w)};
      }
    }
    return std::nullopt;
  }
  if (backed) return backed_transition(st->row, label);
  if (st->row >= rows.size()) return std::nullopt;
  const PackedRuntimeRow& row = rows[st->row];
  if (row.labels >= label_pool.spans.size()) return std::nullopt;
  const auto [lstart, lcount] = label_pool.spans[row.labels];
  std::size_t lo = 0;
  std::size_t hi = lcount;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::size_t at = std::size_t{lstart} + mid;
    if (at >= label_pool.values.size()) return std::nullopt;
    const std::int32_t here = label_pool.values[at];
    if (label < here) {
      hi = mid;
    } else if (label > here) {
      lo = mid + 1;
    } else {
      if (row.targets >= target_pool.spans.size() || row.weights >= weight_id_pool.spans.size()) return std::nullopt;
      const auto [tstart, tlen] = target_pool.spans[row.targets];
      const auto [wstart, wlen] = weight_id_pool.spans[row.weights];
      if (mid >= tlen || mid >= wlen) return std::nullopt;
      auto target = target_value_at(std::size_t{tstart} + mid);
      auto w = weight_value_at(std::size_t{wstart} + mid);
      if (!target || !w || !weight_record(*w)) return std::nullopt;
      return std::pair{*target, PackedRuntimeWeightRef(*this, *w)};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> PackedRuntimeDwa::backed_span(std::size_t start,
                                                                                  std::size_t count,
                                                                                  std::size_t id) const {
  const BackedPackedRuntimeDwa& b = *backed;
  if (id >= count) return std::nullopt;
  if (b.narrow) {
    auto v = b.u32_at(start + id * 4);
    if (!v) return std::nullopt;
    return std::pair<std::size_t, std::size_t>{*v >> 10, *v & 0x3ffu};
  }
  auto s = b.u32_at(start + id * 8);
  auto n = b.u32_at(start + id * 8 + 4);
  if (!s || !n) return std::nullopt;
  return std::pair<std::size_t, std::size_t>{*s, *n};
}

std::optional<std::int32_t> PackedRuntimeDwa::backed_label_at(std::size_t index) const {
  const BackedPackedRuntimeDwa& b = *backed;
  if (index >= b.label_value_count) return std::nullopt;
  if (!b.narrow) {
    auto v = b.u32_at(b.label_values_start + index * 4);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  const std::size_t stride = b.label_dedup ? 2 : b.split_target_weight ? 7 : 6;
  auto v = b.u16_at(b.label_values_start + index * stride);
  if (!v) return std::nullopt;
  return narrow_label(*v);
}

std::optional<std::pair<std::uint32_t, PackedRuntimeWeightRef>> PackedRuntimeDwa::backed_transition(
    std::uint32_t row, std::int32_t label) const {
  const BackedPackedRuntimeDwa& b = *backed;
  std::size_t label_span = row;
  std::size_t target_span = row;
  std::size_t weight_span = row;
  if (!b.narrow) {
    if (row >= b.row_count) return std::nullopt;
    const std::size_t at = b.rows_start + std::size_t{row} * 12;
    auto l = b.u32_at(at);
    auto t = b.u32_at(at + 4);
    auto w = b.u32_at(at + 8);
    if (!l || !t || !w) return std::nullopt;
    label_span = *l;
    target_span = *t;
    weight_span = *w;
  } else if (b.label_dedup) {
    if (row >= b.row_count) return std::nullopt;
    auto l = b.u16_at(b.rows_start + std::size_t{row} * 2);
    if (!l) return std::nullopt;
    label_span = *l;
  }
  auto ls = backed_span(b.label_spans_start, b.label_span_count, label_span);
  if (!ls) return std::nullopt;
  std::size_t lo = 0;
  std::size_t hi = ls->second;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto here = backed_label_at(ls->first + mid);
    if (!here) return std::nullopt;
    if (label < *here) {
      hi = mid;
    } else if (label > *here) {
      lo = mid + 1;
    } else {
      auto ts = backed_span(b.target_spans_start, b.target_span_count, target_span);
      auto ws = backed_span(b.weight_spans_start, b.weight_span_count, weight_span);
      if (!ts || !ws || mid >= ts->second || mid >= ws->second) return std::nullopt;
      auto target = target_value_at(ts->first + mid);
      auto weight = weight_value_at(ws->first + mid);
      if (!target || !weight || !weight_record(*weight)) return std::nullopt;
      return std::pair{*target, PackedRuntimeWeightRef(*this, *weight)};
    }
  }
  return std::nullopt;
}

std::optional<PackedRuntimeWeightRef> PackedRuntimeDwa::final_weight(std::uint32_t state) const {
  auto st = state_record(state);
  if (!st || st->final_weight == kRuntimeNoWeight || !weight_record(st->final_weight)) return std::nullopt;
  return PackedRuntimeWeightRef(*this, st->final_weight);
}

std::optional<std::uint32_t> PackedRuntimeDwa::geometry_len(std::uint32_t g) const {
  if (backed && backed->narrow) {
    if (g >= backed->narrow_geometry_spans.size()) return std::nullopt;
    return backed->narrow_geometry_spans[g][1];
  }
  if (backed) {
    if (g >= backed->geometry_offsets.size()) return std::nullopt;
    return backed->u32_at(backed->geometry_offsets[g]);
  }
  if (g >= geometries.size()) return std::nullopt;
  return static_cast<std::uint32_t>(geometries[g].size());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PackedRuntimeDwa::geometry_pair(std::uint32_t g,
                                                                                       std::uint32_t i) const {
  if (backed && backed->narrow) {
    if (g >= backed->narrow_geometry_spans.size() || i >= backed->narrow_geometry_spans[g][1]) return std::nullopt;
    const std::size_t at = std::size_t{backed->narrow_geometry_spans[g][0]} + i;
    if (at >= backed->narrow_geometry_pairs.size()) return std::nullopt;
    const auto& p = backed->narrow_geometry_pairs[at];
    return std::pair<std::uint32_t, std::uint32_t>{p[0], p[1]};
  }
  if (backed) {
    auto n = geometry_len(g);
    if (!n || i >= *n) return std::nullopt;
    const std::size_t at = std::size_t{backed->geometry_offsets[g]} + 4 + std::size_t{i} * 8;
    auto first = backed->u32_at(at);
    auto last = backed->u32_at(at + 4);
    if (!first || !last) return std::nullopt;
    return std::pair{*first, *last};
  }
  if (g >= geometries.size() || i >= geometries[g].size()) return std::nullopt;
  return geometries[g][i];
}

std::optional<PackedRuntimeTokenSetRef> PackedRuntimeDwa::backed_token_set(std::uint32_t id) const {
  const BackedPackedRuntimeDwa& b = *backed;
  if (id >= b.token_set_count) return std::nullopt;
  const auto section = b.section();
  if (b.direct_token_spans) {
    const std::size_t at = b.token_locations_start + std::size_t{id} * 12;
    auto start = b.u32_at(at);
    auto count = b.u32_at(at + 4);
    auto word_spans = b.u32_at(at + 8);
    if (!start || !count || !word_spans) return std::nullopt;
    const std::size_t ranges = (b.token_body_end - b.token_body_start) / 4;
    if (std::size_t{*start} + *count > ranges) return std::nullopt;
    return PackedRuntimeTokenSetRef::range_bytes(
        id, *word_spans, section.subspan(b.token_body_start + std::size_t{*start} * 4, std::size_t{*count} * 4));
  }
  auto loc = b.u32_at(b.token_locations_start + std::size_t{id} * 4);
  auto word_spans = b.u32_at(b.token_word_spans_start + std::size_t{id} * 4);
  if (!loc || !word_spans) return std::nullopt;
  const std::uint32_t chunk = *loc >> 24;
  const std::uint32_t offset = *loc & 0xff'ffffu;
  if (chunk >= b.chunk_starts.size() || offset >= b.chunk_lens[chunk]) return std::nullopt;
  const auto body = section.subspan(b.chunk_starts[chunk], b.chunk_lens[chunk]);
  // The location addresses the set's range-count varint.
  std::uint32_t count = 0;
  std::size_t p = offset;
  for (int i = 0;; ++i) {
    if (i == 5 || p >= body.size()) return std::nullopt;
    const std::uint8_t byte = body[p++];
    if (i == 4 && byte > 15) return std::nullopt;
    count |= std::uint32_t{byte & 0x7fu} << (7 * i);
    if (!(byte & 0x80u)) break;
  }
  return PackedRuntimeTokenSetRef::varint_ranges(id, *word_spans, count, body.subspan(p));
}

std::optional<PackedRuntimeTokenSetRef> PackedRuntimeDwa::backed_narrow_token_set(std::uint32_t id) const {
  const BackedPackedRuntimeDwa& b = *backed;
  if (id >= b.token_set_count) return std::nullopt;
  auto loc = b.u24_at(b.token_locations_start + std::size_t{id} * 3);
  auto word_spans = b.u16_at(b.token_word_spans_start + std::size_t{id} * 2);
  if (!loc || !word_spans) return std::nullopt;
  const auto body = b.section().subspan(b.token_body_start, b.token_body_end - b.token_body_start);
  if (!b.split_target_weight) {
    // DWF4, DWF5: a range-count varint, then the ranges, read to the body end.
    if (*loc >= body.size()) return std::nullopt;
    std::uint32_t count = 0;
    std::size_t p = *loc;
    for (int i = 0;; ++i) {
      if (i == 5 || p >= body.size()) return std::nullopt;
      const std::uint8_t byte = body[p++];
      if (i == 4 && byte > 15) return std::nullopt;
      count |= std::uint32_t{byte & 0x7fu} << (7 * i);
      if (!(byte & 0x80u)) break;
    }
    return PackedRuntimeTokenSetRef::varint_ranges(id, *word_spans, count, body.subspan(p));
  }
  // DWF6, DWF8: a set runs to the next set's location.
  const std::uint32_t mask = b.compact_token_ranges ? ~1u : ~0u;
  const std::size_t begin = *loc & mask;
  std::size_t end = body.size();
  if (id + 1 < b.token_set_count) {
    auto next = b.u24_at(b.token_locations_start + (std::size_t{id} + 1) * 3);
    if (!next) return std::nullopt;
    end = *next & mask;
  }
  if (begin > end || end > body.size()) return std::nullopt;
  const auto run = body.subspan(begin, end - begin);
  if (!b.compact_token_ranges || (*loc & 1u)) {
    if (run.size() % 4 != 0) return std::nullopt;
    return PackedRuntimeTokenSetRef::range_bytes(id, *word_spans, run);
  }
  if (run.size() % 2 != 0) return std::nullopt;
  auto obegin = b.u24_at(b.compact_overflow_locations_start + std::size_t{id} * 3);
  if (!obegin) return std::nullopt;
  std::size_t oend = b.compact_overflow_count;
  if (id + 1 < b.token_set_count) {
    auto next = b.u24_at(b.compact_overflow_locations_start + (std::size_t{id} + 1) * 3);
    if (!next) return std::nullopt;
    oend = *next;
  }
  if (*obegin > oend || oend > b.compact_overflow_count) return std::nullopt;
  return PackedRuntimeTokenSetRef::compact_bytes(
      id, *word_spans, run,
      b.section().subspan(b.compact_overflow_values_start + std::size_t{*obegin} * 2, (oend - *obegin) * 2));
}

std::optional<PackedRuntimeTokenSetRef> PackedRuntimeDwa::token_set(std::uint32_t id) const {
  if (backed) return backed->narrow ? backed_narrow_token_set(id) : backed_token_set(id);
  if (owned_narrow) {
    const auto& n = *owned_narrow;
    if (id >= n.token_spans.size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = n.token_spans[id];
    const std::size_t begin = span.start / 2;
    const std::size_t end = id + 1 < n.token_spans.size() ? n.token_spans[id + 1].start / 2 : n.token_ranges.size();
    if (begin > end || end > n.token_ranges.size()) return std::nullopt;
    std::span<const std::uint16_t> run(n.token_ranges.data() + begin, end - begin);
    if (span.start & 1u) {
      if (run.size() != std::size_t{span.len} * 2) return std::nullopt;
      return PackedRuntimeTokenSetRef::ranges_u16(id, span.word_spans, run);
    }
    if (run.size() != span.len || id >= n.token_range_overflow_starts.size()) return std::nullopt;
    const std::size_t obegin = n.token_range_overflow_starts[id];
    const std::size_t oend = id + 1 < n.token_range_overflow_starts.size() ? n.token_range_overflow_starts[id + 1]
                                                                           : n.token_range_overflows.size();
    if (obegin > oend || oend > n.token_range_overflows.size()) return std::nullopt;
    return PackedRuntimeTokenSetRef::compact(
        id, span.word_spans, run, std::span<const std::uint16_t>(n.token_range_overflows.data() + obegin, oend - obegin));
  }
  if (materialized_token_sets) {
    if (!materialized_token_word_spans || id >= materialized_token_sets->size() ||
        id >= materialized_token_word_spans->size()) {
      return std::nullopt;
    }
    return PackedRuntimeTokenSetRef::materialized(id, (*materialized_token_word_spans)[id],
                                                  (*materialized_token_sets)[id]);
  }
  if (flat_token_spans && (flat_token_ranges_u16 || flat_token_ranges)) {
    if (id >= flat_token_spans->size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan& span = (*flat_token_spans)[id];
    const std::size_t end = std::size_t{span.start} + span.len;
    if (flat_token_ranges_u16) {
      const auto& pool = *flat_token_ranges_u16;
      if (end > pool.size()) return std::nullopt;
      // Pairs of u16 laid out flat: reading them as one u16 run is exact.
      static_assert(sizeof(std::array<std::uint16_t, 2>) == 4);
      const auto* flat = reinterpret_cast<const std::uint16_t*>(pool.data());
      return PackedRuntimeTokenSetRef::ranges_u16(
          id, span.word_spans, std::span<const std::uint16_t>(flat + std::size_t{span.start} * 2, span.len * std::size_t{2}));
    }
    const auto& pool = *flat_token_ranges;
    if (end > pool.size()) return std::nullopt;
    return PackedRuntimeTokenSetRef::ranges(
        id, span.word_spans, std::span<const std::array<std::uint32_t, 2>>(pool.data() + span.start, span.len));
  }
  if (id >= token_set_locations.size()) return std::nullopt;
  const PackedRuntimeTokenSetLocation loc = token_set_locations[id];
  if (loc.chunk >= token_set_chunks.size()) return std::nullopt;
  const PackedRuntimeTokenSetChunk& chunk = token_set_chunks[loc.chunk];
  if (loc.local >= chunk.spans.size()) return std::nullopt;
  const PackedRuntimeTokenSetSpan& span = chunk.spans[loc.local];
  if (std::size_t{span.start} + span.len > chunk.ranges.size()) {
    base::fail_internal_invariant("packed runtime token-set span lies outside its chunk");
  }
  return PackedRuntimeTokenSetRef::ranges(
      id, span.word_spans, std::span<const std::array<std::uint32_t, 2>>(chunk.ranges.data() + span.start, span.len));
}

std::size_t PackedRuntimeDwa::num_token_sets() const {
  if (backed) return backed->token_set_count;
  if (owned_narrow) return owned_narrow->token_spans.size();
  if (materialized_token_sets) return materialized_token_sets->size();
  if (flat_token_spans) return flat_token_spans->size();
  return token_set_locations.size();
}

std::optional<std::uint32_t> PackedRuntimeDwa::max_materialized_token_id() const {
  if (!materialized_token_sets) return std::nullopt;
  std::optional<std::uint32_t> largest;
  for (const weight::TokenSet& s : *materialized_token_sets) {
    const auto r = s.ranges();
    // Ranges are sorted, so the last one ends highest.
    if (!r.empty()) largest = std::max(largest.value_or(0), r.back().end);
  }
  return largest;
}

std::vector<std::uint32_t> PackedRuntimeDwa::transition_token_set_ids() const {
  std::size_t num_weights =
      backed ? backed->weight_count : owned_narrow ? owned_narrow->weights.size() / 6 : weights.size();
  std::vector<std::uint8_t> used_weight(num_weights, 0);
  auto flag = [&](std::uint32_t w) {
    if (w < num_weights) used_weight[w] = 1;
  };
  if (backed) {
    const BackedPackedRuntimeDwa& b = *backed;
    // Narrow rows are the transition spans themselves.
    const std::size_t rows = b.narrow ? b.weight_span_count : b.row_count;
    for (std::size_t r = 0; r < rows; ++r) {
      std::size_t w = r;
      if (!b.narrow) {
        auto id = b.u32_at(b.rows_start + r * 12 + 8);
        if (!id) continue;
        w = *id;
      }
      auto span = backed_span(b.weight_spans_start, b.weight_span_count, w);
      if (!span) continue;
      for (std::size_t i = span->first; i < span->first + span->second; ++i) {
        auto v = weight_value_at(i);
        if (!v) break;
        flag(*v);
      }
    }
  } else if (owned_narrow) {
    for (std::uint32_t v : owned_narrow->spans) {
      const std::size_t start = v >> 10;
      const std::size_t count = v & 0x3ffu;
      for (std::size_t i = start; i < start + count; ++i) {
        if (auto w = narrow_weight_value(i)) flag(*w);
      }
    }
  } else {
    for (const PackedRuntimeRow& row : rows) {
      if (row.weights >= weight_id_pool.spans.size()) continue;
      const auto [start, len] = weight_id_pool.spans[row.weights];
      for (std::size_t i = start; i < std::size_t{start} + len && i < weight_id_pool.values.size(); ++i) {
        flag(weight_id_pool.values[i]);
      }
    }
  }
  const std::size_t num_sets = num_token_sets();
  std::vector<std::uint8_t> used_set(num_sets, 0);
  for (std::uint32_t w = 0; w < num_weights; ++w) {
    if (!used_weight[w]) continue;
    auto rec = weight_record(w);
    if (!rec || rec->full) continue;
    auto n = geometry_len(rec->geometry);
    if (!n) continue;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto t = weight_token_id_at(std::size_t{rec->token_ids_start} + i);
      if (t && *t < num_sets) used_set[*t] = 1;
    }
  }
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < num_sets; ++i) {
    if (used_set[i]) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

// ----- weight views -----

bool PackedRuntimeWeightRef::is_full() const {
  auto rec = dwa_->weight_record(weight_);
  return rec && rec->full != 0;
}

std::optional<PackedRuntimeTokenSetRef> PackedRuntimeWeightRef::token_set_for_tsid(std::uint32_t tsid) const {
  auto rec = dwa_->weight_record(weight_);
  if (!rec || rec->full) return std::nullopt;
  auto n = dwa_->geometry_len(rec->geometry);
  if (!n || *n == 0) return std::nullopt;
  std::size_t lo = 0;
  std::size_t hi = *n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto pair = dwa_->geometry_pair(rec->geometry, static_cast<std::uint32_t>(mid));
    if (!pair) return std::nullopt;
    const auto [start, end] = *pair;
    if (tsid < start) {
      hi = mid;
    } else if (tsid > end) {
      lo = mid + 1;
    } else {
      auto id = dwa_->weight_token_id_at(std::size_t{rec->token_ids_start} + mid);
      if (!id) return std::nullopt;
      return dwa_->token_set(*id);
    }
  }
  return std::nullopt;
}

PackedRuntimeWeightEntries PackedRuntimeWeightRef::entries() const {
  PackedRuntimeWeightEntries it;
  it.dwa_ = dwa_;
  auto rec = dwa_->weight_record(weight_);
  if (!rec) return it;
  it.full_ = rec->full != 0;
  it.geometry_ = rec->geometry;
  it.token_ids_start_ = rec->token_ids_start;
  if (!it.full_) it.count_ = dwa_->geometry_len(rec->geometry).value_or(0);
  return it;
}

std::optional<PackedRuntimeWeightEntry> PackedRuntimeWeightEntries::next() {
  if (index_ >= count_) return std::nullopt;
  const std::uint32_t i = index_++;
  auto pair = dwa_->geometry_pair(geometry_, i);
  auto id = dwa_->weight_token_id_at(std::size_t{token_ids_start_} + i);
  if (!pair || !id) {
    index_ = count_;
    return std::nullopt;
  }
  auto set = dwa_->token_set(*id);
  if (!set) {
    index_ = count_;
    return std::nullopt;
  }
  return PackedRuntimeWeightEntry{pair->first, pair->second, *set};
}

}  // namespace kestrix::weighted_automata
