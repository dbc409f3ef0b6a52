// Large objects as prefix chains and key tries.
//
// Objects with many optional members would make the fixed-object automaton
// (or its determinisation) large, and objects with very long string values
// make it slow to build. These forms write the body instead as a family of
// prefix rules: P_a matches every allowed run of members that ends with item
// a−1. The runs P_a may extend are gathered by a union chain, one rule per
// item, so every rule has at most two alternatives and the grammar stays
// linear in the number of items:
//   U_{a+1} = P_a | U_a       the runs that end at item a−1 or earlier and
//                             hold every required item before a (U_a drops
//                             out after a required item a−1);
//   P_a = first(a−1) | U_a sep first(a−1).
// Listing every earlier P_i in P_a instead made the grammar, and the LR
// states over it, quadratic in the items. The separator is written as its
// own symbol before the first-member form of the item (the same text as the
// later-member form, which has the separator fused into the key): a union
// is then only ever followed by the separator or the closing brace, so the
// parser keeps one branch per earlier item it may extend until the key
// after the separator arrives, and the table stays linear. Fused keys would
// make every union reduction look ahead at every later key, a table
// quadratic in the items. The chain is unambiguous: a run ending at item i
// reaches U_k along one path of unit rules.
//
// - Closed prefix chain: declared members only.
// - Open fused chain: the chain, then one or more free members after a
//   separator (F, a repetition rule), for open objects without required
//   items.
// - Required prefix chain: the leading required run as a plain sequence,
//   then a chain over the optional rest fused with free members.
// - Key trie: a closed object with pattern members and many items; one
//   automaton whose member paths start with the key cut into its first byte
//   and the rest, so determinisation shares key prefixes. Separator states
//   (S) let one separator precede any number of skipped optional items
//   without an edge per skipped combination.
//
// Layout is kept everywhere: declared items in item order, free members only
// after them, members separated by ", " (the separator terminal, or the
// prefix inside a later member).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/object_items.h"
#include "object_automata_internal.h"

namespace kestrix::json_schema {

namespace {

// The runs of a prefix chain that may close the object: those after which
// no required item is left. `closing` matches them; both are absent without
// items.
struct PrefixChain {
  std::optional<GrammarExpr> closing;
  std::optional<GrammarExpr> closing_separator;  // `closing`, then a separator
};

// Registers the chain over `items` (see the opening comment); rule names
// start with `prefix`.
PrefixChain build_prefix_chain(Lowerer& lowerer, const std::vector<ObjectItem>& items, std::string_view prefix) {
  PrefixChain out;
  if (items.empty()) return out;
  const GrammarExpr separator = object_automata::separator_symbol();
  const std::string union_prefix = std::string(prefix) + "_union";
  // U_a for the item being added; absent while no run may come before it.
  std::optional<std::string> u;
  // No run may start after a required item: the first member is allowed
  // only while none came before.
  bool before_required = false;
  for (const ObjectItem& item : items) {
    std::vector<GrammarExpr> alternatives;
    if (!before_required) alternatives.push_back(item.first_member);
    if (u) alternatives.push_back(seq({r(*u), separator, item.first_member}));
    std::string p = lowerer.fresh_rule_name(prefix);
    lowerer.add_nonterminal_rule(p, choice(std::move(alternatives)));

    std::vector<GrammarExpr> unions{r(p)};
    if (!item.required && u) unions.push_back(r(*u));
    std::string next_u = lowerer.fresh_rule_name(union_prefix);
    lowerer.add_nonterminal_rule(next_u, choice(std::move(unions)));
    u = std::move(next_u);
    before_required = before_required || item.required;
  }
  out.closing = r(*u);
  out.closing_separator = seq({r(*u), separator});
  return out;
}

// F: one free member, then any number of (separator, free member).
std::string register_free_nonempty(Lowerer& lowerer, const GrammarExpr& free_pair) {
  std::string name = lowerer.fresh_rule_name("json_open_object_free_nonempty");
  GrammarExpr more = GrammarExpr::quantified(seq({object_automata::separator_symbol(), free_pair}),
                                             grammar::Quantifier::zero_or_more());
  lowerer.add_nonterminal_rule(name, seq({free_pair, std::move(more)}));
  return name;
}

bool all_optional(const std::vector<ObjectItem>& items) {
  for (const ObjectItem& item : items) {
    if (item.required) return false;
  }
  return true;
}

GrammarExpr braces(GrammarExpr body) { return seq({lit("{"), std::move(body), lit("}")}); }

}  // namespace

GrammarExpr Lowerer::lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items) {
  if (items.empty()) return braces(GrammarExpr::epsilon());
  PrefixChain chain = build_prefix_chain(*this, items, "json_closed_object_prefix");
  std::vector<GrammarExpr> alternatives;
  if (all_optional(items)) alternatives.push_back(GrammarExpr::epsilon());
  alternatives.push_back(std::move(*chain.closing));
  return braces(choice(std::move(alternatives)));
}

GrammarExpr Lowerer::lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                         const GrammarExpr& free_pair) {
  PrefixChain chain = build_prefix_chain(*this, items, "json_open_object_prefix");
  const std::string f = register_free_nonempty(*this, free_pair);
  std::vector<GrammarExpr> alternatives;
  if (all_optional(items)) {
    alternatives.push_back(GrammarExpr::epsilon());
    alternatives.push_back(r(f));
  }
  if (chain.closing) {
    alternatives.push_back(std::move(*chain.closing));
    alternatives.push_back(seq({std::move(*chain.closing_separator), r(f)}));
  }
  return braces(choice(std::move(alternatives)));
}

GrammarExpr Lowerer::lower_required_prefix_large_optional_open_object_fused_prefix_chain(
    const std::vector<ObjectItem>& items, std::size_t required_run, const GrammarExpr& free_pair) {
  if (required_run > items.size()) {
    base::fail_internal_invariant("internal error: required run longer than the object's items");
  }
  std::vector<GrammarExpr> run;
  for (std::size_t k = 0; k < required_run; ++k) run.push_back(k == 0 ? items[k].first_member : items[k].later_member);
  const GrammarExpr required = seq(std::move(run));

  // The tail after the required run as a chain of its own; every tail item
  // is optional. Its first member needs no separator of its own: the body
  // writes one after the required run.
  const std::vector<ObjectItem> tail_items(items.begin() + static_cast<std::ptrdiff_t>(required_run), items.end());
  if (!all_optional(tail_items)) {
    base::fail_internal_invariant("internal error: a required item after the leading required run");
  }
  PrefixChain chain = build_prefix_chain(*this, tail_items, "json_open_object_prefix");
  const std::string f = register_free_nonempty(*this, free_pair);
  std::vector<GrammarExpr> tail{r(f)};
  if (chain.closing) {
    tail.push_back(std::move(*chain.closing));
    tail.push_back(seq({std::move(*chain.closing_separator), r(f)}));
  }
  GrammarExpr after = seq({required, object_automata::separator_symbol(), choice(std::move(tail))});
  return braces(choice({required, std::move(after)}));
}

SchemaResult<GrammarExpr> Lowerer::lower_large_closed_pattern_object_key_trie(
    const std::vector<ObjectItem>& items, const std::vector<GrammarExpr>& free_pairs) {
  std::vector<std::vector<GrammarExpr>> item_paths;
  item_paths.reserve(items.size());
  for (const ObjectItem& item : items) {
    auto [key, value] = split_object_pair_symbols(item.first_member);
    item_paths.push_back(object_pair_path_symbols(std::move(key), std::move(value)));
  }
  std::vector<std::vector<GrammarExpr>> free_paths;
  for (const GrammarExpr& pair : free_pairs) {
    for (auto& [key, value] : split_object_pair_symbol_paths(pair)) {
      free_paths.push_back(object_pair_path_symbols(std::move(key), std::move(value)));
    }
  }
  const GrammarExpr separator = object_automata::separator_symbol();
  auto with_separator = [&](const std::vector<GrammarExpr>& path) {
    std::vector<GrammarExpr> out{separator};
    out.insert(out.end(), path.begin(), path.end());
    return out;
  };

  const std::size_t n = items.size();
  bool any_optional = false;
  for (const ObjectItem& item : items) any_optional = any_optional || !item.required;

  grammar::ExprNfaBuilder builder;
  std::vector<std::uint32_t> a(n + 1), b(n + 1), s;
  a[0] = 0;
  b[0] = builder.add_state();
  for (std::size_t k = 1; k <= n; ++k) {
    a[k] = builder.add_state();
    b[k] = builder.add_state();
  }
  if (any_optional) {
    s.resize(n + 1);
    for (std::size_t k = 0; k <= n; ++k) s[k] = builder.add_state();
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!items[j].required) {
      builder.add_epsilon(a[j], a[j + 1]);
      builder.add_epsilon(b[j], b[j + 1]);
      if (!s.empty()) builder.add_epsilon(s[j], s[j + 1]);
    }
    add_expr_nfa_symbol_path(builder, a[j], item_paths[j], b[j + 1]);
    if (s.empty()) {
      add_expr_nfa_symbol_path(builder, b[j], with_separator(item_paths[j]), b[j + 1]);
    } else {
      builder.add_transition(b[j], separator, s[j]);
      add_expr_nfa_symbol_path(builder, s[j], item_paths[j], b[j + 1]);
    }
  }
  builder.nfa.states[a[n]].is_accepting = true;
  builder.nfa.states[b[n]].is_accepting = true;
  const std::uint32_t t = builder.add_state();
  builder.nfa.states[t].is_accepting = true;
  for (const auto& path : free_paths) add_expr_nfa_symbol_path(builder, a[n], path, t);
  if (!s.empty()) {
    builder.add_transition(b[n], separator, s[n]);
    for (const auto& path : free_paths) add_expr_nfa_symbol_path(builder, s[n], path, t);
    const std::uint32_t u = builder.add_state();
    builder.add_transition(t, separator, u);
    for (const auto& path : free_paths) add_expr_nfa_symbol_path(builder, u, path, t);
  } else {
    for (const auto& path : free_paths) {
      add_expr_nfa_symbol_path(builder, b[n], with_separator(path), t);
      add_expr_nfa_symbol_path(builder, t, with_separator(path), t);
    }
  }
  grammar::ExprNFA nfa = grammar::into_determinized_and_minimized(std::move(builder).build());
  std::string name = fresh_rule_name("json_closed_object_body");
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  return object_automata::object_body_ref(name);
}

}  // namespace kestrix::json_schema
