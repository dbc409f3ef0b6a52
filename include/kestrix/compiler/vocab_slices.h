// Vocabulary slices for the dynamic engine: regular languages over token
// bytes (safe string, whitespace, bounded word) with the tokens that lie
// wholly in each, so the engine can answer some positions from a slice
// instead of walking the whole trie.
//
// This header holds the part that needs only the ordered vocabulary: the
// slice automata, the per-token facts, the safe-byte set the dynamic
// tokenizer lane reads, and the complete slice plan (word sets, byte sets,
// master and leftover entries, admitted words). Installing a plan into a
// run-time vocabulary is the dynamic engine's setter work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrix/compiler/ordered_vocab.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/terminal_dwa/classify.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::compiler {

// Safe string: characters other than '"', '\\', U+0000..U+001F and U+007F.
inline constexpr const char* kSafeSlicePattern = R"([^"\\\x00-\x1F\x7F]+)";
inline constexpr const char* kWhitespaceSlicePattern = R"([\x20\x0A\x0D\x09]+)";

// Compiled once per process; stop with "safe-string slice regex must
// compile" / "whitespace slice regex must compile".
std::shared_ptr<const terminal_dwa::VocabPartitionDfa> safe_string_slice_dfa();
std::shared_ptr<const terminal_dwa::VocabPartitionDfa> whitespace_slice_dfa();
// An optional space, then 1 to `limit` safe non-whitespace characters; stops
// with "bounded optional-space nonspace-safe slice regex must compile".
std::shared_ptr<const terminal_dwa::VocabPartitionDfa> bounded_word_slice_dfa(std::size_t limit);
// min(longest, 16), or min(longest, KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES)
// when that holds a non-zero decimal; read on every call.
std::size_t slice_word_byte_limit(std::size_t longest);

struct SliceTokenFacts {
  bool safe = false;
  std::uint16_t chars = 0;  // scalar count when safe
  bool whitespace = false;
  bool word = false;
};
// Stops with "safe-string UTF-8 regex matched invalid UTF-8" or "model token
// exceeds u16 Unicode-scalar count".
SliceTokenFacts slice_token_facts(std::span<const std::uint8_t> bytes, const terminal_dwa::VocabPartitionDfa& safe,
                                  const terminal_dwa::VocabPartitionDfa& whitespace,
                                  const terminal_dwa::VocabPartitionDfa* word);

// The bytes of every safe-string token.
ds::U8Set safe_slice_token_bytes_for_ordered_vocab(const OrderedVocab& ordered);
ds::U8Set safe_slice_token_bytes_for_artifacts(const OrderedVocabTrieArtifacts& artifacts);
ds::U8Set safe_slice_token_bytes_for_vocab(const vocab::Vocab& vocab);
// The largest scalar count of a safe token, 0 when none is safe.
std::uint16_t master_max_safe_chars_for_artifacts(const OrderedVocabTrieArtifacts& artifacts);

// (key, position) with the position's bytes; tries are built from these.
struct SliceTokenRef {
  std::uint16_t key = 0;
  std::size_t position = 0;
  std::span<const std::uint8_t> bytes;
};

// One slice to install, fields in install order.
struct VocabSliceDescription {
  std::uint32_t cache_id = 0;
  std::shared_ptr<const terminal_dwa::VocabPartitionDfa> dfa;
  // Entries of the slice's trie (empty for an empty trie), sorted by key,
  // then bytes, then position.
  std::vector<SliceTokenRef> trie_entries;
  std::vector<std::uint32_t> slice_original_token_words;
  ds::U8Set slice_token_bytes;
  std::uint32_t slice_max_token_byte_len = 0;
};

struct VocabSlicePlan {
  std::uint16_t max_safe_chars = 0;  // M
  // 2 x (M + 1) word sets: per n, safe tokens of 1..n scalars, then that set
  // joined with the whitespace tokens.
  std::vector<std::vector<std::uint32_t>> admitted_words;
  // cache ids 0 (safe), 3 (whitespace), 512 (master), then 64 (bounded word)
  // when that slice exists.
  std::vector<VocabSliceDescription> slices;
};

// Word sets have `word_count` 32-bit words (the target vocabulary's
// all-original-token words); ids beyond them are left out. The plan borrows
// the ordered vocabulary's bytes.
VocabSlicePlan plan_slice_leftovers(const OrderedVocab& ordered, const ds::U8Set& safe_bytes,
                                      std::size_t word_count);

}  // namespace kestrix::compiler
