// Transitions stored as class rows: a block of consecutive DFA states whose
// transitions are kept per byte class instead of per byte. A row entry
// (class, target) stands for one transition on every byte of that class.
// Targets are relative to the segment; the segment's first state id in the
// owning DFA is `state_offset`.
//
// This is a plain in-memory value: the finite mask DFA of a bounded-code
// oracle returns its transitions in one, and prepared mask components expand
// it back into a byte DFA. No tokenizer stores one yet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

struct CompressedTransitionEntries {
  std::shared_ptr<const std::vector<std::uint8_t>> classes;
  std::shared_ptr<const std::vector<std::uint32_t>> targets;

  // Lists of different lengths are a broken invariant of the caller (a stop).
  static CompressedTransitionEntries from_parts(std::vector<std::uint8_t> classes, std::vector<std::uint32_t> targets);
  std::size_t size() const { return classes ? classes->size() : 0; }
};

// Fields in their saved order.
struct CompressedTransitionSegment {
  std::uint32_t state_offset = 0;
  std::uint32_t state_count = 0;
  std::shared_ptr<const std::array<std::uint8_t, 256>> byte_to_class;
  std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> class_members;
  std::shared_ptr<const std::vector<std::uint32_t>> row_offsets;  // state_count + 1 entries, from 0
  CompressedTransitionEntries entries;
  std::uint64_t expanded_transition_count = 0;

  // The transitions of `state` (an id of the owning DFA inside the segment)
  // as (byte, target) pairs sorted by byte, targets relative to the
  // segment. A state outside the segment, or a row naming a class the
  // segment lacks, is a stop.
  Transitions::Entries expanded_entries(std::uint32_t state) const;
};

}  // namespace kestrix::lexer
