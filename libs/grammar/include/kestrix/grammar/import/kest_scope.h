// Scope-local names of a KEST text.
//
// A KEST text is a tree of scopes: the root and one nested scope per
// sub-grammar block. A name is visible only in the scope that declares it,
// never in the parent or in the sub-grammars. These are the per-scope
// operations every later lowering step is built on: classifying the names a
// scope declares, presenting one scope as a grammar, handing out generated
// names that cannot collide, and renaming references through a scope's map.
//
// Scopes are named in messages by their path: "grammar" for the root and
// "parent::child" below it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/import/kest_parser.h"

namespace kestrix::grammar::kest {

inline constexpr std::string_view kRootScopePath = "grammar";

// Ordered by name bytes, so walks over it are deterministic.
using SymbolKinds = std::map<std::string, ScopedSymbolKind>;
// Local name to its name in the flattened grammar.
using RenameMap = std::map<std::string, std::string>;
using NameSet = std::set<std::string>;

// The names already given out in one namespace (a scope, the flattened
// grammar, its partitions), from which fresh names are drawn. It remembers,
// per base name, how far the numbered suffixes are known to be taken, so
// handing out many names from one base stays linear; sets only grow, so the
// remembered position never skips a free name.
class NamePool {
 public:
  NamePool() = default;
  NamePool(std::initializer_list<std::string> names) : names_(names) {}
  // False when the name was already taken.
  bool insert(const std::string& name) { return names_.insert(name).second; }
  bool contains(const std::string& name) const { return names_.contains(name); }

 private:
  friend std::string fresh_local_name(NamePool& names, const std::string& base);
  NameSet names_;
  std::map<std::string, std::uint64_t> next_suffix_;
};

// "parent::child": the path of a sub-grammar's scope, and the qualified name
// of a declaration inside nested sub-grammars.
std::string join_scope_name(std::string_view parent, std::string_view child);

// Every name the scope declares with its kind; fails on conflicting
// declarations, extern tokens used inside terminal bodies, and a start that
// is missing or names an internal terminal.
base::Result<SymbolKinds> scope_symbol_kinds(const ParsedKestScope& scope, const std::string& path);

// One rule per extern token, in declaration order: a nonterminal whose body
// is the bound token (or a choice of the bound tokens).
std::vector<NamedRule> external_terminal_rules(const std::vector<ParsedExternalTerminal>& externs);

// The scope alone as a grammar: its rules, then its extern-token rules, its
// start and ignore, and its lexer groups with "@literals" expanded over the
// anonymous literals of its parser rules. Sub-grammars are not looked at.
NamedGrammar named_grammar_for_scope(const ParsedKestScope& scope);

// `base` when it is free, else the first free "base_N" for N = 1, 2, ...;
// the returned name is added to the set.
std::string fresh_local_name(NamePool& names, const std::string& base);

// Whether a reference to `name` occurs anywhere in the expression
// (automaton symbols included).
bool grammar_expr_contains_ref(const GrammarExpr& e, std::string_view name);

// A copy with every reference renamed through the map; a name the map does
// not hold is not defined in this scope and is refused.
base::Result<GrammarExpr> rewrite_scope_refs(const GrammarExpr& e, const RenameMap& renames,
                                             const std::string& path);

}  // namespace kestrix::grammar::kest
