// Reading a saved section in place: the wide layouts "DWF3" and "DWF7" and
// the narrow ones "DWF4", "DWF5", "DWF6" and "DWF8" (16/24-bit records; of
// the narrow records only the geometry pairs are copied out).
//
// Loading locates every record array of the section with one bounds test
// each and decodes nothing but the chunk and geometry offset tables; the
// lookups then read the records where they lie (runtime_dwa.cpp), checking
// every read against the section end. The contents the parse does not
// validate (label order, span and row ids, chunk bodies, weight and token-set
// ids) are checked by the lookups, which answer none for anything out of
// range, so damaged bytes never lead to a read outside the section.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/weighted_automata/runtime_dwa.h"

namespace kestrix::weighted_automata {

namespace {

template <class T>
using Res = base::Result<T, std::string>;
using Parsed = std::pair<std::uint32_t, BackedPackedRuntimeDwa>;

constexpr std::uint64_t kU32Limit = 0x1'0000'0000ULL;

bool has_magic(std::span<const std::uint8_t> b, const char* magic) {
  return b.size() >= 4 && b[0] == magic[0] && b[1] == magic[1] && b[2] == magic[2] && b[3] == magic[3];
}

// A cursor over one section, with the messages of its form.
class Cursor {
 public:
  Cursor(const BackedPackedRuntimeDwa& b, const char* form, std::size_t at) : b_(b), form_(form), at_(at) {}
  std::size_t at() const { return at_; }
  void move_to(std::size_t at) { at_ = at; }
  // Returns the start of a `len`-byte section named `name` and moves past it.
  Res<std::size_t> skip(std::uint64_t len, const char* name) {
    std::size_t end = 0;
    if (__builtin_add_overflow(at_, len, &end)) return base::err(fmt::format("overflowing {} {} range", form_, name));
    if (end > b_.section_len) return base::err(fmt::format("truncated {} {}", form_, name));
    const std::size_t start = at_;
    at_ = end;
    return start;
  }
  Res<std::uint32_t> read_u32(std::size_t offset) const {
    auto v = b_.u32_at(offset);
    if (!v) return base::err(fmt::format("truncated {} u32", form_));
    return *v;
  }
  // A u32 count at the cursor, then `count * size` bytes named `name`.
  Res<std::pair<std::size_t, std::size_t>> counted(std::size_t size, const char* name) {
    auto n = read_u32(at_);
    if (!n.ok()) return base::err(std::move(n).error());
    at_ += 4;
    auto start = skip(std::uint64_t{*n} * size, name);
    if (!start.ok()) return base::err(std::move(start).error());
    return std::pair<std::size_t, std::size_t>{*start, *n};
  }

 private:
  const BackedPackedRuntimeDwa& b_;
  const char* form_;
  std::size_t at_;
};

#define KX_TRY(var, expr)                                          \
  auto var##_r = (expr);                                           \
  if (!var##_r.ok()) return base::err(std::move(var##_r).error()); \
  auto var = *var##_r

// Everything after the token sets, the same in both wide forms.
Res<std::uint32_t> parse_records(BackedPackedRuntimeDwa& b, Cursor& c, const char* form, std::uint32_t start_state) {
  KX_TRY(g_count, c.read_u32(c.at()));
  c.move_to(c.at() + 4);
  // One u32 count per geometry at least: a damaged count fails on the
  // truncation, not on the reservation.
  b.geometry_offsets.reserve(std::min<std::size_t>(g_count, (b.section_len - c.at()) / 4));
  for (std::uint32_t g = 0; g < g_count; ++g) {
    if (c.at() >= kU32Limit) return base::err(fmt::format("{} geometry offset exceeds u32", form));
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(c.at()));
    KX_TRY(n, c.read_u32(c.at()));
    c.move_to(c.at() + 4);
    KX_TRY(ignored, c.skip(std::uint64_t{n} * 8, "geometry ranges"));
    (void)ignored;
  }
  const std::pair<std::size_t*, std::size_t*> fields[] = {
      {&b.weights_start, &b.weight_count},           {&b.weight_token_ids_start, &b.weight_token_id_count},
      {&b.label_values_start, &b.label_value_count}, {&b.label_spans_start, &b.label_span_count},
      {&b.target_values_start, &b.target_value_count}, {&b.target_spans_start, &b.target_span_count},
      {&b.weight_values_start, &b.weight_value_count}, {&b.weight_spans_start, &b.weight_span_count},
  };
  const std::size_t sizes[] = {12, 4, 4, 8, 4, 8, 4, 8};
  const char* names[] = {"weights",      "weight token ids", "label values",     "label spans",
                         "target values", "target spans",    "weight-id values", "weight-id spans"};
  for (int i = 0; i < 8; ++i) {
    KX_TRY(v, c.counted(sizes[i], names[i]));
    *fields[i].first = v.first;
    *fields[i].second = v.second;
  }
  if (b.label_span_count != b.target_span_count || b.label_span_count != b.weight_span_count) {
    return base::err(fmt::format("{} row-pool span counts do not match", form));
  }
  {
    KX_TRY(v, c.counted(12, "rows"));
    b.rows_start = v.first;
    b.row_count = v.second;
  }
  {
    KX_TRY(v, c.counted(8, "states"));
    b.states_start = v.first;
    b.state_count = v.second;
  }
  if (c.at() != b.section_len) return base::err(fmt::format("trailing bytes in {} runtime DWA", form));
  // Wrapping on purpose: with no states every start state loads, and the
  // lookups find no state.
  if (start_state > static_cast<std::uint32_t>(b.state_count) - 1u) {
    return base::err(fmt::format("invalid {} start state", form));
  }
  return start_state;
}

// A u32 count at the cursor, then `count * size` bytes named `name`.
Res<std::pair<std::size_t, std::size_t>> narrow_counted(Cursor& c, std::size_t size, const char* name) {
  return c.counted(size, name);
}

}  // namespace

base::Result<std::pair<std::uint32_t, BackedPackedRuntimeDwa>, std::string> BackedPackedRuntimeDwa::parse_narrow(
    std::shared_ptr<const std::vector<std::uint8_t>> backing, std::size_t start, std::size_t len, bool label_dedup,
    bool split_target_weight, bool compact_token_ranges) {
  std::size_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return base::err("overflowing DWF4 backing range");
  if (end > backing->size()) return base::err("DWF4 section is outside artifact backing");
  BackedPackedRuntimeDwa b;
  b.backing = std::move(backing);
  b.section_start = start;
  b.section_len = len;
  b.narrow = true;
  b.label_dedup = label_dedup;
  b.split_target_weight = split_target_weight;
  b.compact_token_ranges = compact_token_ranges;
  const char* magic = compact_token_ranges ? "DWF8" : split_target_weight ? "DWF6" : label_dedup ? "DWF5" : "DWF4";
  if (len < 16 || !has_magic(b.section(), magic)) return base::err("invalid backed narrow runtime DWA header");
  const std::uint32_t start_state = *b.u32_at(4);
  const std::uint32_t sets = *b.u32_at(8);
  const std::uint32_t body_len = *b.u32_at(12);
  if (16 + std::uint64_t{sets} * 3 > len) return base::err("truncated DWF4 token locations");
  b.token_set_count = sets;
  b.token_locations_start = 16;
  Cursor c(b, "DWF4", 16 + std::size_t{sets} * 3);
  if (compact_token_ranges) {
    KX_TRY(at, c.skip(std::uint64_t{sets} * 3, "compact overflow locations"));
    b.compact_overflow_locations_start = at;
  }
  {
    KX_TRY(at, c.skip(std::uint64_t{sets} * 2, "token word spans"));
    b.token_word_spans_start = at;
  }
  {
    KX_TRY(at, c.skip(body_len, "token body"));
    b.token_body_start = at;
    b.token_body_end = at + body_len;
  }
  if (compact_token_ranges) {
    if (body_len % 2 != 0) return base::err("DWF8 compact token body is not u16-aligned");
    KX_TRY(v, narrow_counted(c, 2, "compact overflow stream"));
    b.compact_overflow_values_start = v.first;
    b.compact_overflow_count = v.second;
    std::uint32_t prev_loc = 0;
    std::uint32_t prev_overflow = 0;
    for (std::uint32_t i = 0; i < sets; ++i) {
      const std::uint32_t loc = *b.u24_at(16 + std::size_t{i} * 3) & ~1u;
      const std::uint32_t overflow = *b.u24_at(b.compact_overflow_locations_start + std::size_t{i} * 3);
      if (overflow > b.compact_overflow_count || loc > body_len || loc < prev_loc || overflow < prev_overflow) {
        return base::err("invalid DWF8 compact token offsets");
      }
      prev_loc = loc;
      prev_overflow = overflow;
    }
  }
  KX_TRY(g_count, c.read_u32(c.at()));
  c.move_to(c.at() + 4);
  // Two bytes of pair count per geometry at least: a damaged count fails on
  // the truncation, not on the reservation.
  const std::size_t room = (len - c.at()) / 2;
  b.geometry_offsets.reserve(std::min<std::size_t>(g_count, room));
  b.narrow_geometry_spans.reserve(std::min<std::size_t>(g_count, room));
  for (std::uint32_t g = 0; g < g_count; ++g) {
    if (c.at() >= kU32Limit) return base::err("DWF4 geometry offset exceeds u32");
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(c.at()));
    auto n = b.u16_at(c.at());
    if (!n) return base::err("truncated DWF4 u16");
    c.move_to(c.at() + 2);
    const std::size_t first = b.narrow_geometry_pairs.size();
    if (first >= kU32Limit) return base::err("DWF4 geometry pair offset exceeds u32");
    KX_TRY(pairs, c.skip(std::uint64_t{*n} * 4, "geometry ranges"));
    for (std::uint32_t i = 0; i < *n; ++i) {
      b.narrow_geometry_pairs.push_back({static_cast<std::uint16_t>(*b.u16_at(pairs + std::size_t{i} * 4)),
                                         static_cast<std::uint16_t>(*b.u16_at(pairs + std::size_t{i} * 4 + 2))});
    }
    b.narrow_geometry_spans.push_back({static_cast<std::uint32_t>(first), *n});
  }
  {
    KX_TRY(v, narrow_counted(c, 6, "weights"));
    b.weights_start = v.first;
    b.weight_count = v.second;
  }
  {
    KX_TRY(v, narrow_counted(c, 2, "weight token ids"));
    b.weight_token_ids_start = v.first;
    b.weight_token_id_count = v.second;
  }
  std::pair<std::size_t, std::size_t> entries;
  std::pair<std::size_t, std::size_t> spans;
  if (label_dedup) {
    KX_TRY(labels, narrow_counted(c, 2, "label values"));
    KX_TRY(label_spans, narrow_counted(c, 4, "label spans"));
    KX_TRY(row_labels, narrow_counted(c, 2, "row label ids"));
    KX_TRY(tw, narrow_counted(c, 4, "target-weight entries"));
    KX_TRY(ts, narrow_counted(c, 4, "transition spans"));
    if (row_labels.second != ts.second) return base::err("DWF5 row/span count mismatch");
    b.label_values_start = labels.first;
    b.label_value_count = labels.second;
    b.label_spans_start = label_spans.first;
    b.label_span_count = label_spans.second;
    b.rows_start = row_labels.first;
    b.row_count = row_labels.second;
    entries = tw;
    spans = ts;
  } else {
    KX_TRY(t, narrow_counted(c, split_target_weight ? 7 : 6, "transition entries"));
    KX_TRY(ts, narrow_counted(c, 4, "transition spans"));
    entries = t;
    spans = ts;
    b.label_values_start = t.first;
    b.label_value_count = t.second;
    b.label_spans_start = ts.first;
    b.label_span_count = ts.second;
    b.rows_start = 0;
    b.row_count = ts.second;
  }
  b.target_values_start = b.weight_values_start = entries.first;
  b.target_value_count = b.weight_value_count = entries.second;
  b.target_spans_start = b.weight_spans_start = spans.first;
  b.target_span_count = b.weight_span_count = spans.second;
  {
    KX_TRY(v, narrow_counted(c, 4, "states"));
    b.states_start = v.first;
    b.state_count = v.second;
  }
  if (c.at() != len) return base::err("trailing bytes in DWF4 runtime DWA");
  if (start_state > static_cast<std::uint32_t>(b.state_count) - 1u) return base::err("invalid DWF4 start state");
  return Parsed{start_state, std::move(b)};
}

base::Result<std::pair<std::uint32_t, BackedPackedRuntimeDwa>, std::string> BackedPackedRuntimeDwa::parse_dwf3(
    std::shared_ptr<const std::vector<std::uint8_t>> backing, std::size_t start, std::size_t len) {
  std::size_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return base::err("overflowing DWF3 backing range");
  if (end > backing->size()) return base::err("DWF3 section is outside artifact backing");
  BackedPackedRuntimeDwa b;
  b.backing = std::move(backing);
  b.section_start = start;
  b.section_len = len;
  if (len < 16 || !has_magic(b.section(), "DWF3")) return base::err("invalid backed runtime DWA header");
  Cursor c(b, "DWF3", 0);
  const std::uint32_t start_state = *b.u32_at(4);
  const std::uint32_t chunks = *b.u32_at(8);
  const std::uint32_t sets = *b.u32_at(12);
  if (16 + std::uint64_t{chunks} * 8 > len) return base::err("truncated DWF3 chunk descriptors");
  c.move_to(16 + std::size_t{chunks} * 8);
  KX_TRY(locations, c.skip(std::uint64_t{sets} * 4, "token locations"));
  KX_TRY(word_spans, c.skip(std::uint64_t{sets} * 4, "token word spans"));
  b.token_set_count = sets;
  b.token_locations_start = locations;
  b.token_word_spans_start = word_spans;
  std::size_t body = c.at();
  std::uint64_t total = 0;
  b.chunk_starts.reserve(chunks);
  b.chunk_lens.reserve(chunks);
  for (std::uint32_t i = 0; i < chunks; ++i) {
    const std::uint32_t n = *b.u32_at(16 + std::size_t{i} * 8);
    total += *b.u32_at(20 + std::size_t{i} * 8);  // at most 2^32 chunks of u32: cannot overflow
    if (body >= kU32Limit) return base::err("DWF3 chunk offset exceeds u32");
    b.chunk_starts.push_back(static_cast<std::uint32_t>(body));
    b.chunk_lens.push_back(n);
    body += n;
    if (body > len) return base::err("truncated DWF3 chunk body");
  }
  if (total != sets) return base::err("DWF3 token-set count mismatch");
  c.move_to(body);
  KX_TRY(s, parse_records(b, c, "DWF3", start_state));
  return Parsed{s, std::move(b)};
}

base::Result<std::pair<std::uint32_t, BackedPackedRuntimeDwa>, std::string> BackedPackedRuntimeDwa::parse_dwf7(
    std::shared_ptr<const std::vector<std::uint8_t>> backing, std::size_t start, std::size_t len) {
  std::size_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return base::err("overflowing DWF7 backing range");
  if (end > backing->size()) return base::err("DWF7 section is outside artifact backing");
  BackedPackedRuntimeDwa b;
  b.backing = std::move(backing);
  b.section_start = start;
  b.section_len = len;
  b.direct_token_spans = true;
  if (len < 16) return base::err("invalid DWF7 runtime DWA header");
  const std::uint32_t start_state = *b.u32_at(4);
  const std::uint32_t sets = *b.u32_at(8);
  const std::uint32_t ranges = *b.u32_at(12);
  Cursor c(b, "DWF7", 16);
  KX_TRY(spans, c.skip(std::uint64_t{sets} * 12, "token spans"));
  KX_TRY(body, c.skip(std::uint64_t{ranges} * 4, "token ranges"));
  b.token_set_count = sets;
  b.token_locations_start = spans;
  b.token_body_start = body;
  b.token_body_end = c.at();
  for (std::uint32_t i = 0; i < sets; ++i) {
    const std::uint64_t s = *b.u32_at(spans + std::size_t{i} * 12);
    const std::uint64_t n = *b.u32_at(spans + std::size_t{i} * 12 + 4);
    if (s + n > ranges) return base::err("DWF7 token span is outside range slab");
  }
  KX_TRY(s, parse_records(b, c, "DWF7", start_state));
  return Parsed{s, std::move(b)};
}

base::Result<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_fast_wire_bytes_backed(
    std::span<const std::uint8_t> section, std::shared_ptr<const std::vector<std::uint8_t>> backing,
    std::size_t section_start) {
  std::size_t end = 0;
  if (__builtin_add_overflow(section_start, section.size(), &end)) {
    return base::err("overflowing backed DWA section range");
  }
  if (!backing || end > backing->size()) return base::err("backed DWA section is outside artifact");
  if (section.data() != backing->data() + section_start) {
    return base::err("backed DWA section does not match artifact backing");
  }
  const bool dwf3 = has_magic(section, "DWF3");
  const bool dwf7 = has_magic(section, "DWF7");
  const bool dwf4 = has_magic(section, "DWF4");
  const bool dwf5 = has_magic(section, "DWF5");
  const bool dwf6 = has_magic(section, "DWF6");
  const bool dwf8 = has_magic(section, "DWF8");
  if (!dwf3 && !dwf7 && !dwf4 && !dwf5 && !dwf6 && !dwf8) {
    backing.reset();
    return from_fast_wire_bytes(section);
  }
  const std::size_t len = section.size();
  auto parsed = dwf3   ? BackedPackedRuntimeDwa::parse_dwf3(std::move(backing), section_start, len)
                : dwf7 ? BackedPackedRuntimeDwa::parse_dwf7(std::move(backing), section_start, len)
                       : BackedPackedRuntimeDwa::parse_narrow(std::move(backing), section_start, len, dwf5,
                                                              dwf6 || dwf8, dwf8);
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  PackedRuntimeDwa out;
  out.start_state = parsed->first;
  out.backed = std::move(parsed->second);
  return out;
}

}  // namespace kestrix::weighted_automata
