// Choice factoring: merges repeated rule definitions, then factors the
// choices of underscore-named nonterminal rules into shared helper rules.
//
// Applies on every grammar import and compile; grammars with nothing to
// factor and no repeated name return through a fast path that copies
// nothing. Cost of the full path: one reference graph, its strongly
// connected components for recursion (linear), and a hash per alternative
// list for helper sharing.
//
// Tricky:
// - Member groups are visited in order of first occurrence of their value,
//   and helpers are shared through a table confirmed by equality, so rule
//   order, helper names and ids never differ between runs.
// - Exact subtraction works on top-level alternatives; rules that are its
//   operands keep theirs (see factor.h).
// - factor_expr recurses through Sequence, Subtract and Quantified; below
//   kMaxGrammarDepth levels a subtree is left as it is, which keeps the
//   language and the stack.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/ds/scc.h"
#include "kestrix/grammar/factor.h"

namespace kestrix::grammar {
namespace {

// Visits every child expression, automaton symbols and separated-sequence
// parts included, through an explicit stack.
template <class F>
void walk(const GrammarExpr& root, F&& visit) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* x = stack.back();
    stack.pop_back();
    if (!visit(*x)) return;
    for_each_child(*x, [&](const GrammarExpr* c) { stack.push_back(c); });
  }
}

void collect_refs(const GrammarExpr& e, std::unordered_set<std::string>& names) {
  walk(e, [&](const GrammarExpr& x) {
    if (const auto* r = x.as<gx::Ref>()) names.insert(r->name);
    return true;
  });
}

// Names of rules that exact subtraction reads alternatives from: the left
// operand when it is a reference, and the references the right operand
// offers as alternatives (through groups and choices).
std::unordered_set<std::string> subtraction_operands(const std::vector<NamedRule>& rules) {
  std::unordered_set<std::string> out;
  for (const auto& r : rules)
    walk(r.expr, [&](const GrammarExpr& x) {
      const auto* s = x.as<gx::Subtract>();
      if (!s) return true;
      const auto* left = s->left->strip_groups().as<gx::Ref>();
      if (!left) return true;
      out.insert(left->name);
      std::vector<const GrammarExpr*> stack{&s->right->strip_groups()};
      while (!stack.empty()) {
        const GrammarExpr& y = stack.back()->strip_groups();
        stack.pop_back();
        if (const auto* ref = y.as<gx::Ref>()) out.insert(ref->name);
        if (const auto* c = y.as<gx::Choice>())
          for (const auto& item : c->items) stack.push_back(&item);
      }
      return true;
    });
  return out;
}

bool starts_with_underscore(const std::string& name) { return !name.empty() && name.front() == '_'; }

std::uint64_t hash_list(const std::vector<GrammarExpr>& list) {
  std::uint64_t h = list.size();
  for (const auto& e : list) h = (h ^ e.hash()) * 0x100000001b3ULL;
  return h;
}

class ChoiceFactorer {
 public:
  ChoiceFactorer(const std::unordered_map<std::string, GrammarExpr>& rule_map,
                 const std::unordered_set<std::string>& recursive_rules, std::vector<NamedRule>& output_rules)
      : rule_map_(rule_map), recursive_rules_(recursive_rules), output_rules_(output_rules) {}

  GrammarExpr factor_expr(const GrammarExpr& e, const std::string& rule_name, std::size_t depth = 0) {
    if (depth > kMaxGrammarDepth) return e;
    using K = GrammarExpr::Kind;
    switch (e.kind()) {
      case K::Sequence: {
        std::vector<GrammarExpr> items;
        for (const auto& c : e.as<gx::Sequence>()->items) items.push_back(factor_expr(c, rule_name, depth + 1));
        return GrammarExpr::sequence(std::move(items));
      }
      case K::Choice: {
        const auto& items = e.as<gx::Choice>()->items;
        if (items.size() < 2) return e;
        return factor_choice(items, rule_name);
      }
      case K::Subtract: {
        const auto* s = e.as<gx::Subtract>();
        // With a reference on the left this is an exact subtraction that
        // reads the right operand's alternatives: keep them.
        const bool exact = s->left->strip_groups().as<gx::Ref>() != nullptr;
        return GrammarExpr::subtract(factor_expr(*s->left, rule_name, depth + 1),
                                     exact ? *s->right : factor_expr(*s->right, rule_name, depth + 1));
      }
      case K::Quantified: {
        const auto* q = e.as<gx::Quantified>();
        return GrammarExpr::quantified(factor_expr(*q->item, rule_name, depth + 1), q->quantifier);
      }
      default: return e;
    }
  }

 private:
  bool is_safe_alternative(const GrammarExpr& e) const {
    if (recursive_rules_.empty()) return true;
    bool safe = true;
    walk(e, [&](const GrammarExpr& x) {
      if (const auto* r = x.as<gx::Ref>(); r && recursive_rules_.count(r->name)) safe = false;
      return safe;
    });
    return safe;
  }

  static std::optional<std::pair<GrammarExpr, GrammarExpr>> extract_tail_pattern(const GrammarExpr& e) {
    const auto* s = e.as<gx::Sequence>();
    if (!s || s->items.size() < 3) return std::nullopt;
    const std::size_t n = s->items.size();
    const auto* colon = s->items[n - 2].as<gx::Literal>();
    if (!colon || colon->bytes != ":" || !s->items[n - 1].as<gx::Ref>()) return std::nullopt;
    GrammarExpr key = n == 3 ? s->items[0]
                             : GrammarExpr::sequence(std::vector<GrammarExpr>(s->items.begin(), s->items.end() - 2));
    return std::make_pair(std::move(key), s->items[n - 1]);
  }

  std::string create_helper_rule(const std::vector<GrammarExpr>& alternatives, const std::string& base) {
    const std::uint64_t h = hash_list(alternatives);
    auto& bucket = helper_memo_[h];
    for (const auto& [list, name] : bucket)
      if (list == alternatives) return name;
    const std::string first = "__" + base;
    std::string candidate = first;
    for (std::size_t counter = 1; rule_map_.count(candidate) || output_names_.count(candidate); ++counter)
      candidate = first + "_" + std::to_string(counter);
    GrammarExpr body = alternatives.size() == 1 ? alternatives[0] : GrammarExpr::choice(alternatives);
    output_rules_.push_back(NamedRule{candidate, std::move(body), false, false});
    output_names_.insert(candidate);
    bucket.emplace_back(alternatives, candidate);
    return candidate;
  }

  GrammarExpr factor_choice(const std::vector<GrammarExpr>& alternatives, const std::string& rule_name) {
    std::vector<GrammarExpr> safe;
    std::vector<const GrammarExpr*> unsafe;
    for (const auto& a : alternatives) {
      if (is_safe_alternative(a)) safe.push_back(a);
      else unsafe.push_back(&a);
    }
    std::vector<GrammarExpr> result;
    if (safe.size() == 1) result.push_back(safe[0]);
    if (safe.size() >= 2) result.push_back(GrammarExpr::ref(create_helper_rule(safe, rule_name + "_safe")));

    // Groups in order of first occurrence of their value.
    struct Group {
      GrammarExpr value;
      std::vector<GrammarExpr> keys;
    };
    std::vector<Group> groups;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> group_of_hash;
    std::vector<char> grouped(unsafe.size(), 0);
    for (std::size_t i = 0; i < unsafe.size(); ++i) {
      auto kv = extract_tail_pattern(*unsafe[i]);
      if (!kv || !is_safe_alternative(kv->first)) continue;
      grouped[i] = 1;
      auto& candidates = group_of_hash[kv->second.hash()];
      std::optional<std::size_t> at;
      for (std::size_t g : candidates)
        if (groups[g].value == kv->second) at = g;
      if (!at) {
        at = groups.size();
        candidates.push_back(*at);
        groups.push_back(Group{std::move(kv->second), {}});
      }
      groups[*at].keys.push_back(std::move(kv->first));
    }
    for (auto& g : groups) {
      if (g.keys.empty()) base::fail_internal_invariant("single head should exist");
      GrammarExpr key_part;
      if (g.keys.size() >= 2) {
        key_part = GrammarExpr::ref(create_helper_rule(g.keys, rule_name + "_keys"));
      } else {
        const GrammarExpr& inner = g.keys[0].strip_groups();
        const auto* s = inner.as<gx::Sequence>();
        const bool complex = (s && s->items.size() > 2) || inner.as<gx::Choice>() || inner.as<gx::Subtract>() ||
                             inner.as<gx::Quantified>();
        key_part = complex ? GrammarExpr::ref(create_helper_rule(g.keys, rule_name + "_key")) : g.keys[0];
      }
      result.push_back(GrammarExpr::sequence({std::move(key_part), GrammarExpr::literal(":"), std::move(g.value)}));
    }
    for (std::size_t i = 0; i < unsafe.size(); ++i)
      if (!grouped[i]) result.push_back(*unsafe[i]);
    if (result.empty()) base::fail_internal_invariant("single factored choice should exist");
    if (result.size() == 1) return std::move(result[0]);
    return GrammarExpr::choice(std::move(result));
  }

  const std::unordered_map<std::string, GrammarExpr>& rule_map_;
  const std::unordered_set<std::string>& recursive_rules_;
  std::vector<NamedRule>& output_rules_;
  std::unordered_set<std::string> output_names_;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::vector<GrammarExpr>, std::string>>> helper_memo_;
};

// The rules that reach themselves through references: the members of
// strongly connected components with two or more rules, and rules that
// refer to themselves. Tarjan's algorithm without recursion, linear in the
// size of the graph (a search per rule would be quadratic on a long chain of
// rules).
std::unordered_set<std::string> rules_on_cycles(
    const std::unordered_map<std::string, std::unordered_set<std::string>>& graph) {
  std::vector<const std::string*> names;
  std::unordered_map<std::string_view, std::uint32_t> index_of;
  names.reserve(graph.size());
  for (const auto& [name, unused] : graph) {
    index_of.emplace(name, static_cast<std::uint32_t>(names.size()));
    names.push_back(&name);
  }
  const std::size_t n = names.size();
  std::vector<std::vector<std::uint32_t>> succ(n);
  std::vector<char> self_loop(n, 0);
  for (std::uint32_t v = 0; v < n; ++v)
    for (const auto& next : graph.at(*names[v])) {
      auto it = index_of.find(next);
      if (it == index_of.end()) continue;
      if (it->second == v) self_loop[v] = 1;
      succ[v].push_back(it->second);
    }
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> comp =
      ds::tarjan_scc(n, [&](std::uint32_t v) -> const std::vector<std::uint32_t>& { return succ[v]; }, &count);
  std::vector<std::uint32_t> size(count, 0);
  for (std::uint32_t v = 0; v < n; ++v) ++size[comp[v]];
  std::unordered_set<std::string> out;
  for (std::uint32_t v = 0; v < n; ++v)
    if (size[comp[v]] >= 2 || self_loop[v]) out.insert(*names[v]);
  return out;
}

void profile_line(std::size_t in, std::size_t out, bool fast, std::chrono::steady_clock::time_point t0) {
  base::DiagLine(base::diag_prefix::kProfile, "named_factoring")
      .kv("input_rules", in)
      .kv("output_rules", out)
      .kv("fast_path", fast ? "true" : "false")
      .ms("elapsed_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count())
      .to_stderr();
}

}  // namespace

bool contains_regex_features(const GrammarExpr& e) {
  bool found = false;
  walk(e, [&](const GrammarExpr& x) {
    using K = GrammarExpr::Kind;
    const auto k = x.kind();
    found = k == K::CharClass || k == K::Pattern || k == K::LexerDfa || k == K::AnyByte;
    return !found;
  });
  return found;
}

NamedGrammar factor_named_grammar(NamedGrammar grammar) {
  const bool profile = base::env_present("KESTRIX_PROFILE_NAMED_FACTORING");
  const auto t0 = std::chrono::steady_clock::now();

  std::optional<std::unordered_set<std::string>> operands;
  auto factorable = [&](const std::string& name, const GrammarExpr& body) {
    if (!starts_with_underscore(name) || contains_regex_features(body)) return false;
    if (!operands) operands = subtraction_operands(grammar.rules);
    return operands->count(name) == 0;
  };
  bool full = false;
  {
    std::unordered_set<std::string> seen;
    for (const auto& r : grammar.rules) {
      if (!seen.insert(r.name).second || (!r.is_terminal && factorable(r.name, r.expr))) {
        full = true;
        break;
      }
    }
  }
  if (!full) {
    if (profile) profile_line(grammar.rules.size(), grammar.rules.size(), true, t0);
    return grammar;
  }

  if (!operands) operands = subtraction_operands(grammar.rules);  // before the bodies move
  const auto terminal_rule_names = terminal_names_set(grammar);
  struct Entry {
    std::string name;
    bool is_terminal;
    bool is_internal;
  };
  std::vector<Entry> rule_order;
  std::unordered_map<std::string, GrammarExpr> rule_map;
  for (auto& r : grammar.rules) {
    auto it = rule_map.find(r.name);
    if (it == rule_map.end()) {
      rule_order.push_back({r.name, r.is_terminal, r.is_internal});
      rule_map.emplace(r.name, std::move(r.expr));
      continue;
    }
    if (auto* c = std::get_if<gx::Choice>(&it->second.variant_mut())) {
      c->items.push_back(std::move(r.expr));
    } else {
      it->second = GrammarExpr::choice({std::move(it->second), std::move(r.expr)});
    }
  }
  const std::size_t input_rules = grammar.rules.size();

  // Reference graph and the rules that reach themselves.
  std::unordered_map<std::string, std::unordered_set<std::string>> graph;
  for (const auto& [name, body] : rule_map) collect_refs(body, graph[name]);
  const std::unordered_set<std::string> recursive_rules = rules_on_cycles(graph);

  std::vector<NamedRule> output_rules;
  ChoiceFactorer factorer(rule_map, recursive_rules, output_rules);
  for (const auto& entry : rule_order) {
    auto it = rule_map.find(entry.name);
    if (it == rule_map.end()) base::fail_internal_invariant("rule order and rule map should stay aligned");
    GrammarExpr body = it->second;
    if (!terminal_rule_names.count(entry.name) && factorable(entry.name, body))
      body = factorer.factor_expr(body, entry.name);
    output_rules.push_back(NamedRule{entry.name, std::move(body), entry.is_terminal, entry.is_internal});
  }
  grammar.rules = std::move(output_rules);
  if (profile) profile_line(input_rules, grammar.rules.size(), false, t0);
  return grammar;
}

}  // namespace kestrix::grammar
