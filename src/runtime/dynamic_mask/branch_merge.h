// Folding several branches of one trie position back into one branch, and
// the memoised unions of lexer coordinates the fold uses.
//
// After a step leaves several branches on one parser node without prune
// memories, the lexer side only needs one coordinate standing for the union
// of theirs; a single branch stays on the walk's fast scalar paths. The union
// comes from the table kind's source (the configuration table's merge, or
// the vocabulary's projection states for the flat tables): any type with
// `merge_states(std::span<const std::uint32_t>) -> std::optional<std::uint32_t>`.
//
// The pair and triple memos are keyed by sorted coordinates so branch order
// does not matter, and store "no union" like any other answer: the source,
// which builds and hashes member sets, is asked once per distinct key. Both
// memos belong to one walk.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "runtime/dynamic_mask/walk_branch.h"

namespace kestrix::runtime::dynamic_mask {

template <class S>
concept FullWalkUnionSource = requires(S& s, std::span<const std::uint32_t> ids) {
  { s.merge_states(ids) } -> std::convertible_to<std::optional<std::uint32_t>>;
};

using FullWalkPairUnionMemo = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>>;
using FullWalkTripleUnionMemo =
    absl::flat_hash_map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>>;

template <FullWalkUnionSource S>
std::optional<std::uint32_t> full_walk_projection_union_two(S& source, FullWalkPairUnionMemo& memo, std::uint32_t a,
                                                            std::uint32_t b) {
  const auto key = std::make_pair(std::min(a, b), std::max(a, b));
  if (const auto it = memo.find(key); it != memo.end()) return it->second;
  const std::array<std::uint32_t, 2> ids{key.first, key.second};
  const std::optional<std::uint32_t> u = source.merge_states(std::span<const std::uint32_t>(ids));
  memo.emplace(key, u);
  return u;
}

template <FullWalkUnionSource S>
std::optional<std::uint32_t> full_walk_projection_union_three(S& source, FullWalkTripleUnionMemo& memo,
                                                              std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::array<std::uint32_t, 3> ids{a, b, c};
  std::sort(ids.begin(), ids.end());  // equal values stay
  const auto key = std::make_tuple(ids[0], ids[1], ids[2]);
  if (const auto it = memo.find(key); it != memo.end()) return it->second;
  const std::optional<std::uint32_t> u = source.merge_states(std::span<const std::uint32_t>(ids));
  memo.emplace(key, u);
  return u;
}

// The single (lexer, parser) branch replacing `branches`, when all of them are
// unguarded, on one parser node, and their lexers have a union.
template <FullWalkUnionSource S>
std::optional<std::pair<std::uint32_t, std::uint32_t>> full_walk_merge_branches_same_parser(
    S& source, FullWalkPairUnionMemo& pair_memo, FullWalkTripleUnionMemo& triple_memo,
    std::span<const FullWalkBranch> branches) {
  if (branches.size() < 2 || !branches[0].unguarded()) return std::nullopt;
  const std::uint32_t parser = branches[0].parser;
  for (std::size_t i = 1; i < branches.size(); ++i) {
    if (!branches[i].unguarded() || branches[i].parser != parser) return std::nullopt;
  }
  std::optional<std::uint32_t> u;
  if (branches.size() == 2) {
    u = full_walk_projection_union_two(source, pair_memo, branches[0].lexer, branches[1].lexer);
  } else if (branches.size() == 3) {
    u = full_walk_projection_union_three(source, triple_memo, branches[0].lexer, branches[1].lexer,
                                         branches[2].lexer);
  } else {
    absl::InlinedVector<std::uint32_t, 4> lexers;
    for (const FullWalkBranch& b : branches) lexers.push_back(b.lexer);
    u = source.merge_states(std::span<const std::uint32_t>(lexers.data(), lexers.size()));
  }
  if (!u) return std::nullopt;
  return std::make_pair(*u, parser);
}

}  // namespace kestrix::runtime::dynamic_mask
