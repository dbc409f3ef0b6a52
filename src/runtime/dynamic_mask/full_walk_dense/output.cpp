// The dense walk's output modes.
#include "runtime/dynamic_mask/full_walk_dense/output.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "kestrix/base/guards.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace {

constexpr std::uint64_t kCanonicalMarker = std::uint64_t{1} << 63;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The (word, mask) pairs of canonical token k, or an empty span when the
// token has no entry.
std::span<const WordMaskPair> canonical_pairs(const DynamicMaskVocab& v, std::uint64_t marker) {
  const std::uint32_t plus_one = static_cast<std::uint32_t>(marker);
  if (plus_one == 0 || !v.canonical_original_word_offsets || !v.canonical_original_word_masks) return {};
  const std::uint32_t k = plus_one - 1;
  const auto& offs = *v.canonical_original_word_offsets;
  const auto& masks = *v.canonical_original_word_masks;
  if (std::size_t{k} + 1 >= offs.size() || offs[k] > offs[k + 1] || offs[k + 1] > masks.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: canonical word masks of token {}", k));
  }
  return std::span<const WordMaskPair>(masks).subspan(offs[k], offs[k + 1] - offs[k]);
}

}  // namespace

DenseOutput::DenseOutput(const DynamicMaskVocab& vocab, const DynamicMaskTrie& trie, std::span<std::uint32_t> words)
    : vocab_(vocab), trie_(trie), tables_(FullWalkTrieTables::resolve(vocab, trie)), words_(words) {}

void DenseOutput::fill_all_tokens() {
  const std::size_t n = vocab_.all_original_token_words ? vocab_.all_original_token_words->size() : 0;
  const std::size_t k = std::min(n, words_.size());
  if (k) std::copy_n(vocab_.all_original_token_words->begin(), k, words_.begin());
  std::fill(words_.begin() + static_cast<std::ptrdiff_t>(k), words_.end(), 0u);
}

void DenseOutput::start(OutputMode mode) {
  mode_ = mode;
  if (mode == OutputMode::Negative) {
    fill_all_tokens();
    return;
  }
  std::fill(words_.begin(), words_.end(), 0u);
  if (mode == OutputMode::Deferred && !trie_.nodes.empty()) threshold_ = subtree_tokens(0).size() / 2;
}

void DenseOutput::start_from_row(std::span<const std::uint32_t> row) {
  mode_ = OutputMode::Positive;
  const std::size_t k = std::min(row.size(), words_.size());
  std::copy_n(row.begin(), k, words_.begin());
  std::fill(words_.begin() + static_cast<std::ptrdiff_t>(k), words_.end(), 0u);
}

std::uint64_t DenseOutput::marker(std::uint32_t cursor) const {
  if (cursor >= tables_.markers.size()) [[unlikely]] {
    base::fail_internal_invariant(
        fmt::format("index out of range: token marker {} of {}", cursor, tables_.markers.size()));
  }
  return tables_.markers[cursor];
}

std::span<const std::uint32_t> DenseOutput::subtree_tokens(std::uint32_t node) const {
  return tables_.subtree_of(trie_, node);
}

bool DenseOutput::marker_covered(std::uint64_t m, std::span<const std::uint32_t> scope) const {
  if ((m & kCanonicalMarker) == 0) {
    const std::uint64_t word = (m >> 32) & 0x7FFFFFFFu;
    const auto mask = static_cast<std::uint32_t>(m);
    return word < scope.size() && (scope[word] & mask) == mask;
  }
  const auto plus_one = static_cast<std::uint32_t>(m);
  if (plus_one == 0 || !vocab_.canonical_original_word_offsets || !vocab_.canonical_original_word_masks) return false;
  const std::size_t k = plus_one - 1;
  const auto& offs = *vocab_.canonical_original_word_offsets;
  const auto& masks = *vocab_.canonical_original_word_masks;
  if (k + 1 >= offs.size() || offs[k] >= offs[k + 1] || offs[k + 1] > masks.size()) return false;
  for (std::size_t i = offs[k]; i < offs[k + 1]; ++i) {
    const auto& [word, mask] = masks[i];
    if (word >= scope.size() || (scope[word] & mask) != mask) return false;
  }
  return true;
}

void DenseOutput::set_marker(std::uint64_t m) {
  if ((m & kCanonicalMarker) == 0) {
    const std::uint64_t word = m >> 32;
    if (word < words_.size()) words_[word] |= static_cast<std::uint32_t>(m);
    return;
  }
  for (const auto& [word, mask] : canonical_pairs(vocab_, m)) {
    if (word < words_.size()) words_[word] |= mask;
  }
}

void DenseOutput::clear_marker(std::uint64_t m) {
  if ((m & kCanonicalMarker) == 0) {
    const std::uint64_t word = m >> 32;
    if (word < words_.size()) words_[word] &= ~static_cast<std::uint32_t>(m);
    return;
  }
  for (const auto& [word, mask] : canonical_pairs(vocab_, m)) {
    if (word < words_.size()) words_[word] &= ~mask;
  }
}

void DenseOutput::clear_subtree(std::uint32_t node) {
  for (const std::uint32_t t : subtree_tokens(node)) {
    const std::uint32_t word = t >> 5;
    if (word < words_.size()) words_[word] &= ~(std::uint32_t{1} << (t & 31));
  }
}

void DenseOutput::check_canonical(std::uint64_t m) const {
  const std::uint32_t plus_one = static_cast<std::uint32_t>(m);
  const auto& toks = vocab_.canonical_original_token_offsets;
  const std::uint32_t k = plus_one - 1;
  if (plus_one == 0 || !toks || std::size_t{k} + 1 >= toks->size() || (*toks)[k] >= (*toks)[k + 1]) {
    base::fail_internal_invariant("dynamic vocabulary trie node lacks token ids");
  }
}

// Token count of a marker (checked by `token`); `words` receives its word
// count.
std::uint64_t DenseOutput::marker_tokens(std::uint64_t m, std::uint64_t* words) const {
  if ((m & kCanonicalMarker) == 0) {
    *words = 1;
    return static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(m)));
  }
  const auto& toks = *vocab_.canonical_original_token_offsets;
  const std::uint32_t k = static_cast<std::uint32_t>(m) - 1;
  *words = canonical_pairs(vocab_, m).size();
  return toks[k + 1] - toks[k];
}

void DenseOutput::deferred_token(std::uint64_t m, bool accepted) {
  std::uint64_t words = 0;
  const std::uint64_t tokens = marker_tokens(m, &words);
  if (accepted) {
    counters_.positive_mutations = sat_add(counters_.positive_mutations, tokens);
    counters_.positive_work = sat_add(counters_.positive_work, words);
    accepted_.push_back(m);
    return;
  }
  counters_.negative_mutations = sat_add(counters_.negative_mutations, tokens);
  counters_.negative_work = sat_add(counters_.negative_work, words);
  rejected_.push_back(m);
  switch_test();
}

void DenseOutput::token_run(std::uint32_t from, std::uint32_t to, bool accepted) {
  const bool own_side = (accepted && mode_ == OutputMode::Positive) || (!accepted && mode_ == OutputMode::Negative);
  if (mode_ != OutputMode::Deferred && !own_side) return;
  for (std::uint32_t p = from; p < to; ++p) token(marker(p), accepted);
}

std::uint64_t DenseOutput::dropped_subtree(std::uint32_t node, bool count) {
  switch (mode_) {
    case OutputMode::Negative: {
      clear_subtree(node);
      return count ? subtree_tokens(node).size() : 0;
    }
    case OutputMode::Deferred: {
      const std::uint64_t n = subtree_tokens(node).size();
      dropped_.push_back(node);
      counters_.negative_mutations = sat_add(counters_.negative_mutations, n);
      counters_.negative_work = sat_add(counters_.negative_work, n);
      switch_test();
      return count ? n : 0;
    }
    case OutputMode::Positive:
      return 0;
  }
  return 0;
}

void DenseOutput::switch_test() {
  if (counters_.negative_mutations > threshold_ && !vocab_.grammar_quotiented) commit_deferred_positive();
}

void DenseOutput::commit_deferred_positive() {
  for (const std::uint64_t m : accepted_) set_marker(m);
  accepted_.clear();
  rejected_.clear();
  dropped_.clear();
  mode_ = OutputMode::Positive;
}

void DenseOutput::finish() {
  if (mode_ != OutputMode::Deferred) return;
  const bool positive = vocab_.grammar_quotiented ? counters_.positive_work <= counters_.negative_work
                                                  : counters_.positive_mutations <= counters_.negative_mutations;
  if (positive) {
    std::fill(words_.begin(), words_.end(), 0u);
    for (const std::uint64_t m : accepted_) set_marker(m);
  } else {
    fill_all_tokens();
    for (const std::uint32_t node : dropped_) clear_subtree(node);
    for (const std::uint64_t m : rejected_) clear_marker(m);
  }
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
