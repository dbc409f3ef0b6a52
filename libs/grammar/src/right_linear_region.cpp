// Right-linear compression of large grammars: the whole grammar when it
// compresses, else one large right-linear region reached from one
// alternative of the start rule, replaced by a rule
// "__kestrix_regular_region_{}" whose body is the region's automaton. Rules
// the start no longer reaches are dropped afterwards.
//
// Applies to grammars read from source text. Cost: per alternative tried, a
// breadth-first discovery over the rules it reaches and one compilation of
// the region; at most one region is compressed per call.
//
// Tricky: the region's automaton holds its own copy of the region's
// language, so region rules that other parts of the grammar still reach stay
// in place; only what became unreachable goes.
#include <deque>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/right_linear.h"

namespace kestrix::grammar {
namespace {

std::string folded_env(const char* name) {
  auto v = base::env_get(name);
  if (!v) return {};
  return base::ascii_lower(base::trim_unicode_whitespace(*v));
}

bool compression_switched_off() {
  const std::string table = folded_env("KESTRIX_GLR_TABLE_CONSTRUCTION");
  for (const char* forced : {"lalr", "legacy", "core-lac", "row-bisim", "legacy-row-bisim"})
    if (table == forced) return true;
  return base::env_true_word("KESTRIX_DISABLE_RIGHT_LINEAR_COMPRESSION", base::WordCase::Folded);
}

}  // namespace

void referenced_names(const GrammarExpr& e, std::set<std::string>& names) {
  std::vector<const GrammarExpr*> stack{&e};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    if (const auto* r = std::get_if<gx::Ref>(&x->variant())) {
      names.insert(r->name);
    }
    for_each_child(*x, [&](const GrammarExpr* c) { stack.push_back(c); });
  }
}

void retain_reachable_rules(NamedGrammar& g) {
  std::unordered_map<std::string, const GrammarExpr*> body;
  for (const auto& r : g.rules) body[r.name] = &r.expr;
  std::set<std::string> visited;
  std::deque<std::string> queue{g.start};
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(name).second) continue;
    auto it = body.find(name);
    if (it == body.end()) continue;
    std::set<std::string> refs;
    referenced_names(*it->second, refs);
    queue.insert(queue.end(), refs.begin(), refs.end());
  }
  std::vector<NamedRule> kept;
  for (auto& r : g.rules)
    if (visited.count(r.name)) kept.push_back(std::move(r));
  g.rules = std::move(kept);
}

bool compress_large_right_linear_grammar(NamedGrammar& g) {
  if (compression_switched_off()) return false;
  if (compress_right_linear_grammar_impl(g, kLeastRightLinearParserRules, true)) return true;
  if (g.ignore_terminal || g.default_lexer_partition || !g.terminal_lexer_partitions.empty() ||
      !g.literal_lexer_partitions.empty())
    return false;
  if (!check_grammar_depth(g).ok()) return false;

  RulesByName by_name;
  std::vector<std::string> parser_names;
  std::set<std::string> parser_set;
  for (const auto& r : g.rules) {
    by_name[r.name] = &r;
    if (r.is_terminal) continue;
    parser_names.push_back(r.name);
    if (!parser_set.insert(r.name).second) return false;  // a name defined twice
  }
  const auto terminals = terminal_names_set(g);
  const MacroTable macros = discover_macros(by_name, terminals, parser_names, g.start);

  auto start_rule = by_name.find(g.start);
  if (start_rule == by_name.end()) return false;
  const auto* start_choice = start_rule->second->expr.as<gx::Choice>();
  if (!start_choice || start_choice->items.empty()) return false;

  struct Found {
    std::size_t alternative;
    std::size_t region_size;
    std::string name;
    ExprNFA automaton;
  };
  std::optional<Found> found;
  for (std::size_t i = 0; i < start_choice->items.size() && !found; ++i) {
    const GrammarExpr alternative = rewrite_macros(start_choice->items[i], terminals, macros);
    std::set<std::string> region;
    std::map<std::string, GrammarExpr> rewritten;
    bool given_up = false;
    const auto first = nonterminal_dependencies(alternative, terminals);
    std::deque<std::string> queue(first.begin(), first.end());
    while (!queue.empty() && !given_up) {
      std::string name = std::move(queue.front());
      queue.pop_front();
      if (macros.count(name) || region.count(name)) continue;
      region.insert(name);
      auto rule = by_name.find(name);
      if (rule == by_name.end()) {
        given_up = true;
        break;
      }
      GrammarExpr body = rewrite_macros(rule->second->expr, terminals, macros);
      const auto deps = nonterminal_dependencies(body, terminals);
      queue.insert(queue.end(), deps.begin(), deps.end());
      rewritten.emplace(name, std::move(body));
    }
    if (given_up || region.size() < kLeastRightLinearParserRules) continue;

    std::string name;
    for (std::size_t counter = 0;; ++counter) {
      name = fmt::format("__kestrix_regular_region_{}", counter);
      if (!by_name.count(name)) break;
    }
    std::set<std::string> names = region;
    names.insert(name);
    auto builder = RightLinearBuilder::create(names, name);
    if (!builder) base::fail_internal_invariant("region rule must have a state");
    bool ok = builder->compile(alternative, *builder->state_of(name), builder->final_state());
    for (const auto& [member, body] : rewritten) {
      if (!ok) break;
      auto state = builder->state_of(member);
      if (!state) base::fail_internal_invariant("region member must have a state");
      ok = builder->compile(body, *state, builder->final_state());
    }
    if (!ok) continue;
    ExprNFA automaton = std::move(*builder).finish();
    automaton.emit_direct = true;
    found = Found{i, region.size(), std::move(name), std::move(automaton)};
  }
  if (!found) return false;

  NamedRule* start = nullptr;
  for (auto& r : g.rules)
    if (!r.is_terminal && r.name == g.start) {
      start = &r;
      break;
    }
  if (!start) base::fail_internal_invariant("start rule existed during partial right-linear discovery");
  auto* choice = std::get_if<gx::Choice>(&start->expr.variant_mut());
  if (!choice || found->alternative >= choice->items.size())
    base::fail_internal_invariant("internal error: entered unreachable code: start rule shape changed during partial compression");
  choice->items[found->alternative] = GrammarExpr::ref(found->name);
  g.rules.push_back(NamedRule{found->name, GrammarExpr::expr_nfa(std::move(found->automaton)), false, true});
  retain_reachable_rules(g);

  if (base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY")) {
    std::size_t remaining = 0;
    for (const auto& r : g.rules) remaining += r.is_terminal ? 0 : 1;
    base::DiagLine(base::diag_prefix::kProfile, "right_linear_partial_compression")
        .kv("selected", "true")
        .kv("compressed_rules", found->region_size)
        .kv("remaining_parser_rules", remaining)
        .to_stderr();
  }
  return true;
}

}  // namespace kestrix::grammar
