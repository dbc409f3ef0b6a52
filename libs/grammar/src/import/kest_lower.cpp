// KEST lowering: the root scope of a text to the named grammar.
//
// A text without sub-grammars is its own scope view: names, start, ignore and
// catch-all group pass through unchanged. A text with sub-grammars is
// flattened; before that, one decision is made for the whole tree: whether
// every scope ignores the same bytes (then the root's ignore terminal becomes
// the grammar-wide one) or not (then each scope writes its ignore tokens out).
// Afterwards the lexer partitions of all scopes are merged where they
// overlap. The catch-all group never survives flattening: it has been
// turned into explicit terminal assignments.
//
// Cost: dominated by resolving terminal expressions (once for the root view,
// once per scope for the shared-ignore test, once for the merged partitions)
// and by the flattening walk.
#include <fmt/format.h>

#include "kestrix/grammar/import/kest_lowering.h"
#include "kestrix/grammar/lower.h"

namespace kestrix::grammar::kest {

base::Result<KestWithExternalSubgrammars> lower_parsed_grammar(ParsedKestScope root,
                                                               const PlaceholderMap& placeholders) {
  const std::string root_path(kRootScopePath);
  if (auto kinds = scope_symbol_kinds(root, root_path); !kinds.ok()) return base::err(std::move(kinds).error());
  NamedGrammar view = named_grammar_for_scope(root);
  if (auto valid = validate_ignore_terminal(view, root_path); !valid.ok()) {
    return base::err(std::move(valid).error());
  }
  if (root.subgrammars.empty()) return KestWithExternalSubgrammars{std::move(view), {}};

  bool shared = false;
  if (view.ignore_terminal) {
    auto resolved = resolved_named_terminal_exprs(view.rules);
    if (!resolved.ok()) return base::err(resolved.error().message());
    const auto it = resolved->find(*view.ignore_terminal);
    if (it == resolved->end()) {
      return base::err(
          fmt::format("ignore terminal '{}' could not be resolved in {}", *view.ignore_terminal, root_path));
    }
    auto matches = scopes_match_ignore_language(root, it->second, root_path);
    if (!matches.ok()) return base::err(std::move(matches).error());
    shared = *matches;
  }

  FlattenContext context;
  auto entry = flatten_scope(root, true, root_path, "", shared, placeholders, context);
  if (!entry.ok()) return base::err(std::move(entry).error());
  auto partitions = canonicalize_flattened_lexer_partitions(context.rules, context.terminal_partitions,
                                                            context.literal_partition_entries);
  if (!partitions.ok()) return base::err(std::move(partitions).error());

  KestWithExternalSubgrammars out;
  out.grammar.rules = std::move(context.rules);
  out.grammar.start = std::move(entry).value();
  if (shared) out.grammar.ignore_terminal = view.ignore_terminal;
  out.grammar.terminal_lexer_partitions = std::move(partitions->terminal_partitions);
  out.grammar.literal_lexer_partitions = std::move(partitions->literal_partitions);
  out.external_subgrammars = std::move(context.external_subgrammars);
  return out;
}

}  // namespace kestrix::grammar::kest
