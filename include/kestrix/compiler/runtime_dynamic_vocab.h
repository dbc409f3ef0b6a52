// Run-time dynamic-mask vocabularies from the ordered trie: the prepared
// vocabulary kept in a cell of the ordered-vocabulary artifacts (built once
// per artifacts value, never walked itself) and the fresh run-time instances
// handed to constraints, each with its own empty caches.
#pragma once

#include <memory>

#include "kestrix/compiler/ordered_vocab.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::compiler {

// Fills the artifacts' runtime_dynamic_vocab cell on first use: the trie of
// the artifacts' prefix tree, or, with KESTRIX_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE
// set (any value), a trie grouped by character-type partition.
std::shared_ptr<const runtime::DynamicMaskVocab> prepared_runtime_dynamic_vocab(
    const OrderedVocabTrieArtifacts& artifacts);
// A fresh instance of the plain prepared vocabulary (no slice data), used
// when composed constraints are linked.
runtime::DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab);

}  // namespace kestrix::compiler
