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
#include <cstddef>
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

// Folds the unguarded branches of `list` that share a lexer coordinate into
// one branch on the join of their parser nodes (`cache.join`), the first of
// them keeping its place. The set of readings is unchanged: the lexer side
// is identical and the parser answers for a union of stacks are the unions
// of the answers. Guarded branches stay as they are (their memories belong
// to one reading). True when anything was folded.
template <class Cache>
bool full_walk_join_branches_same_lexer(Cache& cache, FullWalkBranches& list) {
  bool folded = false;
  absl::InlinedVector<std::uint32_t, 8> members;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].unguarded()) continue;
    members.clear();
    members.push_back(list[i].parser);
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[j].unguarded() && list[j].lexer == list[i].lexer) members.push_back(list[j].parser);
    }
    if (members.size() < 2) continue;
    list[i].parser = cache.join(std::span<const std::uint32_t>(members.data(), members.size()));
    std::size_t keep = i + 1;
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[j].unguarded() && list[j].lexer == list[i].lexer) continue;
      if (keep != j) list[keep] = std::move(list[j]);
      ++keep;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    folded = true;
  }
  return folded;
}

}  // namespace kestrix::runtime::dynamic_mask
