// The zero-minimum unit-repeat runtime: c{min,max} over one byte class c
// without max + 1 DFA states.
//
// The state after k body bytes is an id computed from k: the root (a
// physical state) stands for k = 0, and id physical_state_count + k - 1 for
// k = 1..max. The tokenizer steps these ids itself by arithmetic; this
// runtime answers their matched and possible-future terminals. It stores no
// states, takes no ids from the shared allocator and never locks.
//
// The mask projection record maps counts onto a small physical mask
// tokenizer for a horizon H (the longest token): counts further than H from
// both the minimum and the maximum cannot be told apart by any walk of at
// most H bytes, so each such range shares one state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/ds/bitset.h"
#include "kestrix/ds/u8set.h"

namespace kestrix::lexer {

class VirtualZeroMinUnitRepeatRuntime {
 public:
  // None unless: max < 2^32, max >= 1, max >= min; body not empty;
  // root_state < physical_state_count < 2^31; physical_state_count + max
  // does not wrap and is at most 0x80000000; terminal < terminal_count.
  static std::optional<VirtualZeroMinUnitRepeatRuntime> create(ds::U8Set body, std::uint64_t min, std::uint64_t max,
                                                               std::uint32_t terminal, std::uint32_t terminal_count,
                                                               std::uint32_t physical_state_count,
                                                               std::uint32_t root_state);

  const ds::U8Set& body() const { return body_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  std::uint32_t physical_state_count() const { return physical_state_count_; }
  std::uint32_t root_state() const { return root_state_; }
  std::uint32_t terminal() const { return terminal_; }

  bool is_virtual_state(std::uint32_t state) const {
    return state >= physical_state_count_ && state - physical_state_count_ < max_;
  }
  // The id of count k (1..max).
  std::uint32_t state_of_count(std::uint64_t k) const { return physical_state_count_ + static_cast<std::uint32_t>(k - 1); }
  // The successor of `state` (the root or one of the runtime's ids) on
  // `byte`; none when the byte is not in the body or the count is at max.
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;

  // None below physical_state_count; accepting for a count in [min, max],
  // dead otherwise (ids past the range included).
  const ds::BitSet* finalizers(std::uint32_t state) const;
  std::optional<std::vector<std::uint32_t>> finalizer_list(std::uint32_t state) const;
  // The list above as a view into the runtime (empty below physical_state_count).
  std::span<const std::uint32_t> finalizer_span(std::uint32_t state) const {
    const ds::BitSet* f = finalizers(state);
    return f == &accepting_ ? std::span<const std::uint32_t>(accepting_list_) : std::span<const std::uint32_t>();
  }
  // Live for the root and counts below max; dead at max and past the range;
  // none for other physical states.
  const ds::BitSet* futures(std::uint32_t state) const;

 private:
  VirtualZeroMinUnitRepeatRuntime() = default;
  ds::U8Set body_;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  std::uint32_t physical_state_count_ = 0;
  std::uint32_t root_state_ = 0;
  std::uint32_t terminal_ = 0;
  ds::BitSet accepting_;
  ds::BitSet live_;
  ds::BitSet dead_;
  std::vector<std::uint32_t> accepting_list_;
};

// Ten u32 fields; declaration, memory and wire order are the same.
struct VirtualZeroMinUnitRepeatMaskProjection {
  std::uint32_t full_min = 0;
  std::uint32_t full_max = 0;
  std::uint32_t full_physical_state_count = 0;
  std::uint32_t mask_state_count = 0;
  std::uint32_t deep_lower_state = 0xFFFFFFFFu;  // absent: u32::MAX
  std::uint32_t lower_start = 0;
  std::uint32_t lower_offset = 0;
  std::uint32_t interior_state = 0xFFFFFFFFu;  // absent: u32::MAX
  std::uint32_t upper_start = 0;
  std::uint32_t upper_offset = 0;

  // The mask state of count k (1..full_max); u32::MAX when the record has
  // no state for it.
  std::uint32_t mask_state_of_count(std::uint64_t k) const;
  // The ten fields as 4-byte little-endian words, 40 bytes; equal bytes mean
  // equal records.
  std::array<std::uint8_t, 40> observation_descriptor() const;
  friend bool operator==(const VirtualZeroMinUnitRepeatMaskProjection&,
                         const VirtualZeroMinUnitRepeatMaskProjection&) = default;
};

}  // namespace kestrix::lexer
