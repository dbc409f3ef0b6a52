// The pieces template bundles are assembled from: unions of the token-set
// weights of subsets of a fixed list of group weights (remembered per
// subset, and for large subsets assembled from precomputed partial unions),
// the union of a weight group's template DFAs, a single-terminal skeleton
// given its weight, and the bundle DWA in the NWA form the parser DWA
// builder composes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::parser_dwa::templates {

using weight::TokenSet;
using weight::Weight;

// A set of group indices: bit g of word g / 64. Up to 256 groups inline.
// Always paired with the list of the same indices; the caller keeps the two
// in step.
struct GroupBitset {
  absl::InlinedVector<std::uint64_t, 4> words;

  explicit GroupBitset(std::size_t groups = 0) : words((groups + 63) / 64, 0) {}
  void set(std::size_t g) { words[g / 64] |= std::uint64_t{1} << (g % 64); }
  bool test(std::size_t g) const { return g / 64 < words.size() && ((words[g / 64] >> (g % 64)) & 1) != 0; }
  friend bool operator==(const GroupBitset&, const GroupBitset&) = default;
  template <class H>
  friend H AbslHashValue(H h, const GroupBitset& b) {
    return H::combine_contiguous(H::combine(std::move(h), b.words.size()), b.words.data(), b.words.size());
  }
};

// Owned by one determinisation; final-weight and edge-weight unions share it.
using SubsetUnionCache = absl::flat_hash_map<GroupBitset, Weight>;

// Partial unions of w_0 .. w_{n-1}: per block of 8 consecutive weights the
// 2^k unions of its subsets, and a segment tree over all of them (leaves
// from leaf_count on, root at 1, entry 0 unused and empty).
struct SubsetUnionIndex {
  std::vector<std::vector<Weight>> blocks;
  std::vector<Weight> tree;
  std::size_t leaf_count = 1;

  static SubsetUnionIndex create(std::span<const Weight> weights);
};

std::vector<std::vector<Weight>> build_subset_block_unions(std::span<const Weight> weights);

// KESTRIX_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX, read at every call: on for
// "1", "on", "yes", "true" (trimmed, ASCII case folded); off by default.
bool template_bundle_subset_union_index_enabled();

// The union of weights[m] over `members` (the same set as `key`). A single
// member is returned as is and the empty set gives the empty weight, neither
// touching the cache; other unions are formed once per key. With `entries`
// (every group weight's single-TSID entry) the cheaper entry union is used;
// with `index`, unions of eight or more members are assembled from block
// or tree parts, whichever are fewer (blocks on a tie).
Weight cached_subset_union(SubsetUnionCache& cache, const GroupBitset& key, std::span<const std::size_t> members,
                           std::span<const Weight> weights, const SubsetUnionIndex* index,
                           std::optional<std::span<const std::pair<std::uint32_t, TokenSet>>> entries);

// The minimal DFA of the union of the given (acyclic) DFAs' languages; DFAs
// without states are skipped. No DFA at all gives the DFA accepting nothing.
finite_automata::DFA union_unweighted_dfas(std::span<const finite_automata::DFA* const> dfas);

// The skeleton's structure with `weight` on every edge and on every final
// state (non-final states stay non-final).
weighted_automata::NWA instantiate_weighted_nwa_from_skeleton(const weighted_automata::NWA& skeleton,
                                                              const Weight& weight);

// One NWA state per DWA state, one edge per DWA transition, start [start].
weighted_automata::NWA dwa_to_nwa(const weighted_automata::DWA& dwa);

// Stops (an internal invariant) with "{what} exceeds u32::MAX" when `v` does
// not fit 32 bits.
std::uint32_t checked_u32(std::size_t v, const char* what);

}  // namespace kestrix::parser_dwa::templates
