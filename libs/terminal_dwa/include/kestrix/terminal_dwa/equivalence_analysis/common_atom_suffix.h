#pragma once
// The suffix universe of a token list: a dense id for every distinct token
// rest (suffix), so that what the lexer sees on a rest is computed once
// however many tokens end with it. A vocabulary keeps one prepared index in
// its derived-data cache; a sub-vocabulary keeps a view of its parent's
// index instead of building its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/vocab/vocab.h"

namespace kestrix::terminal_dwa::equivalence {

struct CommonAtomSuffixUniverse {
  // offsets[i] .. offsets[i] + len(token i): suffix ids of token i's rest
  // from byte j (j = len is the empty rest, id 0).
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> suffix_ids;
  // Per id: one occurrence (token, start) and the length.
  std::vector<std::pair<std::size_t, std::size_t>> representatives;
  std::vector<std::size_t> lengths;

  std::uint32_t id_at(std::size_t token, std::size_t start) const { return suffix_ids[offsets[token] + start]; }
  std::size_t size() const { return representatives.size(); }

  // Tokens sorted by their bytes read from the end (a proper suffix first,
  // ties by index), so every shared suffix runs along adjacent tokens and
  // gets its id at its first occurrence there.
  static CommonAtomSuffixUniverse build(std::span<const std::string_view> tokens);
};

struct PreparedCommonAtomSuffixIndex {
  CommonAtomSuffixUniverse universe;
  std::vector<std::string> tokens;                  // the vocabulary's bytes, ascending id
  std::vector<std::vector<std::uint32_t>> ids_by_length;

  static PreparedCommonAtomSuffixIndex build(std::vector<std::string> tokens);
};

struct PreparedCommonAtomSuffixView {
  std::shared_ptr<const PreparedCommonAtomSuffixIndex> index;
  std::vector<std::size_t> positions;  // entry p: index position of this vocabulary's token p
};

// Stores an index in the vocabulary's cache unless one is there.
void prepare_vocab_suffix_index(const vocab::Vocab& vocab);
// Gives `child` a view of the parent's index (through the parent's own view
// when it has one, so views never chain); nothing when the parent has neither.
void inherit_vocab_suffix_index(const vocab::Vocab& parent, const vocab::Vocab& child, std::vector<std::size_t> positions);

}  // namespace kestrix::terminal_dwa::equivalence
