// Fixed object bodies without groups, and the reuse of closed-object
// automata as templates.
//
// An object whose members are its declared properties (in declaration order,
// optional or required) and, when open, any number of additional members
// after them becomes one expression automaton, determinised and minimised.
// Two constructions:
//   - skip (closed objects): after each member a separator leads straight to
//     any later item up to and including the next required one. O(n·g)
//     edges, g the longest run of optional items before a required one.
//   - chain (open objects, and closed ones under the linear condition): one
//     state pair per position, epsilon edges skip optional items, and a
//     separator state per position lets one separator precede any number of
//     skipped items. O(n) edges.
// Under the linear condition (64 or more optional items and the dynamic
// engine without a vocabulary partition) the chain is emitted as it is: its
// determinisation could blow up with the subsets of optional items, and that
// engine walks the automaton directly.
//
// Templates: schemas repeat the same object shapes with different names and
// value types. Closed objects whose required flags and pattern of equal
// symbols agree differ only in their symbol list, so the first one's finished
// automaton is cached and later ones swap in their own symbols, skipping the
// construction and the determinisation. The symbol labels of a template are
// numbered by first use in the order key, value, separator per item — the
// order in which the skip construction interns them, so a cached automaton's
// labels mean the same positions for every object with the same key.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/object_items.h"
#include "object_automata_internal.h"

namespace kestrix::json_schema {

namespace {

// From this many optional items, the dynamic engine without a vocabulary
// partition takes the chain undeterminised.
constexpr std::size_t kLinearOptionalThreshold = 64;
// Objects slower than this are reported by the per-object detail line.
constexpr double kSlowObjectMs = 0.5;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Distinct symbols in order of first use, interned by structural equality.
class TemplateSymbols {
 public:
  std::int32_t intern(const GrammarExpr& e) {
    auto& bucket = ids_[e.hash()];
    for (std::int32_t id : bucket) {
      if (symbols_[static_cast<std::size_t>(id)] == e) return id;
    }
    const auto id = static_cast<std::int32_t>(symbols_.size());
    symbols_.push_back(e);
    bucket.push_back(id);
    return id;
  }
  std::vector<GrammarExpr> take() && { return std::move(symbols_); }

 private:
  std::vector<GrammarExpr> symbols_;
  std::unordered_map<std::uint64_t, std::vector<std::int32_t>> ids_;
};

struct Member {
  GrammarExpr key;
  GrammarExpr value;
};

std::string quoted_names(const std::vector<ObjectItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quote_debug(items[i].name);
  }
  return out + "]";
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_fixed_object_body_exprnfa_without_group(
    const std::vector<ObjectItem>& items, const std::optional<GrammarExpr>& additional_pair) {
  const bool profiling = fixed_object_profile.has_value();
  const Clock::time_point t0 = Clock::now();
  const std::size_t n = items.size();
  std::size_t required_count = 0;
  for (const auto& item : items) required_count += item.required ? 1 : 0;

  std::vector<Member> members;
  members.reserve(n);
  for (const auto& item : items) {
    auto [key, value] = split_object_pair_symbols(item.first_member);
    members.push_back({std::move(key), std::move(value)});
  }
  const double symbols_ms = profiling ? ms_since(t0) : 0;
  const GrammarExpr separator = object_automata::separator_symbol();

  // Adds one call to the profile; a hit has no graph or determinisation.
  auto record = [&](bool hit, bool closed, double graph_ms, double detmin_ms, double total_ms) {
    if (!fixed_object_profile) return;
    FixedObjectProfile& profile = *fixed_object_profile;
    profile.calls += 1;
    profile.total_items += n;
    FixedObjectShapeProfile& shape = profile.shapes[{n, required_count}];
    shape.calls += 1;
    shape.symbols_ms += symbols_ms;
    shape.total_ms += total_ms;
    if (hit) {
      profile.template_hits += 1;
      return;
    }
    if (closed) profile.template_misses += 1;
    shape.graph_ms += graph_ms;
    shape.detmin_ms += detmin_ms;
  };

  std::optional<FixedObjectTemplateKey> template_key;
  std::vector<GrammarExpr> template_symbols;
  if (!additional_pair) {
    TemplateSymbols interned;
    FixedObjectTemplateKey key;
    key.required.reserve(n);
    key.labels.reserve(5 * n);
    for (std::size_t k = 0; k < n; ++k) {
      key.required.push_back(items[k].required ? 1 : 0);
      const std::int32_t key_label = interned.intern(members[k].key);
      const std::int32_t value_label = interned.intern(members[k].value);
      const std::int32_t separator_label = interned.intern(separator);
      key.labels.insert(key.labels.end(), {key_label, value_label, separator_label, key_label, value_label});
    }
    template_symbols = std::move(interned).take();
    if (auto cached = fixed_object_templates.find(key); cached != fixed_object_templates.end()) {
      grammar::ExprNFA nfa = cached->second;
      nfa.symbols = std::move(template_symbols);
      std::string name = fresh_rule_name("json_closed_object_body");
      add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
      record(true, true, 0, 0, profiling ? ms_since(t0) : 0);
      return object_automata::object_body_ref(name);
    }
    template_key = std::move(key);
  }

  const Clock::time_point t2 = Clock::now();
  grammar::ExprNfaBuilder builder;
  const bool linear = n - required_count >= kLinearOptionalThreshold && config.runtime_dynamic_full_vocab;

  // A_k and B_k for k = 0..n: A_0 is the builder's initial state, the rest
  // are created in the order B_0, A_1, B_1, ..., A_n, B_n.
  std::vector<std::uint32_t> a(n + 1), b(n + 1);
  a[0] = 0;
  b[0] = builder.add_state();
  for (std::size_t k = 1; k <= n; ++k) {
    a[k] = builder.add_state();
    b[k] = builder.add_state();
  }

  if (!additional_pair && !linear) {
    // Skip construction. Interning first makes the symbol list the template
    // list, so a cached copy can later take another object's symbols.
    for (const auto& member : members) {
      builder.add_symbol(member.key);
      builder.add_symbol(member.value);
      builder.add_symbol(separator);
    }
    // next_required[k]: the first required item at or after k, n when none.
    std::vector<std::size_t> next_required(n + 1, n);
    for (std::size_t k = n; k-- > 0;) next_required[k] = items[k].required ? k : next_required[k + 1];
    for (std::size_t k = 0; k <= n; ++k) {
      std::size_t last = next_required[k];
      if (last == n) {
        builder.nfa.states[a[k]].is_accepting = true;
        builder.nfa.states[b[k]].is_accepting = true;
        if (k == n) break;
        last = n - 1;
      }
      // Only edges leaving A_0 matter for A; the first member is any item up
      // to and including the first required one.
      for (std::size_t j = k; j <= last; ++j) {
        const std::uint32_t x = builder.add_state();
        builder.add_transition(a[k], members[j].key, x);
        builder.add_transition(x, members[j].value, b[j + 1]);
      }
      const std::uint32_t y = builder.add_state();
      builder.add_transition(b[k], separator, y);
      for (std::size_t j = k; j <= last; ++j) {
        const std::uint32_t x = builder.add_state();
        builder.add_transition(y, members[j].key, x);
        builder.add_transition(x, members[j].value, b[j + 1]);
      }
    }
  } else {
    // Chain construction.
    const bool any_optional = required_count < n;
    std::vector<std::uint32_t> s;
    if (additional_pair && any_optional) {
      s.resize(n + 1);
      for (std::size_t k = 0; k <= n; ++k) s[k] = builder.add_state();
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (!items[j].required) {
        builder.add_epsilon(a[j], a[j + 1]);
        builder.add_epsilon(b[j], b[j + 1]);
        if (!s.empty()) builder.add_epsilon(s[j], s[j + 1]);
      }
      add_expr_nfa_symbol_path(builder, a[j], {members[j].key, members[j].value}, b[j + 1]);
      if (s.empty()) {
        add_expr_nfa_symbol_path(builder, b[j], {separator, members[j].key, members[j].value}, b[j + 1]);
      } else {
        builder.add_transition(b[j], separator, s[j]);
        add_expr_nfa_symbol_path(builder, s[j], {members[j].key, members[j].value}, b[j + 1]);
      }
    }
    builder.nfa.states[a[n]].is_accepting = true;
    builder.nfa.states[b[n]].is_accepting = true;
    if (additional_pair) {
      auto [extra_key, extra_value] = split_object_pair_symbols(*additional_pair);
      const std::uint32_t t = builder.add_state();
      builder.nfa.states[t].is_accepting = true;
      add_expr_nfa_symbol_path(builder, a[n], {extra_key, extra_value}, t);
      if (!s.empty()) {
        builder.add_transition(b[n], separator, s[n]);
        add_expr_nfa_symbol_path(builder, s[n], {extra_key, extra_value}, t);
        const std::uint32_t u = builder.add_state();
        builder.add_transition(t, separator, u);
        add_expr_nfa_symbol_path(builder, u, {extra_key, extra_value}, t);
      } else {
        add_expr_nfa_symbol_path(builder, b[n], {separator, extra_key, extra_value}, t);
        add_expr_nfa_symbol_path(builder, t, {separator, extra_key, extra_value}, t);
      }
    }
  }

  const double graph_ms = profiling ? ms_since(t2) : 0;
  const Clock::time_point t3 = Clock::now();
  std::string name = fresh_rule_name("json_closed_object_body");
  grammar::ExprNFA nfa = std::move(builder).build();
  if (linear) {
    nfa.emit_direct = true;
  } else {
    nfa = grammar::into_determinized_and_minimized(std::move(nfa));
  }
  // A closed chain keeps the symbols in the order its paths interned them;
  // that order is the template order only while every symbol stayed whole
  // (no split literal keys, no parallel key-colon edges). Other chains are
  // not cached: their labels would not line up with another object's list.
  if (template_key && nfa.symbols == template_symbols) {
    fixed_object_templates.emplace(std::move(*template_key), nfa);
  }
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(nfa)));
  const double detmin_ms = profiling ? ms_since(t3) : 0;
  const double total_ms = profiling ? ms_since(t0) : 0;

  if (profiling && total_ms >= kSlowObjectMs && base::env_get("KESTRIX_PROFILE_FIXED_OBJECT_DETAIL") == "1") {
    base::DiagLine(base::diag_prefix::kProfile, "fixed_object_slow")
        .kv("properties", n)
        .kv("required", required_count)
        .kv("keys", quoted_names(items))
        .ms("symbols_ms", symbols_ms)
        .ms("graph_ms", graph_ms)
        .ms("detmin_ms", detmin_ms)
        .ms("total_ms", total_ms)
        .to_stderr();
  }
  record(false, template_key.has_value(), graph_ms, detmin_ms, total_ms);
  return object_automata::object_body_ref(name);
}

}  // namespace kestrix::json_schema
