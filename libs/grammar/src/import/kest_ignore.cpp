// KEST ignore terminals: checking a scope's "ignore NAME;" and, when the scopes
// of a tree do not share one ignore language, writing the ignore tokens out
// explicitly in the scopes that declare one.
//
// A named grammar has one grammar-wide ignore terminal, which the lexer
// applies everywhere. That is right only when every scope ignores the same
// bytes; otherwise a scope's ignore tokens must appear in its own rules:
// before every lexical atom (a literal, class, pattern, set operation over
// terminals, or a reference to a terminal or sub-grammar) and once more at
// the end of the scope's entry rule. Equal atoms share one wrapper rule.
//
// Cost: one walk over each parser rule body; resolving terminal expressions
// (for validation and the shared-language test) dominates.
//
// Tricky points:
//  - Terminal rules are not rewritten: ignore tokens never enter a token.
//  - A set operation (- or &) is one atom only when all its references are
//    emitting terminals; one that mentions a nonterminal is a parser-level
//    operation and its operands are rewritten instead.
//  - Extern-token rules are nonterminal rules, so references to them stay
//    plain and their own bodies (special tokens) get wrapped.
#include <fmt/format.h>

#include "import/kest_rebuild.h"
#include "kestrix/grammar/import/kest_lowering.h"
#include "kestrix/grammar/lower.h"

namespace kestrix::grammar::kest {

namespace {

std::string not_resolved(const std::string& ignore, const std::string& path) {
  return fmt::format("ignore terminal '{}' could not be resolved in {}", ignore, path);
}

}  // namespace

base::Result<void> validate_ignore_terminal(const NamedGrammar& view, const std::string& path) {
  if (!view.ignore_terminal) return {};
  const std::string& ignore = *view.ignore_terminal;
  const NamedRule* rule = nullptr;
  for (const auto& r : view.rules) {
    if (r.name == ignore) {
      rule = &r;
      break;
    }
  }
  if (rule == nullptr) {
    return base::err(
        fmt::format("ignore terminal '{}' is not defined in {}; definitions are scope-local", ignore, path));
  }
  if (!rule->is_terminal || rule->is_internal) {
    return base::err(fmt::format("ignore '{}' in {} must name a local emitting terminal", ignore, path));
  }
  if (rule->expr.kind() == GrammarExpr::Kind::SpecialToken) {
    return base::err("a special LLM token terminal cannot be the ignore terminal");
  }
  auto resolved = resolved_named_terminal_exprs(view.rules);
  if (!resolved.ok()) return base::err(resolved.error().message());
  const auto it = resolved->find(ignore);
  if (it == resolved->end()) return base::err(not_resolved(ignore, path));
  if (lexer::is_nullable(it->second)) {
    return base::err(fmt::format("ignore terminal '{}' in {} must consume at least one byte", ignore, path));
  }
  for (const auto& r : view.rules) {
    if (!r.is_terminal && grammar_expr_contains_ref(r.expr, ignore)) {
      return base::err(fmt::format(
          "ignore terminal '{}' is referenced explicitly by parser rule '{}' in {}; ignored terminals are implicit "
          "at grammar boundaries and between lexical atoms",
          ignore, r.name, path));
    }
  }
  return {};
}

base::Result<bool> scopes_match_ignore_language(const ParsedKestScope& scope, const lexer::Expr& expected,
                                                const std::string& path) {
  const NamedGrammar view = named_grammar_for_scope(scope);
  if (auto valid = validate_ignore_terminal(view, path); !valid.ok()) return base::err(std::move(valid).error());
  if (!view.ignore_terminal) return false;
  auto resolved = resolved_named_terminal_exprs(view.rules);
  if (!resolved.ok()) return base::err(resolved.error().message());
  const auto it = resolved->find(*view.ignore_terminal);
  if (it == resolved->end()) return base::err(not_resolved(*view.ignore_terminal, path));
  if (!(it->second == expected)) return false;
  for (const auto& sub : scope.subgrammars) {
    if (!sub.scope) continue;
    auto child = scopes_match_ignore_language(*sub.scope, expected, join_scope_name(path, sub.name));
    if (!child.ok()) return child;
    if (!*child) return false;
  }
  return true;
}

bool IgnoreScopeRewriter::contains_nonterminalish_ref(const GrammarExpr& e) const {
  return any_ref(e, [&](const std::string& n) { return !emitting_.contains(n); });
}

GrammarExpr IgnoreScopeRewriter::wrap_atom(GrammarExpr atom) {
  if (const auto it = cache_.find(atom); it != cache_.end()) return GrammarExpr::ref(it->second);
  std::string name = fresh_local_name(local_names_, "__kest_ignored_atom");
  new_rules_.push_back(
      NamedRule{name, GrammarExpr::sequence({GrammarExpr::ref(skip_), atom}), false, false});
  cache_.emplace(std::move(atom), name);
  return GrammarExpr::ref(std::move(name));
}

GrammarExpr IgnoreScopeRewriter::rewrite_expr(const GrammarExpr& e) {
  switch (e.kind()) {
    case GrammarExpr::Kind::Ref: {
      const std::string& n = e.as<gx::Ref>()->name;
      if (emitting_.contains(n) || subgrammars_.contains(n)) return wrap_atom(e);
      return e;
    }
    case GrammarExpr::Kind::Epsilon:
      return e;
    case GrammarExpr::Kind::Subtract:
    case GrammarExpr::Kind::Intersect:
      if (!contains_nonterminalish_ref(e)) return wrap_atom(e);
      [[fallthrough]];
    case GrammarExpr::Kind::Group:
    case GrammarExpr::Kind::Quantified:
    case GrammarExpr::Kind::Sequence:
    case GrammarExpr::Kind::Choice:
    case GrammarExpr::Kind::SeparatedSequence:
    case GrammarExpr::Kind::ExprNFA:
      return std::move(rebuild_children(e, [&](const GrammarExpr& c) {
                         return base::Result<GrammarExpr>(rewrite_expr(c));
                       })).value();
    default:
      return wrap_atom(e);
  }
}

void apply_scope_ignore(std::vector<NamedRule>& working_rules, const std::string& entry_name,
                        const std::string& start, const std::string& ignore, NamePool& local_names,
                        const NameSet& emitting_terminals, const NameSet& subgrammars) {
  const std::string skip = fresh_local_name(local_names, "__kest_ignore_skip");
  working_rules.push_back(NamedRule{
      skip,
      GrammarExpr::choice({GrammarExpr::epsilon(),
                           GrammarExpr::sequence({GrammarExpr::ref(skip), GrammarExpr::ref(ignore)})}),
      false, false});
  IgnoreScopeRewriter rewriter(skip, emitting_terminals, subgrammars, local_names);
  for (auto& rule : working_rules) {
    if (rule.is_terminal || rule.name == skip) continue;
    rule.expr = rewriter.rewrite_expr(rule.expr);
  }
  GrammarExpr entry_head = rewriter.rewrite_expr(GrammarExpr::ref(start));
  for (auto& rule : rewriter.take_new_rules()) working_rules.push_back(std::move(rule));
  working_rules.push_back(NamedRule{
      entry_name, GrammarExpr::sequence({std::move(entry_head), GrammarExpr::ref(skip)}), false, false});
}

}  // namespace kestrix::grammar::kest
