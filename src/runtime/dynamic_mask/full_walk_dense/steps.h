// Stepping the dense walk's branches by one byte, off its single-branch
// plain path: branch lists, many-branch states, the finalizer of one plain
// branch, two plain lanes, the guarded pair, merges of plain branches on
// one parser node, joins of plain branches on one lexer state.
//
// Every operation is generic over the table kind. Results go into branch
// lists only through full_walk_push_unique, so no list holds two equal
// branches and lists keep first-insertion order: per input branch, the
// branches of its completed terminals in the tokenizer's order, then its
// continuation.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/ds/u8set.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/model.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/table.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

// What every step reads besides its input.
template <DenseWalkTable T>
struct StepContext {
  const T& table;
  std::uint32_t restart;  // the lexer state a branch restarts in after a terminal
  FullWalkParserCache& cache;
  const Constraint& constraint;

  bool ignore(std::uint32_t t) const { return constraint.ignore_terminal && *constraint.ignore_terminal == t; }
  [[gnu::always_inline]] bool live(std::uint32_t node, std::uint32_t state) const {
    return cache.row_live_with(constraint, node, state, [&]() -> const ds::BitSet& { return table.futures(state); });
  }
};

// The terminals completed at finalizing state `a`, in the tokenizer's order.
template <DenseWalkTable T>
MatchedTerminals completed_terminals(const T& table, std::uint32_t a) {
  const std::uint32_t code = table.finalizer_code(a);
  if (code == kNoFinalizer) return {};
  if (code == kManyFinalizers) return table.matched_terminals(a);
  return MatchedTerminals{code};
}

// Steps a branch list by `byte`.
template <DenseWalkTable T>
FullWalkBranches full_walk_step_many(const FullWalkBranches& branches, std::uint8_t byte, const StepContext<T>& x) {
  FullWalkBranches out;
  for (const FullWalkBranch& b : branches) {
    // The guard first: a remembered run that completes its terminal again
    // drops the branch (the longer match wins).
    FullWalkPruneGuard guard;
    bool dropped = false;
    for (const GuardPair& p : b.guard) {
      const auto e = x.table.entry(p.state, byte);
      if (e == T::kDead) continue;
      const std::uint32_t s = T::target(e);
      if ((e & T::kFinalizing) != 0) {
        const MatchedTerminals m = completed_terminals(x.table, s);
        bool again = false;
        for (std::uint32_t t : m) again = again || t == p.terminal;
        if (again) {
          dropped = true;
          break;
        }
      }
      if (!x.table.futures(s).contains(p.terminal)) continue;
      const GuardPair q{s, p.terminal};
      bool present = false;
      for (const GuardPair& g : guard) present = present || g == q;
      if (!present) guard.push_back(q);
    }
    if (dropped) continue;
    const auto e = x.table.entry(b.lexer_state, byte);
    if (e == T::kDead) continue;
    const std::uint32_t a = T::target(e);
    if ((e & T::kFinalizing) != 0) {
      for (const std::uint32_t t : completed_terminals(x.table, a)) {
        const std::uint32_t child = x.cache.advance(x.constraint, b.parser_node, t);
        if (child == kNowhere) continue;
        if (x.ignore(t)) {
          full_walk_push_unique(out, FullWalkBranch{guard, x.restart, b.parser_node});
        } else {
          full_walk_push_unique(out, FullWalkBranch{full_walk_remember_terminal_match_futures(guard, x.table.futures(a), a, t), x.restart, child});
        }
      }
    }
    if (x.live(b.parser_node, a)) full_walk_push_unique(out, FullWalkBranch{std::move(guard), a, b.parser_node});
  }
  return out;
}

// Steps a many-branch state by `byte`: the compact form stays compact when
// its three targets are plain, distinct and live.
template <DenseWalkTable T>
FullWalkManyState full_walk_step_many_state(const FullWalkManyState& state, std::uint8_t byte,
                                            const StepContext<T>& x) {
  if (const FullWalkThree* t = state.three()) {
    const auto e1 = x.table.entry(t->states[0], byte);
    const auto e2 = x.table.entry(t->states[1], byte);
    const auto e3 = x.table.entry(t->states[2], byte);
    if (((e1 | e2 | e3) & T::kFinalizing) == 0 && e1 != e2 && e1 != e3 && e2 != e3) {
      const std::uint32_t n = t->parser_node;
      if (x.live(n, e1) && x.live(n, e2) && x.live(n, e3)) {
        return FullWalkManyState{FullWalkThree{{std::uint32_t{e1}, std::uint32_t{e2}, std::uint32_t{e3}}, n}};
      }
    }
    return full_walk_many_state_from_branches(full_walk_step_many(state.expanded(), byte, x));
  }
  return full_walk_many_state_from_branches(full_walk_step_many(*state.branches(), byte, x));
}

// Completes the terminals of plain branch (a, n) that has just moved into
// finalizing state `a`. The continuation (a, n) comes last and, like the
// branches born from terminals, is not tested for liveness here.
template <DenseWalkTable T>
FullWalkBranches full_walk_scalar_finalizer(std::uint32_t a, std::uint32_t n, const StepContext<T>& x) {
  FullWalkBranches out;
  const std::uint32_t code = x.table.finalizer_code(a);
  if (code == kManyFinalizers) {
    for (const std::uint32_t t : x.table.matched_terminals(a)) {
      const std::uint32_t child = x.cache.advance(x.constraint, n, t);
      if (child == kNowhere) continue;
      if (x.ignore(t)) {
        full_walk_push_unique(out, FullWalkBranch{{}, x.restart, n});
      } else {
        full_walk_push_unique(out, FullWalkBranch{full_walk_remember_terminal_match_futures({}, x.table.futures(a), a, t), x.restart, child});
      }
    }
    full_walk_push_unique(out, FullWalkBranch{{}, a, n});
    return out;
  }
  if (code == kNoFinalizer) {
    out.push_back(FullWalkBranch{{}, a, n});
    return out;
  }
  const std::uint32_t child = x.cache.advance(x.constraint, n, code);
  if (child == kNowhere) {
    out.push_back(FullWalkBranch{{}, a, n});
    return out;
  }
  FullWalkBranch fresh{{}, x.restart, child};
  if (!x.ignore(code) && x.table.continues(a)) fresh.guard.push_back(GuardPair{a, code});
  FullWalkBranch cont{{}, a, n};
  if (fresh == cont) {
    out.push_back(std::move(cont));
    return out;
  }
  out.push_back(std::move(fresh));
  out.push_back(std::move(cont));
  return out;
}

// Two plain lanes after one byte (entries `e1`, `e2` on nodes `n1`, `n2`),
// when some entry is dead or finalizing.
template <DenseWalkTable T>
FullWalkBranches full_walk_step_two_finalizing(typename T::Entry e1, std::uint32_t n1, typename T::Entry e2,
                                               std::uint32_t n2, const StepContext<T>& x) {
  FullWalkBranches out;
  const auto lane = [&](typename T::Entry e, std::uint32_t n) {
    if (e == T::kDead) return;
    const std::uint32_t a = T::target(e);
    if ((e & T::kFinalizing) != 0) {
      for (FullWalkBranch& b : full_walk_scalar_finalizer(a, n, x)) full_walk_push_unique(out, std::move(b));
    } else if (x.live(n, a)) {
      full_walk_push_unique(out, FullWalkBranch{{}, a, n});
    }
  };
  lane(e1, n1);
  lane(e2, n2);
  return out;
}

// Folds the plain branches of `list` that share a lexer state into one
// branch on the join of their parser nodes, the first keeping its place.
// The readings are unchanged (same lexer side, parser answers distribute
// over the union of stacks), but the list stays within the lexer states
// where ambiguous terminal splits (a run of '-' read as minus signs or
// decrements) would otherwise multiply the branches with every byte.
// Guarded branches stay as they are. True when anything was folded.
inline bool full_walk_join_branches_same_lexer(FullWalkParserCache& cache, FullWalkBranches& list) {
  bool folded = false;
  absl::InlinedVector<std::uint32_t, 8> members;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].plain()) continue;
    const std::uint32_t state = list[i].lexer_state;
    members.clear();
    members.push_back(list[i].parser_node);
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[j].plain() && list[j].lexer_state == state) members.push_back(list[j].parser_node);
    }
    if (members.size() < 2) continue;
    list[i].parser_node = cache.join(std::span<const std::uint32_t>(members.data(), members.size()));
    std::size_t keep = i + 1;
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      if (list[j].plain() && list[j].lexer_state == state) continue;
      if (keep != j) list[keep] = std::move(list[j]);
      ++keep;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    folded = true;
  }
  return folded;
}

// Table kinds that hold unions of their own states (the lazy-union table):
// their union of lexer states is exact, and ids from base_state_count() on
// are theirs, never the vocabulary's projection states.
template <class T>
concept InterningTable = requires(const T& t, std::span<const std::uint32_t> s) {
  { t.intern_states(s) } -> std::same_as<std::optional<std::uint32_t>>;
  { t.base_state_count() } -> std::same_as<std::uint32_t>;
  { t.liveness_row_states() } -> std::same_as<std::uint32_t>;
};

// One lexer state for the union of `states`: the table's own union when it
// interns them, else the vocabulary's projection state (asked through the
// memos for two and three states). A table's union state has no projection,
// so a failed interning over one keeps the branches apart.
template <DenseWalkTable T>
std::optional<std::uint32_t> full_walk_union_states(const T& table, const DynamicMaskVocab& vocab, PairUnionMemo& pairs,
                                                    TripleUnionMemo& triples, std::span<const std::uint32_t> states) {
  if constexpr (InterningTable<T>) {
    if (const auto u = table.intern_states(states)) return u;
    for (const std::uint32_t s : states) {
      if (s >= table.base_state_count()) return std::nullopt;
    }
  }
  std::optional<std::uint32_t> u;
  if (states.size() == 2) {
    u = full_walk_projection_union_two(vocab, pairs, states[0], states[1]);
  } else if (states.size() == 3) {
    u = full_walk_projection_union_three(vocab, triples, states[0], states[1], states[2]);
  } else {
    u = vocab.mask_projection_state_for_projection_states(states);
  }
  if constexpr (InterningTable<T>) {
    if (u && *u >= table.base_state_count()) return std::nullopt;
  }
  return u;
}

// Merges two or more plain branches on one parser node into one lexer
// state, when the table or the vocabulary has the union state.
template <DenseWalkTable T>
std::optional<std::pair<std::uint32_t, std::uint32_t>> full_walk_merge_branches_same_parser(
    const T& table, const DynamicMaskVocab& vocab, PairUnionMemo& pairs, TripleUnionMemo& triples,
    const FullWalkBranches& list) {
  if (list.size() < 2) return std::nullopt;
  const std::uint32_t node = list[0].parser_node;
  for (const FullWalkBranch& b : list) {
    if (!b.plain() || b.parser_node != node) return std::nullopt;
  }
  absl::InlinedVector<std::uint32_t, 8> states;
  for (const FullWalkBranch& b : list) states.push_back(b.lexer_state);
  const auto u = full_walk_union_states(table, vocab, pairs, triples,
                                        std::span<const std::uint32_t>(states.data(), states.size()));
  if (!u) return std::nullopt;
  return std::pair{*u, node};
}

// A plain lexer state and its pending twin: (s, n) and the branch that
// completing t at s gave, (guard [(s, t)], restart, g).
struct GuardedPair {
  std::uint32_t state = 0;
  std::uint32_t node = 0;
  std::uint32_t pending_node = 0;
  std::uint32_t terminal = 0;
  bool operator==(const GuardedPair&) const = default;
};

// The bytes on which a guarded pair was found to step to itself.
struct GuardedPairIdentity {
  bool set = false;
  GuardedPair pair;
  ds::U8Set bytes;
};

// The pair's two branches as a list.
inline FullWalkBranches guarded_pair_branches(const GuardedPair& g, std::uint32_t restart) {
  FullWalkBranches list;
  list.push_back(FullWalkBranch{{}, g.state, g.node});
  list.push_back(FullWalkBranch{{GuardPair{g.state, g.terminal}}, restart, g.pending_node});
  return list;
}

// The guarded pair a two-branch list stands for, when it is one: a plain
// branch and a pending one at the restart state whose one guard pair sits
// on the plain branch's lexer state.
inline std::optional<GuardedPair> as_guarded_pair(const FullWalkBranches& list, std::uint32_t restart) {
  if (list.size() != 2) return std::nullopt;
  for (int i = 0; i < 2; ++i) {
    const FullWalkBranch& p = list[i];
    const FullWalkBranch& q = list[1 - i];
    if (p.plain() && q.guard.size() == 1 && q.lexer_state == restart && q.guard[0].state == p.lexer_state) {
      return GuardedPair{p.lexer_state, p.parser_node, q.parser_node, q.guard[0].terminal};
    }
  }
  return std::nullopt;
}

// One byte of a guarded pair without the parser when the plain branch
// completes the pair's terminal again and the terminal can keep growing:
// the old pending branch is shadowed by the longer match and the new
// completion yields the pending branch again. That holds only when the
// plain branch's node leads to the pending node by the terminal, which is
// checked (one memoised advance): a pair assembled from unrelated branches
// takes the general step. None when the shortcut does not apply.
template <DenseWalkTable T>
std::optional<GuardedPair> full_walk_step_guarded_pair_bound(const GuardedPair& g, std::uint8_t byte,
                                                             const StepContext<T>& x,
                                                             const GuardedPairIdentity& identity) {
  if (identity.set && identity.pair == g && identity.bytes.contains(byte)) return g;
  const auto e = x.table.entry(g.state, byte);
  if (e == T::kDead || (e & T::kFinalizing) == 0 || x.ignore(g.terminal)) return std::nullopt;
  const std::uint32_t a = T::target(e);
  if (x.table.finalizer_code(a) != g.terminal || !x.table.continues(a)) return std::nullopt;
  if (x.cache.advance(x.constraint, g.node, g.terminal) != g.pending_node) return std::nullopt;
  return GuardedPair{a, g.node, g.pending_node, g.terminal};
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
