// Slice tries, master admitted rows and master residual operation counts of
// a dynamic-mask vocabulary.
//
// What: installing the slices a vocabulary is classified into (each with its
// full-walk token markers and subtree token lists against the vocabulary's
// canonical tokens), the rows of tokens admitted per safe character count,
// and per count the number of full-walk operations the master trie still
// costs when the root children of classes 1..j are settled as a whole.
// When: once while a vocabulary is built, loaded or prepared, before it is
// shared.
// Cost: the token tables of each slice trie (linear in the trie), and
// O(K x root children) for the residual counts.
// Tricky: every setter installs new shared arrays, never changing arrays a
// copy may share. The residual counts fall back to the whole walk length
// whenever the master trie's root layout does not match its walk edges, so
// a malformed trie can only make the estimate pessimistic, never wrong.
#include <algorithm>
#include <limits>

#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/master_proofs.h"

namespace kestrix::runtime {

void DynamicMaskVocab::set_slice_leftovers(std::vector<DynamicMaskSliceSpec> specs) {
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> out;
  out.reserve(specs.size());
  const auto& offsets = *canonical_original_token_offsets;
  const auto& originals = *canonical_original_tokens;
  for (auto& spec : specs) {
    auto slice = std::make_shared<DynamicMaskSliceTrie>();
    if (!spec.trie) spec.trie = std::make_shared<const DynamicMaskTrie>();
    const auto markers = build_node_token_markers(spec.trie->nodes, offsets, originals);
    slice->full_walk_token_markers = build_full_walk_token_markers(*spec.trie, *markers);
    std::tie(slice->subtree_original_token_offsets, slice->subtree_original_tokens) =
        flatten_subtree_original_tokens(*spec.trie, offsets, originals);
    slice->cache_id = spec.cache_id;
    slice->dfa = std::move(spec.dfa);
    // The bytes a slice token can start with, which the master's candidate
    // gate reads on every walk: computed once here.
    if (slice->dfa) slice->first_bytes.set(dynamic_mask::slice_first_bytes(*slice->dfa));
    slice->trie = std::move(spec.trie);
    slice->slice_original_token_words =
        spec.slice_original_token_words ? std::move(spec.slice_original_token_words) : make_shared_u32({});
    slice->slice_token_bytes = spec.slice_token_bytes;
    slice->slice_max_token_byte_len = spec.slice_max_token_byte_len;
    out.push_back(std::move(slice));
  }
  slice_leftovers =
      std::make_shared<const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>>(std::move(out));
  rebuild_master_residual_ops_from_master_trie();
}

void DynamicMaskVocab::set_master_admitted_words(std::uint16_t max_safe_chars,
                                                     std::vector<std::vector<std::uint32_t>> rows) {
  master_max_safe_chars = max_safe_chars;
  master_admitted_words = std::make_shared<const std::vector<std::vector<std::uint32_t>>>(std::move(rows));
}

const DynamicMaskSliceTrie* DynamicMaskVocab::slice_by_cache_id(std::uint32_t cache_id) const {
  for (const auto& s : *slice_leftovers) {
    if (s && s->cache_id == cache_id) return s.get();
  }
  return nullptr;
}

void DynamicMaskVocab::rebuild_master_residual_ops_from_master_trie() {
  const DynamicMaskSliceTrie* master = slice_by_cache_id(DynamicMaskSliceTrie::kMasterSlice);
  if (grammar_quotiented || master == nullptr || !master->trie || master->trie->nodes.empty()) {
    master_residual_ops = make_shared_u32({});
    return;
  }
  const DynamicMaskTrie& t = *master->trie;
  const auto& root = t.nodes[0];
  const auto& classes = t.root_layout_classes;
  std::uint16_t k_max = 0;
  if (root.child_len != 0 && !classes.empty()) {
    const std::size_t n = std::min<std::size_t>(root.child_len, classes.size());
    for (std::size_t i = 0; i < n; ++i) k_max = std::max<std::uint16_t>(k_max, classes[i] & 0x7FFF);
  }

  // The root children as (walk edge, value); a layout that disagrees with
  // the walk edges makes every count the whole walk.
  struct Child {
    std::size_t edge;
    std::uint32_t subtree_end;
    std::uint16_t value;
  };
  std::vector<Child> children;
  bool fallback = false;
  for (std::size_t i = 0; i < t.walk_edges.size(); ++i) {
    const auto& e = t.walk_edges[i];
    if (e.parent_depth != 0) continue;
    const std::size_t m = children.size();
    if (m >= classes.size() || i >= t.full_walk_edge_op_starts.size() ||
        e.subtree_end >= t.full_walk_edge_op_starts.size()) {
      fallback = true;
      break;
    }
    children.push_back({i, e.subtree_end, classes[m]});
  }
  if (children.size() != classes.size()) fallback = true;

  constexpr std::uint64_t kCap = std::numeric_limits<std::uint32_t>::max();
  auto count = [&](std::uint32_t j, bool with_flagged) -> std::uint32_t {
    if (fallback) return static_cast<std::uint32_t>(std::min<std::uint64_t>(t.full_walk_ops.size(), kCap));
    std::uint64_t sum = 0;
    for (const auto& c : children) {
      const std::uint32_t cls = c.value & 0x7FFF;
      const bool settled = (cls >= 1 && cls <= j) || (with_flagged && (c.value & 0x8000) != 0);
      if (settled) {
        sum += 1;
      } else {
        const auto a = t.full_walk_edge_op_starts[c.edge], b = t.full_walk_edge_op_starts[c.subtree_end];
        sum += b > a ? b - a : 0;
      }
      sum = std::min(sum, kCap);
    }
    return static_cast<std::uint32_t>(sum);
  };
  std::vector<std::uint32_t> ops;
  ops.reserve(2 * (std::size_t{k_max} + 1));
  for (std::uint32_t j = 0; j <= k_max; ++j) {
    ops.push_back(count(j, false));
    ops.push_back(count(j, true));
  }
  master_residual_ops = make_shared_u32(std::move(ops));
}

void DynamicMaskVocab::inherit_vocab_acceleration_without_master_from(const DynamicMaskVocab& source) {
  std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> kept;
  for (const auto& s : *source.slice_leftovers) {
    if (s && s->cache_id != DynamicMaskSliceTrie::kMasterSlice) kept.push_back(s);
  }
  slice_leftovers =
      std::make_shared<const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>>(std::move(kept));
  master_admitted_words = source.master_admitted_words;
  master_residual_ops = make_shared_u32({});
  master_max_safe_chars = source.master_max_safe_chars;
}

}  // namespace kestrix::runtime
