// KEST lexer groups across scopes.
//
// Groups are scope-local, but a named grammar carries one set of lexer
// partitions. Three steps get there while a tree of scopes is flattened:
//  1. a scope with a catch-all group ("*") names every inline lexical atom of
//     its parser rules as a generated terminal, since partitions are assigned
//     by terminal name;
//  2. each scope's groups are renamed into partitions unique in the whole
//     grammar (the root keeps its names; other scopes get
//     "__kest_subgrammar_{id}_lexer_{group}"), and the terminals and literals
//     they hold are recorded under the flattened names;
//  3. once for the whole grammar, partitions that claim one terminal language
//     (equal resolved expressions) or one literal are merged: a byte string
//     can be lexed in one partition only.
//
// Cost: linear in the rule bodies for step 1 and in the group members for
// step 2; step 3 resolves every terminal expression once and runs a
// connected-components pass over the partition graph.
//
// Tricky points:
//  - Step 1 keeps references to the scope's own "t" terminals; every other
//    reference (nonterminals, internal terminals, extern tokens,
//    sub-grammars) makes an enclosing set operation parser-level.
//  - A scope with a catch-all group records no literal entries: its inline
//    literals became promoted terminals and are assigned by name.
//  - The merge works on names in byte order with an explicit stack, so the
//    result depends on neither hashing nor input order.
#include <fmt/format.h>

#include <unordered_map>

#include "import/kest_rebuild.h"
#include "kestrix/base/guards.h"
#include "kestrix/grammar/import/kest_lowering.h"
#include "kestrix/grammar/lower.h"

namespace kestrix::grammar::kest {

bool DefaultPartitionAtomPromoter::contains_nonterminal_ref(const GrammarExpr& e) const {
  return any_ref(e, [&](const std::string& n) { return !local_terminals_.contains(n); });
}

GrammarExpr DefaultPartitionAtomPromoter::promote_atom(GrammarExpr atom) {
  if (const auto it = cache_.find(atom); it != cache_.end()) return GrammarExpr::ref(it->second);
  std::string group = catch_all_;
  if (const auto* lit = atom.as<gx::Literal>()) {
    if (const auto it = literal_groups_.find(lit->bytes); it != literal_groups_.end()) group = it->second;
  }
  std::string name = fresh_local_name(local_names_, "__kest_lexer_atom");
  new_rules_.push_back(NamedRule{name, atom, true, false});
  assignments_.emplace(name, std::move(group));
  cache_.emplace(std::move(atom), name);
  return GrammarExpr::ref(std::move(name));
}

GrammarExpr DefaultPartitionAtomPromoter::rewrite_expr(const GrammarExpr& e) {
  switch (e.kind()) {
    case GrammarExpr::Kind::Ref:
    case GrammarExpr::Kind::Epsilon:
    case GrammarExpr::Kind::SpecialToken:
      return e;
    case GrammarExpr::Kind::Literal:
    case GrammarExpr::Kind::CharClass:
    case GrammarExpr::Kind::Pattern:
    case GrammarExpr::Kind::LexerDfa:
    case GrammarExpr::Kind::AnyByte:
      return promote_atom(e);
    case GrammarExpr::Kind::Subtract:
    case GrammarExpr::Kind::Intersect:
      if (!contains_nonterminal_ref(e)) return promote_atom(e);
      [[fallthrough]];
    default:
      return std::move(rebuild_children(e, [&](const GrammarExpr& c) {
                         return base::Result<GrammarExpr>(rewrite_expr(c));
                       })).value();
  }
}

base::Result<void> merge_scope_lexer_config(const ParsedKestScope& scope, const NamedGrammar& view,
                                            const SymbolKinds& kinds, const NameSet& lexical_terminals,
                                            const std::map<std::string, std::string>& atom_assignments,
                                            const RenameMap& renames, bool root, std::uint64_t scope_id,
                                            const std::string& path, FlattenedLexerOutputs outputs) {
  NameSet groups;
  for (const auto& [terminal, group] : view.terminal_lexer_partitions) groups.insert(group);
  for (const auto& [literal, group] : view.literal_lexer_partitions) groups.insert(group);
  if (scope.catch_all_group) groups.insert(*scope.catch_all_group);
  for (const auto& [terminal, group] : atom_assignments) groups.insert(group);

  std::map<std::string, std::string> partition_of;
  for (const auto& group : groups) {
    const std::string candidate = root ? group : fmt::format("__kest_subgrammar_{}_lexer_{}", scope_id, group);
    partition_of.emplace(group, fresh_local_name(outputs.used_partition_names, candidate));
  }
  const auto flattened_partition = [&](const std::string& group) -> const std::string& {
    const auto it = partition_of.find(group);
    if (it == partition_of.end()) base::fail_internal_invariant("scope-local partition must be allocated");
    return it->second;
  };

  for (const auto& terminal : lexical_terminals) {
    const std::string* group = nullptr;
    if (const auto it = view.terminal_lexer_partitions.find(terminal); it != view.terminal_lexer_partitions.end()) {
      group = &it->second;
    } else if (const auto at = atom_assignments.find(terminal); at != atom_assignments.end()) {
      group = &at->second;
    } else if (scope.catch_all_group) {
      group = &*scope.catch_all_group;
    }
    if (group == nullptr) continue;
    const auto renamed = renames.find(terminal);
    if (renamed == renames.end()) base::fail_internal_invariant("local emitting terminal must be mapped");
    outputs.terminal_partitions.insert_or_assign(renamed->second, flattened_partition(*group));
  }

  for (const auto& [terminal, group] : view.terminal_lexer_partitions) {
    const auto kind = kinds.find(terminal);
    if (kind == kinds.end() || kind->second != ScopedSymbolKind::Terminal) {
      return base::err(fmt::format("lexer group in {} references non-local or non-emitting terminal '{}'", path,
                                   terminal));
    }
  }

  if (!scope.catch_all_group) {
    for (const auto& [literal, group] : view.literal_lexer_partitions) {
      outputs.literal_partition_entries.emplace_back(literal, flattened_partition(group));
    }
  }
  return {};
}

base::Result<CanonicalLexerPartitions> canonicalize_flattened_lexer_partitions(
    const std::vector<NamedRule>& rules, const std::map<std::string, std::string>& terminal_partitions,
    const std::vector<std::pair<std::string, std::string>>& literal_entries) {
  auto resolved = resolved_named_terminal_exprs(rules);
  if (!resolved.ok()) return base::err(resolved.error().message());

  std::map<std::string, std::set<std::string>> graph;
  const auto link = [&](const std::string& a, const std::string& b) {
    graph[a].insert(b);
    graph[b].insert(a);
  };
  std::unordered_map<lexer::Expr, std::string> by_language;
  for (const auto& [terminal, partition] : terminal_partitions) {
    link(partition, partition);
    const auto it = resolved->find(terminal);
    if (it == resolved->end()) continue;
    auto [slot, inserted] = by_language.emplace(it->second, partition);
    if (!inserted) {
      link(slot->second, partition);
      slot->second = partition;
    }
  }
  std::map<std::string, std::string> by_literal;
  for (const auto& [literal, partition] : literal_entries) {
    link(partition, partition);
    auto [slot, inserted] = by_literal.emplace(literal, partition);
    if (!inserted) {
      link(slot->second, partition);
      slot->second = partition;
    }
  }

  std::map<std::string, std::string> canonical;
  for (const auto& [node, neighbours] : graph) {
    if (canonical.contains(node)) continue;
    std::set<std::string> component;
    std::vector<std::string> stack{node};
    while (!stack.empty()) {
      std::string cur = std::move(stack.back());
      stack.pop_back();
      if (!component.insert(cur).second) continue;
      for (const auto& next : graph[cur]) {
        if (!component.contains(next)) stack.push_back(next);
      }
    }
    if (component.empty()) base::fail_internal_invariant("partition component must be non-empty");
    const std::string& name = *component.begin();
    for (const auto& member : component) canonical.emplace(member, name);
  }

  CanonicalLexerPartitions out;
  for (const auto& [terminal, partition] : terminal_partitions) {
    out.terminal_partitions.emplace(terminal, canonical.at(partition));
  }
  for (const auto& [literal, partition] : literal_entries) {
    out.literal_partitions.insert_or_assign(literal, canonical.at(partition));
  }
  return out;
}

}  // namespace kestrix::grammar::kest
