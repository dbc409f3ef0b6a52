// Run-time dynamic-mask vocabularies from the ordered trie: the prepared
// vocabulary kept in a cell of the ordered-vocabulary artifacts (built once
// per artifacts value, never walked itself) and the fresh run-time instances
// handed to constraints, each with its own empty caches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/compiler/ordered_vocab.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::compiler {

// Fills the artifacts' runtime_dynamic_vocab cell on first use: the trie of
// the artifacts' prefix tree, or, with KESTRIX_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE
// set (any value), a trie grouped by character-type partition.
std::shared_ptr<const runtime::DynamicMaskVocab> prepared_runtime_dynamic_vocab(
    const OrderedVocabTrieArtifacts& artifacts);
// Fills the artifacts' runtime_dynamic_vocab_with_slices cell on first use:
// a fresh instance of the plain prepared vocabulary with the safe-string,
// whitespace, master and bounded word slices and the master admitted rows.
std::shared_ptr<const runtime::DynamicMaskVocab> prepared_runtime_dynamic_vocab_with_slices(
    const OrderedVocabTrieArtifacts& artifacts);
// Installs the slices of an ordered vocabulary into a vocabulary whose
// positions are the ordered vocabulary's; does nothing when it has slices.
void prepare_slice_leftovers_for_ordered_vocab(const OrderedVocab& ordered, const ds::U8Set& safe_bytes,
                                                    runtime::DynamicMaskVocab& target);
// A fresh instance of the vocabulary's prepared vocabulary with slices.
runtime::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab);
// A fresh instance of the plain prepared vocabulary (no slice data), used
// when composed constraints are linked.
runtime::DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab);

// BLAKE3 over a fixed transcript of the vocabulary's (id, bytes) entries in
// ascending id order: equal entries give equal digests whatever else the
// vocabulary carries (exact-only ids do not take part).
std::array<std::uint8_t, 32> vocab_content_digest(const vocab::Vocab& vocab);

// Tokens grouped into classes: per class its original ids, one
// representative id per class, and the class of every token (not read here).
struct VocabTokenPartition {
  std::vector<std::vector<std::uint32_t>> class_tokens;
  std::vector<std::uint32_t> representatives;
  std::vector<std::uint32_t> token_classes;
};

// The vocabulary of a partition: one position per distinct representative
// byte string, carrying the ids of every class with that string. Consumes
// the partition's class lists. Errors: "vocabulary partition has
// inconsistent class metadata", "vocabulary partition representative {} is
// absent from the vocabulary".
base::Result<runtime::DynamicMaskVocab> runtime_dynamic_vocab_for_partition(const vocab::Vocab& vocab,
                                                                          VocabTokenPartition& partition,
                                                                          bool materialize_runtime_indexes);

}  // namespace kestrix::compiler
