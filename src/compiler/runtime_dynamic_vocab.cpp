// The prepared run-time vocabulary of an ordered vocabulary and its fresh
// instances.
//
// What it computes: a dynamic-mask trie over the byte-ordered positions
// (token id = position) with the original ids of each position, kept once per
// artifacts value; callers get fresh_runtime_instance copies that share the
// immutable tables and own their caches, so two constraints never see each
// other's cached masks.
//
// What it costs: the first request builds the trie and token tables; later
// ones copy a handful of shared handles.
//
// What is tricky: the legacy layout groups positions by character-type
// partition first (key, then bytes, then position), which changes the trie's
// shape but never the ids it stands for.
#include "kestrix/compiler/runtime_dynamic_vocab.h"

#include <algorithm>

#include "kestrix/base/env.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::compiler {

std::shared_ptr<const runtime::DynamicMaskVocab> prepared_runtime_dynamic_vocab(
    const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.runtime_dynamic_vocab->get_or_init([&] {
    const OrderedVocab& ov = *artifacts.ordered_vocab;
    std::shared_ptr<const runtime::DynamicMaskTrie> trie;
    if (!base::env_present("KESTRIX_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE")) {
      trie = std::make_shared<const runtime::DynamicMaskTrie>(
          runtime::DynamicMaskTrie::from_vocab_prefix_tree(artifacts.prefix_tree->root()));
    } else {
      std::vector<runtime::PartitionedTokenRef> refs;
      refs.reserve(ov.byte_strings.size());
      for (std::size_t p = 0; p < ov.byte_strings.size(); ++p) {
        const auto& bytes = ov.byte_strings[p];
        refs.push_back({static_cast<std::uint16_t>(terminal_dwa::classify_vocab_char_type(bytes)), p, bytes});
      }
      std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
        if (a.class_id != b.class_id) return a.class_id < b.class_id;
        if (std::ranges::lexicographical_compare(a.bytes, b.bytes)) return true;
        if (std::ranges::lexicographical_compare(b.bytes, a.bytes)) return false;
        return a.token_index < b.token_index;
      });
      trie = std::make_shared<const runtime::DynamicMaskTrie>(runtime::DynamicMaskTrie::from_partitioned_token_refs(refs));
    }
    auto aliases = std::make_shared<std::vector<std::vector<std::uint32_t>>>(*ov.position_ids);
    return std::make_shared<const runtime::DynamicMaskVocab>(
        runtime::DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(std::move(trie),
                                                                                          std::move(aliases), nullptr));
  });
}

runtime::DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab) {
  const auto prepared = prepared_runtime_dynamic_vocab(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
  return prepared->fresh_runtime_instance();
}

}  // namespace kestrix::compiler
