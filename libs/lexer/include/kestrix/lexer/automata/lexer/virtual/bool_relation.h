// Square boolean relations over the states of a pattern DFA: row i is the
// set of states reachable from state i (what whole codes of a bounded-code
// oracle do to the pattern's states). A relation is dense (one bit set per
// row, every relation computed at run time) or sparse (compressed rows of
// 16-bit targets shared by reference, every relation read from a wire form).
//
// The wire form is untrusted input: every count is checked against the
// remaining bytes before anything is allocated, offsets and targets against
// the state count, and a bad form is a Serialization error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/base/error.h"
#include "kestrix/base/result.h"
#include "kestrix/ds/bitset.h"

namespace kestrix::lexer {

struct SparseBoolRelation {
  std::uint64_t state_count = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> row_offsets;  // n + 1 non-decreasing
  std::shared_ptr<const std::vector<std::uint16_t>> targets;
};

class BoolRelation {
 public:
  BoolRelation() = default;
  explicit BoolRelation(std::vector<ds::BitSet> rows) : rows_(std::move(rows)) {}
  explicit BoolRelation(std::shared_ptr<const SparseBoolRelation> sparse) : sparse_(std::move(sparse)) {}

  static BoolRelation identity(std::size_t n);

  const std::vector<ds::BitSet>& rows() const { return rows_; }
  const std::shared_ptr<const SparseBoolRelation>& sparse() const { return sparse_; }
  std::uint64_t state_count() const { return sparse_ ? sparse_->state_count : rows_.size(); }

  // Row i as a bit set of length n; none for a missing or malformed row.
  std::optional<ds::BitSet> row_bitset(std::size_t i) const;
  // The union of the rows of the members of `set`.
  ds::BitSet apply(const ds::BitSet& set) const;
  // First this relation, then `other`.
  BoolRelation then(const BoolRelation& other) const;
  BoolRelation union_(const BoolRelation& other) const;
  std::optional<BoolRelation> transpose() const;
  bool valid_for(std::uint64_t n) const;

 private:
  std::vector<ds::BitSet> rows_;
  std::shared_ptr<const SparseBoolRelation> sparse_;
};

struct SparseBoolRelationWire {
  std::uint32_t state_count = 0;
  std::vector<std::uint32_t> row_offsets;
  std::vector<std::uint16_t> targets;

  // None past 65,536 states, for a malformed sparse row, or past 2^32 pairs.
  static std::optional<SparseBoolRelationWire> from_relation(const BoolRelation& relation);
  // A sparse relation over n states; none unless the form is well formed for n.
  std::optional<BoolRelation> into_relation(std::uint64_t n) &&;

  // state_count (u32), then each array as a u64 count and its elements,
  // little-endian.
  std::vector<std::uint8_t> to_bytes() const;
  // Reads exactly one form from `bytes`; counts are checked against the
  // remaining bytes before any allocation. The shape is checked by
  // into_relation, which needs the state count its context expects.
  static base::Result<SparseBoolRelationWire, base::Error> from_bytes(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SparseBoolRelationWire&, const SparseBoolRelationWire&) = default;
};

}  // namespace kestrix::lexer
