// The dynamic compile's road and schedule choices.
//
// What it computes: whether a grammar takes the early-overlap road (large
// grammars whose terminals are cheap to hand to a tokenizer build that runs
// before the grammar is fully prepared), whether it is tiny, and whether a
// tiny grammar is small enough to run its lanes on the one-thread pool.
//
// Costs: the early-overlap charge visits at most as many expression nodes as
// the budget (65536), whatever the size of the expressions: a shared
// sub-expression is charged again at every reference, so the walk is over
// the tree unfolding, but it stops as soon as the budget runs out.
//
// Tricky: the walk uses an explicit stack (expressions from untrusted
// grammars may nest deeply), and the budget must stay strictly positive: a
// cost equal to what remains exhausts it.
#include <algorithm>
#include <limits>
#include <vector>

#include "kestrix/base/env.h"
#include "kestrix/base/pool.h"
#include "kestrix/compiler/dynamic_compile.h"

namespace kestrix::compiler {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t node_cost(const lexer::Expr& e) {
  if (const auto* seq = e.as<lexer::expr::U8Seq>()) return saturating_add(seq->bytes.size(), 1);
  if (const auto* dfa = e.as<lexer::expr::Dfa>()) {
    if (!dfa->dfa) return 1;
    return saturating_add(saturating_add(dfa->dfa->num_states(), 1), dfa->dfa->transition_count());
  }
  return 1;
}

}  // namespace

bool consume_early_overlap_cost(const lexer::Expr& expr, std::uint64_t& remaining) {
  // Children are pushed in reverse so they are visited in order.
  std::vector<const lexer::Expr*> stack{&expr};
  while (!stack.empty()) {
    const lexer::Expr* e = stack.back();
    stack.pop_back();
    const std::uint64_t cost = node_cost(*e);
    if (cost >= remaining) {
      remaining = 0;
      return true;
    }
    remaining -= cost;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, lexer::expr::Intersect>) {
            stack.push_back(&*v.intersect);
            stack.push_back(&*v.expr);
          } else if constexpr (std::is_same_v<V, lexer::expr::Exclude>) {
            stack.push_back(&*v.exclude);
            stack.push_back(&*v.expr);
          } else if constexpr (std::is_same_v<V, lexer::expr::Seq> || std::is_same_v<V, lexer::expr::Choice>) {
            for (auto it = v.items.rbegin(); it != v.items.rend(); ++it) stack.push_back(&*it);
          } else if constexpr (std::is_same_v<V, lexer::expr::Repeat>) {
            stack.push_back(&*v.expr);
          } else if constexpr (std::is_same_v<V, lexer::expr::Shared>) {
            if (v.node) stack.push_back(&v.node->expr);
          }
        },
        e->variant());
  }
  return false;
}

bool early_overlap_terminals_fit_budget(const grammar::GrammarDef& grammar) {
  std::uint64_t remaining = kEarlyOverlapCostBudget;
  for (const auto& t : grammar.terminals) {
    std::uint64_t cost = 1;
    if (const auto* lit = t.as<grammar::term::Literal>()) {
      cost = saturating_add(lit->bytes.size(), 1);
    } else if (const auto* pat = t.as<grammar::term::Pattern>()) {
      cost = saturating_add(pat->pattern.size(), 1);
    } else if (const auto* ex = t.as<grammar::term::Expr>()) {
      if (consume_early_overlap_cost(ex->expr, remaining)) return false;
      continue;
    }
    if (cost >= remaining) return false;
    remaining -= cost;
  }
  return remaining > 0;
}

bool takes_early_overlap_road(const grammar::GrammarDef& grammar) {
  return !base::env_true_word("KESTRIX_DISABLE_DYNAMIC_EARLY_OVERLAP") && !base::macro_parallelism_disabled() &&
         !grammar.direct_regular_automaton && grammar.rules.size() > 64 &&
         early_overlap_terminals_fit_budget(grammar) && !base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK_QUOTIENT");
}

bool is_tiny_dynamic_grammar(const grammar::GrammarDef& grammar) {
  return grammar.terminals.size() <= 16 && grammar.rules.size() <= 64 &&
         (!grammar.direct_regular_automaton || grammar.direct_regular_automaton->states.size() <= 64);
}

bool is_tiny_single_thread(bool tiny, bool large_repeat, unsigned __int128 total_volume,
                           unsigned __int128 max_volume) {
  return tiny && !large_repeat && total_volume <= 4096 && max_volume <= 2048;
}

}  // namespace kestrix::compiler
