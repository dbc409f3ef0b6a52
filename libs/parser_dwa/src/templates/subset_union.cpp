// Unions of subsets of a bundle's group weights, and the automaton
// conversions around a bundle build.
//
// A bundle determinisation asks for the union of the weights of the groups
// alive on every edge and accepting in every state; the same group sets
// come back again and again, so every union is remembered by its group
// bitset. Unions of many groups are the costly ones: with the index on, a
// union is assembled either from one precomputed part per block of eight
// groups or from segment-tree nodes covering runs of consecutive groups,
// whichever needs fewer parts, so a bundle over hundreds of groups never
// unions hundreds of weights for one edge.
#include "kestrix/parser_dwa/templates/subset_union.h"

#include <bit>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/finite_automata/determinize.h"
#include "kestrix/finite_automata/minimize.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::parser_dwa::templates {

std::uint32_t checked_u32(std::size_t v, const char* what) {
  if (v > std::numeric_limits<std::uint32_t>::max()) base::fail_internal_invariant(fmt::format("{} exceeds u32::MAX", what));
  return static_cast<std::uint32_t>(v);
}

std::vector<std::vector<Weight>> build_subset_block_unions(std::span<const Weight> weights) {
  std::vector<std::vector<Weight>> blocks;
  for (std::size_t begin = 0; begin < weights.size(); begin += 8) {
    const std::size_t k = std::min<std::size_t>(8, weights.size() - begin);
    std::vector<Weight> table(std::size_t{1} << k, Weight::empty());
    for (std::size_t m = 1; m < table.size(); ++m) {
      const std::size_t low = static_cast<std::size_t>(std::countr_zero(m));
      table[m] = table[m & (m - 1)].union_with(weights[begin + low]);
    }
    blocks.push_back(std::move(table));
  }
  return blocks;
}

SubsetUnionIndex SubsetUnionIndex::create(std::span<const Weight> weights) {
  SubsetUnionIndex index;
  index.blocks = build_subset_block_unions(weights);
  index.leaf_count = weights.size() <= 1 ? 1 : std::bit_ceil(weights.size());
  index.tree.assign(2 * index.leaf_count, Weight::empty());
  for (std::size_t i = 0; i < weights.size(); ++i) index.tree[index.leaf_count + i] = weights[i];
  for (std::size_t i = index.leaf_count - 1; i >= 1; --i) index.tree[i] = index.tree[2 * i].union_with(index.tree[2 * i + 1]);
  return index;
}

bool template_bundle_subset_union_index_enabled() {
  return base::env_true_word("KESTRIX_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX");
}

namespace {

using Parts = absl::InlinedVector<Weight, 8>;

Weight index_union(const SubsetUnionIndex& index, const GroupBitset& key) {
  Parts block_parts;
  for (std::size_t j = 0; j < index.blocks.size(); ++j) {
    const std::size_t word = 8 * j / 64;
    if (word >= key.words.size()) base::fail_internal_invariant(fmt::format("subset union byte {} is outside the group bitset", j));
    const std::size_t byte = (key.words[word] >> (8 * j % 64)) & 0xff;
    if (byte == 0) continue;
    if (byte >= index.blocks[j].size()) {
      base::fail_internal_invariant(fmt::format("subset union byte {:#x} is outside block {}", byte, j));
    }
    block_parts.push_back(index.blocks[j][byte]);
  }
  Parts tree_parts;
  const auto add = [&](std::size_t node) {
    if (node >= index.tree.size()) base::fail_internal_invariant(fmt::format("subset union tree node {} is outside the tree", node));
    if (!index.tree[node].is_empty()) tree_parts.push_back(index.tree[node]);
  };
  for (std::size_t i = 0; i < key.words.size(); ++i) {
    std::uint64_t w = key.words[i];
    std::size_t shift = 0;
    while (w != 0) {
      const std::size_t zeros = static_cast<std::size_t>(std::countr_zero(w));
      w >>= zeros;
      shift += zeros;
      const std::size_t len = static_cast<std::size_t>(std::countr_one(w));
      std::size_t l = index.leaf_count + 64 * i + shift;
      std::size_t r = l + len;
      while (l < r) {
        if (l & 1) add(l++);
        if (r & 1) add(--r);
        l /= 2;
        r /= 2;
      }
      w = len == 64 ? 0 : w >> len;
      shift += len;
    }
  }
  return tree_parts.size() < block_parts.size() ? Weight::union_all(tree_parts) : Weight::union_all(block_parts);
}

}  // namespace

Weight cached_subset_union(SubsetUnionCache& cache, const GroupBitset& key, std::span<const std::size_t> members,
                           std::span<const Weight> weights, const SubsetUnionIndex* index,
                           std::optional<std::span<const std::pair<std::uint32_t, TokenSet>>> entries) {
  const auto weight_at = [&](std::size_t m) -> const Weight& {
    if (m >= weights.size()) base::fail_internal_invariant(fmt::format("subset union member {} has no weight", m));
    return weights[m];
  };
  if (members.size() == 1) return weight_at(members[0]);
  if (members.empty()) return Weight::empty();
  if (!cache.empty()) {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  Weight u;
  if (entries) {
    absl::InlinedVector<std::pair<std::uint32_t, TokenSet>, 8> items;
    for (std::size_t m : members) {
      if (m >= entries->size()) base::fail_internal_invariant(fmt::format("subset union member {} has no entry", m));
      items.push_back((*entries)[m]);
    }
    u = Weight::union_single_tsid_shared_entries(items);
  } else if (members.size() <= 7 || index == nullptr) {
    Parts parts;
    for (std::size_t m : members) parts.push_back(weight_at(m));
    u = Weight::union_all(parts);
  } else {
    u = index_union(*index, key);
  }
  cache.emplace(key, u);
  return u;
}

finite_automata::DFA union_unweighted_dfas(std::span<const finite_automata::DFA* const> dfas) {
  finite_automata::NFA nfa;
  for (const finite_automata::DFA* dfa : dfas) {
    if (dfa->states.empty()) continue;
    const std::uint32_t offset = checked_u32(nfa.states.size(), "bundle-union NFA offset");
    for (std::size_t i = 0; i < dfa->states.size(); ++i) nfa.add_state();
    nfa.add_epsilon(0, checked_u32(std::size_t{dfa->start_state} + offset, "bundle-union start state"));
    for (std::size_t i = 0; i < dfa->states.size(); ++i) {
      checked_u32(i, "bundle-union DFA state id");
      const std::uint32_t source = checked_u32(i + offset, "bundle-union source state");
      const auto& st = dfa->states[i];
      if (st.is_accepting) nfa.states[source].is_accepting = true;
      for (const auto& [label, target] : st.transitions) {
        nfa.add_transition(source, label, checked_u32(std::size_t{target} + offset, "bundle-union target state"));
      }
    }
  }
  return finite_automata::minimize_acyclic(finite_automata::determinize(nfa));
}

weighted_automata::NWA instantiate_weighted_nwa_from_skeleton(const weighted_automata::NWA& skeleton,
                                                              const Weight& weight) {
  weighted_automata::NWA out(skeleton.states, skeleton.start_states);
  for (weighted_automata::NWAState& st : out.states) {
    if (st.final_weight) st.final_weight = weight;
    for (auto& [label, edges] : st.transitions) {
      for (auto& edge : edges) edge.second = weight;
    }
    for (auto& edge : st.epsilons) edge.second = weight;
  }
  return out;
}

weighted_automata::NWA dwa_to_nwa(const weighted_automata::DWA& dwa) { return dwa.to_nwa(); }

}  // namespace kestrix::parser_dwa::templates
