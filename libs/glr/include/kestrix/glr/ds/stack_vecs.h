// Stack vectors: a run of parser states held in one piece, bottom first.
//
// Two storage kinds, chosen once per process from "STACKVEC":
//   Plain  - an exclusively owned array; copies and take() copy states.
//   Shared - a view (block, len) of a reference-counted array; copies and
//            take() share the block, and a push writes into the block only
//            when this view holds the only reference to it.
// A view never writes into a block another handle can reach: uniqueness is
// the atomic count of base::Arc, read with acquire ordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/arc.h"

namespace kestrix::glr::ds {

enum class Variant { Plain, Shared };

// The kind selected by the value of "STACKVEC": exactly "arc_array" or "arc"
// selects Shared; anything else, or unset, Plain.
Variant variant_from_value(const std::optional<std::string>& value);
// The process-wide kind, read once.
Variant selected_variant();

class DynStackVec {
 public:
  // Runs of the process-wide kind.
  static DynStackVec unit(std::uint32_t state) { return unit_as(selected_variant(), state); }
  static DynStackVec from_vec(std::vector<std::uint32_t> states) { return from_vec_as(selected_variant(), std::move(states)); }
  // Runs of an explicit kind (tests, and code that must match another run).
  static DynStackVec unit_as(Variant kind, std::uint32_t state);
  static DynStackVec from_vec_as(Variant kind, std::vector<std::uint32_t> states);

  DynStackVec() = default;

  Variant kind() const { return shared_ ? Variant::Shared : Variant::Plain; }
  std::size_t size() const { return shared_ ? len_ : plain_.size(); }
  bool empty() const { return size() == 0; }
  const std::uint32_t* data() const { return shared_ ? block_->data() : plain_.data(); }
  std::uint32_t operator[](std::size_t i) const { return data()[i]; }
  std::uint32_t top() const { return data()[size() - 1]; }
  const std::uint32_t* begin() const { return data(); }
  const std::uint32_t* end() const { return data() + size(); }
  std::vector<std::uint32_t> to_vector() const { return std::vector<std::uint32_t>(begin(), end()); }

  // The first min(n, size) states: a copy for Plain, a shorter view of the
  // same block for Shared.
  DynStackVec take(std::size_t n) const;
  // Shared: pushes in place only when this view holds its block alone.
  // Plain: always pushes.
  bool try_push(std::uint32_t state);
  // Always pushes: a shared block is copied first (copy on write).
  bool try_harder_push(std::uint32_t state);
  // a's states then b's; both must be of one kind.
  static DynStackVec try_append(const DynStackVec& a, const DynStackVec& b);

  // In-place edits for the rewrites of uniquely held runs. truncate keeps the
  // first n states (a Shared view only lowers its length); capacity is the
  // room of the underlying array; a Shared block can be written only when
  // this view holds it alone (block_unique).
  void truncate(std::size_t n);
  std::size_t capacity() const;
  bool block_unique() const { return shared_ && block_.is_unique(); }
  // Room for n states in all. Plain always; Shared only with a unique block.
  bool reserve(std::size_t n);

  bool same_block(const DynStackVec& o) const { return shared_ && o.shared_ && block_.same_as(o.block_); }
  bool operator==(const DynStackVec& o) const;

 private:
  bool shared_ = false;
  std::vector<std::uint32_t> plain_;
  base::Arc<std::vector<std::uint32_t>> block_;
  std::size_t len_ = 0;
};

}  // namespace kestrix::glr::ds
