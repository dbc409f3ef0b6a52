// The repeat-intersection runtime: a bounded repeat X{a,b} with a large
// maximum, or the intersection A{0,b1} & B{0,b2} of two bounded repeats,
// without the DFA whose size grows with the counts (or their product).
//
// Each state is a pair of repeat positions, one per side: repetitions
// completed and the state inside that side's body DFA. Pairs are interned
// on first use under the runtime's store lock, with ids from the allocator
// shared by all runtimes of the tokenizer. The bodies are non-nullable and
// prefix-free, so reaching an accepting body state ends one repetition.
//
// Whether a pair still has a future is answered without search: for every
// pair of body states the minimal (left, right) repetition counts of the
// paths back to both bodies' start are precomputed (a short Pareto list),
// and the pair has a future when one of them fits in both sides' remaining
// repetitions.
//
// The mask projection caps the counts at the horizon (the longest token)
// plus that list's largest entry: within one token larger counts cannot be
// told apart, so the mask DFA's size does not depend on the maximums.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/virtual/state_owners.h"

namespace kestrix::lexer {

// One side of a repeat intersection: a base DFA (non-nullable, prefix-free,
// group 0) repeated min..max times.
struct VirtualBoundedRepeatSpec {
  std::shared_ptr<const DFA> base_dfa;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

// The intersection of two bounded repeats (or one large repeat described
// as its intersection with itself) and the bytes its strings can use.
struct VirtualBinaryRepeatIntersectionDescriptor {
  VirtualBoundedRepeatSpec left;
  VirtualBoundedRepeatSpec right;
  U8Set bytes;
};

struct RepeatResidual {
  std::uint32_t completed = 0;
  std::uint32_t body_state = 0;
  friend bool operator==(const RepeatResidual&, const RepeatResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const RepeatResidual& r) {
    return H::combine(std::move(h), r.completed, r.body_state);
  }
};

struct ProductResidual {
  RepeatResidual left;
  RepeatResidual right;
  friend bool operator==(const ProductResidual&, const ProductResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ProductResidual& r) {
    return H::combine(std::move(h), r.left, r.right);
  }
};

using FutureRequirements = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

class VirtualBinaryRepeatIntersectionRuntime {
 public:
  static constexpr std::string_view kExhausted =
      "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag";
  static constexpr std::string_view kRefusedOwner = "virtual repeat state owner index must follow shared allocator";

  // None unless: the byte support is not empty; terminal < terminal_count;
  // root_state < physical_state_count < 2^31; the owner table gives the
  // root the owner index runtime_index; min <= max on both sides; both base
  // DFAs have a start state with a future; both minimums are 0 or the specs
  // are identical; and the body-product precomputation fits.
  static std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> create(
      const VirtualBinaryRepeatIntersectionDescriptor& descriptor, std::uint32_t runtime_index,
      std::uint32_t terminal, std::uint32_t terminal_count, std::uint32_t physical_state_count,
      std::uint32_t root_state, std::shared_ptr<VirtualStateAllocator> allocator,
      std::shared_ptr<VirtualRuntimeStateOwners> owners);

  std::uint32_t runtime_index() const { return runtime_index_; }
  const VirtualBoundedRepeatSpec& left() const { return left_; }
  const VirtualBoundedRepeatSpec& right() const { return right_; }
  const U8Set& byte_support() const { return byte_support_; }
  std::uint32_t terminal() const { return terminal_; }
  std::uint32_t physical_state_count() const { return physical_state_count_; }
  std::uint32_t root_state() const { return root_state_; }
  std::uint32_t future_requirement_cap() const { return future_requirement_cap_; }
  const std::shared_ptr<VirtualRuntimeStateOwners>& state_owners() const { return owners_; }
  // Both sides the same spec with a non-zero minimum: they move in lockstep.
  bool identical_nonzero_min() const;

  std::optional<std::uint32_t> owner_index(std::uint32_t state) const { return owners_->owner_index(state); }
  // The successor, interning it when new; none for a state the store does
  // not know or a byte that leads nowhere. Stops when the id space is used up.
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  // The successful steps for every byte of the support, ascending; none
  // unless the owner table gives this runtime and the store knows the state.
  std::optional<std::vector<std::pair<std::uint8_t, std::uint32_t>>> transitions(std::uint32_t state) const;
  // (accepts now, has a future); none for a state that is not this runtime's.
  std::optional<std::pair<bool, bool>> observation(std::uint32_t state) const;
  const ds::BitSet* finalizers(std::uint32_t state) const;
  std::optional<std::span<const std::uint32_t>> finalizer_span(std::uint32_t state) const;
  const ds::BitSet* futures(std::uint32_t state) const;
  // The pair of a state (the all-zero pair for the root), or none.
  std::optional<ProductResidual> residual_for_state(std::uint32_t state) const;

  std::optional<ProductResidual> step_residual(const ProductResidual& pair, std::uint8_t byte) const;
  bool residual_has_future(const ProductResidual& pair) const;
  // Per body-product state (i * |R| + j) the minimal (left, right)
  // repetition counts of the paths back to product state 0; none past
  // 65,536 product states or on overflow.
  static std::optional<FutureRequirements> compute_future_requirements(const DFA& left, const DFA& right);

  // For tests: the number of interned states.
  std::size_t interned_state_count() const;

 private:
  VirtualBinaryRepeatIntersectionRuntime() = default;
  using CachedRow = absl::InlinedVector<std::pair<std::uint8_t, std::uint32_t>, 8>;
  struct Store {
    std::vector<ProductResidual> states;
    absl::flat_hash_map<ProductResidual, std::uint32_t> state_by_residual;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> state_index;
    std::vector<CachedRow> transitions;
    CachedRow root_transitions;
  };
  std::optional<ProductResidual> residual_locked(std::uint32_t state) const;
  std::optional<std::uint32_t> step_locked(std::uint32_t state, const ProductResidual& pair, std::uint8_t byte) const;
  bool accepts(std::uint32_t state, const ProductResidual& pair) const;

  std::uint32_t runtime_index_ = 0;
  VirtualBoundedRepeatSpec left_;
  VirtualBoundedRepeatSpec right_;
  U8Set byte_support_;
  std::uint32_t terminal_ = 0;
  std::uint32_t physical_state_count_ = 0;
  std::uint32_t root_state_ = 0;
  std::shared_ptr<VirtualStateAllocator> allocator_;
  std::shared_ptr<VirtualRuntimeStateOwners> owners_;
  ds::BitSet accepting_;
  ds::BitSet live_;
  ds::BitSet dead_;
  std::vector<std::uint32_t> accepting_list_;
  std::shared_ptr<const FutureRequirements> future_requirements_;
  std::uint32_t future_requirement_cap_ = 0;
  mutable std::mutex mutex_;
  mutable Store store_;
};

struct MaskRepeatResidual {
  std::uint32_t required = 0;
  std::uint32_t remaining = 0;
  std::uint32_t body_state = 0;
  friend bool operator==(const MaskRepeatResidual&, const MaskRepeatResidual&) = default;
  friend auto operator<=>(const MaskRepeatResidual&, const MaskRepeatResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MaskRepeatResidual& r) {
    return H::combine(std::move(h), r.required, r.remaining, r.body_state);
  }
};

struct MaskProductResidual {
  MaskRepeatResidual left;
  MaskRepeatResidual right;
  friend bool operator==(const MaskProductResidual&, const MaskProductResidual&) = default;
  friend auto operator<=>(const MaskProductResidual&, const MaskProductResidual&) = default;
  template <class H>
  friend H AbslHashValue(H h, const MaskProductResidual& r) {
    return H::combine(std::move(h), r.left, r.right);
  }
};

struct VirtualBinaryRepeatIntersectionMaskProjection {
  std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime> runtime;
  std::uint32_t far = 0;
  std::uint32_t lower_far = 0;
  std::shared_ptr<const absl::flat_hash_map<MaskProductResidual, std::uint32_t>> mask_state_by_residual;

  // Physical states map to themselves; a runtime state to the mask state of
  // its capped pair; none when the store or the map lacks it.
  std::optional<std::uint32_t> project(std::uint32_t state) const;
  // Nine u32 (far, lower_far, terminal, physical_state_count, root_state,
  // left min/max, right min/max), a u64 entry count, then the entries as
  // seven u32 each, sorted: equal projections give equal bytes.
  std::vector<std::uint8_t> observation_descriptor() const;
};

// Appends the runtime's mask states to `dfa` for walks of at most `horizon`
// bytes; none when the horizon or the state count does not fit.
std::optional<std::pair<DFA, VirtualBinaryRepeatIntersectionMaskProjection>> build_mask_projection(
    const std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>& runtime, std::uint64_t horizon, DFA dfa,
    std::uint32_t terminal_count);

std::optional<MaskRepeatResidual> step_mask_component(const VirtualBoundedRepeatSpec& spec, MaskRepeatResidual side,
                                                      std::uint32_t far, std::uint32_t lower_far, std::uint8_t byte);

}  // namespace kestrix::lexer
