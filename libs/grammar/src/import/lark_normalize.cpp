// Lark normalisation: reference and cycle checks, the terminal start
// wrapper, terminal webs compiled to one lexer automaton, internal marks and
// dropping of unused terminals; and the Lark entry point.
//
// Cost: the checks and graph walks are linear in the grammar (plus sorting
// names). Compiling a web costs one right-linear compression of the web's
// rules and one terminal-expression compilation of the resulting automaton;
// only roots reaching more than kMaxUncompiledTerminalWeb terminals try it,
// and the compression declines unless at least kLeastCompositeTerminals of
// them are composite.
//
// Tricky points:
//  - Every walk uses an explicit stack; a long chain of terminal references
//    cannot exhaust the call stack.
//  - Orders are fixed by sorting names, never by hash-table order: the cycle
//    check visits terminals ascending and enters children ascending, so the
//    terminal a cycle message names is the same on every run.
//  - In a web's sub-grammar the composite terminals become nonterminals over
//    the leaf terminals; the automaton's symbols are then resolved against
//    the whole grammar, since leaves may themselves reference nothing else
//    but still need their own bodies.
//  - A terminal defined twice: the later definition wins in every lookup, as
//    in the lowering.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/grammar/import/lark.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/right_linear.h"

#include "import/kest_try.h"

namespace kestrix::grammar::lark {
namespace {

std::vector<std::string_view> sorted_unique(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The terminal names among the references of `e`, ascending, without repeats.
std::vector<std::string_view> terminal_children(const GrammarExpr& e,
                                                const std::unordered_set<std::string>& terminal_names) {
  std::vector<std::string_view> out;
  for (std::string_view n : lark_ref_names(e))
    if (terminal_names.count(std::string(n))) out.push_back(n);
  return sorted_unique(std::move(out));
}

base::Result<void> check_references(const NamedGrammar& g) {
  std::unordered_map<std::string_view, bool> is_terminal;
  for (const auto& r : g.rules) is_terminal[r.name] = r.is_terminal;
  for (const auto& r : g.rules) {
    for (std::string_view name : lark_ref_names(r.expr)) {
      auto it = is_terminal.find(name);
      if (r.is_terminal) {
        if (it == is_terminal.end()) {
          return base::err(fmt::format("terminal rule {} references undefined rule {}", r.name, name));
        }
        if (!it->second) return base::err(fmt::format("terminal rule {} references nonterminal {}", r.name, name));
      } else if (it == is_terminal.end()) {
        return base::err(fmt::format("unknown Lark rule reference {}", name));
      }
    }
  }
  return {};
}

base::Result<void> check_terminal_cycles(const NamedGrammar& g) {
  const auto terminal_names = terminal_names_set(g);
  std::unordered_map<std::string_view, const GrammarExpr*> body;
  for (const auto& r : g.rules) body[r.name] = &r.expr;
  std::vector<std::string_view> order(terminal_names.begin(), terminal_names.end());
  std::sort(order.begin(), order.end());

  enum Mark : std::uint8_t { kEntered = 1, kFinished = 2 };
  std::unordered_map<std::string_view, Mark> mark;
  const auto mark_of = [&](std::string_view n) -> int {
    auto it = mark.find(n);
    return it == mark.end() ? 0 : it->second;
  };
  const auto cycle = [](std::string_view n) {
    return base::err(fmt::format("cyclic Lark terminal definition involving {}", n));
  };
  for (std::string_view root : order) {
    if (mark_of(root) == kFinished) continue;
    std::vector<std::pair<std::string_view, bool>> stack{{root, false}};  // (name, leaving)
    while (!stack.empty()) {
      const auto [name, leaving] = stack.back();
      stack.pop_back();
      if (leaving) {
        mark[name] = kFinished;
        continue;
      }
      const int m = mark_of(name);
      if (m == kFinished) continue;
      if (m == kEntered) return cycle(name);
      mark[name] = kEntered;
      stack.emplace_back(name, true);
      auto it = body.find(name);
      if (it == body.end()) continue;
      const auto children = terminal_children(*it->second, terminal_names);
      for (auto c = children.rbegin(); c != children.rend(); ++c) {
        const int cm = mark_of(*c);
        if (cm == kEntered) return cycle(*c);
        if (cm != kFinished) stack.emplace_back(*c, false);
      }
    }
  }
  return {};
}

std::set<std::string> collect_roots(const NamedGrammar& g, const std::unordered_set<std::string>& terminal_names) {
  std::set<std::string> roots;
  if (terminal_names.count(g.start)) roots.insert(g.start);
  if (g.ignore_terminal) roots.insert(*g.ignore_terminal);
  for (const auto& [name, group] : g.terminal_lexer_partitions) roots.insert(name);
  for (const auto& r : g.rules) {
    if (r.is_terminal) continue;
    for (std::string_view n : lark_ref_names(r.expr))
      if (terminal_names.count(std::string(n))) roots.insert(std::string(n));
  }
  return roots;
}

// Compiles the web reached from `root` when the right-linear compression
// takes it; nothing when the web stays as it is.
base::Result<std::shared_ptr<const lexer::DFA>> compile_web(const NamedGrammar& grammar,
                                                            const LarkTerminalGraphIndex& index,
                                                            const std::string& root,
                                                            const std::set<std::string>& reachable) {
  NamedGrammar sub;
  sub.start = root;
  for (const auto& name : reachable) {
    auto rule = index.terminal_rules.find(name);
    if (rule == index.terminal_rules.end()) {
      return base::err(fmt::format("internal error resolving Lark terminal graph rule {}", name));
    }
    auto refs = index.terminal_refs.find(name);
    const bool leaf = refs == index.terminal_refs.end() || refs->second.empty();
    sub.rules.push_back(NamedRule{rule->second->name, rule->second->expr, leaf, false});
  }
  if (!compress_right_linear_grammar_impl(sub, kLeastCompositeTerminals, false)) {
    return std::shared_ptr<const lexer::DFA>{};
  }

  const ExprNFA* automaton = nullptr;
  for (const auto& r : sub.rules) {
    if (r.name != root || r.is_terminal) continue;
    if (const auto* a = r.expr.as<gx::Automaton>()) automaton = a->nfa.get();
    break;
  }
  if (automaton == nullptr) {
    return base::err(fmt::format("internal error compressing Lark terminal graph rooted at {}", root));
  }
  auto exprs = resolve_terminal_subexpressions(grammar.rules, automaton->symbols);
  if (!exprs.ok()) return base::err(exprs.error().message());
  auto dfa = compile_expression_labeled_nfa(automaton->nfa, exprs.value());
  if (!dfa.ok()) return base::err(std::move(dfa).error());
  return std::move(dfa).value();
}

}  // namespace

std::vector<std::string_view> lark_ref_names(const GrammarExpr& e) {
  std::vector<std::string_view> out;
  std::vector<const GrammarExpr*> stack{&e};
  while (!stack.empty()) {
    const GrammarExpr* cur = stack.back();
    stack.pop_back();
    if (const auto* r = cur->as<gx::Ref>()) {
      out.push_back(r->name);
      continue;
    }
    // Children are pushed in order (a separated sequence's items, then its
    // separator), so the last one is visited first.
    for_each_child(*cur, [&](const GrammarExpr* child) { stack.push_back(child); });
  }
  return out;
}

LarkTerminalGraphIndex LarkTerminalGraphIndex::build(const NamedGrammar& grammar) {
  const auto terminal_names = terminal_names_set(grammar);
  LarkTerminalGraphIndex index;
  for (const auto& r : grammar.rules) {
    if (!r.is_terminal) continue;
    index.terminal_rules[r.name] = &r;
  }
  for (const auto& [name, rule] : index.terminal_rules) {
    index.terminal_refs[name] = terminal_children(rule->expr, terminal_names);
  }
  return index;
}

std::set<std::string> reachable_lark_terminal_rules(const LarkTerminalGraphIndex& index, std::string_view root) {
  std::set<std::string> visited;
  std::vector<std::string_view> stack{root};
  while (!stack.empty()) {
    const std::string_view name = stack.back();
    stack.pop_back();
    if (!visited.insert(std::string(name)).second) continue;
    auto it = index.terminal_refs.find(name);
    if (it == index.terminal_refs.end()) continue;
    for (std::string_view child : it->second)
      if (!visited.count(std::string(child))) stack.push_back(child);
  }
  return visited;
}

base::Result<void> compress_lark_terminal_graphs(NamedGrammar& grammar) {
  const auto terminal_names = terminal_names_set(grammar);
  const std::set<std::string> roots = collect_roots(grammar, terminal_names);

  std::map<std::string, std::shared_ptr<const lexer::DFA>> compiled;
  std::set<std::string> keep;
  {
    // The index borrows from the rules; it must be gone before they change.
    const LarkTerminalGraphIndex index = LarkTerminalGraphIndex::build(grammar);
    for (const auto& root : roots) {
      const auto reachable = reachable_lark_terminal_rules(index, root);
      if (reachable.size() <= kMaxUncompiledTerminalWeb) continue;
      KEST_TRY(dfa, compile_web(grammar, index, root, reachable));
      if (dfa) compiled.emplace(root, std::move(dfa));
    }
    for (const auto& root : roots) {
      if (compiled.count(root)) continue;
      const auto reachable = reachable_lark_terminal_rules(index, root);
      keep.insert(reachable.begin(), reachable.end());
    }
  }

  for (auto& r : grammar.rules) {
    if (!r.is_terminal) continue;
    r.is_internal = roots.count(r.name) == 0;
    if (auto it = compiled.find(r.name); it != compiled.end()) r.expr = GrammarExpr::lexer_dfa(it->second);
  }
  std::erase_if(grammar.rules, [&](const NamedRule& r) {
    return r.is_terminal && roots.count(r.name) == 0 && keep.count(r.name) == 0;
  });

  if (!compiled.empty() &&
      (base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY"))) {
    std::size_t states = 0;
    for (const auto& [name, dfa] : compiled) states += dfa->num_states();
    base::DiagLine(base::diag_prefix::kProfile, "lark_terminal_graph")
        .kv("roots", roots.size())
        .kv("compiled", compiled.size())
        .kv("dfa_states", states)
        .to_stderr();
  }
  return {};
}

base::Result<NamedGrammar> normalize_lark_named(NamedGrammar grammar) {
  KEST_CHECK(check_references(grammar));
  KEST_CHECK(check_terminal_cycles(grammar));
  const auto terminal_names = terminal_names_set(grammar);
  if (terminal_names.count(grammar.start)) {
    // A rule named "start" in Lark text is always a nonterminal, so a
    // terminal start never clashes with the wrapper's name.
    grammar.rules.insert(grammar.rules.begin(), NamedRule{"start", GrammarExpr::ref(grammar.start), true, false});
    grammar.start = "start";
  }
  KEST_CHECK(compress_lark_terminal_graphs(grammar));
  return grammar;
}

base::Result<NamedGrammar> parse_lark_to_named(std::string_view text) {
  KEST_TRY(grammar, parse_lark_to_named_uncompressed(text));
  if (base::env_flag_enabled_by_default("KESTRIX_ENABLE_RIGHT_LINEAR_COMPRESSION")) {
    compress_large_right_linear_grammar(grammar);
  }
  return grammar;
}

}  // namespace kestrix::grammar::lark
