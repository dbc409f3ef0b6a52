// Grammar analysis: nullable set, FIRST and FOLLOW by worklists, and the
// analysed grammar built from a flat grammar or from composed rules.
//
// Nullability counts, per rule, how many right-side nonterminals are not yet
// known nullable; each occurrence is visited once, so the cost is linear in
// the grammar. FIRST and FOLLOW propagate only the bits a target lacks, along
// deduplicated dependency lists, so a set is re-queued only when it grew.
// All three are least fixed points, so the visiting order (fixed below)
// changes only the work done, never the result.
//
// Rules whose left side is n or more are ignored; a right-side nonterminal of
// id n or more is opaque (never nullable, contributes nothing).
#include "kestrix/glr/analysis/analyzed_grammar.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace kestrix::glr::analysis {
namespace {

// The bit of a terminal symbol id: its own below num_terminals, the end bit
// for end of input, none for any other id.
std::optional<std::uint32_t> terminal_bit(std::uint32_t t, std::uint32_t num_terminals) {
  if (t < num_terminals) return t;
  if (t == 0xFFFFFFFFu) return num_terminals;
  return std::nullopt;
}

void sort_dedup(std::vector<std::vector<std::uint32_t>>& deps) {
  for (auto& d : deps) {
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
  }
}

// Each set starts from its seed bits (sorted and deduplicated here).
std::vector<TerminalSet> seeded_sets(std::vector<std::vector<std::uint32_t>> seeds, std::uint64_t width,
                                     std::vector<std::uint32_t>& scratch) {
  sort_dedup(seeds);
  std::vector<TerminalSet> sets(seeds.size());
  for (std::size_t x = 0; x < seeds.size(); ++x) sets[x].add_sorted(seeds[x], width, scratch);
  return sets;
}

// Adds sets[x] to sets[d] for every d in deps[x], until nothing grows.
void propagate(std::vector<TerminalSet>& sets, const std::vector<std::vector<std::uint32_t>>& deps,
               std::uint64_t width, std::vector<std::uint32_t>& scratch) {
  const std::size_t n = sets.size();
  std::deque<std::uint32_t> queue;
  std::vector<bool> queued(n, false);
  for (std::uint32_t x = 0; x < n; ++x) {
    if (!sets[x].is_empty()) {
      queue.push_back(x);
      queued[x] = true;
    }
  }
  while (!queue.empty()) {
    const std::uint32_t x = queue.front();
    queue.pop_front();
    queued[x] = false;
    for (std::uint32_t d : deps[x]) {
      if (d == x || !sets[d].add(sets[x], width, scratch)) continue;
      if (!queued[d]) {
        queued[d] = true;
        queue.push_back(d);
      }
    }
  }
}

std::vector<std::vector<std::uint32_t>> index_rules_by_lhs(const std::vector<Rule>& rules, std::uint32_t n) {
  std::vector<std::vector<std::uint32_t>> by_lhs(n);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    if (rules[i].lhs < n) by_lhs[rules[i].lhs].push_back(i);
  }
  return by_lhs;
}

}  // namespace

std::set<std::uint32_t> compute_nullable(const std::vector<Rule>& rules, std::uint32_t n) {
  std::set<std::uint32_t> out;
  const bool any_empty =
      std::any_of(rules.begin(), rules.end(), [n](const Rule& r) { return r.lhs < n && r.rhs.empty(); });
  if (!any_empty) return out;
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> remaining(rules.size(), kNever);
  std::vector<std::vector<std::uint32_t>> occurrences(n);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    const Rule& rule = rules[r];
    if (rule.lhs >= n) continue;
    if (rule.rhs.empty()) {
      remaining[r] = 0;
      if (out.insert(rule.lhs).second) queue.push_back(rule.lhs);
      continue;
    }
    bool all_nonterminals = true;
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal() || s.id >= n) {
        all_nonterminals = false;
        break;
      }
      occurrences[s.id].push_back(r);
    }
    if (all_nonterminals) remaining[r] = rule.rhs.size();
  }
  while (!queue.empty()) {
    const std::uint32_t x = queue.front();
    queue.pop_front();
    for (std::uint32_t r : occurrences[x]) {
      if (remaining[r] == 0 || remaining[r] == kNever) continue;
      if (--remaining[r] == 0 && out.insert(rules[r].lhs).second) queue.push_back(rules[r].lhs);
    }
  }
  return out;
}

std::vector<TerminalSet> compute_first(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t num_terminals,
                                       const std::set<std::uint32_t>& nullable) {
  const std::uint64_t width = static_cast<std::uint64_t>(num_terminals) + 1;
  std::vector<std::vector<std::uint32_t>> seeds(n);
  std::vector<std::vector<std::uint32_t>> deps(n);
  for (const Rule& rule : rules) {
    if (rule.lhs >= n) continue;
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal()) {
        if (auto bit = terminal_bit(s.id, num_terminals)) seeds[rule.lhs].push_back(*bit);
        break;
      }
      if (s.id >= n) break;
      deps[s.id].push_back(rule.lhs);
      if (!nullable.contains(s.id)) break;
    }
  }
  std::vector<std::uint32_t> scratch;
  std::vector<TerminalSet> first = seeded_sets(std::move(seeds), width, scratch);
  sort_dedup(deps);
  propagate(first, deps, width, scratch);
  return first;
}

std::vector<TerminalSet> compute_follow(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t num_terminals,
                                        std::uint32_t end_nonterminal, const std::vector<TerminalSet>& first,
                                        const std::set<std::uint32_t>& nullable) {
  const std::uint64_t width = static_cast<std::uint64_t>(num_terminals) + 1;
  std::vector<std::vector<std::uint32_t>> seeds(n);
  std::vector<std::vector<std::uint32_t>> deps(n);
  // (x, y): FOLLOW(x) takes FIRST(y), gathered first so that each pair is
  // joined once however often it occurs.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> takes_first;
  if (end_nonterminal < n) seeds[end_nonterminal].push_back(num_terminals);
  for (const Rule& rule : rules) {
    if (rule.lhs >= n) continue;
    for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
      const Symbol& x = rule.rhs[i];
      if (x.is_terminal() || x.id >= n) continue;
      bool ran_past_end = true;
      for (std::size_t j = i + 1; j < rule.rhs.size(); ++j) {
        const Symbol& y = rule.rhs[j];
        if (y.is_terminal()) {
          if (auto bit = terminal_bit(y.id, num_terminals)) seeds[x.id].push_back(*bit);
          ran_past_end = false;
          break;
        }
        if (y.id >= n) {
          ran_past_end = false;
          break;
        }
        if (y.id < first.size()) takes_first.emplace_back(x.id, y.id);
        if (!nullable.contains(y.id)) {
          ran_past_end = false;
          break;
        }
      }
      if (ran_past_end) deps[rule.lhs].push_back(x.id);
    }
  }
  std::vector<std::uint32_t> scratch;
  std::vector<TerminalSet> follow = seeded_sets(std::move(seeds), width, scratch);
  std::sort(takes_first.begin(), takes_first.end());
  takes_first.erase(std::unique(takes_first.begin(), takes_first.end()), takes_first.end());
  for (const auto& [x, y] : takes_first) follow[x].add(first[y], width, scratch);
  sort_dedup(deps);
  propagate(follow, deps, width, scratch);
  return follow;
}

AnalyzedGrammar AnalyzedGrammar::from_grammar_def(const grammar::GrammarDef& g) {
  AnalyzedGrammar out;
  out.num_terminals = static_cast<std::uint32_t>(g.terminals.size());
  out.special_terminals = BitSet(out.num_terminals);
  for (const auto& t : g.terminals) {
    if (t.kind() == grammar::Terminal::Kind::SpecialToken) out.special_terminals.set(t.id());
  }
  out.terminal_names.reserve(out.num_terminals);
  for (std::uint32_t t = 0; t < out.num_terminals; ++t) out.terminal_names.push_back(grammar::terminal_display_name(g, t));
  out.residual_isolation_classes = g.residual_isolation_classes;
  out.requires_global_terminal_observation = g.requires_global_terminal_observation;
  if (g.direct_regular_automaton) {
    out.direct_regular_automaton = g.direct_regular_automaton;
    return out;
  }
  const std::uint32_t augmented = grammar::num_nonterminals(g);
  const std::uint32_t n = augmented + 1;
  out.rules.reserve(g.rules.size() + 1);
  out.rules.push_back(Rule{augmented, {Symbol::nonterminal(g.start)}});
  out.rules.insert(out.rules.end(), g.rules.begin(), g.rules.end());
  out.nullable = compute_nullable(out.rules, n);
  out.first = compute_first(out.rules, n, out.num_terminals, out.nullable);
  out.follow = compute_follow(out.rules, n, out.num_terminals, augmented, out.first, out.nullable);
  out.rules_by_lhs = index_rules_by_lhs(out.rules, n);
  out.nonterminal_names.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == augmented) {
      out.nonterminal_names.push_back("<augmented-start>");
    } else if (auto it = g.nonterminal_names.find(i); it != g.nonterminal_names.end()) {
      out.nonterminal_names.push_back(it->second);
    } else {
      out.nonterminal_names.push_back(fmt::format("N{}", i));
    }
  }
  out.num_nonterminals = n;
  return out;
}

AnalyzedGrammar AnalyzedGrammar::from_composed_rules(std::vector<Rule> rules, std::uint32_t num_terminals,
                                                     std::vector<std::string> terminal_names,
                                                     std::vector<std::string> nonterminal_names,
                                                     std::uint32_t end_nonterminal) {
  AnalyzedGrammar out;
  const auto n = static_cast<std::uint32_t>(nonterminal_names.size());
  out.rules = std::move(rules);
  out.num_terminals = num_terminals;
  out.nullable = compute_nullable(out.rules, n);
  out.first = compute_first(out.rules, n, num_terminals, out.nullable);
  out.follow = compute_follow(out.rules, n, num_terminals, end_nonterminal, out.first, out.nullable);
  out.rules_by_lhs = index_rules_by_lhs(out.rules, n);
  out.special_terminals = BitSet(num_terminals);
  out.terminal_names = std::move(terminal_names);
  out.nonterminal_names = std::move(nonterminal_names);
  out.num_nonterminals = n;
  out.requires_global_terminal_observation = true;
  return out;
}

std::set<std::uint32_t> AnalyzedGrammar::reachable_nonterminals() const {
  const std::uint32_t root = num_nonterminals == 0 ? 0 : num_nonterminals - 1;
  std::set<std::uint32_t> seen{root};
  std::deque<std::uint32_t> queue{root};
  while (!queue.empty()) {
    const std::uint32_t x = queue.front();
    queue.pop_front();
    if (x >= rules_by_lhs.size()) continue;
    for (std::uint32_t r : rules_by_lhs[x]) {
      for (const Symbol& s : rules[r].rhs) {
        if (s.is_nonterminal() && seen.insert(s.id).second) queue.push_back(s.id);
      }
    }
  }
  return seen;
}

}  // namespace kestrix::glr::analysis
