// Writing the narrow sections: DWF5 and DWF6 from the owned wide form, DWF8
// from the owned narrow form. Layouts are those the in-place reader parses
// (runtime_dwa_backed.cpp): 16/24-bit records, spans as start << 10 | length,
// labels u16 with DEFAULT as 0xffff.
//
// The DWF5/DWF6 writer tests every limit in one pass before it writes, and
// declines (appending nothing) when any value does not fit: the caller then
// writes a wide section.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/weighted_automata/runtime_dwa.h"

namespace kestrix::weighted_automata {

namespace {

constexpr std::size_t kMaxNarrowSpanStart = 4194303;  // 22 bits
constexpr std::size_t kMaxNarrowSpanLen = 1023;        // 10 bits
constexpr std::size_t kChunkSets = 1024;

struct Out {
  std::vector<std::uint8_t>& o;
  void u8(std::uint32_t v) { o.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { u8(v), u8(v >> 8); }
  void u24(std::uint32_t v) { u16(v), u8(v >> 16); }
  void u32(std::uint32_t v) { u16(v), u16(v >> 16); }
  void span(std::array<std::uint32_t, 2> s) { u32(s[0] << 10 | s[1]); }
};

void put_var(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t narrow_label(std::int32_t l) {
  return l == kRuntimeDefaultLabel ? 0xffffu : static_cast<std::uint32_t>(l);
}

bool span_fits(const std::array<std::uint32_t, 2>& s) { return s[0] <= kMaxNarrowSpanStart && s[1] <= kMaxNarrowSpanLen; }

}  // namespace

std::optional<std::size_t> PackedRuntimeDwa::try_append_narrow_backed_fast_wire_bytes(
    std::vector<std::uint8_t>& out) const {
  if (backed) return std::nullopt;
  // 1. Variant: target and weight id share one u32 (17 + 15 bits) when they fit.
  const bool dwf5 = states.size() <= 131072 &&
                    std::all_of(target_pool.values.begin(), target_pool.values.end(), [](auto t) { return t <= 131071; }) &&
                    std::all_of(weight_id_pool.values.begin(), weight_id_pool.values.end(), [](auto w) { return w < 32768; });
  const std::size_t num_sets = num_token_sets();
  // 2-5. Token sets: DWF6 reads the u16 flat pool as its byte image; DWF5
  // writes varint chunk bodies and locates each set's range count.
  std::vector<std::uint32_t> word_spans;
  std::vector<std::uint32_t> locations;
  std::vector<std::uint8_t> body;
  word_spans.reserve(num_sets);
  locations.reserve(num_sets);
  if (!dwf5) {
    if (!flat_token_ranges_u16 || !flat_token_spans) return std::nullopt;
    for (const PackedRuntimeTokenSetSpan& s : *flat_token_spans) {
      if (s.start > kMaxNarrowSpanStart) return std::nullopt;
      word_spans.push_back(s.word_spans);
      locations.push_back(s.start * 4);
    }
    if (flat_token_ranges_u16->size() * 4 > (std::size_t{1} << 24)) return std::nullopt;
    for (const auto& [a, z] : *flat_token_ranges_u16) {
      Out{body}.u16(a);
      Out{body}.u16(z);
    }
  } else {
    std::vector<std::uint64_t> ranges;
    for (std::size_t lo = 0; lo < num_sets; lo += kChunkSets) {
      const std::size_t hi = std::min(num_sets, lo + kChunkSets);
      put_var(body, hi - lo);
      for (std::size_t id = lo; id < hi; ++id) {
        auto set = token_set(static_cast<std::uint32_t>(id));
        if (!set) return std::nullopt;
        if (body.size() >= (std::size_t{1} << 24)) return std::nullopt;
        locations.push_back(static_cast<std::uint32_t>(body.size()));
        word_spans.push_back(set->word_spans());
        ranges.clear();
        set->for_each_range([&](std::uint32_t a, std::uint32_t z) { ranges.push_back(a), ranges.push_back(z); });
        put_var(body, ranges.size() / 2);
        std::uint64_t next = 0;
        for (std::size_t i = 0; i < ranges.size(); i += 2) {
          put_var(body, ranges[i] - next);
          put_var(body, ranges[i + 1] - ranges[i]);
          next = ranges[i + 1] + 1;
        }
      }
    }
    if (materialized_token_word_spans && materialized_token_word_spans->size() == num_sets) {
      word_spans = *materialized_token_word_spans;
    }
  }
  // 3-4. Counts and sizes.
  if (word_spans.size() != num_sets || num_sets > 65536 || body.size() > (std::size_t{1} << 24)) return std::nullopt;
  if (std::any_of(word_spans.begin(), word_spans.end(), [](auto w) { return w > 65535; })) return std::nullopt;
  // 6-7. Geometries and weights.
  if (geometries.size() > 65536 || weights.size() > 65535) return std::nullopt;
  for (const auto& g : geometries) {
    if (g.size() > 65535) return std::nullopt;
    for (const auto& [a, z] : g) {
      if (a > 65535 || z > 65535) return std::nullopt;
    }
  }
  for (const PackedRuntimeWeight& w : weights) {
    if (w.geometry > 65535 || w.token_ids_start > 16777215 || w.full > 255) return std::nullopt;
  }
  if (std::any_of(weight_token_ids.begin(), weight_token_ids.end(), [](auto t) { return t > 65535; })) {
    return std::nullopt;
  }
  // 8-9. Labels (0xffff is DEFAULT's), targets and weight ids.
  for (std::int32_t l : label_pool.values) {
    if (l != kRuntimeDefaultLabel && (l < 0 || l >= 65535)) return std::nullopt;
  }
  const std::size_t entries = label_pool.values.size();
  if (target_pool.values.size() != entries || weight_id_pool.values.size() != entries) return std::nullopt;
  if (label_pool.spans.size() > 65536 || !std::all_of(label_pool.spans.begin(), label_pool.spans.end(), span_fits)) {
    return std::nullopt;
  }
  const std::uint32_t target_limit = dwf5 ? 131072 : 16777216;
  const std::uint32_t weight_limit = dwf5 ? 32768 : 65536;
  for (std::size_t i = 0; i < entries; ++i) {
    if (target_pool.values[i] >= target_limit || weight_id_pool.values[i] >= weight_limit) return std::nullopt;
  }
  // 10-11. One transition span per row, row i naming span i in all pools.
  if (target_pool.spans != label_pool.spans || weight_id_pool.spans != label_pool.spans) return std::nullopt;
  if (rows.size() != label_pool.spans.size()) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    if (rows[i] != PackedRuntimeRow{id, id, id}) return std::nullopt;
  }
  // 12. States.
  if (states.size() > 16777216) return std::nullopt;
  for (const PackedRuntimeState& s : states) {
    if (s.row > 65535 || (s.final_weight != kRuntimeNoWeight && s.final_weight >= 65535)) return std::nullopt;
  }
  // 13. DWF5 stores each distinct label sequence once.
  std::vector<std::int32_t> dedup_labels;
  std::vector<std::array<std::uint32_t, 2>> dedup_spans;
  std::vector<std::uint32_t> row_label_ids;
  if (dwf5) {
    absl::flat_hash_map<std::vector<std::int32_t>, std::uint32_t> seen;
    for (const auto& [start, len] : label_pool.spans) {
      if (std::size_t{start} + len > entries) return std::nullopt;
      std::vector<std::int32_t> slice(label_pool.values.begin() + start, label_pool.values.begin() + start + len);
      auto it = seen.find(slice);
      if (it == seen.end()) {
        if (dedup_spans.size() >= 65536 || len > kMaxNarrowSpanLen || dedup_labels.size() > kMaxNarrowSpanStart) {
          return std::nullopt;
        }
        it = seen.emplace(slice, static_cast<std::uint32_t>(dedup_spans.size())).first;
        dedup_spans.push_back({static_cast<std::uint32_t>(dedup_labels.size()), len});
        dedup_labels.insert(dedup_labels.end(), slice.begin(), slice.end());
      }
      row_label_ids.push_back(it->second);
    }
  }
  // 14. Write.
  const std::size_t before = out.size();
  Out w{out};
  for (char c : {'D', 'W', 'F', dwf5 ? '5' : '6'}) w.u8(static_cast<std::uint8_t>(c));
  w.u32(start_state);
  w.u32(static_cast<std::uint32_t>(num_sets));
  w.u32(static_cast<std::uint32_t>(body.size()));
  for (std::uint32_t l : locations) w.u24(l);
  for (std::uint32_t s : word_spans) w.u16(s);
  out.insert(out.end(), body.begin(), body.end());
  w.u32(static_cast<std::uint32_t>(geometries.size()));
  for (const auto& g : geometries) {
    w.u16(static_cast<std::uint32_t>(g.size()));
    for (const auto& [a, z] : g) w.u16(a), w.u16(z);
  }
  w.u32(static_cast<std::uint32_t>(weights.size()));
  for (const PackedRuntimeWeight& x : weights) w.u16(x.geometry), w.u24(x.token_ids_start), w.u8(x.full);
  w.u32(static_cast<std::uint32_t>(weight_token_ids.size()));
  for (std::uint32_t t : weight_token_ids) w.u16(t);
  if (dwf5) {
    w.u32(static_cast<std::uint32_t>(dedup_labels.size()));
    for (std::int32_t l : dedup_labels) w.u16(narrow_label(l));
    w.u32(static_cast<std::uint32_t>(dedup_spans.size()));
    for (const auto& s : dedup_spans) w.span(s);
    w.u32(static_cast<std::uint32_t>(row_label_ids.size()));
    for (std::uint32_t id : row_label_ids) w.u16(id);
    w.u32(static_cast<std::uint32_t>(entries));
    for (std::size_t i = 0; i < entries; ++i) w.u32(weight_id_pool.values[i] << 17 | target_pool.values[i]);
    w.u32(static_cast<std::uint32_t>(target_pool.spans.size()));
    for (const auto& s : target_pool.spans) w.span(s);
  } else {
    w.u32(static_cast<std::uint32_t>(entries));
    for (std::size_t i = 0; i < entries; ++i) {
      w.u16(narrow_label(label_pool.values[i]));
      w.u24(target_pool.values[i]);
      w.u16(weight_id_pool.values[i]);
    }
    w.u32(static_cast<std::uint32_t>(label_pool.spans.size()));
    for (const auto& s : label_pool.spans) w.span(s);
  }
  w.u32(static_cast<std::uint32_t>(states.size()));
  for (const PackedRuntimeState& s : states) w.u16(s.row), w.u16(s.final_weight + 1);
  return out.size() - before;
}

std::optional<std::size_t> PackedRuntimeDwa::owned_narrow_fast_wire_len() const {
  if (backed || !owned_narrow) return std::nullopt;
  const auto& n = *owned_narrow;
  if (n.token_spans.size() != n.token_range_overflow_starts.size()) return std::nullopt;
  std::size_t pairs = 0;
  for (const auto& g : geometries) pairs += g.size();
  return 16 + 8 * n.token_spans.size() + 2 * n.token_ranges.size() + 4 + 2 * n.token_range_overflows.size() + 4 +
         2 * geometries.size() + 4 * pairs + 4 + n.weights.size() + 4 + 2 * n.weight_token_ids.size() + 4 +
         n.transitions.size() + 4 + 4 * n.spans.size() + 4 + n.states.size();
}

bool PackedRuntimeDwa::write_owned_narrow_fast_wire_bytes(std::span<std::uint8_t> slice) const {
  const auto len = owned_narrow_fast_wire_len();
  if (!len || *len != slice.size()) return false;
  const auto& n = *owned_narrow;
  if (n.token_ranges.size() * 2 >= (std::size_t{1} << 32) || n.token_range_overflows.size() >= (std::size_t{1} << 32)) {
    return false;
  }
  std::vector<std::uint8_t> out;
  out.reserve(*len);
  Out w{out};
  for (char c : {'D', 'W', 'F', '8'}) w.u8(static_cast<std::uint8_t>(c));
  w.u32(start_state);
  w.u32(static_cast<std::uint32_t>(n.token_spans.size()));
  w.u32(static_cast<std::uint32_t>(n.token_ranges.size() * 2));
  for (const auto& s : n.token_spans) w.u24(s.start);
  for (std::uint32_t o : n.token_range_overflow_starts) w.u24(o);
  for (const auto& s : n.token_spans) w.u16(s.word_spans);
  for (std::uint16_t v : n.token_ranges) w.u16(v);
  w.u32(static_cast<std::uint32_t>(n.token_range_overflows.size()));
  for (std::uint16_t v : n.token_range_overflows) w.u16(v);
  w.u32(static_cast<std::uint32_t>(geometries.size()));
  for (const auto& g : geometries) {
    w.u16(static_cast<std::uint32_t>(g.size()));
    for (const auto& [a, z] : g) w.u16(a), w.u16(z);
  }
  w.u32(static_cast<std::uint32_t>(n.weights.size() / 6));
  out.insert(out.end(), n.weights.begin(), n.weights.end());
  w.u32(static_cast<std::uint32_t>(n.weight_token_ids.size()));
  for (std::uint16_t v : n.weight_token_ids) w.u16(v);
  w.u32(static_cast<std::uint32_t>(n.transitions.size() / 7));
  out.insert(out.end(), n.transitions.begin(), n.transitions.end());
  w.u32(static_cast<std::uint32_t>(n.spans.size()));
  for (std::uint32_t v : n.spans) w.u32(v);
  w.u32(static_cast<std::uint32_t>(n.states.size() / 4));
  out.insert(out.end(), n.states.begin(), n.states.end());
  if (out.size() != slice.size()) return false;
  std::copy(out.begin(), out.end(), slice.begin());
  return true;
}

}  // namespace kestrix::weighted_automata
