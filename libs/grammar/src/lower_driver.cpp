// The lowering driver: NamedGrammar in, GrammarDef out, in a fixed order of
// steps (validation, setup, expression-automaton precomputation, rule
// lowering, finish). The first failure ends the call and nothing of its state
// survives.
//
// Ids: named nonterminals first, in rule order; anonymous nonterminals after
// them in creation order; terminals in order of first need. Expression
// automata are determinised up front, in parallel on the calling thread's
// pool only above two thresholds, each result written to its own slot so the
// outcome never depends on scheduling.
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/env.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/expr_nfa.h"
#include "lowerer.h"

namespace kestrix::grammar {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::uint64_t threshold_from_env(const char* name, std::uint64_t def) {
  auto v = base::env_get(name);
  if (!v || !base::is_valid_utf8(*v)) return def;
  std::string_view s = base::trim_unicode_whitespace(*v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return def;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return def;
    n = n * 10 + d;
  }
  return n;
}

struct Candidate {
  std::size_t rule_index;
  const ExprNFA* nfa;
};

// Determinises candidates [lo, hi) into their slots, halving with fork-join.
void determinize_range(const std::vector<Candidate>& cands, std::vector<std::optional<finite_automata::DFA>>& out,
                       std::size_t lo, std::size_t hi) {
  if (hi - lo == 1) {
    out[lo] = determinize_and_minimize(*cands[lo].nfa);
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  base::join([&] { determinize_range(cands, out, lo, mid); }, [&] { determinize_range(cands, out, mid, hi); });
}

}  // namespace

std::size_t grammar_expr_node_count(const GrammarExpr& root) {
  std::size_t count = 0;
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    ++count;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, gx::Group>) stack.push_back(&*v.inner);
          else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>)
            for (const auto& c : v.items) stack.push_back(&c);
          else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
            stack.push_back(&*v.left);
            stack.push_back(&*v.right);
          } else if constexpr (std::is_same_v<T, gx::Quantified>) stack.push_back(&*v.item);
          else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
            for (const auto& it : v.items) stack.push_back(&it.expr);
            stack.push_back(&*v.separator);
          }
        },
        e->variant());
  }
  return count;
}

void collect_terminal_rule_refs(const GrammarExpr& root, std::unordered_set<std::string>& names) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, gx::Ref>) names.insert(v.name);
          else if constexpr (std::is_same_v<T, gx::Group>) stack.push_back(&*v.inner);
          else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>)
            for (const auto& c : v.items) stack.push_back(&c);
          else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
            stack.push_back(&*v.left);
            stack.push_back(&*v.right);
          } else if constexpr (std::is_same_v<T, gx::Quantified>) stack.push_back(&*v.item);
          else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
            for (const auto& it : v.items) stack.push_back(&it.expr);
            stack.push_back(&*v.separator);
          } else if constexpr (std::is_same_v<T, gx::Automaton>)
            for (const auto& c : v.nfa->symbols) stack.push_back(&c);
        },
        e->variant());
  }
}

GResult<GrammarDef> lower(const NamedGrammar& grammar) {
  return lower_with_resolved_terminal_exprs_impl(grammar, std::nullopt, std::nullopt);
}

GResult<GrammarDef> lower_with_resolved_terminal_exprs(const NamedGrammar& grammar,
                                                       std::map<std::string, lexer::Expr> resolved) {
  return lower_with_resolved_terminal_exprs_impl(grammar, std::move(resolved), std::nullopt);
}

GResult<GrammarDef> lower_with_resolved_terminal_exprs_impl(
    const NamedGrammar& grammar, std::optional<std::map<std::string, lexer::Expr>> resolved,
    std::optional<LoweringOptions> options) {
  const bool summary = base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  auto timer = [](bool on) { return on ? Clock::now() : Clock::time_point{}; };
  auto elapsed = [](bool on, Clock::time_point t) { return on ? ms_since(t) : 0.0; };

  // 1. Validation. The depth check comes first so that every later walk,
  // recursive or not, runs over trees of bounded nesting.
  const auto t_validate = timer(summary);
  if (auto r = check_grammar_depth(grammar); !r.ok()) return base::Err{std::move(r).error()};
  for (const auto& rule : grammar.rules)
    if (auto r = validate_expr_nfa_placement(rule.expr, rule.name); !r.ok()) return base::Err{std::move(r).error()};
  const double validate_ms = elapsed(summary, t_validate);

  // 2. Setup.
  const bool detail = base::env_present("KESTRIX_PROFILE_AST_LOWER_DETAIL");
  const auto t_setup = timer(summary);
  Lowerer l(options);
  double named_exprs_ms = 0, named_terminal_ms = 0, nullable_ms = 0, internal_names_ms = 0, named_ids_ms = 0,
         terminal_bodies_ms = 0;
  std::size_t nodes = 0;
  for (const auto& rule : grammar.rules) nodes += grammar_expr_node_count(rule.expr);
  l.memoize_lowering = nodes > 2047;
  if (resolved)
    for (auto& [name, expr] : *resolved) l.resolved_terminal_exprs[name] = std::make_shared<const lexer::SharedExpr>(std::move(expr));
  auto t = timer(detail);
  for (const auto& rule : grammar.rules) l.named_exprs[rule.name] = &rule.expr;
  named_exprs_ms = elapsed(detail, t);
  t = timer(detail);
  for (const auto& rule : grammar.rules) l.rule_is_terminal[rule.name] = rule.is_terminal;
  named_terminal_ms = elapsed(detail, t);
  t = timer(detail);
  for (const auto& rule : grammar.rules) l.nullable_rules[rule.name] = false;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& rule : grammar.rules) {
      if (l.nullable_rules[rule.name]) continue;
      if (grammar_expr_is_nullable(rule.expr, l.nullable_rules)) {
        l.nullable_rules[rule.name] = true;
        changed = true;
      }
    }
  }
  nullable_ms = elapsed(detail, t);
  t = timer(detail);
  for (const auto& rule : grammar.rules)
    if (rule.is_terminal && rule.is_internal) l.internal_terminal_names.insert(rule.name);
  internal_names_ms = elapsed(detail, t);
  t = timer(detail);
  for (const auto& rule : grammar.rules)
    if (!(rule.is_terminal && rule.is_internal)) l.nonterminal_id(rule.name);
  named_ids_ms = elapsed(detail, t);
  t = timer(detail);
  for (const auto& rule : grammar.rules)
    if (rule.is_terminal) l.terminal_bodies[rule.name] = &rule.expr;
  terminal_bodies_ms = elapsed(detail, t);
  std::unordered_set<std::string> referenced;
  for (const auto& rule : grammar.rules)
    if (rule.is_terminal) collect_terminal_rule_refs(rule.expr, referenced);
  const double setup_ms = elapsed(summary, t_setup);

  // 3. Expression-DFA precomputation.
  const bool detail2 = base::env_present("KESTRIX_PROFILE_AST_LOWER_DETAIL");
  const auto t_rules = timer(summary);
  std::vector<Candidate> cands;
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
    const auto& rule = grammar.rules[i];
    const auto* a = rule.expr.as<gx::Automaton>();
    if (rule.is_terminal || !a || a->nfa->emit_direct) continue;
    if (a->nfa->is_minimized && a->nfa->minimized_dfa && a->nfa->minimized_dfa->compute_is_acyclic()) continue;
    cands.push_back({i, &*a->nfa});
  }
  std::vector<std::optional<finite_automata::DFA>> dfas(cands.size());
  if (!cands.empty()) {
    const std::uint64_t min_cands = threshold_from_env("KESTRIX_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", 4);
    const std::uint64_t min_work = threshold_from_env("KESTRIX_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", 512);
    std::uint64_t work = 0;
    for (const auto& c : cands) {
      work += c.nfa->nfa.states.size();
      for (const auto& st : c.nfa->nfa.states) work += st.transitions.size();
    }
    const int threads = oneapi::tbb::this_task_arena::max_concurrency();
    if (threads < 2 || (cands.size() < min_cands && work < min_work)) {
      for (std::size_t i = 0; i < cands.size(); ++i) dfas[i] = determinize_and_minimize(*cands[i].nfa);
    } else {
      determinize_range(cands, dfas, 0, cands.size());
    }
  }
  std::unordered_map<std::size_t, std::size_t> dfa_of_rule;
  for (std::size_t i = 0; i < cands.size(); ++i) dfa_of_rule[cands[i].rule_index] = i;

  // 4. Rule lowering.
  double terminal_rule_ms = 0, expr_nfa_rule_ms = 0, other_rule_ms = 0;
  std::uint64_t expr_nfa_rules = 0, expr_nfa_states = 0, expr_nfa_transitions = 0;
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
    const auto& rule = grammar.rules[i];
    const auto tr = timer(detail2);
    if (rule.is_terminal) {
      if (const auto* sp = rule.expr.as<gx::SpecialToken>()) {
        if (rule.is_internal) return gerr(fmt::format("internal terminal {} cannot be a special LLM token", rule.name));
        const std::uint32_t n = l.nonterminal_id(rule.name);
        const std::uint32_t tid = l.special_terminal_id(rule.name, sp->token_id);
        l.emit_rule(n, {Symbol::terminal(tid)});
        terminal_rule_ms += elapsed(detail2, tr);
        continue;
      }
      lexer::Expr expr;
      if (auto it = l.resolved_terminal_exprs.find(rule.name); it != l.resolved_terminal_exprs.end()) {
        expr = it->second->expr;
      } else {
        auto r = l.resolve_terminal_expr(&rule.name, rule.expr);
        if (!r.ok()) return base::Err{std::move(r).error()};
        expr = std::move(r).value();
      }
      if (referenced.count(rule.name) && !l.resolved_terminal_exprs.count(rule.name))
        l.resolved_terminal_exprs[rule.name] = std::make_shared<const lexer::SharedExpr>(expr);
      if (rule.is_internal) continue;
      const std::uint32_t n = l.nonterminal_id(rule.name);
      const std::uint32_t tid = l.register_terminal_expr(rule.name, std::move(expr));
      l.emit_rule(n, {Symbol::terminal(tid)});
      terminal_rule_ms += elapsed(detail2, tr);
      continue;
    }
    const std::uint32_t n = l.nonterminal_id(rule.name);
    GResult<void> r;
    const GrammarExpr& body = rule.expr;
    auto terminalish = [&](const GrammarExpr& x) -> GResult<Symbol> { return l.lower_expr_terminalish(x); };
    auto emit_seq = [&](const gx::Sequence& seq) -> GResult<void> {
      std::vector<Symbol> rhs;
      for (const auto& item : seq.items) {
        auto s = terminalish(item);
        if (!s.ok()) return base::Err{std::move(s).error()};
        rhs.push_back(s.value());
      }
      l.emit_rule(n, std::move(rhs));
      return {};
    };
    auto emit_one = [&](const GrammarExpr& x) -> GResult<void> {
      auto s = terminalish(x);
      if (!s.ok()) return base::Err{std::move(s).error()};
      l.emit_rule(n, {s.value()});
      return {};
    };
    if (const auto* g = body.as<gx::Group>()) {
      r = emit_one(*g->inner);
    } else if (const auto* seq = body.as<gx::Sequence>()) {
      r = emit_seq(*seq);
    } else if (const auto* ch = body.as<gx::Choice>()) {
      for (const auto& alt : ch->items) {
        r = alt.as<gx::Sequence>() ? emit_seq(*alt.as<gx::Sequence>()) : emit_one(alt);
        if (!r.ok()) break;
      }
    } else if (const auto* q = body.as<gx::Quantified>()) {
      const auto [kind, item] = fold_nested_quantifiers(q->quantifier.kind, *q->item, &l);
      switch (kind) {
        case Quantifier::Kind::Optional:
          l.emit_rule(n, {});
          r = emit_one(*item);
          break;
        case Quantifier::Kind::ZeroOrMore:
        case Quantifier::Kind::OneOrMore: {
          auto s = terminalish(*item);
          if (!s.ok()) return base::Err{std::move(s).error()};
          if (kind == Quantifier::Kind::ZeroOrMore) l.emit_rule(n, {});
          else l.emit_rule(n, {s.value()});
          l.emit_rule(n, l.repeat_rhs(n, s.value()));
          break;
        }
        case Quantifier::Kind::Range:
          r = l.emit_repeat_range(n, *q->item, q->quantifier.min, q->quantifier.max);
          break;
      }
    } else if (const auto* a = body.as<gx::Automaton>()) {
      ++expr_nfa_rules;
      expr_nfa_states += a->nfa->nfa.states.size();
      for (const auto& st : a->nfa->nfa.states)
        for (const auto& [_, targets] : st.transitions) expr_nfa_transitions += targets.size();
      if (auto it = dfa_of_rule.find(i); it != dfa_of_rule.end()) r = l.emit_expr_dfa_leftlinear(n, *a->nfa, *dfas[it->second]);
      else r = l.emit_expr_nfa(n, *a->nfa);
    } else {
      r = emit_one(body);
    }
    if (!r.ok()) return base::Err{std::move(r).error()};
    if (body.as<gx::Automaton>()) expr_nfa_rule_ms += elapsed(detail2, tr);
    else other_rule_ms += elapsed(detail2, tr);
  }
  const double rule_lowering_ms = elapsed(summary, t_rules);

  // 5. Finish.
  const auto t_finish = timer(summary);
  GrammarDef out;
  auto start = l.nonterminal_ids.find(grammar.start);
  if (start == l.nonterminal_ids.end()) return gerr(fmt::format("undefined start rule: {}", grammar.start));
  out.start = start->second;
  for (const auto& [name, id] : l.nonterminal_ids)
    if (name.size() <= 1 || name.rfind("__", 0) != 0) out.nonterminal_names[id] = name;
  if (grammar.ignore_terminal) {
    if (auto it = l.terminal_ids.find(*grammar.ignore_terminal); it != l.terminal_ids.end()) {
      if (l.terminals[it->second].kind() == Terminal::Kind::SpecialToken)
        return gerr("a special LLM token terminal cannot be the ignore terminal");
      out.ignore_terminal = it->second;
    }
  }
  for (const auto& [name, group] : grammar.terminal_lexer_partitions) {
    auto it = l.terminal_ids.find(name);
    if (it == l.terminal_ids.end())
      return gerr(fmt::format("lexer group references unknown or non-emitting terminal '{}'", name));
    auto [pos, fresh] = out.lexer_partitions.emplace(it->second, group);
    if (!fresh && pos->second != group)
      return gerr(fmt::format("terminal '{}' is assigned to both lexer groups '{}' and '{}'", name, pos->second, group));
  }
  // Literal terminals by their bytes, ids ascending: a schema with a
  // partition per object key would otherwise compare every key with every
  // terminal.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> literal_ids;
  if (!grammar.literal_lexer_partitions.empty()) {
    for (const auto& term : l.terminals) {
      if (const auto* lit = term.as<term::Literal>()) literal_ids[std::string_view(lit->bytes)].push_back(lit->id);
    }
  }
  for (const auto& [bytes, group] : grammar.literal_lexer_partitions) {
    const auto ids = literal_ids.find(std::string_view(bytes));
    if (ids == literal_ids.end()) continue;
    for (const std::uint32_t id : ids->second) {
      auto [pos, fresh] = out.lexer_partitions.emplace(id, group);
      if (!fresh && pos->second != group)
        return gerr(fmt::format("anonymous literal {} is assigned to both lexer groups '{}' and '{}'",
                                base::quote_debug(base::utf8_lossy(std::string_view(bytes))), pos->second, group));
    }
  }
  if (grammar.default_lexer_partition)
    for (std::uint32_t id = 0; id < l.terminals.size(); ++id) out.lexer_partitions.emplace(id, *grammar.default_lexer_partition);
  const auto t_dedup = timer(detail2);
  {
    // Keep the first of every set of equal rules, in order.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
    std::vector<Rule> kept;
    kept.reserve(l.rules.size());
    for (auto& rule : l.rules) {
      base::WordHasher h;
      h.add(rule.lhs);
      for (const auto& s : rule.rhs) h.add((static_cast<std::uint64_t>(s.kind) << 32) | s.id);
      auto& bucket = seen[h.finish()];
      bool dup = false;
      for (std::size_t k : bucket) dup = dup || kept[k] == rule;
      if (dup) continue;
      bucket.push_back(kept.size());
      kept.push_back(std::move(rule));
    }
    l.rules = std::move(kept);
  }
  const double dedup_ms = elapsed(detail2, t_dedup);
  const double finish_ms = elapsed(summary, t_finish);

  // 6. Profile lines.
  if (summary) {
    std::size_t terminal_rules = 0;
    for (const auto& rule : grammar.rules) terminal_rules += rule.is_terminal ? 1 : 0;
    fmt::print(stderr,
               "[kestrix/profile][grammar_ast_lower] named_rules={} terminals={} generated_rules={} validate_ms={:.3} "
               "setup_ms={:.3} rule_lowering_ms={:.3} finish_ms={:.3}\n",
               grammar.rules.size(), terminal_rules, l.rules.size(), validate_ms, setup_ms, rule_lowering_ms, finish_ms);
  }
  if (detail2)
    fmt::print(stderr,
               "[kestrix/profile][grammar_ast_lower_detail] named_exprs_ms={:.3} named_terminal_ms={:.3} "
               "nullable_ms={:.3} internal_names_ms={:.3} named_ids_ms={:.3} terminal_bodies_ms={:.3} "
               "terminal_rule_ms={:.3} expr_nfa_rule_ms={:.3} other_rule_ms={:.3} dedup_ms={:.3} expr_nfa_rules={} "
               "expr_nfa_states={} expr_nfa_transitions={}\n",
               named_exprs_ms, named_terminal_ms, nullable_ms, internal_names_ms, named_ids_ms, terminal_bodies_ms,
               terminal_rule_ms, expr_nfa_rule_ms, other_rule_ms, dedup_ms, expr_nfa_rules, expr_nfa_states,
               expr_nfa_transitions);

  // 7. Result.
  for (const auto& rule : grammar.rules)
    if (rule.is_terminal && rule.name.rfind("json_string_complex_pattern_", 0) == 0)
      out.requires_global_terminal_observation = true;
  out.rules = std::move(l.rules);
  out.terminals = std::move(l.terminals);
  out.terminal_names = std::move(l.terminal_names);
  out.direct_regular_automaton = std::move(l.direct_regular_automaton);
  return out;
}

}  // namespace kestrix::grammar
