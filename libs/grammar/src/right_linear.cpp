// Whole-grammar right-linear compression: the automaton builder, macro
// discovery and expansion, and the compression of every nonterminal rule
// into one automaton rule.
//
// Applies to grammars without an ignore terminal or lexer partitions whose
// nonterminal rules refer to each other only in tail position (after macro
// expansion). Cost: linear in the size of the rules plus the macro
// expansions, each at most 64 nodes.
//
// Tricky: ordered steps never depend on hash-map order: compiled rules get
// states in ascending byte order of their names and macros are discovered
// through a queue seeded in that order. Trees deeper than kMaxGrammarDepth
// are not compressed, which bounds every recursive walk here by that depth
// plus one macro expansion.
#include <deque>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/grammar/right_linear.h"

namespace kestrix::grammar {

std::optional<RightLinearBuilder> RightLinearBuilder::create(const std::set<std::string>& names,
                                                             const std::string& start) {
  if (names.empty() || !names.count(start)) return std::nullopt;
  RightLinearBuilder b;
  b.parser_rules_ = names;
  b.state_of_[start] = b.builder_.nfa.start_states.front();
  for (const auto& name : names)
    if (name != start) b.state_of_[name] = b.builder_.add_state();
  b.final_state_ = b.builder_.add_state();
  b.builder_.nfa.states[b.final_state_].is_accepting = true;
  return b;
}

std::optional<std::uint32_t> RightLinearBuilder::state_of(const std::string& name) const {
  auto it = state_of_.find(name);
  if (it == state_of_.end()) return std::nullopt;
  return it->second;
}

bool RightLinearBuilder::has_parser_ref(const GrammarExpr& e) const { return has_parser_ref_at(e, 0); }

bool RightLinearBuilder::has_parser_ref_at(const GrammarExpr& e, std::size_t depth) const {
  // Too deep to look into counts as uncompilable.
  if (depth > kMaxGrammarDepth) return true;
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Ref: return parser_rules_.count(e.as<gx::Ref>()->name) != 0;
    case K::Group: return has_parser_ref_at(*e.as<gx::Group>()->inner, depth + 1);
    case K::Quantified: return has_parser_ref_at(*e.as<gx::Quantified>()->item, depth + 1);
    case K::Sequence:
      for (const auto& c : e.as<gx::Sequence>()->items)
        if (has_parser_ref_at(c, depth + 1)) return true;
      return false;
    case K::Choice:
      for (const auto& c : e.as<gx::Choice>()->items)
        if (has_parser_ref_at(c, depth + 1)) return true;
      return false;
    case K::Subtract:
      return has_parser_ref_at(*e.as<gx::Subtract>()->left, depth + 1) ||
             has_parser_ref_at(*e.as<gx::Subtract>()->right, depth + 1);
    case K::Intersect:
      return has_parser_ref_at(*e.as<gx::Intersect>()->left, depth + 1) ||
             has_parser_ref_at(*e.as<gx::Intersect>()->right, depth + 1);
    case K::SeparatedSequence:
    case K::ExprNFA: return true;
    default: return false;
  }
}

bool RightLinearBuilder::compile(const GrammarExpr& e, std::uint32_t from, std::uint32_t to) {
  return compile_at(e, from, to, 0);
}

bool RightLinearBuilder::compile_at(const GrammarExpr& e, std::uint32_t from, std::uint32_t to, std::size_t depth) {
  if (depth > kMaxGrammarDepth) return false;
  if (!has_parser_ref(e)) {
    if (e.kind() == GrammarExpr::Kind::Epsilon) builder_.add_epsilon(from, to);
    else builder_.add_transition(from, e, to);
    return true;
  }
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Ref: {
      if (to != final_state_) return false;
      auto state = state_of(e.as<gx::Ref>()->name);
      if (!state) return false;
      builder_.add_epsilon(from, *state);
      return true;
    }
    case K::Group: return compile_at(*e.as<gx::Group>()->inner, from, to, depth + 1);
    case K::Sequence: {
      const auto& items = e.as<gx::Sequence>()->items;
      std::uint32_t cur = from;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint32_t next = i + 1 == items.size() ? to : builder_.add_state();
        if (!compile_at(items[i], cur, next, depth + 1)) return false;
        cur = next;
      }
      return true;
    }
    case K::Choice:
      for (const auto& c : e.as<gx::Choice>()->items)
        if (!compile_at(c, from, to, depth + 1)) return false;
      return true;
    case K::Quantified: {
      const auto* q = e.as<gx::Quantified>();
      // A loop or count over a tail reference is not right-linear.
      if (q->quantifier.kind != Quantifier::Kind::Optional) return false;
      builder_.add_epsilon(from, to);
      return compile_at(*q->item, from, to, depth + 1);
    }
    default: return false;
  }
}

ExprNFA RightLinearBuilder::finish() && { return std::move(builder_).build(); }

std::set<std::string> nonterminal_dependencies(const GrammarExpr& e,
                                               const std::unordered_set<std::string>& terminal_names) {
  std::set<std::string> out;
  std::vector<const GrammarExpr*> stack{&e};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    if (const auto* r = std::get_if<gx::Ref>(&x->variant())) {
      if (!terminal_names.count(r->name)) out.insert(r->name);
    }
    for_each_child(*x, [&](const GrammarExpr* c) { stack.push_back(c); });
  }
  return out;
}

namespace {

std::optional<ExpandedMacro> expand_at(const GrammarExpr& e, const std::unordered_set<std::string>& terminals,
                                       const MacroTable& macros, std::size_t depth) {
  if (depth > kMaxGrammarDepth) return std::nullopt;
  using K = GrammarExpr::Kind;
  auto one = [](GrammarExpr x, std::size_t size) -> std::optional<ExpandedMacro> {
    if (size > kMaxMacroSize) return std::nullopt;
    return ExpandedMacro{std::move(x), size};
  };
  switch (e.kind()) {
    case K::Ref: {
      const auto& name = e.as<gx::Ref>()->name;
      if (terminals.count(name)) return ExpandedMacro{e, 1};
      if (auto it = macros.find(name); it != macros.end()) return it->second;
      return std::nullopt;
    }
    case K::Group: {
      auto c = expand_at(*e.as<gx::Group>()->inner, terminals, macros, depth + 1);
      if (!c) return std::nullopt;
      return one(GrammarExpr::group(std::move(c->expansion)), c->size + 1);
    }
    case K::Quantified: {
      const auto* q = e.as<gx::Quantified>();
      auto c = expand_at(*q->item, terminals, macros, depth + 1);
      if (!c) return std::nullopt;
      return one(GrammarExpr::quantified(std::move(c->expansion), q->quantifier), c->size + 1);
    }
    case K::Sequence:
    case K::Choice: {
      const auto& items = e.kind() == K::Sequence ? e.as<gx::Sequence>()->items : e.as<gx::Choice>()->items;
      std::vector<GrammarExpr> out;
      std::size_t size = 1;
      for (const auto& c : items) {
        auto x = expand_at(c, terminals, macros, depth + 1);
        if (!x) return std::nullopt;
        size += x->size;
        if (size > kMaxMacroSize) return std::nullopt;
        out.push_back(std::move(x->expansion));
      }
      return ExpandedMacro{e.kind() == K::Sequence ? GrammarExpr::sequence(std::move(out))
                                                   : GrammarExpr::choice(std::move(out)),
                           size};
    }
    case K::Subtract:
    case K::Intersect: {
      const bool sub = e.kind() == K::Subtract;
      const GrammarExpr& l = sub ? *e.as<gx::Subtract>()->left : *e.as<gx::Intersect>()->left;
      const GrammarExpr& r = sub ? *e.as<gx::Subtract>()->right : *e.as<gx::Intersect>()->right;
      auto a = expand_at(l, terminals, macros, depth + 1);
      if (!a) return std::nullopt;
      auto b = expand_at(r, terminals, macros, depth + 1);
      if (!b) return std::nullopt;
      const std::size_t size = a->size + b->size + 1;
      return one(sub ? GrammarExpr::subtract(std::move(a->expansion), std::move(b->expansion))
                     : GrammarExpr::intersect(std::move(a->expansion), std::move(b->expansion)),
                 size);
    }
    case K::SeparatedSequence:
    case K::ExprNFA: return std::nullopt;
    default: return ExpandedMacro{e, 1};
  }
}

GrammarExpr rewrite_at(const GrammarExpr& e, const std::unordered_set<std::string>& terminals,
                       const MacroTable& macros) {
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Ref: {
      const auto& name = e.as<gx::Ref>()->name;
      if (!terminals.count(name))
        if (auto it = macros.find(name); it != macros.end()) return it->second.expansion;
      return e;
    }
    case K::Group: return GrammarExpr::group(rewrite_at(*e.as<gx::Group>()->inner, terminals, macros));
    case K::Quantified: {
      const auto* q = e.as<gx::Quantified>();
      return GrammarExpr::quantified(rewrite_at(*q->item, terminals, macros), q->quantifier);
    }
    case K::Sequence:
    case K::Choice: {
      const auto& items = e.kind() == K::Sequence ? e.as<gx::Sequence>()->items : e.as<gx::Choice>()->items;
      std::vector<GrammarExpr> out;
      out.reserve(items.size());
      for (const auto& c : items) out.push_back(rewrite_at(c, terminals, macros));
      return e.kind() == K::Sequence ? GrammarExpr::sequence(std::move(out)) : GrammarExpr::choice(std::move(out));
    }
    case K::Subtract: {
      const auto* s = e.as<gx::Subtract>();
      return GrammarExpr::subtract(rewrite_at(*s->left, terminals, macros), rewrite_at(*s->right, terminals, macros));
    }
    case K::Intersect: {
      const auto* s = e.as<gx::Intersect>();
      return GrammarExpr::intersect(rewrite_at(*s->left, terminals, macros), rewrite_at(*s->right, terminals, macros));
    }
    default: return e;
  }
}

std::size_t count_transitions(const ExprNFA& a) {
  std::size_t n = 0;
  for (const auto& st : a.nfa.states) {
    for (const auto& [label, targets] : st.transitions) n += targets.size();
    n += st.epsilons.size();
  }
  return n;
}

}  // namespace

std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& e,
                                                      const std::unordered_set<std::string>& terminal_names,
                                                      const MacroTable& macros) {
  return expand_at(e, terminal_names, macros, 0);
}

GrammarExpr rewrite_macros(const GrammarExpr& e, const std::unordered_set<std::string>& terminal_names,
                           const MacroTable& macros) {
  return rewrite_at(e, terminal_names, macros);
}

MacroTable discover_macros(const RulesByName& rules, const std::unordered_set<std::string>& terminal_names,
                           const std::vector<std::string>& parser_names, const std::string& start) {
  std::set<std::string> candidates;
  for (const auto& name : parser_names)
    if (name != start) candidates.insert(name);
  std::map<std::string, std::size_t> pending;
  std::map<std::string, std::set<std::string>> dependents;  // sorted, no repeats
  for (const auto& c : candidates) {
    std::set<std::string> deps;
    if (auto it = rules.find(c); it != rules.end()) deps = nonterminal_dependencies(it->second->expr, terminal_names);
    pending[c] = deps.size();
    for (const auto& d : deps) dependents[d].insert(c);
  }
  std::deque<std::string> queue;
  for (const auto& [c, n] : pending)
    if (n == 0) queue.push_back(c);
  MacroTable table;
  while (!queue.empty()) {
    const std::string name = std::move(queue.front());
    queue.pop_front();
    auto rule = rules.find(name);
    if (rule == rules.end()) continue;
    auto m = expand_with_known_macros(rule->second->expr, terminal_names, table);
    if (!m) continue;
    table.emplace(name, std::move(*m));
    for (const auto& d : dependents[name])
      if (--pending[d] == 0) queue.push_back(d);
  }
  return table;
}

bool compress_right_linear_grammar_impl(NamedGrammar& g, std::size_t least_parser_rules, bool profile) {
  if (g.ignore_terminal || g.default_lexer_partition || !g.terminal_lexer_partitions.empty() ||
      !g.literal_lexer_partitions.empty())
    return false;
  std::vector<std::string> parser_names;
  for (const auto& r : g.rules)
    if (!r.is_terminal) parser_names.push_back(r.name);
  if (parser_names.size() < least_parser_rules) return false;
  if (!check_grammar_depth(g).ok()) return false;

  RulesByName by_name;
  std::set<std::string> parser_set;
  for (const auto& r : g.rules) by_name[r.name] = &r;
  for (const auto& name : parser_names)
    if (!parser_set.insert(name).second) return false;  // a name defined twice
  const auto terminals = terminal_names_set(g);
  const MacroTable macros = discover_macros(by_name, terminals, parser_names, g.start);

  std::set<std::string> compiled;
  for (const auto& name : parser_set)
    if (!macros.count(name)) compiled.insert(name);
  auto builder = RightLinearBuilder::create(compiled, g.start);
  if (!builder) return false;
  for (const auto& name : compiled) {
    auto rule = by_name.find(name);
    auto state = builder->state_of(name);
    if (rule == by_name.end() || !state) base::fail_internal_invariant("compiled rule must have a body and a state");
    if (!builder->compile(rewrite_macros(rule->second->expr, terminals, macros), *state, builder->final_state()))
      return false;
  }
  ExprNFA automaton = std::move(*builder).finish();
  automaton.emit_direct = true;
  automaton.emit_as_direct_regular = true;
  const std::size_t states = automaton.nfa.states.size();
  const std::size_t transitions = count_transitions(automaton);

  const std::size_t input_rules = g.rules.size();
  std::vector<NamedRule> kept;
  for (auto& r : g.rules)
    if (r.is_terminal) kept.push_back(std::move(r));
  kept.push_back(NamedRule{g.start, GrammarExpr::expr_nfa(std::move(automaton)), false, false});
  g.rules = std::move(kept);

  if (profile && (base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY")))
    base::DiagLine(base::diag_prefix::kProfile, "right_linear_compression")
        .kv("selected", "true")
        .kv("input_rules", input_rules)
        .kv("parser_rules", parser_names.size())
        .kv("macros", macros.size())
        .kv("nfa_states", states)
        .kv("nfa_transitions", transitions)
        .to_stderr();
  return true;
}

}  // namespace kestrix::grammar
