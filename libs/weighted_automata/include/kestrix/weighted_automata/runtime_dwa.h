// PackedRuntimeDwa: the read-only form of a DWA that mask computation reads.
//
// It answers five questions: the start state; the transition of a state on
// one label (target and weight); the final weight of a state; the entries of
// a weight (TSID range to token set) and the token set it gives one TSID;
// and the token sets transition weights use. States, rows, labels, targets,
// weights and token sets lie in flat deduplicated pools, so a lookup is a few
// array reads and binary searches and allocates nothing.
//
// Three storage forms, hidden behind every lookup:
//   - the wide form: plain 32-bit records (rows share label, target and
//     weight-id sequences by id);
//   - the narrow form (`owned_narrow`): the same records byte-packed with
//     16- and 24-bit fields; a narrow label stores DEFAULT as 0xffff, so
//     DEFAULT still sorts last. Only `geometries` is then read from the wide
//     fields;
//   - the backed form (`backed`): the records of a saved section read where
//     they lie in a shared buffer, no owned field read.
// In the wide form a token set comes, in this order of precedence, from
// `materialized_token_sets`, from the u16 flat pool, from the u32 flat pool,
// else from the chunks. Each builder fills exactly one of these stores.
//
// Lookups are total: anything missing or out of range answers none. The one
// stop is a chunk span pointing outside its chunk, which no builder or loader
// makes.
// Callers do the DEFAULT fallback themselves: `transition` matches exactly.
//
// Immutable once built; any number of threads read it without locks. Weight
// references, entry iterators and token-set views borrow the automaton.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/ds/range_set.h"
#include "kestrix/weight/weight.h"

namespace kestrix::weighted_automata {

class DWA;
class PackedRuntimeDwa;

inline constexpr std::int32_t kRuntimeDefaultLabel = 0x7ffffffe;
inline constexpr std::uint32_t kRuntimeNoWeight = 0xffff'ffffu;

struct PackedRuntimeState {
  std::uint32_t row = 0;
  std::uint32_t final_weight = kRuntimeNoWeight;  // u32::MAX: not final
  friend bool operator==(const PackedRuntimeState&, const PackedRuntimeState&) = default;
};

// Sequence ids of one row in the three value pools; position i of the three
// sequences is one transition, labels ascending without repeats.
struct PackedRuntimeRow {
  std::uint32_t labels = 0;
  std::uint32_t targets = 0;
  std::uint32_t weights = 0;
  friend bool operator==(const PackedRuntimeRow&, const PackedRuntimeRow&) = default;
};

template <class T>
struct PackedRuntimeSeqPool {
  std::vector<T> values;
  // [start in values, length] per sequence id.
  std::vector<std::array<std::uint32_t, 2>> spans;
  friend bool operator==(const PackedRuntimeSeqPool&, const PackedRuntimeSeqPool&) = default;
};

struct PackedRuntimeWeight {
  std::uint32_t geometry = 0;
  std::uint32_t token_ids_start = 0;
  std::uint32_t full = 0;  // non-zero: the full weight (no entries, geometry unread)
  friend bool operator==(const PackedRuntimeWeight&, const PackedRuntimeWeight&) = default;
};

struct PackedRuntimeTokenSetSpan {
  std::uint32_t start = 0;
  std::uint32_t len = 0;
  // Sum over the set's ranges of the 64-bit mask words each touches
  // (last / 64 - first / 64 + 1), saturating.
  std::uint32_t word_spans = 0;
  friend bool operator==(const PackedRuntimeTokenSetSpan&, const PackedRuntimeTokenSetSpan&) = default;
};

struct PackedRuntimeTokenSetChunk {
  std::vector<std::array<std::uint32_t, 2>> ranges;
  std::vector<PackedRuntimeTokenSetSpan> spans;
  friend bool operator==(const PackedRuntimeTokenSetChunk&, const PackedRuntimeTokenSetChunk&) = default;
};

struct PackedRuntimeTokenSetLocation {
  std::uint32_t chunk = 0;
  std::uint32_t local = 0;
  friend bool operator==(const PackedRuntimeTokenSetLocation&, const PackedRuntimeTokenSetLocation&) = default;
};

// Byte-packed records, little-endian:
//   transitions: 7 bytes each, label u16 (0xffff = DEFAULT), target u24, weight id u16
//   spans:       per row, first transition * 1024 + count (count < 1024)
//   states:      4 bytes each, row u16, final weight + 1 u16 (0 = not final)
//   weights:     6 bytes each, geometry u16, token_ids_start u24, full u8
// A token set's u16 run in `token_ranges` ends where the next set's begins.
// Its span start is twice the run's first index plus an encoding bit: 1 for
// (first, last) u16 pairs, 0 for compact entries (first in the low 13 bits,
// length in the top 3; a top value of 7 takes the next overflow length).
struct OwnedNarrowPackedRuntimeDwa {
  std::vector<std::uint16_t> token_ranges;
  std::vector<PackedRuntimeTokenSetSpan> token_spans;
  std::vector<std::uint32_t> token_range_overflow_starts;
  std::vector<std::uint16_t> token_range_overflows;
  std::vector<std::uint8_t> transitions;
  std::vector<std::uint32_t> spans;
  std::vector<std::uint8_t> states;
  std::vector<std::uint8_t> weights;
  std::vector<std::uint16_t> weight_token_ids;
  friend bool operator==(const OwnedNarrowPackedRuntimeDwa&, const OwnedNarrowPackedRuntimeDwa&) = default;
};

// The form read in place from a saved section ("DWF3" to "DWF8"): the
// records stay in the shared buffer, located by offsets relative to the
// section start; only the chunk and geometry offset tables are decoded. Every
// read checks that it ends within the section, so lookups on damaged bytes
// answer none instead of reading past it. Layout of both (LE, no gaps):
//   geometry: u32 n, n (first, last) u32 pairs; weight: 3 u32; weight token
//   id, label, target and weight-id values: u32 (labels i32); spans: (start,
//   length) u32; row: 3 u32 span ids; state: row u32, final weight u32.
// DWF3 keeps token sets as varint chunk bodies addressed by a u32 location
// (chunk index << 24 | offset in the body) plus a u32 word-span count each;
// DWF7 as (start, count, word spans) u32 spans over (u16 first, u16 last)
// ranges.
struct BackedPackedRuntimeDwa {
  std::shared_ptr<const std::vector<std::uint8_t>> backing;
  std::size_t section_start = 0;
  std::size_t section_len = 0;
  // The narrow layouts ("DWF4", "DWF5", "DWF6", "DWF8"): 16/24-bit records,
  // spans packed as start << 10 | length, labels u16 with 0xffff = DEFAULT.
  bool narrow = false;
  bool label_dedup = false;           // DWF5: rows name a shared label span
  bool split_target_weight = false;   // DWF6, DWF8: 7-byte transition entries
  bool direct_token_spans = false;    // DWF7
  bool compact_token_ranges = false;  // DWF8
  std::size_t compact_overflow_locations_start = 0;
  std::size_t compact_overflow_values_start = 0;
  std::size_t compact_overflow_count = 0;
  std::size_t token_set_count = 0;
  std::size_t token_locations_start = 0;
  std::size_t token_word_spans_start = 0;
  std::size_t token_body_start = 0;
  std::size_t token_body_end = 0;
  std::vector<std::uint32_t> chunk_starts;
  std::vector<std::uint32_t> chunk_lens;
  std::vector<std::uint32_t> geometry_offsets;
  std::vector<std::array<std::uint32_t, 2>> narrow_geometry_spans;  // [first pair, count]
  std::vector<std::array<std::uint16_t, 2>> narrow_geometry_pairs;
  std::size_t weights_start = 0, weight_count = 0;
  std::size_t weight_token_ids_start = 0, weight_token_id_count = 0;
  std::size_t label_values_start = 0, label_value_count = 0;
  std::size_t label_spans_start = 0, label_span_count = 0;
  std::size_t target_values_start = 0, target_value_count = 0;
  std::size_t target_spans_start = 0, target_span_count = 0;
  std::size_t weight_values_start = 0, weight_value_count = 0;
  std::size_t weight_spans_start = 0, weight_span_count = 0;
  std::size_t rows_start = 0, row_count = 0;
  std::size_t states_start = 0, state_count = 0;

  // The section's bytes.
  std::span<const std::uint8_t> section() const {
    return std::span<const std::uint8_t>(*backing).subspan(section_start, section_len);
  }
  // The u32 at `offset` of the section, none when it would end past it.
  std::optional<std::uint32_t> u32_at(std::size_t offset) const;
  std::optional<std::uint32_t> u16_at(std::size_t offset) const;
  std::optional<std::uint32_t> u24_at(std::size_t offset) const;

  // Locate every record of a section lying in `backing` at
  // [start, start + len); the start state comes back beside the record.
  static base::Result<std::pair<std::uint32_t, BackedPackedRuntimeDwa>, std::string> parse_dwf3(
      std::shared_ptr<const std::vector<std::uint8_t>> backing, std::size_t start, std::size_t len);
  static base::Result<std::pair<std::uint32_t, BackedPackedRuntimeDwa>, std::string> parse_dwf7(
      std::shared_ptr<const std::vector<std::uint8_t>> backing, std::size_t start, std::size_t len);
  // The narrow layouts; the flags name the variant whose magic is required:
  // DWF4 (none), DWF5 (label_dedup), DWF6 (split), DWF8 (split, compact).
  static base::Result<std::pair<std::uint32_t, BackedPackedRuntimeDwa>, std::string> parse_narrow(
      std::shared_ptr<const std::vector<std::uint8_t>> backing, std::size_t start, std::size_t len, bool label_dedup,
      bool split_target_weight, bool compact_token_ranges);

  friend bool operator==(const BackedPackedRuntimeDwa&, const BackedPackedRuntimeDwa&) = default;
};

// A view of one token set; ranges are inclusive [first, last] in every
// variant. Reading allocates nothing.
class PackedRuntimeTokenSetRef {
 public:
  enum class Kind : std::uint8_t { Ranges, RangesU16, RangeBytes, CompactRanges, CompactRangeBytes, VarintRanges, Materialized };

  static PackedRuntimeTokenSetRef ranges(std::uint32_t id, std::uint32_t word_spans,
                                         std::span<const std::array<std::uint32_t, 2>> r) {
    PackedRuntimeTokenSetRef t(Kind::Ranges, id, word_spans);
    t.wide_ = r;
    return t;
  }
  // `pairs` holds 2n u16 values: n (first, last) pairs.
  static PackedRuntimeTokenSetRef ranges_u16(std::uint32_t id, std::uint32_t word_spans,
                                             std::span<const std::uint16_t> pairs) {
    PackedRuntimeTokenSetRef t(Kind::RangesU16, id, word_spans);
    t.narrow_ = pairs;
    return t;
  }
  static PackedRuntimeTokenSetRef compact(std::uint32_t id, std::uint32_t word_spans,
                                          std::span<const std::uint16_t> entries,
                                          std::span<const std::uint16_t> overflows) {
    PackedRuntimeTokenSetRef t(Kind::CompactRanges, id, word_spans);
    t.narrow_ = entries;
    t.overflows_ = overflows;
    return t;
  }
  // `bytes` holds n (first, last) pairs of LE u16, 4 bytes each.
  static PackedRuntimeTokenSetRef range_bytes(std::uint32_t id, std::uint32_t word_spans,
                                              std::span<const std::uint8_t> bytes) {
    PackedRuntimeTokenSetRef t(Kind::RangeBytes, id, word_spans);
    t.bytes_ = bytes;
    return t;
  }
  // Compact entries as LE u16 bytes, their overflow lengths likewise.
  static PackedRuntimeTokenSetRef compact_bytes(std::uint32_t id, std::uint32_t word_spans,
                                                std::span<const std::uint8_t> entries,
                                                std::span<const std::uint8_t> overflows) {
    PackedRuntimeTokenSetRef t(Kind::CompactRangeBytes, id, word_spans);
    t.bytes_ = entries;
    t.overflow_bytes_ = overflows;
    return t;
  }
  // `count` ranges, each a LEB128 gap from the previous last + 1 (the first
  // from 0) and a LEB128 length, read from the start of `bytes`.
  static PackedRuntimeTokenSetRef varint_ranges(std::uint32_t id, std::uint32_t word_spans, std::uint32_t count,
                                                std::span<const std::uint8_t> bytes) {
    PackedRuntimeTokenSetRef t(Kind::VarintRanges, id, word_spans);
    t.count_ = count;
    t.bytes_ = bytes;
    return t;
  }
  static PackedRuntimeTokenSetRef materialized(std::uint32_t id, std::uint32_t word_spans, const weight::TokenSet& s) {
    PackedRuntimeTokenSetRef t(Kind::Materialized, id, word_spans);
    t.set_ = &s;
    return t;
  }

  Kind kind() const { return kind_; }
  std::uint32_t id() const { return id_; }
  std::uint32_t word_spans() const { return word_spans_; }

  // Calls f(first, last) for every range in ascending order. Compact entries
  // stop at the first one that needs an overflow length and finds none.
  template <class F>
  void for_each_range(F&& f) const {
    switch (kind_) {
      case Kind::Ranges:
        for (const auto& r : wide_) f(r[0], r[1]);
        return;
      case Kind::RangesU16:
        for (std::size_t i = 0; i + 1 < narrow_.size(); i += 2) f(std::uint32_t{narrow_[i]}, std::uint32_t{narrow_[i + 1]});
        return;
      case Kind::CompactRanges: {
        std::size_t o = 0;
        for (std::uint16_t e : narrow_) {
          const std::uint32_t first = e & 0x1fffu;
          std::uint32_t len = 0;
          if (e < 0xe000u) {
            len = e >> 13;
          } else {
            if (o >= overflows_.size()) return;
            len = overflows_[o++];
          }
          f(first, first + len);
        }
        return;
      }
      case Kind::RangeBytes:
        for (std::size_t i = 0; i + 4 <= bytes_.size(); i += 4) {
          f(std::uint32_t{bytes_[i]} | std::uint32_t{bytes_[i + 1]} << 8,
            std::uint32_t{bytes_[i + 2]} | std::uint32_t{bytes_[i + 3]} << 8);
        }
        return;
      case Kind::CompactRangeBytes: {
        std::size_t o = 0;
        for (std::size_t i = 0; i + 2 <= bytes_.size(); i += 2) {
          const std::uint32_t e = std::uint32_t{bytes_[i]} | std::uint32_t{bytes_[i + 1]} << 8;
          const std::uint32_t first = e & 0x1fffu;
          std::uint32_t len = 0;
          if (e < 0xe000u) {
            len = e >> 13;
          } else {
            if (o + 2 > overflow_bytes_.size()) return;
            len = std::uint32_t{overflow_bytes_[o]} | std::uint32_t{overflow_bytes_[o + 1]} << 8;
            o += 2;
          }
          f(first, first + len);
        }
        return;
      }
      case Kind::VarintRanges: {
        // A truncated varint, a first past u32 or a last that overflows ends
        // the reading.
        std::size_t p = 0;
        std::uint64_t next = 0;
        for (std::uint32_t i = 0; i < count_; ++i) {
          std::uint64_t gap = 0;
          std::uint64_t len = 0;
          if (!read_varint(p, 10, gap) || !read_varint(p, 5, len) || len > 0xffff'ffffu) return;
          if (gap > 0xffff'ffffu || next + gap > 0xffff'ffffu) return;
          const std::uint64_t first = next + gap;
          if (first + len > 0xffff'ffffu) return;
          f(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + len));
          next = first + len + 1;
        }
        return;
      }
      case Kind::Materialized:
        for (const ds::U32Range& r : set_->ranges()) f(r.start, r.end);
        return;
    }
  }
  // The ranges as a list (allocates; for checks and tests, not lookups).
  std::vector<ds::U32Range> to_ranges() const {
    std::vector<ds::U32Range> out;
    for_each_range([&](std::uint32_t a, std::uint32_t b) { out.push_back({a, b}); });
    return out;
  }

 private:
  PackedRuntimeTokenSetRef(Kind k, std::uint32_t id, std::uint32_t ws) : kind_(k), id_(id), word_spans_(ws) {}
  bool read_varint(std::size_t& p, int max_bytes, std::uint64_t& out) const {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p >= bytes_.size()) return false;
      const std::uint8_t b = bytes_[p++];
      out |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80u)) return true;
    }
    return false;
  }
  Kind kind_;
  std::uint32_t id_;
  std::uint32_t word_spans_;
  std::span<const std::array<std::uint32_t, 2>> wide_;
  std::span<const std::uint16_t> narrow_;
  std::span<const std::uint16_t> overflows_;
  std::span<const std::uint8_t> bytes_;
  std::span<const std::uint8_t> overflow_bytes_;
  std::uint32_t count_ = 0;
  const weight::TokenSet* set_ = nullptr;
};

struct PackedRuntimeWeightEntry {
  std::uint32_t tsid_start = 0;
  std::uint32_t tsid_end = 0;
  PackedRuntimeTokenSetRef tokens;
};

// Iterates the entries of one weight in ascending TSID order; a full weight
// and a missing record have none. Any failed read ends the iteration.
class PackedRuntimeWeightEntries {
 public:
  std::optional<PackedRuntimeWeightEntry> next();
  std::uint32_t count() const { return count_; }

 private:
  friend class PackedRuntimeWeightRef;
  const PackedRuntimeDwa* dwa_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t geometry_ = 0;
  std::uint32_t token_ids_start_ = 0;
  bool full_ = true;
};

class PackedRuntimeWeightRef {
 public:
  PackedRuntimeWeightRef(const PackedRuntimeDwa& dwa, std::uint32_t weight) : dwa_(&dwa), weight_(weight) {}
  std::uint32_t id() const { return weight_; }
  const PackedRuntimeDwa& dwa() const { return *dwa_; }
  bool is_full() const;
  std::optional<PackedRuntimeTokenSetRef> token_set_for_tsid(std::uint32_t tsid) const;
  PackedRuntimeWeightEntries entries() const;

 private:
  const PackedRuntimeDwa* dwa_;
  std::uint32_t weight_;
};

class PackedRuntimeDwa {
 public:
  std::uint32_t start_state = 0;
  std::optional<BackedPackedRuntimeDwa> backed;
  std::optional<OwnedNarrowPackedRuntimeDwa> owned_narrow;
  std::vector<PackedRuntimeTokenSetChunk> token_set_chunks;
  std::vector<PackedRuntimeTokenSetLocation> token_set_locations;
  std::optional<std::vector<std::array<std::uint32_t, 2>>> flat_token_ranges;
  std::optional<std::vector<std::array<std::uint16_t, 2>>> flat_token_ranges_u16;
  std::optional<std::vector<PackedRuntimeTokenSetSpan>> flat_token_spans;
  std::optional<std::vector<weight::TokenSet>> materialized_token_sets;
  std::optional<std::vector<std::uint32_t>> materialized_token_word_spans;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<std::int32_t> label_pool;
  PackedRuntimeSeqPool<std::uint32_t> target_pool;
  PackedRuntimeSeqPool<std::uint32_t> weight_id_pool;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;

  // ----- building -----
  // A DWA with shared rows takes the direct build; every other the pooled
  // road (packed_pooled_parts, then the wide form with chunked token sets).
  // The error is a fixed message; nothing partial escapes.
  static base::Result<PackedRuntimeDwa, std::string> from_dwa(const DWA& dwa);
  // Pools rows, weights and token sets by identity in order of first
  // appearance and picks the smallest token-set store that fits: the narrow
  // form, the u16 flat pool, or the materialized sets.
  static base::Result<PackedRuntimeDwa, std::string> from_shared_dwa_direct(const DWA& dwa);
  // Reads a packed DWA section ("DWP6") straight into the wide form, token
  // sets as chunks. The bytes are untrusted: every count, index and offset is
  // checked before it is used, and any fault is refused with a fixed message
  // (nothing is read out of bounds, nothing partial escapes). Token sets that
  // would decode to more than 512 ranges per chunk byte, or 2^26 ranges in
  // all, are refused before they are decoded.
  static base::Result<PackedRuntimeDwa, std::string> from_packed_bytes(std::span<const std::uint8_t> bytes);

  // ----- lookups (total, allocation-free) -----
  std::optional<std::pair<std::uint32_t, PackedRuntimeWeightRef>> transition(std::uint32_t state,
                                                                             std::int32_t label) const;
  std::optional<PackedRuntimeWeightRef> final_weight(std::uint32_t state) const;
  // A narrow final weight of 0 reads as u32::MAX (not final).
  std::optional<PackedRuntimeState> state_record(std::uint32_t state) const;
  std::optional<PackedRuntimeWeight> weight_record(std::uint32_t weight) const;
  std::optional<std::uint32_t> target_value_at(std::size_t index) const;
  std::optional<std::uint32_t> weight_value_at(std::size_t index) const;
  std::optional<std::uint32_t> weight_token_id_at(std::size_t index) const;
  std::optional<PackedRuntimeTokenSetRef> token_set(std::uint32_t id) const;
  // Ids of every token set a transition weight uses, ascending, once each
  // (final weights not included). Allocates two flag arrays.
  std::vector<std::uint32_t> transition_token_set_ids() const;
  // The largest token id any materialized token set holds (the last id of
  // its last range), none when those sets are absent or hold no range. The
  // narrow writers read it to decide whether 16-bit token fields suffice.
  std::optional<std::uint32_t> max_materialized_token_id() const;
  // The number of token sets in the store the present form reads.
  std::size_t num_token_sets() const;

  // ----- the fast-wire section -----
  // Appends the DWA after the bytes already in `out`: a backed DWA as its
  // section unchanged, else as DWF7 when that applies, else narrow (DWF5 or
  // DWF6) when every value fits, else as DWF2.
  void append_fast_wire_bytes(std::vector<std::uint8_t>& out) const;
  // Appends the "DWF2" section: LE u32 records for everything but the token
  // sets, which go as varint chunks of 1024 sets, each headed by its byte
  // length, set count and range count so a loader sizes one flat range pool
  // up front. Reads the owned records only; applies to every owned DWA.
  void append_wide_fast_wire_bytes(std::vector<std::uint8_t>& out) const;
  // Appends "DWF5" (targets below 2^17, weight ids below 2^15 and at most
  // 131072 states: target and weight id share a u32, label sequences stored
  // once) or "DWF6" (7-byte entries, needs the u16 flat pool) and returns the
  // bytes appended; none, with `out` unchanged, when a value does not fit.
  std::optional<std::size_t> try_append_narrow_backed_fast_wire_bytes(std::vector<std::uint8_t>& out) const;
  // The exact "DWF8" length of the owned narrow form, none without it.
  std::optional<std::size_t> owned_narrow_fast_wire_len() const;
  // Writes the owned narrow form as DWF8 (its records as they are) into a
  // slice of exactly owned_narrow_fast_wire_len(); false otherwise.
  bool write_owned_narrow_fast_wire_bytes(std::span<std::uint8_t> out) const;
  // The image of the DWA in the most compact section that applies: DWF8 for
  // the owned narrow form, else as append_fast_wire_bytes. Never fails.
  std::vector<std::uint8_t> fast_wire_bytes() const;
  // The "DWF7" section: the u16 flat pool and the wide records as their byte
  // images, so a load reads them in place. It applies to an owned DWA with
  // the u16 flat pool and at least 20000 states or 262144 ranges (smaller
  // ones are cheaper as DWF2); none when it does not apply.
  std::optional<std::size_t> runtime_shaped_fast_wire_len() const;
  // Writes DWF7 into `out`, whose length must be exactly
  // runtime_shaped_fast_wire_len(); false, with nothing written, otherwise.
  bool write_runtime_shaped_fast_wire_bytes(std::span<std::uint8_t> out) const;
  // Appends DWF7 and returns the bytes appended; none (and `out` unchanged)
  // when it does not apply.
  std::optional<std::size_t> try_append_runtime_shaped_fast_wire_bytes(std::vector<std::uint8_t>& out) const;
  // The exact length of the DWF2 section for these encoded chunk bodies.
  std::size_t fast_wire_len_for_chunks(const std::vector<std::vector<std::uint8_t>>& bodies) const;
  // Loads a "DWF1" or "DWF2" section into the owned wide form (DWF1 into
  // token-set chunks, DWF2 into the flat u32 pool). The bytes are untrusted:
  // every read is bounds-checked and no count makes the loader reserve more
  // than the remaining bytes can encode. "DWF3" to "DWF8" are copied into a
  // buffer of their own and read in place.
  static base::Result<PackedRuntimeDwa, std::string> from_fast_wire_bytes(std::span<const std::uint8_t> bytes);
  // Reads a section of `backing` in place: `section` must be the bytes of
  // `backing` from `section_start` on. "DWF3" to "DWF8" become the backed
  // form, holding the buffer; other tags go to from_fast_wire_bytes.
  static base::Result<PackedRuntimeDwa, std::string> from_fast_wire_bytes_backed(
      std::span<const std::uint8_t> section, std::shared_ptr<const std::vector<std::uint8_t>> backing,
      std::size_t section_start);

  std::size_t num_states() const;
  // The number of entries of geometry g, none when g is past the end.
  std::optional<std::uint32_t> geometry_len(std::uint32_t g) const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> geometry_pair(std::uint32_t g, std::uint32_t i) const;

  friend bool operator==(const PackedRuntimeDwa&, const PackedRuntimeDwa&) = default;

 private:
  std::optional<std::uint32_t> narrow_weight_value(std::size_t index) const;
  std::optional<std::pair<std::uint32_t, PackedRuntimeWeightRef>> backed_transition(std::uint32_t row,
                                                                                    std::int32_t label) const;
  std::optional<PackedRuntimeTokenSetRef> backed_token_set(std::uint32_t id) const;
  std::optional<PackedRuntimeTokenSetRef> backed_narrow_token_set(std::uint32_t id) const;
  // [start, length] of span `id` of the backed span array at `start`.
  std::optional<std::pair<std::size_t, std::size_t>> backed_span(std::size_t start, std::size_t count,
                                                                 std::size_t id) const;
  std::optional<std::int32_t> backed_label_at(std::size_t index) const;
};

}  // namespace kestrix::weighted_automata
