// Member symbol paths and the grouped fixed-object automaton.
//
// Every object automaton of the object lowering labels its edges with
// grammar expressions. A member (key-colon then value) is cut here into the
// symbols laid along a chain of edges: the key, sometimes cut further so that
// determinisation can share leading bytes of keys, and the value. Two forms
// of key need care:
//   - split literal keys (the quote, the key body and the key suffix as
//     separate terminals) hide inside sequences and choices; when that
//     setting is on, every spelling of such a key is laid as its own path so
//     the automaton sees the pieces as symbols;
//   - the shared additional key-colon appears as a choice that also holds the
//     add-back names; up to 32 alternatives become parallel edges (so each
//     key is a symbol determinisation can merge), more stay one label to keep
//     the edge count bounded.
// Intermediate states are never shared between paths; determinisation and
// minimisation merge common prefixes afterwards.
//
// The grouped automaton handles objects where some properties belong to an
// at-least-one or at-most-one group (factored anyOf variants and the
// min/maxProperties conditions). It tracks three bits per position — a member
// was written, an at-least-one member was written, an at-most-one member was
// written — so it has 8(n+1) states before minimisation and at most 16
// edges per item. Whole members are its edge labels. Objects without group
// flags go to the ungrouped road (object_ungrouped.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/object_items.h"
#include "object_automata_internal.h"

namespace kestrix::json_schema {

namespace gx = grammar::gx;

namespace {

// The shared additional key-colon and its excluded add-back choice: a choice
// that holds one of them is a set of alternative keys, not a single key.
constexpr std::string_view kSharedAdditionalKeyColon = "JSON_ADDITIONAL_KEY_COLON_SHARED";
constexpr std::string_view kSharedExcludedKeyColon = "json_additional_excluded_key_colon_shared";

// Above this many alternatives a shared additional key-colon choice stays one
// label: parallel edges would multiply the automaton's edges per key.
constexpr std::size_t kMaxParallelKeyColonEdges = 32;

// Spellings of one path with split literal keys multiply out; a schema with
// many such keys in one symbol must not grow the automaton without bound.
constexpr std::size_t kMaxStructuredKeyPaths = 1u << 16;

bool is_ref_to(const GrammarExpr& e, std::string_view name) {
  const auto* ref = e.as<gx::Ref>();
  return ref != nullptr && ref->name == name;
}

bool is_shared_additional_alternative(const GrammarExpr& alt) {
  if (is_ref_to(alt, kSharedAdditionalKeyColon) || is_ref_to(alt, kSharedExcludedKeyColon)) return true;
  const auto* sub = alt.as<gx::Subtract>();
  return sub != nullptr && is_ref_to(*sub->left, kSharedExcludedKeyColon);
}

using Paths = std::vector<std::vector<GrammarExpr>>;

// `paths` × `choices`, existing paths outer and new choices inner.
Paths product(const Paths& paths, const Paths& choices) {
  if (paths.size() > 0 && choices.size() > kMaxStructuredKeyPaths / paths.size()) {
    base::fail_compilation_resource_limit(
        "resource limit exceeded: object member spellings with split literal keys exceed 65536 paths");
  }
  Paths out;
  out.reserve(paths.size() * choices.size());
  for (const auto& outer : paths) {
    for (const auto& inner : choices) {
      std::vector<GrammarExpr> path = outer;
      path.insert(path.end(), inner.begin(), inner.end());
      out.push_back(std::move(path));
    }
  }
  return out;
}

}  // namespace

namespace object_automata {

bool contains_ref(const GrammarExpr& symbol, std::string_view name) {
  // Explicit stack: member expressions come from untrusted schemas.
  std::vector<const GrammarExpr*> stack{&symbol};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (is_ref_to(*e, name)) return true;
    if (const auto* g = e->as<gx::Group>()) {
      stack.push_back(g->inner.get());
    } else if (const auto* q = e->as<gx::Quantified>()) {
      stack.push_back(q->item.get());
    } else if (const auto* s = e->as<gx::Sequence>()) {
      for (const auto& item : s->items) stack.push_back(&item);
    } else if (const auto* c = e->as<gx::Choice>()) {
      for (const auto& item : c->items) stack.push_back(&item);
    }
  }
  return false;
}

GrammarExpr separator_symbol() { return r(std::string(kJsonItemSeparator)); }

GrammarExpr object_body_ref(const std::string& rule) {
  return seq({lit("{"), r(rule), lit("}")});
}

}  // namespace object_automata

std::pair<GrammarExpr, GrammarExpr> Lowerer::split_object_pair_symbols(const GrammarExpr& pair) {
  if (const auto* s = pair.as<gx::Sequence>(); s != nullptr && s->items.size() >= 2) {
    if (s->items.size() == 2) return {s->items[0], s->items[1]};
    std::vector<GrammarExpr> rest(s->items.begin() + 1, s->items.end());
    return {s->items[0], GrammarExpr::sequence(std::move(rest))};
  }
  return {pair, GrammarExpr::epsilon()};
}

std::vector<std::pair<GrammarExpr, GrammarExpr>> Lowerer::split_object_pair_symbol_paths(const GrammarExpr& pair) {
  std::vector<std::pair<GrammarExpr, GrammarExpr>> out;
  if (const auto* c = pair.as<gx::Choice>()) {
    out.reserve(c->items.size());
    for (const auto& alt : c->items) out.push_back(split_object_pair_symbols(alt));
    return out;
  }
  out.push_back(split_object_pair_symbols(pair));
  return out;
}

void Lowerer::flatten_structured_literal_key_parts(GrammarExpr symbol, std::vector<GrammarExpr>& out) {
  if (auto* s = std::get_if<gx::Sequence>(&symbol.variant_mut())) {
    for (auto& item : s->items) flatten_structured_literal_key_parts(std::move(item), out);
    return;
  }
  out.push_back(std::move(symbol));
}

std::vector<GrammarExpr> Lowerer::split_literal_key_symbol(GrammarExpr key) {
  if (object_automata::contains_ref(key, kJsonQuote) && object_automata::contains_ref(key, kJsonKeySuffix)) {
    std::vector<GrammarExpr> parts;
    flatten_structured_literal_key_parts(std::move(key), parts);
    return parts;
  }
  if (const auto* l = key.as<gx::Literal>(); l != nullptr && l->bytes.size() >= 2) {
    return {GrammarExpr::literal(l->bytes.substr(0, 1)), GrammarExpr::literal(l->bytes.substr(1))};
  }
  // A shared additional key-colon choice stays one symbol of the path: laying
  // its alternatives one after another would demand all of them in sequence.
  // `add_expr_nfa_symbol_path` turns it into parallel edges.
  return {std::move(key)};
}

std::vector<GrammarExpr> Lowerer::object_pair_path_symbols(GrammarExpr key, GrammarExpr value) {
  std::vector<GrammarExpr> path = split_literal_key_symbol(std::move(key));
  path.push_back(std::move(value));
  return path;
}

std::optional<std::vector<std::vector<GrammarExpr>>> Lowerer::structured_literal_key_symbol_paths(
    GrammarExpr symbol) {
  if (!object_automata::contains_ref(symbol, kJsonQuote)) return std::nullopt;
  if (auto* s = std::get_if<gx::Sequence>(&symbol.variant_mut())) {
    Paths paths{{}};
    for (auto& item : s->items) {
      std::optional<Paths> own = structured_literal_key_symbol_paths(item);
      paths = product(paths, own ? *own : Paths{{std::move(item)}});
    }
    return paths;
  }
  if (auto* c = std::get_if<gx::Choice>(&symbol.variant_mut())) {
    Paths paths;
    for (auto& alt : c->items) {
      std::optional<Paths> own = structured_literal_key_symbol_paths(alt);
      if (own) {
        if (paths.size() + own->size() > kMaxStructuredKeyPaths) {
          base::fail_compilation_resource_limit(
              "resource limit exceeded: object member spellings with split literal keys exceed 65536 paths");
        }
        for (auto& p : *own) paths.push_back(std::move(p));
      } else {
        paths.push_back({std::move(alt)});
      }
    }
    return paths;
  }
  return Paths{{std::move(symbol)}};
}

std::vector<GrammarExpr> Lowerer::split_additional_key_colon_transition(GrammarExpr symbol) {
  auto* c = std::get_if<gx::Choice>(&symbol.variant_mut());
  if (c == nullptr) return {std::move(symbol)};
  if (c->items.empty()) return {};
  bool shared = false;
  for (const auto& alt : c->items) shared = shared || is_shared_additional_alternative(alt);
  if (!shared) return {std::move(symbol)};
  if (c->items.size() > kMaxParallelKeyColonEdges) return {choice(std::move(c->items))};
  return std::move(c->items);
}

void Lowerer::add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, std::uint32_t from,
                                       std::vector<GrammarExpr> path, std::uint32_t to) {
  if (path.empty()) {
    builder.add_epsilon(from, to);
    return;
  }
  Paths paths;
  if (split_literal_terminals_enabled()) {
    paths = Paths{{}};
    for (auto& symbol : path) {
      std::optional<Paths> own = structured_literal_key_symbol_paths(symbol);
      paths = product(paths, own ? *own : Paths{{std::move(symbol)}});
    }
  } else {
    paths.push_back(std::move(path));
  }
  for (auto& p : paths) {
    std::uint32_t current = from;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::uint32_t target = i + 1 == p.size() ? to : builder.add_state();
      for (auto& label : split_additional_key_colon_transition(std::move(p[i]))) {
        builder.add_transition(current, std::move(label), target);
      }
      current = target;
    }
  }
}

SchemaResult<GrammarExpr> Lowerer::lower_fixed_object_body_exprnfa(const std::vector<ObjectItem>& items,
                                                                   const std::optional<GrammarExpr>& additional_pair,
                                                                   bool at_least_one, bool exactly_one) {
  bool grouped = false;
  for (const auto& item : items) grouped = grouped || item.at_least_one_member || item.at_most_one_member;
  if (!grouped) return lower_fixed_object_body_exprnfa_without_group(items, additional_pair);

  const std::size_t n = items.size();
  grammar::ExprNfaBuilder builder;
  // Q(k, w, l, x) lives at states[8k + x + 2l + 4w]; the slot of Q(0,0,0,0)
  // is created but left without edges, the builder's own initial state
  // standing for it.
  std::vector<std::uint32_t> q(8 * (n + 1));
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = builder.add_state();
  q[0] = 0;
  auto at = [&](std::size_t k, bool w, bool l, bool x) { return q[8 * k + (x ? 1 : 0) + (l ? 2 : 0) + (w ? 4 : 0)]; };
  auto accepting = [&](bool l, bool x) { return (l || !at_least_one) && (x || !exactly_one); };

  for (std::size_t k = 0; k < n; ++k) {
    const ObjectItem& item = items[k];
    const GrammarExpr& first = item.first_member;
    const GrammarExpr later = seq({object_automata::separator_symbol(), item.first_member});
    const bool a = item.at_least_one_member;
    const bool m = item.at_most_one_member;
    for (int j = 0; j < 8; ++j) {
      const bool x = (j & 1) != 0, l = (j & 2) != 0, w = (j & 4) != 0;
      if (!item.required) builder.add_epsilon(at(k, w, l, x), at(k + 1, w, l, x));
      if (m && x) continue;
      builder.add_transition(at(k, w, l, x), w ? later : first, at(k + 1, true, l || a, x || m));
    }
  }
  for (int j = 0; j < 8; ++j) {
    const bool x = (j & 1) != 0, l = (j & 2) != 0, w = (j & 4) != 0;
    if (accepting(l, x)) builder.nfa.states[at(n, w, l, x)].is_accepting = true;
  }
  if (additional_pair) {
    const GrammarExpr& d = *additional_pair;
    const GrammarExpr later = seq({object_automata::separator_symbol(), d});
    for (int l = 0; l < 2; ++l) {
      for (int x = 0; x < 2; ++x) {
        const std::uint32_t t = builder.add_state();
        if (accepting(l != 0, x != 0)) builder.nfa.states[t].is_accepting = true;
        builder.add_transition(at(n, false, l != 0, x != 0), d, t);
        builder.add_transition(at(n, true, l != 0, x != 0), later, t);
        builder.add_transition(t, later, t);
      }
    }
  }
  std::string name = fresh_rule_name("json_closed_object_body");
  grammar::ExprNFA nfa = grammar::into_determinized_and_minimized(std::move(builder).build());
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  return object_automata::object_body_ref(name);
}

}  // namespace kestrix::json_schema
