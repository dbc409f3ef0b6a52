// Recording the walk's verdicts and writing the output words.
//
// What it computes: the mask words from the token ends and dead subtrees the
// walk reports, in the form chosen at walk start (walk_endpoints.h), and the
// walk's work counters and profile lines.
//
// Cost: a token end costs one marker read and, in the full and restricted
// forms, one word OR/AND-NOT (a marker spanning several words walks its
// (word, mask) pairs). A dead subtree costs one range of token ids in the
// full form and one list entry in the adaptive form. The adaptive end writes
// whichever side touches fewer original tokens.
//
// Tricky: markers and subtree tables come from whichever owns the walked trie
// (the vocabulary or one of its leftover slices), and all indices into them
// are checked: they are built with the trie, so a mismatch is a broken
// invariant, never input. The root token of a trie is never judged by the
// walk (no op reaches it); only the adaptive form re-adds its bits at the end,
// since its negative side was refilled from every token anyway and its
// positive side started from zero.
#include "runtime/dynamic_mask/walk_endpoints.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

constexpr std::uint64_t kSlowMarker = std::uint64_t{1} << 63;

std::span<const std::uint32_t> shared_span(const SharedU32& v) {
  return v ? std::span<const std::uint32_t>(*v) : std::span<const std::uint32_t>();
}

}  // namespace

FullWalkTrieTables FullWalkTrieTables::resolve(const DynamicMaskVocab& vocabulary, const DynamicMaskTrie& trie) {
  FullWalkTrieTables t;
  if (vocabulary.trie.get() == &trie) {
    if (vocabulary.full_walk_token_markers) t.markers = *vocabulary.full_walk_token_markers;
    t.subtree_offsets = shared_span(vocabulary.subtree_original_token_offsets);
    t.subtree_tokens = shared_span(vocabulary.subtree_original_tokens);
    return t;
  }
  if (vocabulary.slice_leftovers) {
    for (const auto& slice : *vocabulary.slice_leftovers) {
      if (!slice || slice->trie.get() != &trie) continue;
      if (slice->full_walk_token_markers) t.markers = *slice->full_walk_token_markers;
      t.subtree_offsets = shared_span(slice->subtree_original_token_offsets);
      t.subtree_tokens = shared_span(slice->subtree_original_tokens);
      return t;
    }
  }
  return t;
}

FullWalkOutput::FullWalkOutput(const DynamicMaskVocab& vocabulary, const DynamicMaskTrie& trie,
                               FullWalkTrieTables tables, std::span<std::uint32_t> words, bool profile)
    : vocabulary_(vocabulary), trie_(trie), tables_(tables), words_(words), profile_(profile) {}

void FullWalkOutput::fill_all_tokens() {
  const std::span<const std::uint32_t> all = shared_span(vocabulary_.all_original_token_words);
  const std::size_t k = std::min(all.size(), words_.size());
  std::copy_n(all.begin(), k, words_.begin());
  std::fill(words_.begin() + static_cast<std::ptrdiff_t>(k), words_.end(), 0u);
}

void FullWalkOutput::begin(FullWalkOutputForm form) {
  form_ = form;
  if (form == FullWalkOutputForm::Restricted) {
    std::fill(words_.begin(), words_.end(), 0u);
  } else {
    fill_all_tokens();
  }
}

void FullWalkOutput::restrict_to_visited() {
  form_ = FullWalkOutputForm::Restricted;
  std::fill(words_.begin(), words_.end(), 0u);
}

void FullWalkOutput::marker_out_of_range(std::uint32_t cursor) const {
  base::fail_internal_invariant(
      fmt::format("index out of range: token marker {} of {}", cursor, tables_.markers.size()));
}

namespace {

// The (word, mask) pairs of a multi-word marker; empty for an empty range.
std::span<const WordMaskPair> canonical_pairs(const DynamicMaskVocab& v, std::uint64_t marker) {
  const std::uint32_t plus_one = static_cast<std::uint32_t>(marker);
  if (plus_one == 0 || !v.canonical_original_word_offsets || !v.canonical_original_word_masks) return {};
  const std::uint32_t i = plus_one - 1;
  const auto& offs = *v.canonical_original_word_offsets;
  const auto& masks = *v.canonical_original_word_masks;
  if (std::size_t{i} + 1 >= offs.size() || offs[i] > offs[i + 1] || offs[i + 1] > masks.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: canonical word masks of token {}", i));
  }
  return std::span<const WordMaskPair>(masks).subspan(offs[i], offs[i + 1] - offs[i]);
}

}  // namespace

std::uint64_t FullWalkOutput::marker_token_count(std::uint64_t m) const {
  if ((m & kSlowMarker) == 0) return static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(m)));
  std::uint64_t n = 0;
  for (const auto& [word, mask] : canonical_pairs(vocabulary_, m)) n += static_cast<std::uint64_t>(std::popcount(mask));
  return n;
}

void FullWalkOutput::set_marker(std::uint64_t m) {
  if ((m & kSlowMarker) == 0) {
    const std::uint64_t word = (m >> 32) & 0x7FFFFFFFu;
    if (word < words_.size()) words_[word] |= static_cast<std::uint32_t>(m);
    return;
  }
  for (const auto& [word, mask] : canonical_pairs(vocabulary_, m)) {
    if (word < words_.size()) words_[word] |= mask;
  }
}

void FullWalkOutput::clear_marker(std::uint64_t m) {
  if ((m & kSlowMarker) == 0) {
    const std::uint64_t word = (m >> 32) & 0x7FFFFFFFu;
    if (word < words_.size()) words_[word] &= ~static_cast<std::uint32_t>(m);
    return;
  }
  for (const auto& [word, mask] : canonical_pairs(vocabulary_, m)) {
    if (word < words_.size()) words_[word] &= ~mask;
  }
}

std::span<const std::uint32_t> FullWalkTrieTables::subtree_of(const DynamicMaskTrie& trie, std::uint32_t node) const {
  if (node >= trie.nodes.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: trie node {} of {}", node, trie.nodes.size()));
  }
  if (subtree_offsets.empty()) return {};
  const DynamicMaskTrieNode& n = trie.nodes[node];
  const auto& offs = subtree_offsets;
  if (n.subtree_token_start > n.subtree_token_end || n.subtree_token_end >= offs.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: subtree tokens {}..{} of {}",
                                              n.subtree_token_start, n.subtree_token_end, offs.size()));
  }
  const std::uint32_t a = offs[n.subtree_token_start], b = offs[n.subtree_token_end];
  if (a > b || b > subtree_tokens.size()) base::fail_internal_invariant("index out of range: subtree original ids");
  return subtree_tokens.subspan(a, b - a);
}

std::span<const std::uint32_t> FullWalkOutput::subtree_tokens(std::uint32_t node) const {
  return tables_.subtree_of(trie_, node);
}

void FullWalkOutput::clear_subtree(std::uint32_t node) {
  for (const std::uint32_t t : subtree_tokens(node)) {
    const std::uint32_t word = t >> 5;
    if (word < words_.size()) words_[word] &= ~(std::uint32_t{1} << (t & 31));
  }
}

void FullWalkOutput::record_allowed(std::uint64_t m) {
  if (profile_) ++counters_.allowed_endpoints;
  switch (form_) {
    case FullWalkOutputForm::Full:
      break;
    case FullWalkOutputForm::Restricted:
      set_marker(m);
      break;
    case FullWalkOutputForm::Adaptive:
      positive_work_ += marker_token_count(m);
      allowed_list_.push_back(m);
      break;
  }
}

void FullWalkOutput::blocked(std::uint64_t m, bool dead_mode) {
  if (profile_) {
    ++counters_.blocked_endpoints;
    if (dead_mode) ++counters_.blocked_dead_endpoints;
    counters_.blocked_original_tokens += marker_token_count(m);
  }
  switch (form_) {
    case FullWalkOutputForm::Full:
      clear_marker(m);
      break;
    case FullWalkOutputForm::Restricted:
      break;
    case FullWalkOutputForm::Adaptive:
      negative_work_ += marker_token_count(m);
      blocked_list_.push_back(m);
      break;
  }
}

void FullWalkOutput::dead_subtree(std::uint32_t node) {
  if (profile_ || form_ == FullWalkOutputForm::Adaptive) {
    const std::uint64_t n = subtree_tokens(node).size();
    if (profile_) counters_.dead_subtree_original_tokens += n;
    if (form_ == FullWalkOutputForm::Adaptive) {
      negative_work_ += n;
      dead_list_.push_back(node);
      return;
    }
  }
  if (form_ == FullWalkOutputForm::Full) clear_subtree(node);
}

void FullWalkOutput::finish(std::uint64_t generation, const FullWalkBoundaryCounters& boundary) {
  if (form_ == FullWalkOutputForm::Adaptive) {
    if (positive_work_ <= negative_work_) {
      std::fill(words_.begin(), words_.end(), 0u);
      for (const std::uint64_t m : allowed_list_) set_marker(m);
    } else {
      fill_all_tokens();
      for (const std::uint32_t node : dead_list_) clear_subtree(node);
      for (const std::uint64_t m : blocked_list_) clear_marker(m);
    }
    // The root token has no op, so neither list holds it; it was allowed
    // from the start and stays allowed.
    if (!trie_.nodes.empty() && trie_.nodes[0].token_id) {
      const std::uint32_t t = *trie_.nodes[0].token_id;
      for (const auto& [word, mask] : canonical_pairs(vocabulary_, std::uint64_t{t} + 1)) {
        if (word < words_.size()) words_[word] |= mask;
      }
    }
    if (profile_) {
      base::DiagLine(base::diag_prefix::kProfile, "generic_adaptive_output")
          .kv("generation", generation)
          .kv("positive_work", positive_work_)
          .kv("negative_work", negative_work_)
          .to_stderr();
    }
  }
  if (profile_) {
    const FullWalkWorkCounters& c = counters_;
    base::DiagLine(base::diag_prefix::kProfile, "generic_walk_work")
        .kv("byte_ops", c.byte_ops)
        .kv("scalar_byte_ops", c.scalar_byte_ops)
        .kv("two_byte_ops", c.two_byte_ops)
        .kv("multi_byte_ops", c.multi_byte_ops)
        .kv("dead_byte_ops", c.dead_byte_ops)
        .kv("token_endpoints", c.token_endpoints)
        .kv("allowed_endpoints", c.allowed_endpoints)
        .kv("blocked_endpoints", c.blocked_endpoints)
        .kv("blocked_dead_endpoints", c.blocked_dead_endpoints)
        .kv("blocked_original_tokens", c.blocked_original_tokens)
        .kv("dead_subtree_original_tokens", c.dead_subtree_original_tokens)
        .kv("admitted_subtree_original_tokens", c.admitted_subtree_original_tokens)
        .kv("boundary_calls", boundary.boundary_calls)
        .kv("boundary_hits", boundary.boundary_hits)
        .kv("boundary_misses", boundary.boundary_misses)
        .kv("admitted_builds", boundary.admitted_builds)
        .kv("parser_nodes", boundary.parser_nodes)
        .kv("first_match_direct_bytes", c.first_match_direct_bytes)
        .kv("first_match_direct_finalizers", c.first_match_direct_finalizers)
        .kv("first_match_direct_endpoints", c.first_match_direct_endpoints)
        .to_stderr();
  }
}

}  // namespace kestrix::runtime::dynamic_mask
