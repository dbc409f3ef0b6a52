// Boolean relations over pattern states and their sparse wire form.
//
// Tricky: a sparse relation read from a wire form is only trusted after
// into_relation's checks; row_bitset, apply and transpose still re-check the
// offsets of each row they read, so a relation built around a bad form
// never reads out of bounds.
#include "kestrix/lexer/automata/lexer/virtual/bool_relation.h"

#include <limits>
#include <string>

#include "kestrix/base/record.h"
#include "kestrix/base/stop.h"

namespace kestrix::lexer {

namespace {

// The target range of sparse row i, or none when malformed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> sparse_row(const SparseBoolRelation& s, std::size_t i) {
  const auto& off = *s.row_offsets;
  if (i + 1 >= off.size()) return std::nullopt;
  if (off[i + 1] < off[i] || off[i + 1] > s.targets->size()) return std::nullopt;
  return std::make_pair(off[i], off[i + 1]);
}

}  // namespace

BoolRelation BoolRelation::identity(std::size_t n) {
  std::vector<ds::BitSet> rows(n, ds::BitSet(n));
  for (std::size_t i = 0; i < n; ++i) rows[i].set(i);
  return BoolRelation(std::move(rows));
}

std::optional<ds::BitSet> BoolRelation::row_bitset(std::size_t i) const {
  if (!sparse_) {
    if (i >= rows_.size()) return std::nullopt;
    return rows_[i];
  }
  const auto range = sparse_row(*sparse_, i);
  if (!range) return std::nullopt;
  ds::BitSet out(sparse_->state_count);
  for (std::uint32_t k = range->first; k < range->second; ++k) {
    const std::uint16_t t = (*sparse_->targets)[k];
    if (t < sparse_->state_count) out.set(t);
  }
  return out;
}

ds::BitSet BoolRelation::apply(const ds::BitSet& set) const {
  if (!sparse_) {
    ds::BitSet out(rows_.size());
    for (std::uint64_t i : set.iter()) {
      if (i >= rows_.size()) {
        base::stop("index out of bounds: the len is " + std::to_string(rows_.size()) + " but the index is " +
                   std::to_string(i));
      }
      for (std::uint64_t j : rows_[i].iter()) {
        if (j < out.len()) out.set(j);
      }
    }
    return out;
  }
  ds::BitSet out(sparse_->state_count);
  for (std::uint64_t i : set.iter()) {
    if (i + 1 >= sparse_->row_offsets->size()) continue;
    const auto range = sparse_row(*sparse_, i);
    if (!range) base::stop("sparse relation row offsets are malformed");
    for (std::uint32_t k = range->first; k < range->second; ++k) {
      const std::uint16_t t = (*sparse_->targets)[k];
      if (t < sparse_->state_count) out.set(t);
    }
  }
  return out;
}

BoolRelation BoolRelation::then(const BoolRelation& other) const {
  const std::uint64_t n = state_count();
  std::vector<ds::BitSet> rows;
  rows.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto row = row_bitset(i);
    if (!row) base::stop("valid relation row");
    rows.push_back(other.apply(*row));
  }
  return BoolRelation(std::move(rows));
}

BoolRelation BoolRelation::union_(const BoolRelation& other) const {
  const std::uint64_t n = state_count();
  std::vector<ds::BitSet> rows;
  rows.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto a = row_bitset(i);
    const auto b = other.row_bitset(i);
    if (!a || !b) base::stop("valid relation row");
    for (std::uint64_t j : b->iter()) {
      if (j < a->len()) a->set(j);
    }
    rows.push_back(std::move(*a));
  }
  return BoolRelation(std::move(rows));
}

std::optional<BoolRelation> BoolRelation::transpose() const {
  const std::uint64_t n = state_count();
  std::vector<ds::BitSet> out(n, ds::BitSet(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::optional<ds::BitSet> row;
    if (sparse_) {
      row = row_bitset(i);
      if (!row) return std::nullopt;
    }
    const ds::BitSet& r = sparse_ ? *row : rows_[i];
    for (std::uint64_t j : r.iter()) {
      if (j >= n) base::stop("index out of bounds: the len is " + std::to_string(n) + " but the index is " + std::to_string(j));
      if (i < out[j].len()) out[j].set(i);
    }
  }
  return BoolRelation(std::move(out));
}

bool BoolRelation::valid_for(std::uint64_t n) const {
  if (sparse_) {
    const auto& off = *sparse_->row_offsets;
    if (sparse_->state_count != n || off.size() != n + 1 || off.front() != 0 ||
        off.back() != sparse_->targets->size()) {
      return false;
    }
    for (std::size_t i = 0; i + 1 < off.size(); ++i) {
      if (off[i + 1] < off[i]) return false;
    }
    for (std::uint16_t t : *sparse_->targets) {
      if (t >= n) return false;
    }
    return true;
  }
  if (rows_.size() != n) return false;
  for (const auto& row : rows_) {
    for (std::uint64_t j : row.iter()) {
      if (j >= n) return false;
    }
  }
  return true;
}

std::optional<SparseBoolRelationWire> SparseBoolRelationWire::from_relation(const BoolRelation& relation) {
  const std::uint64_t n = relation.state_count();
  if (n > 65536) return std::nullopt;
  SparseBoolRelationWire w;
  w.state_count = static_cast<std::uint32_t>(n);
  w.row_offsets.push_back(0);
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (const auto& s = relation.sparse()) {
      const auto range = sparse_row(*s, i);
      if (!range) return std::nullopt;
      for (std::uint32_t k = range->first; k < range->second; ++k) w.targets.push_back((*s->targets)[k]);
      count += range->second - range->first;
    } else {
      for (std::uint64_t j : relation.rows()[i].iter()) {
        w.targets.push_back(static_cast<std::uint16_t>(j));
        ++count;
      }
    }
    if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    w.row_offsets.push_back(static_cast<std::uint32_t>(count));
  }
  return w;
}

std::optional<BoolRelation> SparseBoolRelationWire::into_relation(std::uint64_t n) && {
  if (state_count != n || row_offsets.size() != n + 1 || row_offsets.front() != 0 ||
      row_offsets.back() != targets.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < row_offsets.size(); ++i) {
    if (row_offsets[i + 1] < row_offsets[i]) return std::nullopt;
  }
  for (std::uint16_t t : targets) {
    if (t >= state_count) return std::nullopt;
  }
  auto s = std::make_shared<SparseBoolRelation>();
  s->state_count = n;
  s->row_offsets = std::make_shared<const std::vector<std::uint32_t>>(std::move(row_offsets));
  s->targets = std::make_shared<const std::vector<std::uint16_t>>(std::move(targets));
  return BoolRelation(std::shared_ptr<const SparseBoolRelation>(std::move(s)));
}

std::vector<std::uint8_t> SparseBoolRelationWire::to_bytes() const {
  base::RecordWriter w;
  w.u32(state_count);
  w.len(row_offsets.size());
  for (std::uint32_t v : row_offsets) w.u32(v);
  w.len(targets.size());
  for (std::uint16_t v : targets) w.u16(v);
  return std::move(w).take();
}

base::Result<SparseBoolRelationWire, base::Error> SparseBoolRelationWire::from_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  SparseBoolRelationWire w;
  w.state_count = r.u32();
  const std::size_t offsets = r.count(4);
  w.row_offsets.reserve(offsets);
  for (std::size_t i = 0; i < offsets && r.ok(); ++i) w.row_offsets.push_back(r.u32());
  const std::size_t targets = r.count(2);
  w.targets.reserve(targets);
  for (std::size_t i = 0; i < targets && r.ok(); ++i) w.targets.push_back(r.u16());
  if (auto done = r.finish(); !done.ok()) {
    return base::Err{base::Error::serialization("invalid sparse boolean relation: " + done.error())};
  }
  return w;
}

}  // namespace kestrix::lexer
