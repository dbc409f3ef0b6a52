// Building the dynamic-mask vocabulary record and its run-time instances.
//
// What: the default record, the builders that turn a trie plus an alias
// store into a ready record (token tables, optional master-slice admitted
// rows), the materialisation of a deferred source, the run-time instance of
// one constraint, and the read-only projection-state lookups.
// When: builders once per vocabulary; fresh_runtime_instance once per
// constraint; the lookups on every mask request.
// Cost: linear in the vocabulary; an instance copies no table, it only
// raises reference counts and allocates empty caches.
// Tricky: a fresh instance must not share a single cache with its base or a
// sibling, since constraints made by bind, link or compose may compute
// different masks for equal keys. The master-slice rows never fail: any
// mismatch with the canonical tokens declines them.
#include <algorithm>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {
namespace {

template <class T>
std::shared_ptr<const std::vector<T>> empty_shared() {
  return std::make_shared<const std::vector<T>>();
}

constexpr std::size_t kParallelOrderedIds = 4096;

}  // namespace

DynamicMaskAliasStore DynamicMaskAliasStore::empty_packed() {
  return {Packed{std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>()}};
}

DynamicMaskVocab::DynamicMaskVocab()
    : trie(std::make_shared<const DynamicMaskTrie>()),
      token_aliases(DynamicMaskAliasStore::empty_packed()),
      canonical_original_token_offsets(make_shared_u32({0})),
      canonical_original_tokens(empty_shared<std::uint32_t>()),
      canonical_original_word_offsets(make_shared_u32({0})),
      canonical_original_word_masks(empty_shared<WordMaskPair>()),
      node_token_markers(std::make_shared<const std::vector<std::uint64_t>>(1, 0)),
      full_walk_token_markers(empty_shared<std::uint64_t>()),
      subtree_original_token_offsets(make_shared_u32({0})),
      subtree_original_tokens(empty_shared<std::uint32_t>()),
      all_original_token_words(empty_shared<std::uint32_t>()),
      slice_leftovers(empty_shared<std::shared_ptr<const DynamicMaskSliceTrie>>()),
      master_admitted_words(empty_shared<std::vector<std::uint32_t>>()),
      master_residual_ops(empty_shared<std::uint32_t>()) {
  reset_caches();
}

void DynamicMaskVocab::reset_caches() {
  for (SharedU32* f : {&prepared_master_prover_row_ids, &prepared_master_prover_offsets,
                       &prepared_master_prover_terminals, &prepared_master_coverage_row_ids,
                       &prepared_master_coverage_offsets, &prepared_master_coverage_terminals,
                       &prepared_safe_plus_complete_terminals, &prepared_safe_radius_row_ids,
                       &prepared_safe_radius_offsets}) {
    *f = empty_shared<std::uint32_t>();
  }
  prepared_safe_radius_entries = empty_shared<std::pair<std::uint32_t, std::uint16_t>>();
  mask_cache = std::make_shared<Guarded<DynamicMaskCache>>();
  dense_subset16_cache = std::make_shared<
      Guarded<std::map<std::vector<std::uint32_t>, std::shared_ptr<const DynamicDenseSubset16>>>>();
  lazy_union_cache = std::make_shared<Guarded<DynamicLazyUnionCache>>();
  direct_regular_frontier_cache = std::make_shared<
      Guarded<absl::flat_hash_map<std::uint64_t, std::shared_ptr<const DirectRegularDynamicFrontierCacheEntry>>>>();
  direct_regular_wide_frontier_index_cache =
      std::make_shared<Guarded<absl::flat_hash_map<const void*, WideFrontierIndexEntry>>>();
  // No support table until preparation installs one; readers treat a null
  // handle as the empty table.
  direct_regular_terminal_support.reset();
  terminal_observation_classes = empty_shared<std::pair<std::uint32_t, SharedU32>>();
  projected_terminal_quotients =
      empty_shared<std::pair<std::uint32_t, std::shared_ptr<const TerminalProjectedQuotient>>>();
  runtime_projected_terminal_quotients = std::make_shared<base::OnceCell<QuotientList>>();
  runtime_projected_terminal_quotient_cache = std::make_shared<
      Guarded<absl::flat_hash_map<std::uint32_t, std::shared_ptr<const TerminalProjectedQuotient>>>>();
  projected_terminal_quotients_prepared = false;
  projected_terminal_partition_cache = std::make_shared<Guarded<absl::flat_hash_map<PartitionKey, bool>>>();
  projected_terminal_radius_cache =
      std::make_shared<Guarded<absl::flat_hash_map<std::array<std::uint32_t, 4>, std::uint32_t>>>();
  raw_terminal_radius_cache = std::make_shared<Guarded<absl::flat_hash_map<
      std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::size_t>, std::uint32_t>>>();
  pending_guard_blocked_mask_cache = std::make_shared<Guarded<std::map<PendingGuardMemories, SharedU32>>>();
  // Lexer-dependent data is installed by preparation.
  mask_tokenizer.reset();
  mask_determinized_tokenizer.reset();
  mask_projection_to_determinized = empty_shared<std::uint32_t>();
  mask_tokenizer_fast_transitions.reset();
  full_to_mask_state = empty_shared<std::uint32_t>();
  mask_state_source_subsets = empty_shared<SharedU32>();
  mask_source_subset_to_state = std::make_shared<const std::map<std::vector<std::uint32_t>, std::uint32_t>>();
  virtual_unit_repeat_projection.reset();
  virtual_repeat_intersection_projections.clear();
}

DynamicMaskVocab DynamicMaskVocab::fresh_runtime_instance() const {
  DynamicMaskVocab out = *this;  // shares the immutable tables and copies the plain values
  out.initialized = true;
  out.pending_source.reset();
  out.reset_caches();
  return out;
}

std::size_t DynamicMaskVocab::canonical_token_count() const {
  const auto n = canonical_original_token_offsets->size();
  return n == 0 ? 0 : n - 1;
}

// ---- Builders ----

namespace {

struct MasterRows {
  std::pair<SharedU32, SharedWordMasks> word_masks;
  std::vector<std::vector<std::uint32_t>> rows;
  std::uint16_t max_safe_chars = 0;
};

// The admitted rows of the master slice, computed in the same pass as the
// first-seen word masks; none when the slice and the canonical tokens
// disagree in any way.
std::optional<MasterRows> master_slice_rows(const DynamicMaskTrie& t, std::span<const std::uint32_t> offsets,
                                            std::span<const std::uint32_t> originals) {
  const std::size_t n = offsets.size() < 2 ? 0 : offsets.size() - 1;
  std::vector<std::uint16_t> cls(n, 0);
  std::vector<bool> seen(n, false);
  if (t.nodes.empty()) return std::nullopt;
  const auto& root = t.nodes[0];
  if (root.token_id) {
    if (*root.token_id >= n) return std::nullopt;
    seen[*root.token_id] = true;
  }
  if (std::uint64_t{root.first_child} + root.child_len > t.edges.size()) return std::nullopt;
  for (std::uint32_t i = 0; i < root.child_len; ++i) {
    if (i >= t.root_layout_classes.size()) return std::nullopt;
    const auto& e = t.edges[root.first_child + i];
    if (e.child >= t.nodes.size()) return std::nullopt;
    const auto& c = t.nodes[e.child];
    if (c.subtree_token_start > c.subtree_token_end || c.subtree_token_end > t.subtree_tokens.size()) {
      return std::nullopt;
    }
    const std::uint16_t v = t.root_layout_classes[i];
    for (std::uint32_t k = c.subtree_token_start; k < c.subtree_token_end; ++k) {
      const auto p = t.subtree_tokens[k];
      if (p >= n || (seen[p] && cls[p] != v)) return std::nullopt;
      cls[p] = v;
      seen[p] = true;
    }
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  // The offsets must describe the originals before any id is read.
  for (std::size_t c = 0; c < n; ++c) {
    if (offsets[c] > offsets[c + 1] || offsets[c + 1] > originals.size()) return std::nullopt;
  }

  std::uint16_t k_max = 0;
  for (auto v : cls) k_max = std::max<std::uint16_t>(k_max, v & 0x7FFF);
  std::uint32_t max_id = 0;
  for (auto x : originals) max_id = std::max(max_id, x);
  const std::size_t w = originals.empty() ? 0 : max_id / 32 + 1;

  MasterRows out;
  out.word_masks = DynamicMaskVocab::build_canonical_original_word_masks(offsets, originals);
  std::vector<std::vector<std::uint32_t>> buckets(std::size_t{k_max} + 1, std::vector<std::uint32_t>(w, 0));
  std::vector<std::uint32_t> flagged(w, 0);
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint16_t v = cls[c];
    for (std::uint32_t i = offsets[c]; i < offsets[c + 1]; ++i) {
      const auto x = originals[i];
      const std::uint32_t bit = std::uint32_t{1} << (x & 31);
      if ((v & 0x7FFF) >= 1) buckets[v & 0x7FFF][x >> 5] |= bit;
      if (v & 0x8000) flagged[x >> 5] |= bit;
    }
  }
  std::vector<std::uint32_t> acc(w, 0);
  for (std::size_t k = 0; k <= k_max; ++k) {
    if (k >= 1) {
      for (std::size_t j = 0; j < w; ++j) acc[j] |= buckets[k][j];
    }
    out.rows.push_back(acc);
    auto with_flagged = acc;
    for (std::size_t j = 0; j < w; ++j) with_flagged[j] |= flagged[j];
    out.rows.push_back(std::move(with_flagged));
  }
  out.max_safe_chars = k_max;
  return out;
}

}  // namespace

DynamicMaskVocab DynamicMaskVocab::from_alias_store_with_slices(
    std::shared_ptr<const DynamicMaskTrie> trie, DynamicMaskAliasStore aliases,
    const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>* slices) {
  DynamicMaskVocab v;
  auto [offsets, originals] = flatten_canonical_original_tokens(aliases);
  std::optional<MasterRows> master;
  if (slices != nullptr) {
    for (const auto& s : *slices) {
      if (s && s->cache_id == DynamicMaskSliceTrie::kMasterSlice && s->trie) {
        master = master_slice_rows(*s->trie, *offsets, *originals);
        break;
      }
    }
  }
  if (master) {
    std::tie(v.canonical_original_word_offsets, v.canonical_original_word_masks) = master->word_masks;
    v.master_admitted_words =
        std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(master->rows));
    v.master_max_safe_chars = master->max_safe_chars;
  } else {
    std::tie(v.canonical_original_word_offsets, v.canonical_original_word_masks) =
        build_canonical_original_word_masks(*offsets, *originals);
  }
  v.node_token_markers = build_node_token_markers(trie->nodes, *offsets, *originals);
  v.full_walk_token_markers = build_full_walk_token_markers(*trie, *v.node_token_markers);
  std::tie(v.subtree_original_token_offsets, v.subtree_original_tokens) =
      flatten_subtree_original_tokens(*trie, *offsets, *originals);
  v.all_original_token_words = build_all_original_token_words(*v.subtree_original_tokens);
  v.trie = std::move(trie);
  v.token_aliases = std::move(aliases);
  v.canonical_original_token_offsets = std::move(offsets);
  v.canonical_original_tokens = std::move(originals);
  v.initialized = true;
  return v;
}

DynamicMaskVocab DynamicMaskVocab::from_ordered_alias_parts(std::shared_ptr<const DynamicMaskTrie> trie,
                                                            DynamicMaskAliasStore aliases, SharedU32 offsets,
                                                            SharedU32 originals, SharedU32 all_words) {
  DynamicMaskVocab v;
  const auto& t = *trie;
  bool identity = true;
  for (std::size_t i = 0; i < t.subtree_tokens.size() && identity; ++i) identity = t.subtree_tokens[i] == i;

  // Four independent results; the tasks write disjoint fields, so running
  // them side by side gives the same record.
  auto words = [&] {
    std::tie(v.canonical_original_word_offsets, v.canonical_original_word_masks) =
        build_canonical_original_word_masks_sorted(*offsets, *originals);
  };
  auto markers = [&] {
    v.node_token_markers = build_node_token_markers(t.nodes, *offsets, *originals);
    v.full_walk_token_markers = build_full_walk_token_markers(t, *v.node_token_markers);
  };
  auto subtree = [&] {
    if (identity) {
      v.subtree_original_token_offsets = offsets;
      v.subtree_original_tokens = originals;
    } else {
      std::tie(v.subtree_original_token_offsets, v.subtree_original_tokens) =
          flatten_subtree_original_tokens(t, *offsets, *originals);
    }
  };
  auto all = [&] { v.all_original_token_words = all_words ? all_words : build_all_original_token_words(*originals); };
  if (originals->size() >= kParallelOrderedIds && oneapi::tbb::this_task_arena::max_concurrency() > 1) {
    oneapi::tbb::parallel_invoke(words, markers, subtree, all);
  } else {
    words();
    markers();
    subtree();
    all();
  }
  v.trie = std::move(trie);
  v.token_aliases = std::move(aliases);
  v.canonical_original_token_offsets = std::move(offsets);
  v.canonical_original_tokens = std::move(originals);
  v.initialized = true;
  return v;
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_flat_ordered(std::shared_ptr<const DynamicMaskTrie> trie,
                                                                  SharedU32 offsets, SharedU32 originals) {
  const auto& o = *offsets;
  if (o.empty() || o[0] != 0) base::fail_internal_invariant("assertion failed: offsets start with 0");
  if (o.back() != originals->size()) {
    base::fail_internal_invariant("assertion failed: the last offset equals the number of original ids");
  }
  if (!std::is_sorted(o.begin(), o.end())) {
    base::fail_internal_invariant("assertion failed: offsets never decrease");
  }
  DynamicMaskAliasStore store{DynamicMaskAliasStore::Flat{offsets, originals}};
  return from_ordered_alias_parts(std::move(trie), std::move(store), offsets, originals, nullptr);
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
    std::shared_ptr<const DynamicMaskTrie> trie, std::shared_ptr<std::vector<std::vector<std::uint32_t>>> aliases,
    SharedU32 all_words) {
  if (!aliases) aliases = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  auto& lists = *aliases;
  std::size_t total = 0;
  for (const auto& l : lists) total += l.size();
  if (aliases.use_count() == 1 && !lists.empty() && lists[0].size() >= kParallelOrderedIds &&
      lists[0].capacity() >= total) {
    // Join in place into the first list's storage: no second copy of a large
    // vocabulary's ids.
    std::vector<std::uint32_t> joined = std::move(lists[0]);
    std::vector<std::uint32_t> offs{0, static_cast<std::uint32_t>(joined.size())};
    offs.reserve(lists.size() + 1);
    for (std::size_t i = 1; i < lists.size(); ++i) {
      joined.insert(joined.end(), lists[i].begin(), lists[i].end());
      offs.push_back(static_cast<std::uint32_t>(joined.size()));
    }
    aliases.reset();
    auto offsets = make_shared_u32(std::move(offs));
    auto originals = make_shared_u32(std::move(joined));
    DynamicMaskAliasStore store{DynamicMaskAliasStore::Flat{offsets, originals}};
    return from_ordered_alias_parts(std::move(trie), std::move(store), offsets, originals, std::move(all_words));
  }
  DynamicMaskAliasStore store{DynamicMaskAliasStore::Ordered{std::move(aliases)}};
  auto [offsets, originals] = flatten_canonical_original_tokens(store);
  return from_ordered_alias_parts(std::move(trie), std::move(store), std::move(offsets), std::move(originals),
                                  std::move(all_words));
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_ordered_for_transfer(
    std::shared_ptr<const DynamicMaskTrie> trie, std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> aliases) {
  DynamicMaskVocab v;
  v.trie = std::move(trie);
  v.token_aliases = DynamicMaskAliasStore{DynamicMaskAliasStore::Ordered{std::move(aliases)}};
  v.pending_source.reset();
  v.initialized = true;
  return v;
}

bool DynamicMaskVocab::materialize_pending_source() {
  if (!pending_source) return false;
  DynamicMaskVocabSource source = std::move(*pending_source);
  pending_source.reset();
  auto aliases = source.token_aliases ? source.token_aliases
                                      : std::make_shared<const std::vector<std::vector<std::uint32_t>>>();
  trie = std::make_shared<const DynamicMaskTrie>(
      source.trie ? DynamicMaskTrie::from_vocab_prefix_tree(source.trie->root()) : DynamicMaskTrie());
  token_aliases = DynamicMaskAliasStore{DynamicMaskAliasStore::Ordered{aliases}};
  std::tie(canonical_original_token_offsets, canonical_original_tokens) =
      flatten_canonical_original_tokens(token_aliases);
  std::tie(canonical_original_word_offsets, canonical_original_word_masks) =
      build_canonical_original_word_masks(*canonical_original_token_offsets, *canonical_original_tokens);
  node_token_markers = build_node_token_markers(trie->nodes, *canonical_original_token_offsets,
                                                *canonical_original_tokens);
  full_walk_token_markers = build_full_walk_token_markers(*trie, *node_token_markers);
  std::tie(subtree_original_token_offsets, subtree_original_tokens) =
      flatten_subtree_original_tokens(*trie, *canonical_original_token_offsets, *canonical_original_tokens);
  all_original_token_words = build_all_original_token_words(*subtree_original_tokens);
  initialized = true;
  return true;
}

std::span<const std::uint32_t> DynamicMaskVocab::subtree_original_tokens_of(std::uint32_t node) const {
  if (node >= trie->nodes.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: trie node {} of {}", node, trie->nodes.size()));
  }
  const auto& n = trie->nodes[node];
  const auto& offs = *subtree_original_token_offsets;
  if (n.subtree_token_start > n.subtree_token_end || n.subtree_token_end >= offs.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: subtree tokens {}..{} of {}",
                                              n.subtree_token_start, n.subtree_token_end, offs.size()));
  }
  const auto a = offs[n.subtree_token_start], b = offs[n.subtree_token_end];
  if (a > b || b > subtree_original_tokens->size()) {
    base::fail_internal_invariant("index out of range: subtree original ids");
  }
  return std::span<const std::uint32_t>(*subtree_original_tokens).subspan(a, b - a);
}

void DynamicMaskVocab::set_direct_regular_terminal_support(std::shared_ptr<const DirectRegularTerminalSupport> s) {
  direct_regular_terminal_support = std::move(s);
}

std::string DynamicMaskVocab::debug() const {
  // Large tables print as their lengths: the form is for logs, not for
  // reproducing the record.
  std::string out = "DynamicMaskVocab { ";
  bool first = true;
  auto field = [&out, &first](std::string_view name, const std::string& value) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", name, value);
  };
  auto len = [](const auto& p) { return p ? fmt::format("[{} items]", p->size()) : std::string("[]"); };
  auto cache_len = [](const auto& g) {
    std::lock_guard lock(g->mutex);
    return fmt::format("{{{} entries}}", g->value.size());
  };
  const char* alias_form = std::holds_alternative<DynamicMaskAliasStore::Ordered>(token_aliases.store) ? "Ordered"
                           : std::holds_alternative<DynamicMaskAliasStore::Flat>(token_aliases.store) ? "Flat"
                                                                                                      : "Packed";
  field("trie", fmt::format("DynamicMaskTrie {{ {} nodes, {} edges }}", trie->nodes.size(), trie->edges.size()));
  field("token_aliases", alias_form);
  field("canonical_original_token_offsets", len(canonical_original_token_offsets));
  field("canonical_original_tokens", len(canonical_original_tokens));
  field("canonical_original_word_offsets", len(canonical_original_word_offsets));
  field("canonical_original_word_masks", len(canonical_original_word_masks));
  field("node_token_markers", len(node_token_markers));
  field("full_walk_token_markers", len(full_walk_token_markers));
  field("subtree_original_token_offsets", len(subtree_original_token_offsets));
  field("subtree_original_tokens", len(subtree_original_tokens));
  field("all_original_token_words", len(all_original_token_words));
  field("slice_leftovers", len(slice_leftovers));
  field("master_admitted_words", len(master_admitted_words));
  field("master_residual_ops", len(master_residual_ops));
  field("master_max_safe_chars", fmt::format("{}", master_max_safe_chars));
  field("prepared_master_prover_row_ids", len(prepared_master_prover_row_ids));
  field("prepared_master_prover_offsets", len(prepared_master_prover_offsets));
  field("prepared_master_prover_terminals", len(prepared_master_prover_terminals));
  field("prepared_master_coverage_row_ids", len(prepared_master_coverage_row_ids));
  field("prepared_master_coverage_offsets", len(prepared_master_coverage_offsets));
  field("prepared_master_coverage_terminals", len(prepared_master_coverage_terminals));
  field("prepared_safe_plus_complete_terminals", len(prepared_safe_plus_complete_terminals));
  field("prepared_safe_radius_row_ids", len(prepared_safe_radius_row_ids));
  field("prepared_safe_radius_offsets", len(prepared_safe_radius_offsets));
  field("prepared_safe_radius_entries", len(prepared_safe_radius_entries));
  field("pending_source", pending_source ? "Some" : "None");
  field("initialized", initialized ? "true" : "false");
  field("grammar_quotiented", grammar_quotiented ? "true" : "false");
  field("source_vocab_digest", source_vocab_digest ? "Some" : "None");
  {
    std::lock_guard lock(mask_cache->mutex);
    field("mask_cache", fmt::format("{{{} entries}}", mask_cache->value.entries.size()));
  }
  field("dense_subset16_cache", cache_len(dense_subset16_cache));
  {
    std::lock_guard lock(lazy_union_cache->mutex);
    field("lazy_union_cache", fmt::format("{{{} union states}}", lazy_union_cache->value.subsets.size()));
  }
  field("direct_regular_frontier_cache", cache_len(direct_regular_frontier_cache));
  field("direct_regular_wide_frontier_index_cache", cache_len(direct_regular_wide_frontier_index_cache));
  field("direct_regular_terminal_support", direct_regular_terminal_support ? "Some" : "None");
  field("terminal_observation_classes", len(terminal_observation_classes));
  field("projected_terminal_quotients", len(projected_terminal_quotients));
  field("runtime_projected_terminal_quotients", runtime_projected_terminal_quotients->get() ? "Some" : "None");
  field("runtime_projected_terminal_quotient_cache", cache_len(runtime_projected_terminal_quotient_cache));
  field("projected_terminal_quotients_prepared", projected_terminal_quotients_prepared ? "true" : "false");
  field("projected_terminal_partition_cache", cache_len(projected_terminal_partition_cache));
  field("projected_terminal_radius_cache", cache_len(projected_terminal_radius_cache));
  field("raw_terminal_radius_cache", cache_len(raw_terminal_radius_cache));
  field("pending_guard_blocked_mask_cache", cache_len(pending_guard_blocked_mask_cache));
  field("mask_tokenizer", mask_tokenizer ? "Some" : "None");
  field("mask_determinized_tokenizer", mask_determinized_tokenizer ? "Some" : "None");
  field("mask_projection_to_determinized", len(mask_projection_to_determinized));
  field("mask_tokenizer_fast_transitions", mask_tokenizer_fast_transitions ? "Some" : "None");
  field("full_to_mask_state", len(full_to_mask_state));
  field("mask_state_source_subsets", len(mask_state_source_subsets));
  field("mask_source_subset_to_state", len(mask_source_subset_to_state));
  return out + " }";
}

}  // namespace kestrix::runtime
