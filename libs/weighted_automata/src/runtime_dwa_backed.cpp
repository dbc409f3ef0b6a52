// Reading a saved section in place: "DWF3" and "DWF7".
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

}  // namespace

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
  if (!dwf3 && !dwf7) {
    backing.reset();
    return from_fast_wire_bytes(section);
  }
  auto parsed = dwf3 ? BackedPackedRuntimeDwa::parse_dwf3(std::move(backing), section_start, section.size())
                     : BackedPackedRuntimeDwa::parse_dwf7(std::move(backing), section_start, section.size());
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  PackedRuntimeDwa out;
  out.start_state = parsed->first;
  out.backed = std::move(parsed->second);
  return out;
}

}  // namespace kestrix::weighted_automata
