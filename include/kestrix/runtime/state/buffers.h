// Scratch owned by one ConstraintState so that commits and masks allocate as
// little as possible once a sequence runs: CommitBuffers for the commit
// engine, MaskScratch for the mask engines (behind the state's own mutex).
//
// This file fixes what each holds and how large each part is made; the
// engines that use the parts own their meaning. Parts whose types belong to
// the commit engine's own stage are added with that stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime {

class Constraint;

// Ready single-stack GSSs (the stack [0] with 64 entries of room) and
// frontier slots with reusable u32 buffers.
struct FlatFrontierScratch {
  static constexpr std::size_t kSlots = 128;
  absl::InlinedVector<Gss, 256> ready;
  std::vector<std::vector<std::uint32_t>> slots;
  std::vector<std::pair<std::uint32_t, Gss>> work;
  std::vector<std::pair<std::uint32_t, Gss>> work_2;
  std::size_t counter = 0;
  std::size_t counter_2 = 0;

  static FlatFrontierScratch with_reservation_policy(std::size_t count, std::size_t slot_capacity);
};

struct CommitBuffers {
  struct PairHash {
    std::size_t operator()(const std::pair<std::size_t, std::uint32_t>& k) const {
      return std::hash<std::size_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
  };
  absl::flat_hash_map<std::pair<std::size_t, std::uint32_t>, std::pair<Gss, Gss>, PairHash> gss_pair_memo;
  absl::flat_hash_map<std::uint32_t, Gss> gss_by_state;
  absl::flat_hash_set<std::pair<std::size_t, std::uint32_t>, PairHash> visited_pairs;
  absl::flat_hash_map<std::uint32_t, Gss> gss_by_state_2;
  absl::flat_hash_map<std::uint32_t, lexer::TokenizerExecResult> exec_by_state;
  lexer::TokenizerExecResult exec_result;
  FlatFrontierScratch flat_frontier;
  std::vector<std::uint32_t> state_list;
  std::vector<std::uint32_t> state_list_2;
  std::vector<absl::flat_hash_map<std::uint32_t, Gss>> gss_maps;

  // The full buffers: P ready single-stack GSSs, 64-entry slot buffers,
  // 8 match slots, 64-entry state lists.
  static CommitBuffers with_flat_frontier_preallocation(std::size_t p);
  // For states that only compute masks: no preallocated room, and frontier
  // slot buffers only when KESTRIX_LAZY_MASK_COMMIT_SCRATCH is off.
  static CommitBuffers for_mask_only_shadow();
  // Resets the per-commit parts after a failed commit, keeping capacity.
  void clear_all();
};

struct MaskScratch {
  std::vector<std::uint64_t> dense_buf;
  std::vector<std::uint64_t> dense_buf_2;
  std::vector<std::uint32_t> mask_word_buf;
  std::vector<std::uint64_t> dense_zero;
  std::vector<std::uint64_t> dense_zero_2;
  // Component parts of segmented compositions; empty without an overlay.
  std::vector<std::shared_ptr<struct LockedMaskScratch>> component_scratch;
  std::vector<ParserStateMap> component_start_maps;
  std::vector<std::vector<std::uint32_t>> component_start_masks;

  // Sized for the constraint: W = internal dense words, M = body mask words.
  static MaskScratch for_constraint(const Constraint& c);
};

// The mask engine locks this for the length of one mask computation.
struct LockedMaskScratch {
  std::mutex mutex;
  MaskScratch scratch;
};

}  // namespace kestrix::runtime
