// ConstraintState: the run-time state of one decoding sequence over one
// Constraint. It holds the live parser configurations (lexer state -> GSS),
// its own commit buffers and mask scratch, a one-entry mask cache keyed by
// the commit generation, and the terminated flag.
//
// A state is used by one thread at a time; the constraint it reads is shared
// by many. A copy shares only the parser stacks (never changed in place) and
// gets fresh buffers, fresh scratch and an empty mask cache, so nothing one
// side does is seen by the other. Copying is the only way back to an earlier
// point of a sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/buffers.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime {

struct MaskCacheData {
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> words;
};

class ConstraintState {
 public:
  // The state at the beginning of a sequence (Dynamic constraints only: the
  // static start needs the static mask engine, a later stage).
  static ConstraintState start_dynamic(std::shared_ptr<const Constraint> constraint);
  // The parser state map a sequence starts from: [(s0 = 0, initial GSS)],
  // closed under control terminals when the table has any.
  static ParserStateMap initial_state_map(const Constraint& c);
  // Flat-frontier preallocation: 32 for an unambiguous plain Dynamic LR
  // constraint without epsilon transitions, 256 otherwise.
  static std::size_t flat_frontier_preallocation(const Constraint& c);

  ConstraintState(const ConstraintState& o);
  ConstraintState& operator=(const ConstraintState&) = delete;
  ConstraintState(ConstraintState&&) = default;

  bool is_rejected() const { return parser_states.empty(); }
  bool is_accepting() const;

  const Constraint& constraint() const { return *constraint_; }
  const std::shared_ptr<const Constraint>& constraint_handle() const { return constraint_; }

  ParserStateMap parser_states;
  CommitBuffers commit_buffers;
  std::shared_ptr<LockedMaskScratch> mask_scratch;
  std::uint64_t generation = 0;
  std::unique_ptr<std::mutex> mask_cache_lock;
  std::optional<MaskCacheData> mask_cache;
  bool terminated = false;

 private:
  explicit ConstraintState(std::shared_ptr<const Constraint> c);
  std::shared_ptr<const Constraint> constraint_;
};

}  // namespace kestrix::runtime
