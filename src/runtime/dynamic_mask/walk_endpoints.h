// Where the generic full walk's verdicts go: token ends judged allowed or
// blocked, whole dead subtrees, and the output words they end up in.
//
// Three output forms, chosen once per walk:
//   Full       - the words start as every token of the vocabulary; a blocked
//                end or a dead subtree clears bits as the walk finds them.
//   Restricted - the words start at zero (the walk visits only a few root
//                subtrees); an allowed end sets its bits.
//   Adaptive   - nothing is written during the walk; allowed markers, blocked
//                markers and dead nodes are listed with the number of tokens
//                each side touches, and at the end the cheaper side is
//                written: zero plus the allowed bits, or every token minus
//                the dead and blocked bits.
// Dead subtrees are recorded by node (one list entry, or one range of token
// ids), never token by token during the walk.
//
// The walk's work counters and its profile lines live here too; they count
// only while KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS is present.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime::dynamic_mask {

// Work counters of one walk, in the order of the profile line. The boundary
// and admission counters are the parser cache's and are passed in at the end.
struct FullWalkWorkCounters {
  std::uint64_t byte_ops = 0;
  std::uint64_t scalar_byte_ops = 0;
  std::uint64_t two_byte_ops = 0;
  std::uint64_t multi_byte_ops = 0;
  std::uint64_t dead_byte_ops = 0;
  std::uint64_t token_endpoints = 0;
  std::uint64_t allowed_endpoints = 0;
  std::uint64_t blocked_endpoints = 0;
  std::uint64_t blocked_dead_endpoints = 0;
  std::uint64_t blocked_original_tokens = 0;
  std::uint64_t dead_subtree_original_tokens = 0;
  std::uint64_t admitted_subtree_original_tokens = 0;
  std::uint64_t first_match_direct_bytes = 0;
  std::uint64_t first_match_direct_finalizers = 0;
  std::uint64_t first_match_direct_endpoints = 0;
};

// The parser cache's share of the profile line.
struct FullWalkBoundaryCounters {
  std::uint64_t boundary_calls = 0;
  std::uint64_t boundary_hits = 0;
  std::uint64_t boundary_misses = 0;
  std::uint64_t admitted_builds = 0;
  std::uint64_t parser_nodes = 0;
};

enum class FullWalkOutputForm : std::uint8_t { Full, Restricted, Adaptive };

// The token tables that belong to the trie being walked: the vocabulary's own,
// or those of the leftover slice owning it. A trie owned by neither has no
// subtree lists (its subtrees count as empty) and no markers.
struct FullWalkTrieTables {
  std::span<const std::uint64_t> markers;
  std::span<const std::uint32_t> subtree_offsets;
  std::span<const std::uint32_t> subtree_tokens;

  static FullWalkTrieTables resolve(const DynamicMaskVocab& vocabulary, const DynamicMaskTrie& trie);
  // The original ids of every token in `node`'s subtree (empty without
  // subtree tables).
  std::span<const std::uint32_t> subtree_of(const DynamicMaskTrie& trie, std::uint32_t node) const;
};

// Collects the verdicts of one walk and writes them to the output words.
class FullWalkOutput {
 public:
  // Does not touch `words`; `begin` does.
  FullWalkOutput(const DynamicMaskVocab& vocabulary, const DynamicMaskTrie& trie, FullWalkTrieTables tables,
                 std::span<std::uint32_t> words, bool profile);

  // Every token of the vocabulary (the first min(len, n) words copied, the
  // rest zeroed); the form decides how later events are recorded.
  void begin(FullWalkOutputForm form);
  // Switches to the restricted form: the words are zeroed.
  void restrict_to_visited();
  FullWalkOutputForm form() const { return form_; }
  bool profile() const { return profile_; }

  // The marker of the token end at `cursor`; an index past the table is an
  // invariant failure (the trie and its tables disagree).
  std::uint64_t marker(std::uint32_t cursor) const {
    if (cursor >= tables_.markers.size()) [[unlikely]] marker_out_of_range(cursor);
    return tables_.markers[cursor];
  }
  // Number of original tokens a marker stands for.
  std::uint64_t marker_token_count(std::uint64_t marker) const;
  // The original tokens of `node`'s subtree; empty when the trie has no
  // subtree lists. Bounds are checked (invariant failure).
  std::span<const std::uint32_t> subtree_tokens(std::uint32_t node) const;

  void allowed(std::uint64_t marker) {
    // The full form starts with every token set: nothing to record.
    if (form_ == FullWalkOutputForm::Full && !profile_) return;
    record_allowed(marker);
  }
  // `dead_mode`: the end was reached with no live branch.
  void blocked(std::uint64_t marker, bool dead_mode);
  // A subtree skipped because no branch survives on it.
  void dead_subtree(std::uint32_t node);

  // Writes the adaptive form's result (no-op for the others), then prints
  // the work line when profiling. `generation` labels the profile lines.
  void finish(std::uint64_t generation, const FullWalkBoundaryCounters& boundary);

  FullWalkWorkCounters& counters() { return counters_; }
  const FullWalkWorkCounters& counters() const { return counters_; }

 private:
  [[noreturn]] void marker_out_of_range(std::uint32_t cursor) const;
  void record_allowed(std::uint64_t marker);
  void set_marker(std::uint64_t marker);
  void clear_marker(std::uint64_t marker);
  void clear_subtree(std::uint32_t node);
  void fill_all_tokens();

  const DynamicMaskVocab& vocabulary_;
  const DynamicMaskTrie& trie_;
  FullWalkTrieTables tables_;
  std::span<std::uint32_t> words_;
  bool profile_ = false;
  FullWalkOutputForm form_ = FullWalkOutputForm::Full;
  // Adaptive form.
  std::vector<std::uint64_t> allowed_list_;
  std::vector<std::uint64_t> blocked_list_;
  std::vector<std::uint32_t> dead_list_;
  std::uint64_t positive_work_ = 0;
  std::uint64_t negative_work_ = 0;
  FullWalkWorkCounters counters_;
};

}  // namespace kestrix::runtime::dynamic_mask
