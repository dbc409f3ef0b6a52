// Lowering a parsed KEST scope tree to one named grammar.
//
// A text without sub-grammars lowers as its single scope. A text with
// sub-grammars is flattened: every scope's names are made unique grammar-wide,
// references are renamed, each scope gets an entry rule and each sub-grammar
// a link rule, open "extern grammar" slots become placeholder terminals, and
// the per-scope ignore terminals and lexer groups are turned into the
// grammar-wide forms a NamedGrammar can carry:
//  - ignore: one grammar-wide ignore terminal when every scope ignores the
//    same byte language, otherwise each scope that ignores something gets the
//    ignore tokens written out in front of its lexical atoms;
//  - lexer groups: each scope's groups become distinct partitions, a scope's
//    catch-all group turns its inline atoms into named terminals, and
//    partitions that would claim one terminal language or literal twice are
//    merged.
// Every rule name the lowering makes up starts with "__kest_".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/import/kest_parser.h"
#include "kestrix/grammar/import/kest_scope.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::grammar::kest {

// ----- ignore terminals -----

// Checks the scope view's ignore declaration: a local emitting terminal, not
// a special token, resolvable, consuming at least one byte, and not named by
// any parser rule. A view without ignore passes.
base::Result<void> validate_ignore_terminal(const NamedGrammar& view, const std::string& path);

// Whether this scope and every inline sub-grammar below it declare an ignore
// terminal whose resolved expression equals `expected`.
base::Result<bool> scopes_match_ignore_language(const ParsedKestScope& scope, const lexer::Expr& expected,
                                                const std::string& path);

// Makes one scope's ignore terminal explicit: each lexical atom of its parser
// rules is preceded by any number of ignore tokens (through a shared
// "ignored atom" rule per distinct atom).
class IgnoreScopeRewriter {
 public:
  IgnoreScopeRewriter(std::string skip_name, const NameSet& emitting_terminals, const NameSet& subgrammars,
                      NamePool& local_names)
      : skip_(std::move(skip_name)), emitting_(emitting_terminals), subgrammars_(subgrammars),
        local_names_(local_names) {}

  GrammarExpr rewrite_expr(const GrammarExpr& e);
  bool contains_nonterminalish_ref(const GrammarExpr& e) const;
  GrammarExpr wrap_atom(GrammarExpr atom);

  std::vector<NamedRule> take_new_rules() { return std::move(new_rules_); }

 private:
  std::vector<NamedRule> new_rules_;
  std::string skip_;
  const NameSet& emitting_;
  const NameSet& subgrammars_;
  NamePool& local_names_;
  std::unordered_map<GrammarExpr, std::string> cache_;
};

// The scope-ignore step of flattening: appends the skip rule, rewrites the
// parser rules, appends the ignored-atom rules and the entry rule
// `entry = start' skip` (start' being `start` or its ignored-atom wrapper).
void apply_scope_ignore(std::vector<NamedRule>& working_rules, const std::string& entry_name,
                        const std::string& start, const std::string& ignore, NamePool& local_names,
                        const NameSet& emitting_terminals, const NameSet& subgrammars);

// ----- lexer groups -----

// For a scope with a catch-all group: turns every lexical atom written inline
// in a parser rule into a generated terminal, so it can be given a partition.
class DefaultPartitionAtomPromoter {
 public:
  DefaultPartitionAtomPromoter(std::string catch_all_group, const std::map<std::string, std::string>& literal_groups,
                               const NameSet& local_terminals, NamePool& local_names)
      : catch_all_(std::move(catch_all_group)), literal_groups_(literal_groups), local_terminals_(local_terminals),
        local_names_(local_names) {}

  GrammarExpr rewrite_expr(const GrammarExpr& e);
  bool contains_nonterminal_ref(const GrammarExpr& e) const;
  GrammarExpr promote_atom(GrammarExpr atom);

  std::vector<NamedRule> take_new_rules() { return std::move(new_rules_); }
  // Promoted terminal name to its group.
  const std::map<std::string, std::string>& assignments() const { return assignments_; }

 private:
  std::vector<NamedRule> new_rules_;
  std::string catch_all_;
  const std::map<std::string, std::string>& literal_groups_;
  const NameSet& local_terminals_;
  NamePool& local_names_;
  std::unordered_map<GrammarExpr, std::string> cache_;
  std::map<std::string, std::string> assignments_;
};

// The grammar-wide partition state the scopes write into while flattening.
struct FlattenedLexerOutputs {
  NamePool& used_partition_names;
  std::map<std::string, std::string>& terminal_partitions;
  std::vector<std::pair<std::string, std::string>>& literal_partition_entries;
};

// Renames one scope's groups into grammar-wide partitions and records which
// flattened terminal and which literal each one holds. A group may name only
// "t" terminals of the same scope.
base::Result<void> merge_scope_lexer_config(const ParsedKestScope& scope, const NamedGrammar& view,
                                            const SymbolKinds& kinds, const NameSet& lexical_terminals,
                                            const std::map<std::string, std::string>& atom_assignments,
                                            const RenameMap& renames, bool root, std::uint64_t scope_id,
                                            const std::string& path, FlattenedLexerOutputs outputs);

struct CanonicalLexerPartitions {
  std::map<std::string, std::string> terminal_partitions;
  std::map<std::string, std::string> literal_partitions;
};

// Merges partitions that claim one terminal language or one literal twice;
// each merged set takes its smallest name.
base::Result<CanonicalLexerPartitions> canonicalize_flattened_lexer_partitions(
    const std::vector<NamedRule>& rules, const std::map<std::string, std::string>& terminal_partitions,
    const std::vector<std::pair<std::string, std::string>>& literal_entries);

// ----- flattening -----

// An "extern grammar" left open: the special token that stands for it.
struct ExternalSubgrammarPlaceholder {
  std::string name;  // qualified name
  std::uint32_t token_id = 0;
  friend bool operator==(const ExternalSubgrammarPlaceholder&, const ExternalSubgrammarPlaceholder&) = default;
};

// Qualified name of an "extern grammar" to the token id allocated for it.
using PlaceholderMap = std::map<std::string, std::uint32_t>;

struct FlattenContext {
  std::vector<NamedRule> rules;
  std::vector<std::pair<std::string, std::string>> literal_partition_entries;
  std::vector<ExternalSubgrammarPlaceholder> external_subgrammars;
  NamePool used_names;
  NamePool used_partition_names;
  std::uint64_t next_scope_id = 0;
  std::map<std::string, std::string> terminal_partitions;
};

// Flattens one scope and its sub-grammars into the context; returns the
// flattened name of the scope's entry rule.
base::Result<std::string> flatten_scope(const ParsedKestScope& scope, bool root, const std::string& path,
                                        const std::string& prefix, bool shared_ignore,
                                        const PlaceholderMap& placeholders, FlattenContext& context);

// ----- lowering -----

struct KestWithExternalSubgrammars {
  NamedGrammar grammar;
  std::vector<ExternalSubgrammarPlaceholder> external_subgrammars;
};

// The root scope (extern tokens already bound) to the named grammar.
base::Result<KestWithExternalSubgrammars> lower_parsed_grammar(ParsedKestScope root,
                                                               const PlaceholderMap& placeholders);

}  // namespace kestrix::grammar::kest
