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
// The vocabulary with slices is a fresh instance of the plain one with the
// slice plan installed; a partition vocabulary borrows the full vocabulary's
// slices (without the master trie, whose positions are the full
// vocabulary's) and records the digest of the vocabulary it came from.
//
// What is tricky: the legacy layout groups positions by character-type
// partition first (key, then bytes, then position), which changes the trie's
// shape but never the ids it stands for.
#include "kestrix/compiler/runtime_dynamic_vocab.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/digest.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/compiler/vocab_slices.h"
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

void prepare_slice_leftovers_for_ordered_vocab(const OrderedVocab& ordered, const ds::U8Set& safe_bytes,
                                                    runtime::DynamicMaskVocab& target) {
  if (!target.slice_leftovers->empty()) return;
  VocabSlicePlan plan = plan_slice_leftovers(ordered, safe_bytes, target.all_original_token_words->size());
  target.set_master_admitted_words(plan.max_safe_chars, std::move(plan.admitted_words));
  std::vector<runtime::DynamicMaskSliceSpec> specs;
  for (auto& d : plan.slices) {
    std::shared_ptr<const runtime::DynamicMaskTrie> trie;
    if (d.cache_id == runtime::DynamicMaskSliceTrie::kSafeStringSlice ||
        d.cache_id == runtime::DynamicMaskSliceTrie::kWhitespaceSlice) {
      trie = std::make_shared<const runtime::DynamicMaskTrie>();
    } else {
      std::vector<runtime::PartitionedTokenRef> refs;
      refs.reserve(d.trie_entries.size());
      for (const auto& e : d.trie_entries) refs.push_back({e.key, e.position, e.bytes});
      trie = std::make_shared<const runtime::DynamicMaskTrie>(runtime::DynamicMaskTrie::from_partitioned_token_refs(refs));
    }
    specs.push_back({d.cache_id, std::move(d.dfa), std::move(trie),
                     runtime::make_shared_u32(std::move(d.slice_original_token_words)), d.slice_token_bytes,
                     d.slice_max_token_byte_len});
  }
  target.set_slice_leftovers(std::move(specs));
}

std::shared_ptr<const runtime::DynamicMaskVocab> prepared_runtime_dynamic_vocab_with_slices(
    const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.runtime_dynamic_vocab_with_slices->get_or_init([&] {
    runtime::DynamicMaskVocab v = prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance();
    prepare_slice_leftovers_for_ordered_vocab(*artifacts.ordered_vocab,
                                                  safe_slice_token_bytes_for_artifacts(artifacts), v);
    return std::make_shared<const runtime::DynamicMaskVocab>(std::move(v));
  });
}

runtime::DynamicMaskVocab runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab) {
  const auto prepared =
      prepared_runtime_dynamic_vocab_with_slices(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
  return prepared->fresh_runtime_instance();
}

std::array<std::uint8_t, 32> vocab_content_digest(const vocab::Vocab& vocab) {
  base::Blake3 h;
  auto feed_le = [&h](std::uint64_t v, std::size_t width) {
    std::uint8_t buf[8];
    for (std::size_t i = 0; i < width; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(buf, width));
  };
  static constexpr char kDomain[] = "kestrix-vocab-content-v1";  // fed with its terminating zero byte
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kDomain), sizeof(kDomain)));
  const auto& entries = vocab.iter();
  feed_le(entries.size(), 8);
  for (const auto& e : entries) {
    feed_le(e.id, 4);
    feed_le(e.bytes.size(), 8);
    h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()));
  }
  return h.finalize();
}

base::Result<runtime::DynamicMaskVocab> runtime_dynamic_vocab_for_partition(const vocab::Vocab& vocab,
                                                                          VocabTokenPartition& partition,
                                                                          bool materialize_runtime_indexes) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  if (partition.class_tokens.size() != partition.representatives.size()) {
    return base::err("vocabulary partition has inconsistent class metadata");
  }
  const bool profile = base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const auto t_start = Clock::now();
  const auto t_destructure = Clock::now();

  struct Entry {
    std::size_t cls;
    std::span<const std::uint8_t> bytes;
  };
  std::vector<Entry> entries;
  entries.reserve(partition.representatives.size());
  for (std::size_t c = 0; c < partition.representatives.size(); ++c) {
    const auto bytes = vocab.get(partition.representatives[c]);
    if (!bytes) {
      return base::err(
          fmt::format("vocabulary partition representative {} is absent from the vocabulary", partition.representatives[c]));
    }
    entries.push_back({c, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (std::ranges::lexicographical_compare(a.bytes, b.bytes)) return true;
    if (std::ranges::lexicographical_compare(b.bytes, a.bytes)) return false;
    return a.cls < b.cls;
  });
  const auto t_classes = Clock::now();

  std::vector<std::vector<std::uint8_t>> positions;
  auto ids = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  std::vector<bool> consumed(partition.class_tokens.size(), false);
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && std::ranges::equal(entries[j].bytes, entries[i].bytes)) ++j;
    std::vector<std::uint32_t> list;
    for (std::size_t k = i; k < j; ++k) {
      const std::size_t c = entries[k].cls;
      if (consumed[c]) base::fail_internal_invariant("partition class consumed twice");
      consumed[c] = true;
      auto taken = std::move(partition.class_tokens[c]);
      partition.class_tokens[c].clear();
      list.insert(list.end(), taken.begin(), taken.end());
    }
    if (j - i > 1 || !std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    positions.emplace_back(entries[i].bytes.begin(), entries[i].bytes.end());
    ids->push_back(std::move(list));
    i = j;
  }
  const auto t_groups = Clock::now();

  const auto prefix = build_ordered_vocab_prefix_tree(positions);
  const auto t_prefix = Clock::now();
  auto trie = std::make_shared<const runtime::DynamicMaskTrie>(runtime::DynamicMaskTrie::from_vocab_prefix_tree(prefix.root()));
  const auto t_trie = Clock::now();

  const auto full = prepared_runtime_dynamic_vocab_with_slices(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
  // The full vocabulary's word set spans the same original ids.
  runtime::DynamicMaskVocab out =
      materialize_runtime_indexes
          ? runtime::DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
                std::move(trie), std::move(ids), full->all_original_token_words)
          : runtime::DynamicMaskVocab::from_materialized_ordered_for_transfer(std::move(trie), std::move(ids));
  const auto t_runtime = Clock::now();

  out.inherit_vocab_acceleration_without_master_from(*full);
  out.grammar_quotiented = true;
  out.source_vocab_digest = vocab_content_digest(vocab);
  const auto t_inherit = Clock::now();

  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "o2_quotient_materialize")
        .kv("materialize_runtime_indexes", materialize_runtime_indexes ? "true" : "false")
        .ms("destructure_ms", ms(t_start, t_destructure))
        .ms("classes_ms", ms(t_destructure, t_classes))
        .ms("groups_ms", ms(t_classes, t_groups))
        .ms("prefix_ms", ms(t_groups, t_prefix))
        .ms("trie_ms", ms(t_prefix, t_trie))
        .ms("runtime_ms", ms(t_trie, t_runtime))
        .ms("inherit_ms", ms(t_runtime, t_inherit))
        .ms("total_ms", ms(t_start, t_inherit))
        .to_stderr();
  }
  return out;
}

runtime::DynamicMaskVocab runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab) {
  const auto prepared = prepared_runtime_dynamic_vocab(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
  return prepared->fresh_runtime_instance();
}

}  // namespace kestrix::compiler
