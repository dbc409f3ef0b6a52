// Property dependencies: a closed object in which the presence of one
// property demands others ("dependentRequired", and "dependencies" with name
// lists).
//
// What it computes: one inline automaton whose states remember which
// declared properties have been written, so that its accepting states can
// check every dependency, every required property and the properties that
// can never appear. For position k = 0..n and every subset s of the first k
// items there are two states: A(k, s), nothing written yet, and B(k, s), at
// least one member written (the next member needs the separator). Members
// keep declaration order, each at most once.
//
// When it applies: only ungrouped closed objects with a non-empty dependency
// map; the driver refuses the other combinations with its own messages.
//
// Cost: 2^(n+1) state pairs before determinisation, which is why the object
// is limited to 12 items (8191 pairs).
//
// What is tricky: a dependency on a name that is not a declared property
// cannot be met in a closed object, so the depending property becomes
// impossible (never accepted) instead of failing the schema; dependency
// entries keyed by an undeclared name have no effect (that name never
// appears).
#include <fmt/format.h>

#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {
constexpr std::size_t kMaxDependencyItems = 12;
}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_fixed_object_body_exprnfa_with_property_dependencies(
    const std::vector<ObjectItem>& items, const std::map<std::string, std::set<std::string>>& dependencies) {
  const std::size_t n = items.size();
  if (n > kMaxDependencyItems) {
    return schema_err(fmt::format("property dependencies support at most {} fixed properties", kMaxDependencyItems));
  }

  std::map<std::string, std::size_t> index;
  std::vector<std::pair<GrammarExpr, GrammarExpr>> members;
  std::uint64_t required_mask = 0;
  for (std::size_t k = 0; k < n; ++k) {
    index[items[k].name] = k;
    members.push_back(split_object_pair_symbols(items[k].first_member));
    if (items[k].required) required_mask |= std::uint64_t{1} << k;
  }

  std::vector<std::uint64_t> deps(n, 0);
  std::uint64_t impossible_mask = 0;
  for (const auto& [name, needed] : dependencies) {
    auto p = index.find(name);
    if (p == index.end()) continue;
    const std::size_t i = p->second;
    for (const std::string& q : needed) {
      if (auto j = index.find(q); j != index.end()) {
        deps[i] |= std::uint64_t{1} << j->second;
      } else {
        impossible_mask |= std::uint64_t{1} << i;
      }
    }
  }

  // State ids: level k holds 2^k subsets, each with an A and a B state.
  grammar::ExprNfaBuilder builder;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> states(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    const std::uint64_t subsets = std::uint64_t{1} << k;
    states[k].reserve(subsets);
    for (std::uint64_t s = 0; s < subsets; ++s) {
      const std::uint32_t a = builder.add_state();
      const std::uint32_t b = builder.add_state();
      states[k].emplace_back(a, b);
    }
  }
  // The builder's own initial state stands for A(0, {}); the state made for
  // that slot stays without edges.
  states[0][0].first = 0;
  auto A = [&](std::size_t k, std::uint64_t s) { return states[k][s].first; };
  auto B = [&](std::size_t k, std::uint64_t s) { return states[k][s].second; };

  for (std::size_t k = 0; k < n; ++k) {
    const bool optional = !items[k].required;
    const auto& [key, value] = members[k];
    for (std::uint64_t s = 0; s < (std::uint64_t{1} << k); ++s) {
      const std::uint64_t t = s | (std::uint64_t{1} << k);
      if (optional) builder.add_epsilon(A(k, s), A(k + 1, s));
      add_expr_nfa_symbol_path(builder, A(k, s), {key, value}, B(k + 1, t));
      if (optional) builder.add_epsilon(B(k, s), B(k + 1, s));
      add_expr_nfa_symbol_path(builder, B(k, s), {item_separator_expr(), key, value}, B(k + 1, t));
    }
  }

  for (std::uint64_t s = 0; s < (std::uint64_t{1} << n); ++s) {
    bool accepting = (s & required_mask) == required_mask && (s & impossible_mask) == 0;
    for (std::size_t j = 0; accepting && j < n; ++j) {
      if ((s >> j & 1) != 0 && (deps[j] & s) != deps[j]) accepting = false;
    }
    if (!accepting) continue;
    builder.nfa.states[A(n, s)].is_accepting = true;
    builder.nfa.states[B(n, s)].is_accepting = true;
  }

  std::string name = fresh_rule_name("json_closed_object_body");
  grammar::ExprNFA nfa = grammar::into_determinized_and_minimized(std::move(builder).build());
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  return seq({lit("{"), r(std::move(name)), lit("}")});
}

}  // namespace kestrix::json_schema
