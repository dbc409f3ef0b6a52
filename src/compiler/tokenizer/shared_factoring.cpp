// Shared terminal factoring: one factored expression per terminal, with every
// shared sub-expression that is used more than once factored exactly once.
//
// When: before every compile tokenizer is built. Grammars from large schemas
// share sub-expressions between terminals through `Shared` nodes; factoring
// each terminal on its own would factor such a node once per use.
//
// Cost: one walk per terminal to find repeated shared nodes (each shared node
// is entered once), one factoring per repeated node, then one factoring per
// terminal that stops at cached nodes. The repeated nodes, and the terminals
// when one of them is huge, are factored on the caller's thread pool; results
// are gathered in input order so scheduling never shows in the output.
//
// Tricky: `collect` does not enter a shared node the second time it meets
// it, so the nodes inside a repeated node look used once although every use
// of the outer node uses them too. Propagation marks them repeated, so the
// table reflects real use counts before anything is factored.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/lexer/compile/factor.h"
#include "tokenizer_internal.h"

namespace kestrix::compiler {

namespace {

constexpr std::uint64_t kParallelFactorNodeBudget = 65536;

enum class Seen : std::uint8_t { Once = 1, Repeated = 2 };

struct SharedNodeEntry {
  Seen state = Seen::Once;
  std::shared_ptr<const lexer::SharedExpr> node;
};

// Keyed by the identity of the referenced expression; `order` keeps first
// discovery so the repeated list is deterministic.
struct SharedNodeTable {
  absl::flat_hash_map<const lexer::SharedExpr*, SharedNodeEntry> entries;
  std::vector<const lexer::SharedExpr*> order;
};

template <class Visit>
void for_each_child(const lexer::Expr& e, const Visit& visit) {
  using K = lexer::Expr::Kind;
  switch (e.kind()) {
    case K::Intersect:
      visit(*e.as<lexer::expr::Intersect>()->expr);
      visit(*e.as<lexer::expr::Intersect>()->intersect);
      return;
    case K::Exclude:
      visit(*e.as<lexer::expr::Exclude>()->expr);
      visit(*e.as<lexer::expr::Exclude>()->exclude);
      return;
    case K::Seq:
      for (const lexer::Expr& x : e.as<lexer::expr::Seq>()->items) visit(x);
      return;
    case K::Choice:
      for (const lexer::Expr& x : e.as<lexer::expr::Choice>()->items) visit(x);
      return;
    case K::Repeat:
      visit(*e.as<lexer::expr::Repeat>()->expr);
      return;
    default:
      return;
  }
}

}  // namespace

namespace repeated_shared_factor_nodes {

void collect(const lexer::Expr& e, SharedNodeTable& table) {
  if (const auto* s = e.as<lexer::expr::Shared>()) {
    auto [it, inserted] = table.entries.try_emplace(s->node.get(), SharedNodeEntry{Seen::Once, s->node});
    if (!inserted) {
      it->second.state = Seen::Repeated;
      return;
    }
    table.order.push_back(s->node.get());
    collect(s->node->expr, table);
    return;
  }
  for_each_child(e, [&](const lexer::Expr& c) { collect(c, table); });
}

void propagate(const lexer::Expr& e, SharedNodeTable& table, std::vector<const lexer::SharedExpr*>& worklist) {
  if (const auto* s = e.as<lexer::expr::Shared>()) {
    auto it = table.entries.find(s->node.get());
    if (it == table.entries.end()) base::fail_internal_invariant("all reachable shared nodes were discovered");
    if (it->second.state == Seen::Once) {
      it->second.state = Seen::Repeated;
      worklist.push_back(s->node.get());
    }
    return;
  }
  for_each_child(e, [&](const lexer::Expr& c) { propagate(c, table, worklist); });
}

}  // namespace repeated_shared_factor_nodes

bool expression_tree_reaches_budget(const lexer::Expr& e, std::uint64_t& budget) {
  if (budget < 2) {
    budget = 0;
    return true;
  }
  --budget;
  if (const auto* s = e.as<lexer::expr::Shared>()) return expression_tree_reaches_budget(s->node->expr, budget);
  bool reached = false;
  for_each_child(e, [&](const lexer::Expr& c) {
    if (!reached) reached = expression_tree_reaches_budget(c, budget);
  });
  return reached;
}

bool expression_contains_intersection(const lexer::Expr& e) {
  if (e.kind() == lexer::Expr::Kind::Intersect) return true;
  if (const auto* s = e.as<lexer::expr::Shared>()) return expression_contains_intersection(s->node->expr);
  bool found = false;
  for_each_child(e, [&](const lexer::Expr& c) {
    if (!found) found = expression_contains_intersection(c);
  });
  return found;
}

bool current_pool_has_workers() { return oneapi::tbb::this_task_arena::max_concurrency() >= 2; }

std::vector<lexer::Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar) {
  using clock = std::chrono::steady_clock;
  const auto ms_since = [](clock::time_point t) {
    return std::chrono::duration<double, std::milli>(clock::now() - t).count();
  };
  const bool summary = base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const auto total_start = clock::now();
  double collect_ms = 0;
  double shared_factor_ms = 0;
  std::size_t repeated_count = 0;
  lexer::SharedFactorCache replacements;

  if (!base::env_present("KESTRIX_DISABLE_SHARED_FACTORING")) {
    const auto collect_start = clock::now();
    SharedNodeTable table;
    for (const grammar::Terminal& t : grammar.terminals) {
      repeated_shared_factor_nodes::collect(terminal_expr(t), table);
    }
    collect_ms = ms_since(collect_start);

    std::vector<const lexer::SharedExpr*> worklist;
    for (const lexer::SharedExpr* key : table.order) {
      if (table.entries.at(key).state == Seen::Repeated) worklist.push_back(key);
    }
    while (!worklist.empty()) {
      const lexer::SharedExpr* key = worklist.back();
      worklist.pop_back();
      repeated_shared_factor_nodes::propagate(key->expr, table, worklist);
    }

    std::vector<const lexer::SharedExpr*> repeated;
    for (const lexer::SharedExpr* key : table.order) {
      if (table.entries.at(key).state == Seen::Repeated) repeated.push_back(key);
    }
    repeated_count = repeated.size();
    if (!repeated.empty()) {
      const auto factor_start = clock::now();
      std::vector<lexer::Expr> factored = base::parallel_map(repeated.size(), true, [&](std::size_t i) {
        return lexer::Expr::shared(lexer::factor_regex_expr(repeated[i]->expr));
      });
      shared_factor_ms = ms_since(factor_start);
      for (std::size_t i = 0; i < repeated.size(); ++i) replacements.emplace(repeated[i], std::move(factored[i]));
    }
  }

  bool parallel = false;
  if (current_pool_has_workers()) {
    for (const grammar::Terminal& t : grammar.terminals) {
      const auto* e = t.as<grammar::term::Expr>();
      if (e == nullptr) continue;
      std::uint64_t budget = kParallelFactorNodeBudget;
      if (expression_tree_reaches_budget(e->expr, budget)) {
        parallel = true;
        break;
      }
    }
  }
  std::vector<lexer::Expr> out = base::parallel_map(grammar.terminals.size(), parallel, [&](std::size_t i) {
    const lexer::Expr e = terminal_expr(grammar.terminals[i]);
    return replacements.empty() ? lexer::factor_regex_expr(e)
                                : lexer::factor_regex_expr_with_shared_cache(e, replacements);
  });

  if (summary) {
    base::DiagLine(base::diag_prefix::kProfile, "shared_terminal_factoring")
        .kv("repeated", repeated_count)
        .ms("collect_ms", collect_ms)
        .ms("shared_factor_ms", shared_factor_ms)
        .ms("total_ms", ms_since(total_start))
        .to_stderr();
  }
  return out;
}

}  // namespace kestrix::compiler
