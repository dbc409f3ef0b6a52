// KEST scope resolution: the names one scope declares and how its rule bodies
// refer to them.
//
// Everything here looks at a single scope; the flattening walks the tree and
// calls these once per scope. Costs are linear in the scope's rules and the
// size of their bodies (plus a log factor for the ordered maps).
//
// Tricky points:
//  - Two rules with one name and one kind are accepted (both reach the view);
//    only a change of kind, or an extern token or sub-grammar reusing a name,
//    is a conflict.
//  - "@literals" expands over the anonymous literals of the nonterminal rules
//    only, extern-token rules included, and never overrides a literal that a
//    group names explicitly.
//  - Renaming drops the state names of rebuilt automata: they describe the
//    old symbol table.
#include "kestrix/grammar/import/kest_scope.h"

#include <fmt/format.h>

#include "import/kest_rebuild.h"

namespace kestrix::grammar::kest {

std::string join_scope_name(std::string_view parent, std::string_view child) {
  return fmt::format("{}::{}", parent, child);
}

namespace {

ScopedSymbolKind rule_kind(const NamedRule& rule) {
  if (!rule.is_terminal) return ScopedSymbolKind::Nonterminal;
  return rule.is_internal ? ScopedSymbolKind::InternalTerminal : ScopedSymbolKind::Terminal;
}

}  // namespace

base::Result<SymbolKinds> scope_symbol_kinds(const ParsedKestScope& scope, const std::string& path) {
  SymbolKinds kinds;
  for (const auto& rule : scope.rules) {
    const auto [it, inserted] = kinds.emplace(rule.name, rule_kind(rule));
    if (!inserted && it->second != rule_kind(rule)) {
      return base::err(fmt::format("definition '{}' has conflicting kinds in {}", rule.name, path));
    }
  }
  for (const auto& ext : scope.external_terminals) {
    if (!kinds.emplace(ext.name, ScopedSymbolKind::ExternalTerminal).second) {
      return base::err(fmt::format("duplicate definition '{}' in {}", ext.name, path));
    }
  }
  for (const auto& sub : scope.subgrammars) {
    if (!kinds.emplace(sub.name, ScopedSymbolKind::Subgrammar).second) {
      return base::err(fmt::format("subgrammar '{}' conflicts with another definition in {}", sub.name, path));
    }
  }
  for (const auto& rule : scope.rules) {
    if (!rule.is_terminal) continue;
    for (const auto& ext : scope.external_terminals) {
      if (grammar_expr_contains_ref(rule.expr, ext.name)) {
        return base::err(fmt::format("external terminal '{}' cannot be referenced from terminal body '{}' in {}",
                                     ext.name, rule.name, path));
      }
    }
  }
  const auto start = kinds.find(scope.start);
  if (start == kinds.end()) {
    return base::err(fmt::format("start '{}' is not defined in {}; definitions are scope-local", scope.start, path));
  }
  if (start->second == ScopedSymbolKind::InternalTerminal) {
    return base::err(fmt::format("start '{}' in {} is an internal terminal", scope.start, path));
  }
  return kinds;
}

std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& externs) {
  std::vector<NamedRule> rules;
  rules.reserve(externs.size());
  for (const auto& ext : externs) {
    GrammarExpr body;
    if (ext.token_ids.size() == 1) {
      body = GrammarExpr::special_token(ext.token_ids[0]);
    } else {
      std::vector<GrammarExpr> alternatives;
      alternatives.reserve(ext.token_ids.size());
      for (const std::uint32_t id : ext.token_ids) alternatives.push_back(GrammarExpr::special_token(id));
      body = GrammarExpr::choice(std::move(alternatives));
    }
    rules.push_back(NamedRule{ext.name, std::move(body), false, false});
  }
  return rules;
}

NamedGrammar named_grammar_for_scope(const ParsedKestScope& scope) {
  NamedGrammar view;
  view.rules = scope.rules;
  for (auto& rule : external_terminal_rules(scope.external_terminals)) view.rules.push_back(std::move(rule));
  view.start = scope.start;
  view.ignore_terminal = scope.ignore;
  view.terminal_lexer_partitions = scope.terminal_groups;
  view.default_lexer_partition = scope.catch_all_group;
  view.literal_lexer_partitions = scope.literal_groups;
  if (scope.literals_group) {
    std::set<std::string> literals;
    for (const auto& rule : view.rules) {
      if (!rule.is_terminal) collect_anonymous_literals(rule.expr, literals);
    }
    for (const auto& lit : literals) view.literal_lexer_partitions.emplace(lit, *scope.literals_group);
  }
  return view;
}

std::string fresh_local_name(NamePool& names, const std::string& base) {
  if (names.insert(base)) return base;
  std::uint64_t& n = names.next_suffix_.try_emplace(base, 1).first->second;
  for (;; ++n) {
    std::string candidate = fmt::format("{}_{}", base, n);
    if (names.insert(candidate)) {
      ++n;
      return candidate;
    }
  }
}

bool grammar_expr_contains_ref(const GrammarExpr& e, std::string_view name) {
  return any_ref(e, [&](const std::string& n) { return n == name; });
}

base::Result<GrammarExpr> rewrite_scope_refs(const GrammarExpr& e, const RenameMap& renames,
                                             const std::string& path) {
  if (const auto* r = e.as<gx::Ref>()) {
    const auto it = renames.find(r->name);
    if (it == renames.end()) {
      return base::err(
          fmt::format("definition '{}' is not visible in {}; definitions are scope-local", r->name, path));
    }
    return GrammarExpr::ref(it->second);
  }
  return rebuild_children(e, [&](const GrammarExpr& c) { return rewrite_scope_refs(c, renames, path); });
}

}  // namespace kestrix::grammar::kest
