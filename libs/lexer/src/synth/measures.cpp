// Expression size and the single-group DFA measures.
//
// Sizes: expressions are trees except for Shared payloads, which form a DAG
// whose tree unfolding can be exponential; each payload is measured once per
// call (keyed by its address, held alive by the expression) and the sums
// saturate instead of wrapping.
//
// Longest remaining match: a depth-first search over live states in
// ascending start order, with an explicit stack so that a long literal
// cannot exhaust the call stack. A live state met again while still on the
// path is a cycle among live states (an unbounded match), and the whole
// answer is none. Linear in states plus transitions.
#include "kestrix/lexer/automata/lexer/synth/measures.h"

#include <limits>

#include <absl/container/flat_hash_map.h>

namespace kestrix::lexer {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t structural_size(const Expr& e, absl::flat_hash_map<const SharedExpr*, std::size_t>& shared) {
  std::size_t n = 1;
  auto add = [&](const Expr& child) { n = saturating_add(n, structural_size(child, shared)); };
  switch (e.kind()) {
    case Expr::Kind::Intersect:
      add(*e.as<expr::Intersect>()->expr);
      add(*e.as<expr::Intersect>()->intersect);
      break;
    case Expr::Kind::Exclude:
      add(*e.as<expr::Exclude>()->expr);
      add(*e.as<expr::Exclude>()->exclude);
      break;
    case Expr::Kind::Seq:
      for (const Expr& x : e.as<expr::Seq>()->items) add(x);
      break;
    case Expr::Kind::Choice:
      for (const Expr& x : e.as<expr::Choice>()->items) add(x);
      break;
    case Expr::Kind::Repeat:
      add(*e.as<expr::Repeat>()->expr);
      break;
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      auto it = shared.find(node);
      if (it == shared.end()) it = shared.emplace(node, structural_size(node->expr, shared)).first;
      n = saturating_add(n, it->second);
      break;
    }
    default:
      break;
  }
  return n;
}

bool accepts(const DFA& dfa, std::uint32_t s) { return dfa.states()[s].finalizers.get(0); }

}  // namespace

std::size_t expr_structural_size(const Expr& e) {
  absl::flat_hash_map<const SharedExpr*, std::size_t> shared;
  return structural_size(e, shared);
}

bool single_group_dfa_state_is_live(const DFA& dfa, std::uint32_t state) {
  const DFAState& st = dfa.state(state);
  return st.finalizers.get(0) || st.possible_future_group_ids.get(0);
}

std::optional<std::vector<std::optional<std::uint32_t>>> single_group_dfa_max_remaining(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  enum : std::uint8_t { kUnvisited, kOnPath, kDone };
  std::vector<std::uint8_t> mark(n, kUnvisited);
  std::vector<std::optional<std::uint32_t>> result(n);
  std::vector<std::optional<std::uint32_t>> best(n);
  auto live = [&](std::uint32_t s) { return s < n && single_group_dfa_state_is_live(dfa, s); };

  // A frame is a state and the index of its next transition to look at.
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (mark[root] != kUnvisited || !live(root)) continue;
    mark[root] = kOnPath;
    best[root] = accepts(dfa, root) ? std::optional<std::uint32_t>(0) : std::nullopt;
    stack.assign(1, {root, 0});
    while (!stack.empty()) {
      auto& [s, next] = stack.back();
      const auto& entries = dfa.states()[s].transitions.entries;
      bool descended = false;
      while (next < entries.size()) {
        const std::uint32_t t = entries[next].second;
        if (!live(t)) {
          ++next;
          continue;
        }
        if (mark[t] == kOnPath) return std::nullopt;
        if (mark[t] == kUnvisited) {
          mark[t] = kOnPath;
          best[t] = accepts(dfa, t) ? std::optional<std::uint32_t>(0) : std::nullopt;
          stack.emplace_back(t, 0);
          descended = true;
          break;
        }
        // Finished target: fold its result in.
        const std::uint32_t r = *result[t];
        if (r == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        best[s] = std::max(best[s].value_or(0), r + 1);
        ++next;
      }
      if (descended) continue;
      const std::uint32_t done = s;
      if (!best[done]) return std::nullopt;
      result[done] = best[done];
      mark[done] = kDone;
      stack.pop_back();
      // The parent now folds this child in and moves past it.
      if (!stack.empty()) {
        auto& [p, pnext] = stack.back();
        const std::uint32_t r = *result[done];
        if (r == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        best[p] = std::max(best[p].value_or(0), r + 1);
        ++pnext;
      }
    }
  }
  return result;
}

}  // namespace kestrix::lexer
