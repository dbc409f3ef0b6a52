// The hot scalar lane: a lean pass of the generic walk for its most common
// start, one unguarded root on the configuration table.
//
// The general walk carries scalar, pair and multi states per depth, guards,
// probes and three output forms. Most walks from one root never leave one or
// two plain branches, so the lane keeps exactly that per depth (a lexer
// coordinate and a parser node, or two of each), steps hot cells by one row
// read, and works subtractively on an output that starts with every token
// allowed: it clears what it proves disallowed and touches nothing else.
//
// Whatever it cannot hold it hands back: a step that leaves a guarded branch
// or more than two branches, a parser error, a dead branch at the end of an
// edge, a trie with empty edges. The lane then declines, the caller resets
// the output to every token and runs the general walk from the start. So
// the lane either computes exactly the general walk's mask or declines; it
// never writes half a mask that anybody reads.
//
// The conditioned check after plain steps is the general walk's prefix
// probe: a coordinate that can no longer end a token on its node kills its
// whole subtree. It is rationed by the same budget (checks in a row that
// removed nothing), and with dead-skip off a failed check leaves a dead
// branch that the next byte skips.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "runtime/dynamic_mask/branch_merge.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/finalizers.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/walk_endpoints.h"

namespace kestrix::runtime::dynamic_mask {

// The token-boundary test of (coordinate c, parser node p), memoised per
// node: may a token end here? Flat tables read the future set; the
// configuration table first tries the node's short future list.
template <class T>
bool full_walk_boundary_allowed(FullWalkParserCache& cache, const Constraint& constraint, T& table, std::uint32_t c,
                                std::uint32_t p) {
  const bool profile = cache.profile();
  if constexpr (!kFullWalkConfigTable<T>) {
    // Flat tables: one byte per (node, state) in the node's row.
    if (!profile) {
      if (std::uint8_t* memo = cache.state_memo(p, c)) {
        if (*memo != kBoundaryUnknown) return *memo == kBoundaryAllowed;
        const bool allowed = cache.token_boundary_allowed_hot(constraint, table, c, p);
        // The admitted-set build may have added nodes: look the row up again.
        *cache.state_memo(p, c) = allowed ? kBoundaryAllowed : kBoundaryBlocked;
        return allowed;
      }
    }
  }
  if (profile) ++cache.boundary_calls;
  const std::uint8_t memo = cache.boundary_memo(p, c);
  if (memo == kBoundaryAllowed || memo == kBoundaryBlocked) {
    if (profile) ++cache.boundary_hits;
    return memo == kBoundaryAllowed;
  }
  if (profile) ++cache.boundary_misses;
  bool allowed = false;
  if constexpr (kFullWalkConfigTable<T>) {
    const std::uint8_t narrow = cache.narrow_boundary_allowed(constraint, table, c, p);
    allowed = narrow == kNarrowDecline ? cache.token_boundary_allowed_hot(constraint, table, c, p) : narrow == kNarrowYes;
  } else {
    allowed = cache.token_boundary_allowed_hot(constraint, table, c, p);
  }
  cache.set_boundary_memo(p, c, allowed ? kBoundaryAllowed : kBoundaryBlocked);
  return allowed;
}

// One byte of the lane's state, as the lane can hold it.
struct HotLaneStep {
  enum class Kind : std::uint8_t {
    Dead,           // no branch survives
    Scalar,         // one plain branch by a plain step: the conditioned check may run
    ScalarNoCheck,  // one plain branch out of a finalizer or a collapse
    Pair,           // two plain branches
    Decline,        // the lane cannot hold the result
  };
  Kind kind = Kind::Dead;
  std::array<std::uint32_t, 4> v{};  // (lexer, parser) or (lexer1, parser1, lexer2, parser2)

  static HotLaneStep dead() { return {}; }
  static HotLaneStep decline() { return {Kind::Decline, {}}; }
  static HotLaneStep scalar(std::uint32_t l, std::uint32_t p) { return {Kind::Scalar, {l, p, 0, 0}}; }
  static HotLaneStep scalar_no_check(std::uint32_t l, std::uint32_t p) { return {Kind::ScalarNoCheck, {l, p, 0, 0}}; }
  static HotLaneStep pair(std::uint32_t l1, std::uint32_t p1, std::uint32_t l2, std::uint32_t p2) {
    return {Kind::Pair, {l1, p1, l2, p2}};
  }
  friend bool operator==(const HotLaneStep&, const HotLaneStep&) = default;
};

// What the escapes need besides the branch: the reset coordinate, the walk's
// table and parser cache, the constraint and the lane's pair-union memo.
template <class T>
struct HotLaneContext {
  std::uint32_t reset = 0;
  T& table;
  FullWalkParserCache& cache;
  const Constraint& constraint;
  FullWalkPairUnionMemo& unions;
};

namespace hot_lane_detail {

// Lane branch words: dead, and a pair held beside (both nodes equal or not).
inline constexpr std::uint32_t kDead = 0xFFFFFFFFu;
inline constexpr std::uint32_t kPairMark = 0xFFFFFFFCu;

// Two plain branches as one when they share a node and their coordinates
// have a union, else as a pair in the given order.
template <class T>
HotLaneStep collapse(HotLaneContext<T>& x, std::uint32_t l1, std::uint32_t p1, std::uint32_t l2, std::uint32_t p2) {
  if (p1 == p2) {
    if (const auto u = full_walk_projection_union_two(x.table, x.unions, l1, l2)) {
      return HotLaneStep::scalar_no_check(*u, p1);
    }
  }
  return HotLaneStep::pair(l1, p1, l2, p2);
}

template <class T>
HotLaneStep from_two(HotLaneContext<T>& x, const FullWalkBranch& a, const FullWalkBranch& b) {
  if (!a.unguarded() || !b.unguarded()) return HotLaneStep::decline();
  return collapse(x, a.lexer, a.parser, b.lexer, b.parser);
}

// The general finalizer's split, reduced to what the lane holds.
template <class T>
HotLaneStep from_finalizer(HotLaneContext<T>& x, std::uint32_t t, std::uint32_t p) {
  auto split = full_walk_scalar_finalizer(t, p, x.reset, x.table, x.cache, x.constraint);
  if (!split.ok()) return HotLaneStep::decline();
  const FinalizerBranches& f = split.value();
  if (const auto* one = std::get_if<FinalizerBranches::One>(&f.value)) {
    if (!one->branch.unguarded()) return HotLaneStep::decline();
    return HotLaneStep::scalar_no_check(one->branch.lexer, one->branch.parser);
  }
  if (const auto* two = std::get_if<FinalizerBranches::Two>(&f.value)) return from_two(x, two->first, two->second);
  const FullWalkBranches& list = std::get<FinalizerBranches::Many>(f.value).list;
  if (list.size() == 2) return from_two(x, list[0], list[1]);
  return HotLaneStep::decline();
}

}  // namespace hot_lane_detail

// Steps the plain branch (s, p) by `byte`.
//
// A plain step is `Scalar`. A target completing one terminal f takes the
// quick path when f is the ignore terminal or the target cannot continue
// past f: the node by f (or the same node for the ignore terminal) restarts
// at its reset coordinate beside the continuing target. Otherwise the
// general split decides, and a reset branch that needs a prune memory
// declines. Several terminals go through the general finalizer.
template <class T>
HotLaneStep full_walk_hot_lane_scalar_escape(HotLaneContext<T>& x, std::uint32_t s, std::uint8_t byte,
                                             std::uint32_t p) {
  using finalizer_detail::parser_advance;
  using finalizer_detail::reset_lexer_for;
  const std::optional<CellStep> step = x.table.cell(s, byte);
  if (!step) return HotLaneStep::dead();
  const std::uint32_t t = step->successor;
  if (!step->finalizer) return HotLaneStep::scalar(t, p);
  const TerminalList terminals = x.table.matched_terminals(t);
  if (terminals.size() != 1 || terminals[0] == 0xFFFFFFFEu) return hot_lane_detail::from_finalizer(x, t, p);
  const std::uint32_t f = terminals[0];
  const bool ignored = x.constraint.ignore_terminal == f;
  const bool continues = x.table.single_finalizer_continues(t);

  std::uint32_t q = p;
  if (!ignored) {
    auto next = parser_advance(x.cache, x.constraint, p, f);
    if (!next.ok()) return HotLaneStep::decline();
    if (!next.value()) return HotLaneStep::scalar_no_check(t, p);
    q = *next.value();
  }
  auto reset_q = reset_lexer_for(x.table, x.cache, x.constraint, x.reset, q);
  if (!reset_q.ok()) return HotLaneStep::decline();
  const std::uint32_t r = reset_q.value();
  if (ignored || !continues) {
    // Quick path: no memory is needed.
    if (q != p) return HotLaneStep::pair(r, q, t, p);
    if (t == r) return HotLaneStep::scalar_no_check(t, p);
  }
  FullWalkPruneGuard memory;
  if (!ignored && continues) memory = full_walk_remember_terminal_match(FullWalkPruneGuard{}, x.table, t, f);
  const FullWalkBranch reset_branch{r, q, memory};
  const FullWalkBranch continuing{t, p, std::nullopt};
  if (reset_branch == continuing) return HotLaneStep::scalar_no_check(t, p);
  return hot_lane_detail::from_two(x, reset_branch, continuing);
}

// Steps the two plain branches (l1, p1) and (l2, p2) by `byte`.
template <class T>
HotLaneStep full_walk_hot_lane_two_escape(HotLaneContext<T>& x, std::uint32_t l1, std::uint32_t p1, std::uint32_t l2,
                                          std::uint32_t p2, std::uint8_t byte) {
  const std::optional<CellStep> c1 = x.table.cell(l1, byte);
  const std::optional<CellStep> c2 = x.table.cell(l2, byte);
  if (!c1 && !c2) return HotLaneStep::dead();
  const bool finalizes = (c1 && c1->finalizer) || (c2 && c2->finalizer);
  if (!finalizes) {
    if (!c2) return HotLaneStep::scalar_no_check(c1->successor, p1);
    if (!c1) return HotLaneStep::scalar_no_check(c2->successor, p2);
    if (c1->successor == c2->successor && p1 == p2) return HotLaneStep::scalar_no_check(c1->successor, p1);
    return hot_lane_detail::collapse(x, c1->successor, p1, c2->successor, p2);
  }
  auto two = full_walk_step_two_finalizing({p1, p2}, c1, c2, x.reset, x.table, x.cache, x.constraint);
  if (!two.ok()) return HotLaneStep::decline();
  using R = FullWalkTwoStep;
  const R& r = two.value();
  if (std::holds_alternative<R::Dead>(r.value)) return HotLaneStep::dead();
  if (const auto* s = std::get_if<R::Scalar>(&r.value)) return HotLaneStep::scalar_no_check(s->lexer, s->parser);
  if (const auto* pr = std::get_if<R::Pair>(&r.value)) {
    return hot_lane_detail::collapse(x, pr->first.lexer, pr->first.parser, pr->second.lexer, pr->second.parser);
  }
  return HotLaneStep::decline();
}

// The lane's settings, derived from the walk's.
struct HotLaneSettings {
  bool dead_skip = true;
  bool conditioned = true;
  std::optional<std::uint32_t> budget = 4;
};

enum class HotLaneOutcome : std::uint8_t { Completed, Declined };

// Lane runs on the calling thread by outcome, for tests that check which
// walks the lane served.
struct HotLaneCounts {
  std::uint64_t completed = 0;
  std::uint64_t declined = 0;
};
HotLaneCounts& hot_lane_counts();

// Runs the lane over the whole op stream of `trie` from the plain root
// (`root_lexer`, `root_parser`). `out` must be in its full form with every
// token set; on Completed it holds the walk's mask (before the special-token
// finish), on Declined its words are partly cleared and must be reset.
template <class T>
HotLaneOutcome try_full_walk_hot_scalar_edges(const HotLaneSettings& settings, const DynamicMaskTrie& trie,
                                              std::uint32_t root_lexer, std::uint32_t root_parser,
                                              HotLaneContext<T>& x, FullWalkOutput& out) {
  using Op = DynamicMaskTrieFullWalkOp;
  using hot_lane_detail::kDead;
  using hot_lane_detail::kPairMark;
  const auto& ops = trie.full_walk_ops;
  if (ops.empty()) return HotLaneOutcome::Completed;

  struct Slot {
    std::uint32_t lexer = kDead;
    std::uint32_t parser = 0;
    std::array<std::uint32_t, 4> pair{};
  };
  absl::InlinedVector<Slot, 256> slots(std::size_t{trie.full_walk_max_parent_depth} + 2);
  slots[0].lexer = root_lexer;
  slots[0].parser = root_parser;
  const std::uint32_t root_adjust = (!trie.nodes.empty() && trie.nodes[0].token_id) ? 1u : 0u;

  // Current branch: lexer kDead (dead), kPairMark (pair in `pair`), else
  // scalar (lexer, parser).
  std::uint32_t lexer = kDead;
  std::uint32_t parser = 0;
  std::array<std::uint32_t, 4> pair{};
  std::uint32_t cursor = 0;
  std::uint32_t counter = 0;
  bool checking = settings.conditioned;
  // Two most recent token-end answers, by (parser << 32 | lexer).
  std::array<std::pair<std::uint64_t, bool>, 2> ends{{{~std::uint64_t{0}, false}, {~std::uint64_t{0}, false}}};

  const auto initial = [&](std::uint32_t l, std::uint32_t p) {
    if (l == x.reset) return true;
    const std::optional<std::uint32_t>& i = x.cache.node(p).initial_lexer;
    return i && *i == l;
  };
  const auto end_allowed = [&](std::uint32_t l, std::uint32_t p) {
    return initial(l, p) || full_walk_boundary_allowed(x.cache, x.constraint, x.table, l, p);
  };
  // Skips the op's edge and the subtree below it, clearing its tokens;
  // returns the next op and whether the subtree held tokens.
  const auto skip = [&](std::uint32_t op, bool* had_tokens) {
    if (op >= trie.full_walk_op_edges.size() || trie.full_walk_op_edges[op] >= trie.walk_edges.size()) {
      base::fail_internal_invariant("index out of range: full-walk op edge");
    }
    const DynamicMaskTrieWalkEdge& e = trie.walk_edges[trie.full_walk_op_edges[op]];
    if (e.child >= trie.nodes.size() || e.subtree_end >= trie.full_walk_edge_op_starts.size()) {
      base::fail_internal_invariant("index out of range: walk edge subtree end");
    }
    const DynamicMaskTrieNode& child = trie.nodes[e.child];
    if (had_tokens) *had_tokens = !out.subtree_tokens(e.child).empty();
    out.dead_subtree(e.child);
    cursor = child.subtree_token_end >= root_adjust ? child.subtree_token_end - root_adjust : 0;
    const std::uint32_t next = trie.full_walk_edge_op_starts[e.subtree_end];
    if (next > ops.size()) base::fail_internal_invariant("index out of range: full-walk op range past the op stream");
    return next;
  };

  std::uint32_t op = 0;
  const std::uint32_t n = static_cast<std::uint32_t>(ops.size());
  while (op < n) {
    const std::uint32_t meta = ops[op].meta;
    const std::uint32_t flags = (meta >> 24) & 0xF;
    const std::uint32_t depth = (meta >> 8) & 0xFFFF;
    if (flags & Op::kEdgeStart) {
      if (depth >= slots.size()) base::fail_internal_invariant("index out of range: walk depth frame");
      const Slot& s = slots[depth];
      if (s.lexer == kDead || s.lexer == 0xFFFFFFFEu) return HotLaneOutcome::Declined;
      if (s.lexer >= kPairMark) {
        lexer = kPairMark;
        pair = s.pair;
      } else {
        lexer = s.lexer;
        parser = s.parser;
      }
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(meta & 0xFF);
    HotLaneStep step;
    if (lexer == kDead) {
      op = skip(op, nullptr);
      continue;
    }
    if ((flags & Op::kByte) == 0) {
      // An empty label: a root partition of a partitioned trie passes the
      // root's branch on unchanged. Builders make empty labels nowhere else.
      if (depth != 0) return HotLaneOutcome::Declined;
      step.kind = HotLaneStep::Kind::ScalarNoCheck;
      step.v = lexer == kPairMark ? pair : std::array<std::uint32_t, 4>{lexer, parser, 0, 0};
      if (lexer == kPairMark) step.kind = HotLaneStep::Kind::Pair;
    } else if (lexer == kPairMark) {
      step = full_walk_hot_lane_two_escape(x, pair[0], pair[1], pair[2], pair[3], byte);
    } else {
      step = full_walk_hot_lane_scalar_escape(x, lexer, byte, parser);
    }
    switch (step.kind) {
      case HotLaneStep::Kind::Decline:
        return HotLaneOutcome::Declined;
      case HotLaneStep::Kind::Dead:
        op = skip(op, nullptr);
        continue;
      case HotLaneStep::Kind::Pair:
        lexer = kPairMark;
        pair = step.v;
        break;
      case HotLaneStep::Kind::ScalarNoCheck:
        lexer = step.v[0];
        parser = step.v[1];
        break;
      case HotLaneStep::Kind::Scalar: {
        lexer = step.v[0];
        parser = step.v[1];
        if (!checking) break;
        if (settings.budget && counter >= *settings.budget) {
          checking = false;
          break;
        }
        if (initial(lexer, parser) || full_walk_boundary_allowed(x.cache, x.constraint, x.table, lexer, parser)) {
          counter = counter == 0xFFFFFFFFu ? counter : counter + 1;
          break;
        }
        if (settings.dead_skip) {
          bool had_tokens = false;
          op = skip(op, &had_tokens);
          counter = had_tokens ? 0 : (counter == 0xFFFFFFFFu ? counter : counter + 1);
          continue;
        }
        lexer = kDead;
        break;
      }
    }
    if ((flags & Op::kEdgeEnd) == 0) {
      ++op;
      if (op >= n) return HotLaneOutcome::Declined;  // the stream ends inside an edge
      continue;
    }
    if (flags & Op::kToken) {
      const std::uint64_t marker = out.marker(cursor);
      ++cursor;
      bool allowed = false;
      if (lexer == kPairMark) {
        allowed = end_allowed(pair[0], pair[1]) || end_allowed(pair[2], pair[3]);
      } else if (lexer != kDead) {
        const std::uint64_t key = (std::uint64_t{parser} << 32) | lexer;
        if (ends[0].first == key) {
          allowed = ends[0].second;
        } else if (ends[1].first == key) {
          allowed = ends[1].second;
          std::swap(ends[0], ends[1]);
        } else {
          allowed = end_allowed(lexer, parser);
          ends[1] = ends[0];
          ends[0] = {key, allowed};
        }
      }
      if (allowed) {
        out.allowed(marker);
      } else {
        out.blocked(marker, lexer == kDead);
      }
    }
    if (lexer == kDead) return HotLaneOutcome::Declined;
    if (depth + 1 >= slots.size()) base::fail_internal_invariant("owned DFS depth exceeds the trie bound");
    {
      Slot& s = slots[depth + 1];
      if (lexer == kPairMark) {
        s.lexer = pair[1] == pair[3] ? 0xFFFFFFFDu : kPairMark;
        s.pair = pair;
      } else {
        s.lexer = lexer;
        s.parser = parser;
      }
    }
    ++op;
  }
  return HotLaneOutcome::Completed;
}

}  // namespace kestrix::runtime::dynamic_mask
