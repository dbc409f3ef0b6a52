// Where the dense walk's verdicts go: the caller's mask words in one of
// three output modes, fixed before the walk starts.
//
//   Negative  the words start as every original token; rejected tokens and
//             dropped subtrees are cleared as the walk finds them
//   Positive  the walked trie's tokens start clear; accepted tokens are set
//   Deferred  nothing is written during the walk: accepted markers,
//             rejected markers and dropped nodes are listed with the token
//             and word counts each side would touch; the cheaper side is
//             written at the end. Once the rejected tokens pass half of the
//             trie's original tokens the walk gives up deferring: the
//             accepted markers are committed and the mode becomes Positive.
//
// A marker of the trie's token stream (an i64 read as u64): bit 63 clear is
// (word index << 32) | the bit mask of the token's original ids, all in one
// word; bit 63 set names canonical token k (low 32 bits k + 1), whose
// (word, mask) pairs the vocabulary lists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/walk_endpoints.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

enum class OutputMode : std::uint8_t { Negative, Positive, Deferred };

struct DeferredCounters {
  std::uint64_t positive_mutations = 0;
  std::uint64_t negative_mutations = 0;
  std::uint64_t positive_work = 0;
  std::uint64_t negative_work = 0;
};

class DenseOutput {
 public:
  DenseOutput(const DynamicMaskVocab& vocab, const DynamicMaskTrie& trie, std::span<std::uint32_t> words);

  // Fills the words for `mode` (Negative: every original token; the others
  // zero) and, for Deferred, computes the switch threshold.
  void start(OutputMode mode);
  // Positive mode over a master row: the words start as `row` (its
  // overlapping prefix; the rest zero). The tokens the walk visits lie
  // outside the row's groups, so they start clear as Positive wants.
  void start_from_row(std::span<const std::uint32_t> row);
  OutputMode mode() const { return mode_; }

  std::size_t marker_count() const { return tables_.markers.size(); }
  std::uint64_t marker(std::uint32_t cursor) const;

  void token(std::uint64_t marker, bool accepted) {
    // A canonical token without original ids cannot be written on either
    // side: the trie and its tables disagree, whatever the mode.
    if (marker >> 63) [[unlikely]] check_canonical(marker);
    switch (mode_) {
      case OutputMode::Positive:
        if (accepted) set_marker(marker);
        return;
      case OutputMode::Negative:
        if (!accepted) clear_marker(marker);
        return;
      case OutputMode::Deferred:
        deferred_token(marker, accepted);
        return;
    }
  }
  // Every original token of marker `m` is set in `scope` (a marker that
  // names no tokens is not covered).
  bool marker_covered(std::uint64_t m, std::span<const std::uint32_t> scope) const;
  // A run of token positions [from, to) answered at once.
  void token_run(std::uint32_t from, std::uint32_t to, bool accepted);
  // The subtree of trie node `node` is rejected; returns its original token
  // count when it was asked for (Negative mode, or `count`).
  std::uint64_t dropped_subtree(std::uint32_t node, bool count);

  // Builds the mask when the mode is still Deferred (cheaper side).
  void finish();

  const DeferredCounters& deferred_counters() const { return counters_; }
  std::size_t accepted_markers() const { return accepted_.size(); }
  std::size_t rejected_markers() const { return rejected_.size(); }
  std::size_t dropped_nodes() const { return dropped_.size(); }
  std::uint64_t switch_threshold() const { return threshold_; }

  // The original tokens under `node` of the walked trie.
  std::span<const std::uint32_t> subtree_tokens(std::uint32_t node) const;

 private:
  void deferred_token(std::uint64_t marker, bool accepted);
  void check_canonical(std::uint64_t marker) const;
  void switch_test();
  void commit_deferred_positive();
  void set_marker(std::uint64_t m);
  void clear_marker(std::uint64_t m);
  void clear_subtree(std::uint32_t node);
  void fill_all_tokens();
  std::uint64_t marker_tokens(std::uint64_t m, std::uint64_t* words) const;

  const DynamicMaskVocab& vocab_;
  const DynamicMaskTrie& trie_;
  FullWalkTrieTables tables_;
  std::span<std::uint32_t> words_;
  OutputMode mode_ = OutputMode::Negative;
  std::vector<std::uint64_t> accepted_;
  std::vector<std::uint64_t> rejected_;
  std::vector<std::uint32_t> dropped_;
  DeferredCounters counters_;
  std::uint64_t threshold_ = 0;
};

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
