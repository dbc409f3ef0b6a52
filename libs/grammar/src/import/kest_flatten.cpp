// KEST scope flattening: a tree of scopes with scope-local names to one flat
// list of uniquely named rules.
//
// Depth-first over the scopes. Each scope is numbered in pre-order (the root
// is 0), its rules are renamed ("__kest_subgrammar_{id}_{name}" outside the
// root), it gets an entry rule, and each of its sub-grammars a link rule
// named like the sub-grammar that refers to the sub-grammar's entry. An
// "extern grammar" becomes a terminal whose body is its placeholder token.
// Rules are emitted children first, so the root's rules come last.
//
// Cost: linear in the total size of all scopes, plus the lexer-group and
// ignore passes each scope runs.
//
// Tricky points:
//  - Names are handed out in byte order of the local names, never in hash
//    order, so the flattened names are the same on every run.
//  - Root names keep their spelling (callers refer to them); generated names
//    and the names of other scopes take a numeric suffix on collision.
//  - A scope's own checks run before its sub-grammars are flattened, and the
//    renaming of its bodies after, so a fault inside a sub-grammar is reported
//    before an invisible reference in its parent.
//  - Recursion follows the scope tree, whose depth the parser and the
//    binding of inline sub-grammars both bound.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/import/kest_lowering.h"

namespace kestrix::grammar::kest {

namespace {

const std::string& renamed(const RenameMap& renames, const std::string& name, const char* what) {
  const auto it = renames.find(name);
  if (it == renames.end()) base::fail_internal_invariant(what);
  return it->second;
}

}  // namespace

base::Result<std::string> flatten_scope(const ParsedKestScope& scope, bool root, const std::string& path,
                                        const std::string& prefix, bool shared_ignore,
                                        const PlaceholderMap& placeholders, FlattenContext& context) {
  auto kinds_result = scope_symbol_kinds(scope, path);
  if (!kinds_result.ok()) return base::err(std::move(kinds_result).error());
  const SymbolKinds kinds = std::move(kinds_result).value();
  const NamedGrammar view = named_grammar_for_scope(scope);
  if (auto valid = validate_ignore_terminal(view, path); !valid.ok()) return base::err(std::move(valid).error());

  NameSet local_terminals, subgrammars;
  NamePool local_names;
  for (const auto& [name, kind] : kinds) {
    if (kind == ScopedSymbolKind::Terminal) local_terminals.insert(name);
    if (kind == ScopedSymbolKind::Subgrammar) subgrammars.insert(name);
    local_names.insert(name);
  }
  const std::uint64_t scope_id = context.next_scope_id++;

  std::vector<NamedRule> working = scope.rules;
  for (auto& rule : external_terminal_rules(scope.external_terminals)) working.push_back(std::move(rule));
  const std::string entry = fresh_local_name(local_names, "__kest_scope_entry");

  std::map<std::string, std::string> atom_assignments;
  if (scope.catch_all_group) {
    DefaultPartitionAtomPromoter promoter(*scope.catch_all_group, view.literal_lexer_partitions, local_terminals,
                                          local_names);
    for (auto& rule : working) {
      if (!rule.is_terminal) rule.expr = promoter.rewrite_expr(rule.expr);
    }
    for (auto& rule : promoter.take_new_rules()) working.push_back(std::move(rule));
    atom_assignments = promoter.assignments();
  }

  NameSet emitting, lexical;
  for (const auto& rule : working) {
    if (!rule.is_terminal || rule.is_internal) continue;
    emitting.insert(rule.name);
    if (rule.expr.kind() != GrammarExpr::Kind::SpecialToken) lexical.insert(rule.name);
  }

  if (!shared_ignore && scope.ignore) {
    apply_scope_ignore(working, entry, scope.start, *scope.ignore, local_names, emitting, subgrammars);
  } else {
    working.push_back(NamedRule{entry, GrammarExpr::ref(scope.start), false, false});
  }

  NameSet to_rename = subgrammars;
  for (const auto& rule : working) to_rename.insert(rule.name);
  RenameMap renames;
  for (const auto& name : to_rename) {
    if (root && kinds.contains(name)) {
      if (!context.used_names.insert(name)) {
        return base::err(fmt::format("duplicate top-level definition '{}'", name));
      }
      renames.emplace(name, name);
      continue;
    }
    const std::string candidate = root ? name : fmt::format("__kest_subgrammar_{}_{}", scope_id, name);
    renames.emplace(name, fresh_local_name(context.used_names, candidate));
  }

  if (auto merged = merge_scope_lexer_config(
          scope, view, kinds, lexical, atom_assignments, renames, root, scope_id, path,
          FlattenedLexerOutputs{context.used_partition_names, context.terminal_partitions,
                                context.literal_partition_entries});
      !merged.ok()) {
    return base::err(std::move(merged).error());
  }

  for (const auto& sub : scope.subgrammars) {
    const std::string qualified = prefix.empty() ? sub.name : join_scope_name(prefix, sub.name);
    const std::string& link = renamed(renames, sub.name, "subgrammar name must be allocated");
    if (!sub.scope) {
      const auto it = placeholders.find(qualified);
      if (it == placeholders.end()) {
        return base::err(fmt::format("external subgrammar '{}' has no allocated placeholder token", qualified));
      }
      context.rules.push_back(NamedRule{link, GrammarExpr::special_token(it->second), true, false});
      context.external_subgrammars.push_back({qualified, it->second});
      continue;
    }
    auto child_entry = flatten_scope(*sub.scope, false, join_scope_name(path, sub.name), qualified, shared_ignore,
                                     placeholders, context);
    if (!child_entry.ok()) return child_entry;
    context.rules.push_back(NamedRule{link, GrammarExpr::ref(std::move(child_entry).value()), false, false});
  }

  for (const auto& rule : working) {
    auto body = rewrite_scope_refs(rule.expr, renames, path);
    if (!body.ok()) return base::err(std::move(body).error());
    context.rules.push_back(NamedRule{renamed(renames, rule.name, "working rule name must be allocated"),
                                      std::move(body).value(), rule.is_terminal, rule.is_internal});
  }
  return renamed(renames, entry, "scope entry must be allocated");
}

}  // namespace kestrix::grammar::kest
