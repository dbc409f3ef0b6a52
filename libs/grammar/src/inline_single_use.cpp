// Single-use nonterminal inlining, before and after the reduction bound.
//
// Pre-bound: each iteration builds the indexes, collects every candidate,
// prunes the candidates that lie on a cycle of the candidate graph (inlining
// around a cycle would never terminate) and the candidates used several
// times whose expansion is longer than one symbol (copies of it would grow
// the grammar quadratically), expands the survivors in dependency order and
// rewrites the rule list once. Iterations repeat until none finds
// a candidate; each removes at least one rule, so there are at most as many
// iterations as rules.
//
// Post-bound: one nonterminal per iteration, the first in id order whose
// inlining keeps the using rule within L; quadratic in the worst case, but it
// only runs on grammars the bound has just split.
//
// Tricky: the leading-pair condition. Inlining x: y ... where some rule of y
// begins with x would create a rule that begins with its own left side, a
// new left recursion the normaliser has already removed.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/grammar/inline_single_use.h"

namespace kestrix::grammar {
namespace {

enum class Pass { PreBound, PostBound };

bool passes_candidate_test(const SingleUseInlineIndexes& ix, const std::vector<Rule>& rules, std::uint32_t x,
                           Pass pass, const std::set<std::uint32_t>& protected_set, bool inline_protected,
                           std::uint32_t start) {
  if (x == start) return false;
  const auto& e = ix.entries.at(x);
  if (e.has_multiple_rules || !e.rule_of_lhs) return false;
  const auto& rhs = rules[*e.rule_of_lhs].rhs;
  if (rhs.empty() || std::find(rhs.begin(), rhs.end(), Symbol::nonterminal(x)) != rhs.end()) return false;
  if (pass == Pass::PreBound) {
    if (e.use_count == 0 || (rhs.size() != 1 && e.use_count != 1)) return false;
  } else if (e.use_count != 1) {
    return false;
  }
  if (!inline_protected && protected_set.count(x)) return false;
  if (rhs.front().is_nonterminal() && ix.leading_pairs.count({x, rhs.front().id})) return false;
  return true;
}

// Candidate graph: edges c -> d for each candidate d on c's right side,
// targets ascending and distinct.
std::map<std::uint32_t, std::vector<std::uint32_t>> candidate_graph(const InlineCandidates& c) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> g;
  for (const auto& [id, def] : c) {
    auto& out = g[id];
    for (const auto& s : def.second)
      if (s.is_nonterminal() && c.count(s.id)) out.push_back(s.id);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return g;
}

std::string describe(const InlineCandidates& c) {
  std::vector<std::string> parts;
  for (const auto& [id, def] : c) {
    std::vector<std::string> syms;
    for (const auto& s : def.second) syms.push_back(fmt::format("{}{}", s.is_terminal() ? "T" : "N", s.id));
    parts.push_back(fmt::format("{}: ({}, [{}])", id, def.first, fmt::join(syms, ", ")));
  }
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

bool same_candidates(const InlineCandidates& a, const InlineCandidates& b) { return a == b; }

std::vector<Symbol> substitute(const std::vector<Symbol>& rhs, const std::map<std::uint32_t, std::vector<Symbol>>& by,
                               std::optional<std::uint32_t> skip = std::nullopt) {
  std::vector<Symbol> out;
  out.reserve(rhs.size());
  for (const auto& s : rhs) {
    if (s.is_nonterminal() && s.id != skip) {
      if (auto it = by.find(s.id); it != by.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

// A candidate used more than once is one because its right side is a single
// symbol, so inlining it copies one symbol per use. Its expansion is longer
// when that symbol is itself a candidate with a longer expansion (a unit rule
// in front of a chain of single-use rules); copying that expansion to every
// use would make the grammar grow with the product of uses and chain length.
// Such a candidate stays a nonterminal (the chain behind it is still inlined
// into its one rule). Candidates are visited sinks first over the acyclic
// candidate graph, so a dropped candidate counts as one symbol for the
// candidates that use it.
//
// Returns the one symbol each kept candidate of expansion length one stands
// for. Every candidate used more than once is among them, so the expansion
// below copies that symbol instead of walking the unit chain behind the
// candidate again at each use: a chain of k unit rules whose every link is
// used elsewhere too (the epsilon edges of an automaton emitted state by
// state) would otherwise cost k steps at each of its k uses.
std::unordered_map<std::uint32_t, Symbol> keep_multi_use_expansions_short(InlineCandidates& candidates,
                                                                          const SingleUseInlineIndexes& ix) {
  const auto graph = candidate_graph(candidates);
  std::unordered_map<std::uint32_t, std::size_t> expanded_len;
  std::unordered_map<std::uint32_t, Symbol> unit_expansion;
  std::vector<std::uint32_t> dropped;
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  for (const auto& [root, unused] : graph) {
    if (!seen.insert(root).second) continue;
    frames.assign(1, {root, 0});
    while (!frames.empty()) {
      auto& [c, next] = frames.back();
      const auto& succ = graph.at(c);
      if (next < succ.size()) {
        const std::uint32_t d = succ[next++];
        if (seen.insert(d).second) frames.emplace_back(d, 0);
        continue;
      }
      std::size_t len = 0;
      for (const Symbol& s : candidates.at(c).second) {
        const auto it = s.is_nonterminal() ? expanded_len.find(s.id) : expanded_len.end();
        len += it == expanded_len.end() ? 1 : it->second;
      }
      if (len > 1 && ix.entries.at(c).use_count != 1) {
        dropped.push_back(c);
      } else {
        expanded_len.emplace(c, len);
        if (len == 1) {
          // len == 1 means the right side is one symbol whose own expansion
          // (if it is a kept candidate) is one symbol, resolved already.
          const Symbol s = candidates.at(c).second.front();
          const auto it = s.is_nonterminal() ? unit_expansion.find(s.id) : unit_expansion.end();
          unit_expansion.emplace(c, it == unit_expansion.end() ? s : it->second);
        }
      }
      frames.pop_back();
    }
  }
  for (std::uint32_t c : dropped) candidates.erase(c);
  return unit_expansion;
}

}  // namespace

SingleUseInlineIndexes SingleUseInlineIndexes::build(const std::vector<Rule>& rules) {
  SingleUseInlineIndexes ix;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    auto& lhs = ix.entries[r.lhs];
    if (lhs.rule_of_lhs) lhs.has_multiple_rules = true;
    lhs.rule_of_lhs = i;
    for (const auto& s : r.rhs) {
      if (!s.is_nonterminal()) continue;
      auto& e = ix.entries[s.id];
      ++e.use_count;
      if (e.use_count == 1) e.single_use_site = i;
      else e.single_use_site.reset();
    }
    if (!r.rhs.empty() && r.rhs.front().is_nonterminal()) ix.leading_pairs.insert({r.rhs.front().id, r.lhs});
  }
  ix.ids.reserve(ix.entries.size());
  for (const auto& [id, e] : ix.entries) ix.ids.push_back(id);
  std::sort(ix.ids.begin(), ix.ids.end());
  return ix;
}

void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates) {
  const auto graph = candidate_graph(candidates);
  std::vector<std::uint32_t> cyclic;
  for (const auto& [t, succ] : graph) {
    std::set<std::uint32_t> visited;
    std::vector<std::uint32_t> stack(succ.rbegin(), succ.rend());
    bool reaches_self = false;
    while (!stack.empty() && !reaches_self) {
      const std::uint32_t c = stack.back();
      stack.pop_back();
      if (c == t) reaches_self = true;
      if (!visited.insert(c).second) continue;
      for (std::uint32_t d : graph.at(c))
        if (!visited.count(d) || d == t) stack.push_back(d);
    }
    if (reaches_self) cyclic.push_back(t);
  }
  for (std::uint32_t t : cyclic) candidates.erase(t);
}

void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates) {
  const auto graph = candidate_graph(candidates);
  std::map<std::uint32_t, std::vector<std::uint32_t>> reversed;
  for (const auto& [c, succ] : graph) {
    reversed[c];
    for (std::uint32_t d : succ) reversed[d].push_back(c);
  }
  // First pass: finishing order, iteratively.
  std::vector<std::uint32_t> order;
  std::set<std::uint32_t> seen;
  for (const auto& [root, unused] : graph) {
    if (seen.count(root)) continue;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{root, 0}};
    seen.insert(root);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      const auto& succ = graph.at(node);
      if (next < succ.size()) {
        const std::uint32_t d = succ[next++];
        if (seen.insert(d).second) stack.push_back({d, 0});
      } else {
        order.push_back(node);
        stack.pop_back();
      }
    }
  }
  // Second pass: components on the reversed graph, in reverse finishing order.
  std::set<std::uint32_t> assigned;
  std::vector<std::uint32_t> remove;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (assigned.count(*it)) continue;
    std::vector<std::uint32_t> component;
    std::vector<std::uint32_t> stack{*it};
    assigned.insert(*it);
    while (!stack.empty()) {
      const std::uint32_t c = stack.back();
      stack.pop_back();
      component.push_back(c);
      for (std::uint32_t p : reversed.at(c))
        if (assigned.insert(p).second) stack.push_back(p);
    }
    const auto& self = graph.at(component.front());
    if (component.size() >= 2 || std::binary_search(self.begin(), self.end(), component.front()))
      remove.insert(remove.end(), component.begin(), component.end());
  }
  for (std::uint32_t c : remove) candidates.erase(c);
}

void inline_single_use_nonterminals(GrammarDef& grammar, const std::set<std::uint32_t>& protected_set,
                                    std::uint32_t start) {
  const bool inline_protected = base::env_flag_enabled_by_default("KESTRIX_INLINE_PROTECTED_NONTERMINALS");
  for (;;) {
    const auto ix = SingleUseInlineIndexes::build(grammar.rules);
    InlineCandidates candidates;
    for (std::uint32_t x : ix.ids)
      if (passes_candidate_test(ix, grammar.rules, x, Pass::PreBound, protected_set, inline_protected, start)) {
        const std::size_t rule = *ix.entries.at(x).rule_of_lhs;
        candidates.emplace(x, std::make_pair(rule, grammar.rules[rule].rhs));
      }
    if (candidates.empty()) return;

    if (base::env_present("KESTRIX_DISABLE_INLINE_CANDIDATE_SCC")) {
      remove_cyclic_inline_candidates_by_reachability(candidates);
    } else if (base::env_present("KESTRIX_VALIDATE_INLINE_CANDIDATE_SCC")) {
      InlineCandidates reference = candidates;
      remove_cyclic_inline_candidates_by_scc(candidates);
      remove_cyclic_inline_candidates_by_reachability(reference);
      if (!same_candidates(candidates, reference))
        base::fail_internal_invariant(fmt::format("SCC pruning changed exact inline candidates: scc={} reachability={}",
                                                  describe(candidates), describe(reference)));
    } else {
      remove_cyclic_inline_candidates_by_scc(candidates);
    }
    const auto unit_expansion = keep_multi_use_expansions_short(candidates, ix);
    if (candidates.empty()) return;

    // Expansion: every rule that stays gets its right side with each
    // candidate replaced by the candidate's own right side, recursively (the
    // candidate graph is acyclic now). The expansion is written straight into
    // the rule that stays, never stored per candidate: along a chain of
    // single-use rules the stored expansions would add up to the square of
    // the chain's length.
    std::set<std::size_t> defining;
    for (const auto& [id, def] : candidates) defining.insert(def.first);
    std::vector<Rule> rules;
    rules.reserve(grammar.rules.size() - defining.size());
    std::vector<std::pair<const std::vector<Symbol>*, std::size_t>> stack;
    for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
      if (defining.count(i)) continue;
      Rule out{grammar.rules[i].lhs, {}};
      stack.assign(1, {&grammar.rules[i].rhs, 0});
      while (!stack.empty()) {
        auto& [rhs, pos] = stack.back();
        if (pos == rhs->size()) {
          stack.pop_back();
          continue;
        }
        const Symbol sym = (*rhs)[pos++];
        auto c = sym.is_nonterminal() ? candidates.find(sym.id) : candidates.end();
        if (c == candidates.end()) {
          out.rhs.push_back(sym);
          continue;
        }
        if (const auto u = unit_expansion.find(sym.id); u != unit_expansion.end()) {
          out.rhs.push_back(u->second);
          continue;
        }
        if (stack.size() > candidates.size()) base::fail_internal_invariant("inline candidates must not form a cycle");
        stack.emplace_back(&c->second.second, 0);
      }
      rules.push_back(std::move(out));
    }
    grammar.rules = std::move(rules);
  }
}

bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar, const std::set<std::uint32_t>& protected_set,
                                               std::size_t max_reduction_len, std::uint32_t start) {
  const bool inline_protected = base::env_flag_enabled_by_default("KESTRIX_INLINE_PROTECTED_NONTERMINALS");
  bool changed = false;
  for (bool again = true; again;) {
    again = false;
    const auto ix = SingleUseInlineIndexes::build(grammar.rules);
    for (std::uint32_t x : ix.ids) {
      if (!passes_candidate_test(ix, grammar.rules, x, Pass::PostBound, protected_set, inline_protected, start))
        continue;
      const auto& e = ix.entries.at(x);
      if (!e.single_use_site) base::fail_internal_invariant("one use must have a recorded user rule");
      const std::size_t j = *e.single_use_site;
      const std::size_t def = *e.rule_of_lhs;
      const std::vector<Symbol> rhs =
          substitute(grammar.rules[j].rhs, {{x, grammar.rules[def].rhs}});
      if (rhs.size() > max_reduction_len) continue;
      std::vector<Rule> rules;
      rules.reserve(grammar.rules.size() - 1);
      for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
        if (i == def) continue;
        rules.push_back(i == j ? Rule{grammar.rules[j].lhs, rhs} : grammar.rules[i]);
      }
      grammar.rules = std::move(rules);
      changed = again = true;
      break;
    }
  }
  return changed;
}

}  // namespace kestrix::grammar
