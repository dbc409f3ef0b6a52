// Token tables of the dynamic-mask vocabulary.
//
// What: the flat arrays that turn a trie node's own token, or a whole
// subtree, into original ids and 32-bit mask words: canonical offsets and
// ids, per-token (word, bits) pairs, one 64-bit marker per node, the markers
// again in full-walk order, the subtree id lists and the all-token words.
// When: once per vocabulary build (and per installed slice).
// Cost: linear in ids and nodes; the first-seen word builder needs one
// scratch word per 32 ids for the whole vocabulary.
// Tricky: a marker is "fast" (one word OR) only when every id of the token
// lies in one mask word; a token with no ids at all must take the slow form,
// which then sets nothing. Offsets come from our own builders, but every read
// is still range checked so a mismatched trie and store stop cleanly.
#include <algorithm>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {
namespace {

constexpr std::uint64_t kSlowMarker = std::uint64_t{1} << 63;

// The ids of canonical token t, or an index-out-of-range stop.
std::span<const std::uint32_t> token_ids(std::span<const std::uint32_t> offsets,
                                         std::span<const std::uint32_t> originals, std::size_t t) {
  if (offsets.size() < 2 || t >= offsets.size() - 1) {
    base::fail_internal_invariant(fmt::format(
        "index out of range: canonical token {} of {}", t, offsets.empty() ? 0 : offsets.size() - 1));
  }
  const std::uint32_t a = offsets[t], b = offsets[t + 1];
  if (a > b || b > originals.size()) {
    base::fail_internal_invariant(
        fmt::format("index out of range: original ids {}..{} of {}", a, b, originals.size()));
  }
  return originals.subspan(a, b - a);
}

std::uint32_t checked_len(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    base::fail_internal_invariant("dynamic mask token table exceeds u32");
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

SharedU32 make_shared_u32(std::vector<std::uint32_t> v) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(v));
}

std::pair<SharedU32, SharedU32> DynamicMaskVocab::flatten_canonical_original_tokens(
    const DynamicMaskAliasStore& store) {
  if (const auto* flat = std::get_if<DynamicMaskAliasStore::Flat>(&store.store)) {
    return {flat->offsets, flat->originals};
  }
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> originals;
  if (const auto* ordered = std::get_if<DynamicMaskAliasStore::Ordered>(&store.store)) {
    if (ordered->lists) {
      offsets.reserve(ordered->lists->size() + 1);
      for (const auto& list : *ordered->lists) {
        originals.insert(originals.end(), list.begin(), list.end());
        offsets.push_back(checked_len(originals.size()));
      }
    }
  } else {
    const auto& packed = std::get<DynamicMaskAliasStore::Packed>(store.store);
    if (packed.entries) {
      offsets.reserve(packed.entries->size() + 1);
      for (const auto& entry : *packed.entries) {
        if (entry) {
          if (const auto* one = std::get_if<std::uint32_t>(&entry->ids)) {
            originals.push_back(*one);
          } else {
            const auto& many = std::get<std::vector<std::uint32_t>>(entry->ids);
            originals.insert(originals.end(), many.begin(), many.end());
          }
        }
        offsets.push_back(checked_len(originals.size()));
      }
    }
  }
  return {make_shared_u32(std::move(offsets)), make_shared_u32(std::move(originals))};
}

std::pair<SharedU32, SharedWordMasks> DynamicMaskVocab::build_canonical_original_word_masks(
    std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> originals) {
  const std::size_t n = offsets.size() < 2 ? 0 : offsets.size() - 1;
  std::uint32_t max_id = 0;
  for (auto x : originals) max_id = std::max(max_id, x);
  std::vector<std::uint32_t> scratch(originals.empty() ? 0 : max_id / 32 + 1, 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> word_offsets{0};
  word_offsets.reserve(n + 1);
  std::vector<WordMaskPair> masks;
  for (std::size_t c = 0; c < n; ++c) {
    for (auto x : token_ids(offsets, originals, c)) {
      const std::uint32_t w = x >> 5;
      if (scratch[w] == 0) touched.push_back(w);
      scratch[w] |= std::uint32_t{1} << (x & 31);
    }
    for (auto w : touched) {
      masks.emplace_back(w, scratch[w]);
      scratch[w] = 0;
    }
    touched.clear();
    word_offsets.push_back(checked_len(masks.size()));
  }
  return {make_shared_u32(std::move(word_offsets)),
          std::make_shared<const std::vector<WordMaskPair>>(std::move(masks))};
}

std::pair<SharedU32, SharedWordMasks> DynamicMaskVocab::build_canonical_original_word_masks_sorted(
    std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> originals) {
  const std::size_t n = offsets.size() < 2 ? 0 : offsets.size() - 1;
  std::vector<std::uint32_t> word_offsets{0};
  word_offsets.reserve(n + 1);
  std::vector<WordMaskPair> masks;
  for (std::size_t c = 0; c < n; ++c) {
    const auto ids = token_ids(offsets, originals, c);
    if (!ids.empty()) {
      std::uint32_t word = ids[0] >> 5, bits = 0;
      for (auto x : ids) {
        if ((x >> 5) != word) {
          masks.emplace_back(word, bits);
          word = x >> 5;
          bits = 0;
        }
        bits |= std::uint32_t{1} << (x & 31);
      }
      masks.emplace_back(word, bits);
    }
    word_offsets.push_back(checked_len(masks.size()));
  }
  return {make_shared_u32(std::move(word_offsets)),
          std::make_shared<const std::vector<WordMaskPair>>(std::move(masks))};
}

SharedU64 DynamicMaskVocab::build_node_token_markers(std::span<const DynamicMaskTrieNode> nodes,
                                                     std::span<const std::uint32_t> offsets,
                                                     std::span<const std::uint32_t> originals) {
  std::vector<std::uint64_t> markers;
  markers.reserve(nodes.size());
  for (const auto& node : nodes) {
    if (!node.token_id) {
      markers.push_back(0);
      continue;
    }
    const std::uint32_t t = *node.token_id;
    const auto ids = token_ids(offsets, originals, t);
    bool one_word = !ids.empty();
    std::uint32_t bits = 0;
    for (auto x : ids) {
      if ((x >> 5) != (ids[0] >> 5)) {
        one_word = false;
        break;
      }
      bits |= std::uint32_t{1} << (x & 31);
    }
    markers.push_back(one_word ? (std::uint64_t{ids[0] >> 5} << 32) | bits
                               : kSlowMarker | (std::uint64_t{t} + 1));
  }
  return std::make_shared<const std::vector<std::uint64_t>>(std::move(markers));
}

SharedU64 DynamicMaskVocab::build_full_walk_token_markers(const DynamicMaskTrie& trie,
                                                          std::span<const std::uint64_t> markers) {
  std::vector<std::uint64_t> out;
  out.reserve(trie.full_walk_token_nodes.size());
  for (auto node : trie.full_walk_token_nodes) {
    if (node >= markers.size()) {
      base::fail_internal_invariant(
          fmt::format("index out of range: trie node {} of {} markers", node, markers.size()));
    }
    out.push_back(markers[node]);
  }
  return std::make_shared<const std::vector<std::uint64_t>>(std::move(out));
}

std::pair<SharedU32, SharedU32> DynamicMaskVocab::flatten_subtree_original_tokens(
    const DynamicMaskTrie& trie, std::span<const std::uint32_t> offsets,
    std::span<const std::uint32_t> originals) {
  std::vector<std::uint32_t> sub_offsets{0};
  sub_offsets.reserve(trie.subtree_tokens.size() + 1);
  std::vector<std::uint32_t> sub;
  sub.reserve(originals.size());
  for (auto t : trie.subtree_tokens) {
    const auto ids = token_ids(offsets, originals, t);
    sub.insert(sub.end(), ids.begin(), ids.end());
    sub_offsets.push_back(checked_len(sub.size()));
  }
  return {make_shared_u32(std::move(sub_offsets)), make_shared_u32(std::move(sub))};
}

SharedU32 DynamicMaskVocab::build_all_original_token_words(std::span<const std::uint32_t> ids) {
  if (ids.empty()) return make_shared_u32({});
  const std::uint32_t max_id = *std::max_element(ids.begin(), ids.end());
  std::vector<std::uint32_t> words(max_id / 32 + 1, 0);
  for (auto x : ids) words[x >> 5] |= std::uint32_t{1} << (x & 31);
  return make_shared_u32(std::move(words));
}

}  // namespace kestrix::runtime
