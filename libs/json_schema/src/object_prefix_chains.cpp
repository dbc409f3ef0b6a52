// Large objects as prefix chains and key tries.
//
// Objects with many optional members would make the fixed-object automaton
// (or its determinisation) large, and objects with very long string values
// make it slow to build. These forms write the body instead as a family of
// prefix rules: P_a matches every allowed run of members that ends with item
// a−1, by referring back once to each earlier P_i it may follow. The grammar
// stays quadratic in the number of items at worst, and every rule is shared
// by reference instead of listing member subsets.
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
#include <cstdint>
#include <string>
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

// Registers P_1..P_n (rule names in order) over `items`: P_a ends with the
// member of item a−1 and may follow P_i only when the items between are all
// optional.
std::vector<std::string> build_prefix_chain(Lowerer& lowerer, const std::vector<ObjectItem>& items,
                                            std::string_view prefix) {
  std::vector<std::string> names;
  names.reserve(items.size());
  // Index just past the last required item among those before the one being
  // added: alternatives may start no earlier.
  std::size_t earliest = 0;
  for (std::size_t a = 1; a <= items.size(); ++a) {
    const ObjectItem& item = items[a - 1];
    std::vector<GrammarExpr> alternatives;
    for (std::size_t i = earliest; i < a; ++i) {
      if (i == 0) {
        alternatives.push_back(item.first_member);
      } else {
        alternatives.push_back(seq({r(names[i - 1]), item.later_member}));
      }
    }
    std::string name = lowerer.fresh_rule_name(prefix);
    lowerer.add_nonterminal_rule(name, choice(std::move(alternatives)));
    names.push_back(std::move(name));
    if (item.required) earliest = a;
  }
  return names;
}

// F: one free member, then any number of (separator, free member).
std::string register_free_nonempty(Lowerer& lowerer, const GrammarExpr& free_pair) {
  std::string name = lowerer.fresh_rule_name("json_open_object_free_nonempty");
  GrammarExpr more = GrammarExpr::quantified(seq({object_automata::separator_symbol(), free_pair}),
                                             grammar::Quantifier::zero_or_more());
  lowerer.add_nonterminal_rule(name, seq({free_pair, std::move(more)}));
  return name;
}

// optional_after[a]: every item at index a or later is optional.
std::vector<bool> optional_suffixes(const std::vector<ObjectItem>& items) {
  std::vector<bool> out(items.size() + 1, true);
  for (std::size_t k = items.size(); k-- > 0;) out[k] = out[k + 1] && !items[k].required;
  return out;
}

GrammarExpr braces(GrammarExpr body) { return seq({lit("{"), std::move(body), lit("}")}); }

}  // namespace

GrammarExpr Lowerer::lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items) {
  if (items.empty()) return braces(GrammarExpr::epsilon());
  const std::vector<std::string> p = build_prefix_chain(*this, items, "json_closed_object_prefix");
  const std::vector<bool> optional_after = optional_suffixes(items);
  std::vector<GrammarExpr> alternatives;
  if (optional_after[0]) alternatives.push_back(GrammarExpr::epsilon());
  for (std::size_t a = 1; a <= items.size(); ++a) {
    if (optional_after[a]) alternatives.push_back(r(p[a - 1]));
  }
  return braces(choice(std::move(alternatives)));
}

GrammarExpr Lowerer::lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                         const GrammarExpr& free_pair) {
  const std::vector<std::string> p = build_prefix_chain(*this, items, "json_open_object_prefix");
  const std::string f = register_free_nonempty(*this, free_pair);
  const std::vector<bool> optional_after = optional_suffixes(items);
  std::vector<GrammarExpr> alternatives{GrammarExpr::epsilon(), r(f)};
  for (std::size_t a = 1; a <= items.size(); ++a) {
    if (!optional_after[a]) continue;
    alternatives.push_back(r(p[a - 1]));
    alternatives.push_back(seq({r(p[a - 1]), object_automata::separator_symbol(), r(f)}));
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

  // Q_a ends with tail item a−1; every tail item is optional, so each Q_a may
  // follow any earlier Q_j. The first tail member needs no separator of its
  // own: the body writes one after the required run.
  const std::size_t m = items.size() - required_run;
  std::vector<std::string> q;
  q.reserve(m);
  for (std::size_t a = 1; a <= m; ++a) {
    const ObjectItem& item = items[required_run + a - 1];
    std::vector<GrammarExpr> alternatives{item.first_member};
    for (std::size_t j = 1; j < a; ++j) alternatives.push_back(seq({r(q[j - 1]), item.later_member}));
    std::string name = fresh_rule_name("json_open_object_prefix");
    add_nonterminal_rule(name, choice(std::move(alternatives)));
    q.push_back(std::move(name));
  }
  const std::string f = register_free_nonempty(*this, free_pair);
  std::vector<GrammarExpr> tail{r(f)};
  for (const std::string& name : q) {
    tail.push_back(r(name));
    tail.push_back(seq({r(name), object_automata::separator_symbol(), r(f)}));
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
