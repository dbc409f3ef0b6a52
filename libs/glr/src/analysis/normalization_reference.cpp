// The reference normaliser: the same computation as the live normaliser,
// stated plainly on rule lists with ordered maps and sets, so a validation
// run can demand that both produce the identical rule list.
//
// It shares only the leaf passes (null-production inlining, deduplication,
// reachability) and the component search with the live code; the stages
// that carry the risk (right-end cycle breaking, direct right recursion,
// hidden left recursion, the driver's exit logic) are written again from
// their definitions. Searches that input can make deep use explicit stacks
// here too; the passes that have no natural end are bounded like the live
// ones.
#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>

#include "kestrix/base/guards.h"
#include "kestrix/glr/analysis/normalization.h"
#include "normalization_internal.h"

namespace kestrix::glr::analysis::reference {
namespace {

using detail::Clock;
using detail::ms_since;

std::uint32_t id_bound(const std::vector<Rule>& rules) { return nonterminal_id_bound(rules); }

std::size_t count_true(const std::vector<bool>& v) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
}

bool in_set(const std::vector<bool>& set, std::uint32_t id) { return id < set.size() && set[id]; }

void check_size(std::size_t n) {
  if (n > kMaxNormalizedRules) detail::fail_too_many_rules();
}

// Kahn's test over the ids below `bound` with the given edges (self edges
// left out, parallel edges counted): true when some cycle remains.
bool has_cycle(std::uint32_t bound, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  std::vector<std::size_t> indegree(bound, 0);
  std::vector<std::vector<std::uint32_t>> out(bound);
  for (auto [a, b] : edges) {
    if (a == b || a >= bound || b >= bound) continue;
    ++indegree[b];
    out[a].push_back(b);
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t i = 0; i < bound; ++i)
    if (indegree[i] == 0) queue.push_back(i);
  std::size_t removed = 0;
  while (!queue.empty()) {
    const std::uint32_t a = queue.front();
    queue.pop_front();
    ++removed;
    for (std::uint32_t b : out[a])
      if (--indegree[b] == 0) queue.push_back(b);
  }
  return removed < bound;
}

using Graph = std::map<std::uint32_t, std::set<std::uint32_t>>;

Graph right_end_graph(const std::vector<Rule>& rules, const std::vector<bool>& nullable) {
  Graph g;
  for (const Rule& r : rules) {
    auto& succ = g[r.lhs];
    for (std::size_t k = r.rhs.size(); k-- > 0;) {
      const Symbol& s = r.rhs[k];
      if (s.is_terminal()) break;
      succ.insert(s.id);
      if (!in_set(nullable, s.id)) break;
    }
  }
  return g;
}

Graph build_left_reachability_graph(const std::vector<Rule>& rules, const std::vector<bool>& nullable) {
  Graph g;
  for (const Rule& r : rules) {
    auto& succ = g[r.lhs];
    for (const Symbol& s : r.rhs) {
      if (s.is_terminal()) break;
      succ.insert(s.id);
      if (!in_set(nullable, s.id)) break;
    }
  }
  return g;
}

// The first cycle of two or more ids met by a depth-first search from the
// smallest key, successors ascending.
std::optional<std::vector<std::uint32_t>> find_cycle(const Graph& graph) {
  std::map<std::uint32_t, std::uint8_t> state;  // 1 on the stack, 2 finished
  std::vector<std::uint32_t> path;
  struct Frame {
    std::uint32_t node;
    std::set<std::uint32_t>::const_iterator next, end;
  };
  static const std::set<std::uint32_t> kNone;
  const auto successors = [&](std::uint32_t x) -> const std::set<std::uint32_t>& {
    auto it = graph.find(x);
    return it == graph.end() ? kNone : it->second;
  };
  std::vector<Frame> stack;
  for (const auto& [key, unused] : graph) {
    if (auto it = state.find(key); it != state.end() && it->second != 0) continue;
    state[key] = 1;
    path.push_back(key);
    stack.push_back({key, successors(key).begin(), successors(key).end()});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.end) {
        state[f.node] = 2;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const std::uint32_t s = *f.next++;
      if (s == f.node) continue;
      auto it = state.find(s);
      if (it != state.end() && it->second == 1) {
        const auto from = std::find(path.begin(), path.end(), s);
        std::vector<std::uint32_t> cycle(from, path.end());
        if (cycle.size() >= 2) return cycle;
        continue;
      }
      if (it != state.end() && it->second != 0) continue;
      state[s] = 1;
      path.push_back(s);
      stack.push_back({s, successors(s).begin(), successors(s).end()});
    }
  }
  return std::nullopt;
}

void inline_right_end(std::vector<Rule>& rules, std::uint32_t head, std::uint32_t target,
                      const std::vector<bool>& nullable, detail::GrowthBudget& budget) {
  std::vector<std::vector<Symbol>> alternatives;
  for (const Rule& r : rules)
    if (r.lhs == target) alternatives.push_back(r.rhs);
  std::vector<Rule> out;
  for (const Rule& r : rules) {
    std::optional<std::size_t> match;
    if (r.lhs == head) {
      for (std::size_t k = r.rhs.size(); k-- > 0;) {
        const Symbol& s = r.rhs[k];
        if (s.is_terminal()) break;
        if (s.id == target) {
          match = k;
          break;
        }
        if (!in_set(nullable, s.id)) break;
      }
    }
    if (!match) {
      out.push_back(r);
      continue;
    }
    for (const auto& alt : alternatives) {
      std::vector<Symbol> body(r.rhs.begin(), r.rhs.begin() + static_cast<std::ptrdiff_t>(*match));
      body.insert(body.end(), alt.begin(), alt.end());
      body.insert(body.end(), r.rhs.begin() + static_cast<std::ptrdiff_t>(*match) + 1, r.rhs.end());
      budget.add(body.size(), out.size());
      out.push_back(Rule{head, std::move(body)});
    }
  }
  rules = std::move(out);
}

// Left-corner unfolding of `start` inside `component`, stopping at `head`,
// outside the component, or at a nonterminal already on the path.
std::vector<std::vector<Symbol>> expand(const std::map<std::uint32_t, std::set<std::vector<Symbol>>>& rhs_by_lhs,
                                        const std::set<std::uint32_t>& component, std::uint32_t start,
                                        std::uint32_t head, detail::GrowthBudget& budget) {
  std::vector<std::vector<Symbol>> out;
  struct Frame {
    std::uint32_t nonterminal;
    std::set<std::vector<Symbol>>::const_iterator next, end;
    std::vector<Symbol> suffix;  // the rest of the parent's alternative
  };
  std::set<std::uint32_t> path;
  std::vector<Frame> stack;
  const auto enter = [&](std::uint32_t x, std::vector<Symbol> suffix) {
    auto it = rhs_by_lhs.find(x);
    if (it == rhs_by_lhs.end()) return;
    path.insert(x);
    stack.push_back({x, it->second.begin(), it->second.end(), std::move(suffix)});
  };
  enter(start, {});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      path.erase(f.nonterminal);
      stack.pop_back();
      continue;
    }
    const std::vector<Symbol>& r = *f.next++;
    // A right side leading back to a nonterminal on the path is a leaf, so
    // the strings that go round that cycle are kept.
    if (!r.empty() && r[0].is_nonterminal() && component.contains(r[0].id) && r[0].id != head &&
        !path.contains(r[0].id)) {
      enter(r[0].id, std::vector<Symbol>(r.begin() + 1, r.end()));
      continue;
    }
    std::vector<Symbol> body = r;
    for (std::size_t j = stack.size(); j-- > 0;) {
      body.insert(body.end(), stack[j].suffix.begin(), stack[j].suffix.end());
    }
    budget.add(body.size(), 0);
    out.push_back(std::move(body));
  }
  return out;
}

std::vector<std::set<std::uint32_t>> find_nontrivial_sccs(const Graph& graph, std::uint32_t bound) {
  std::vector<std::vector<std::uint32_t>> edges(bound);
  for (const auto& [a, succ] : graph)
    for (std::uint32_t b : succ) edges[a].push_back(b);
  const auto numbers = detail::nontrivial_components(edges);
  std::map<std::uint32_t, std::set<std::uint32_t>> by_number;
  for (std::uint32_t i = 0; i < numbers.size(); ++i)
    if (numbers[i]) by_number[*numbers[i]].insert(i);
  std::vector<std::set<std::uint32_t>> out;
  for (auto& [unused, c] : by_number) out.push_back(std::move(c));
  return out;
}

void helper_line(std::size_t iteration, double ms, std::size_t rules, std::string_view suffix) {
  detail::normalizer_line("hidden_left_recursion_helper_counters", iteration, ms, rules, rules, suffix);
}

}  // namespace

std::vector<bool> compute_nullable(const std::vector<Rule>& rules, std::uint32_t bound) {
  constexpr std::size_t kNever = SIZE_MAX;
  std::vector<bool> nullable(bound, false);
  std::vector<std::size_t> counter(rules.size(), kNever);
  std::vector<std::vector<std::size_t>> occurs(bound);
  std::deque<std::uint32_t> queue;
  const auto put = [&](std::uint32_t x) {
    if (nullable[x]) return;
    nullable[x] = true;
    queue.push_back(x);
  };
  for (std::size_t p = 0; p < rules.size(); ++p) {
    const Rule& r = rules[p];
    if (r.lhs >= bound) continue;
    bool only_nonterminals = true;
    for (const Symbol& s : r.rhs) {
      if (s.is_terminal() || s.id >= bound) {
        only_nonterminals = false;
        break;
      }
      occurs[s.id].push_back(p);
    }
    if (r.rhs.empty()) {
      counter[p] = 0;
      put(r.lhs);
    } else if (only_nonterminals) {
      counter[p] = r.rhs.size();
    }
  }
  while (!queue.empty()) {
    const std::uint32_t x = queue.front();
    queue.pop_front();
    for (std::size_t p : occurs[x]) {
      if (counter[p] == 0 || counter[p] == kNever) continue;
      if (--counter[p] == 0) put(rules[p].lhs);
    }
  }
  return nullable;
}

bool eliminate_hidden_left_recursion(std::vector<Rule>& rules, const std::vector<bool>& nullable) {
  bool changed = false;
  for (std::size_t pass = 1;; ++pass) {
    if (pass > kMaxHiddenLeftRecursionPasses) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: hidden left-recursion elimination did not settle within {} passes",
          kMaxHiddenLeftRecursionPasses));
    }
    const Graph graph = build_left_reachability_graph(rules, nullable);
    const auto components = find_nontrivial_sccs(graph, id_bound(rules));
    if (components.empty()) return changed;
    std::map<std::uint32_t, std::set<std::vector<Symbol>>> rhs_by_lhs;
    for (const Rule& r : rules) rhs_by_lhs[r.lhs].insert(r.rhs);
    std::map<std::uint32_t, std::size_t> component_of;
    for (std::size_t i = 0; i < components.size(); ++i)
      for (std::uint32_t x : components[i]) component_of[x] = i;

    std::vector<Rule> added;
    detail::GrowthBudget budget;
    std::set<std::pair<std::uint32_t, std::vector<Symbol>>> remove;
    for (const Rule& rule : rules) {
      auto ci = component_of.find(rule.lhs);
      if (ci == component_of.end()) continue;
      const auto& c = components[ci->second];
      const auto& r = rule.rhs;
      const auto member = [&](const Symbol& s) { return s.is_nonterminal() && c.contains(s.id); };
      std::size_t k = 0;
      while (k < r.size() && r[k].is_nonterminal() && in_set(nullable, r[k].id)) ++k;
      for (std::size_t p = 1; p <= k; ++p) {
        if (p < r.size() && member(r[p])) {
          budget.add(r.size() - p, rules.size());
          added.push_back(Rule{rule.lhs, std::vector<Symbol>(r.begin() + p, r.end())});
        }
      }
      if (k < r.size() && member(r[k]) && r[k].id != rule.lhs) {
        const auto paths = expand(rhs_by_lhs, c, r[k].id, rule.lhs, budget);
        for (const auto& q : paths) {
          std::vector<Symbol> body = q;
          body.insert(body.end(), r.begin() + static_cast<std::ptrdiff_t>(k) + 1, r.end());
          budget.add(body.size(), rules.size());
          added.push_back(Rule{rule.lhs, std::move(body)});
        }
        if (!paths.empty()) remove.insert({rule.lhs, rule.rhs});
      }
    }

    std::set<std::pair<std::uint32_t, std::vector<Symbol>>> present;
    for (const Rule& r : rules) present.insert({r.lhs, r.rhs});
    std::vector<Rule> surviving;
    for (Rule& r : added)
      if (present.insert({r.lhs, r.rhs}).second) surviving.push_back(std::move(r));
    if (!remove.empty()) {
      std::erase_if(rules, [&](const Rule& r) { return remove.contains({r.lhs, r.rhs}); });
      changed = true;
    }
    if (surviving.empty()) return changed;
    for (Rule& r : surviving) rules.push_back(std::move(r));
    changed = true;
  }
}

CycleBreaking eliminate_right_recursion_reference(std::vector<Rule>& rules, const FreshId& fresh) {
  CycleBreaking result = CycleBreaking::Finished;
  {
    const std::uint32_t bound = id_bound(rules);
    const auto nullable = compute_nullable(rules, bound);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const auto& [a, succ] : right_end_graph(rules, nullable))
      for (std::uint32_t b : succ) edges.emplace_back(a, b);
    // Parallel edges do not change whether a cycle exists.
    if (has_cycle(bound, edges)) {
      detail::GrowthBudget budget;
      for (std::size_t pass = 1;; ++pass) {
        const auto nullable_now = compute_nullable(rules, id_bound(rules));
        const auto cycle = find_cycle(right_end_graph(rules, nullable_now));
        if (!cycle) break;
        inline_right_end(rules, (*cycle)[0], (*cycle)[1], nullable_now, budget);
        if (pass == kMaxRightEndInlines) {
          result = CycleBreaking::PassLimitReached;
          break;
        }
      }
    }
  }

  std::set<std::uint32_t> recursive_heads;
  const auto recursive = [](const Rule& r) {
    return !r.rhs.empty() && r.rhs.back().is_nonterminal() && r.rhs.back().id == r.lhs;
  };
  for (const Rule& r : rules)
    if (recursive(r)) recursive_heads.insert(r.lhs);
  if (recursive_heads.empty()) return result;
  std::map<std::uint32_t, std::uint32_t> tail;
  for (std::uint32_t a : recursive_heads) tail[a] = fresh();
  std::vector<Rule> out;
  std::map<std::uint32_t, std::vector<Rule>> base, rec;
  for (const Rule& r : rules) {
    if (!recursive_heads.contains(r.lhs)) {
      out.push_back(r);
    } else if (recursive(r)) {
      rec[r.lhs].push_back(r);
    } else {
      base[r.lhs].push_back(r);
    }
  }
  for (std::uint32_t a : recursive_heads) {
    const std::uint32_t t = tail[a];
    for (const Rule& b : base[a]) out.push_back(b);
    for (const Rule& b : base[a]) {
      std::vector<Symbol> body{Symbol::nonterminal(t)};
      body.insert(body.end(), b.rhs.begin(), b.rhs.end());
      out.push_back(Rule{a, std::move(body)});
    }
    for (const Rule& r : rec[a]) out.push_back(Rule{t, std::vector<Symbol>(r.rhs.begin(), r.rhs.end() - 1)});
    for (const Rule& r : rec[a]) {
      std::vector<Symbol> body{Symbol::nonterminal(t)};
      body.insert(body.end(), r.rhs.begin(), r.rhs.end() - 1);
      out.push_back(Rule{t, std::move(body)});
    }
  }
  rules = std::move(out);
  check_size(rules.size());
  return result;
}

namespace {

// The third stage with its quick exit and profile lines; returns whether the
// list changed and stores the nullable count.
bool hidden_left_recursion_stage(std::vector<Rule>& rules, std::size_t iteration_index, std::size_t& nullable_count,
                                 bool profile) {
  const std::uint32_t bound = id_bound(rules);
  const auto nullable = compute_nullable(rules, bound);
  nullable_count = count_true(nullable);
  if (nullable_count == 0) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (const Rule& r : rules)
      if (!r.rhs.empty() && r.rhs[0].is_nonterminal() && r.rhs[0].id != r.lhs) edges.emplace_back(r.lhs, r.rhs[0].id);
    if (!has_cycle(bound, edges)) return false;
  }
  if (profile) {
    // The plain stage builds its structures inside each pass; one summary
    // line per stage run keeps the trace readable.
    const auto t0 = Clock::now();
    const Graph g = build_left_reachability_graph(rules, nullable);
    std::size_t edge_count = 0;
    for (const auto& [unused, s] : g) edge_count += s.size();
    helper_line(iteration_index + 1, ms_since(t0), rules.size(),
                fmt::format(" rules_len={} build_rhs_by_lhs_ms=0.000 rhs_lhs_bucket_count=0 rhs_total_entries=0 "
                            "build_left_reachability_graph_ms={:.3f} left_reachability_node_count={} "
                            "left_reachability_edge_count={}",
                            rules.size(), ms_since(t0), g.size(), edge_count));
  }
  return eliminate_hidden_left_recursion(rules, nullable);
}

}  // namespace

void normalize_grammar(std::vector<Rule>& rules, std::uint32_t start) {
  const bool profile = detail::normalizer_profiling();
  std::uint32_t counter = id_bound(rules);
  const FreshId fresh = [&counter] {
    if (counter == UINT32_MAX) {
      base::fail_compilation_resource_limit("resource limit exceeded: nonterminal ids exhausted");
    }
    return counter++;
  };
  const auto stage_one = [&] {
    replace_rules_with_resync(rules, counter);
    std::erase_if(rules, detail::is_reflexive_unit);
  };
  bool skip_post_loop = false;
  for (std::size_t iteration = 0;; ++iteration) {
    if (iteration >= kMaxNormalizerIterations) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: grammar normalisation did not reach a fixed point within {} iterations",
          kMaxNormalizerIterations));
    }
    const auto line = [&](std::string_view stage, Clock::time_point t0, std::size_t before, std::size_t after,
                          std::string_view suffix) {
      if (profile) detail::normalizer_line(stage, iteration + 1, ms_since(t0), before, after, suffix);
    };
    const auto t_iteration = Clock::now();
    auto t0 = Clock::now();
    const std::vector<Rule> snapshot = rules;
    line("clone_snapshot", t0, rules.size(), snapshot.size(), "");

    std::size_t before = rules.size();
    t0 = Clock::now();
    stage_one();
    line("inline_null_productions", t0, before, rules.size(),
         fmt::format(" phase=fixed_point changed={}", rules != snapshot));

    before = rules.size();
    t0 = Clock::now();
    const CycleBreaking breaking = eliminate_right_recursion_reference(rules, fresh);
    counter = id_bound(rules);
    line("eliminate_right_recursion", t0, before, rules.size(), "");

    before = rules.size();
    t0 = Clock::now();
    std::size_t nullable_count = 0;
    const bool hidden_changed = hidden_left_recursion_stage(rules, iteration, nullable_count, profile);
    counter = id_bound(rules);
    line("compute_nullable_and_eliminate_hidden_left_recursion", t0, before, rules.size(),
         fmt::format(" nullable_count={}", nullable_count));

    before = rules.size();
    t0 = Clock::now();
    dedup_rules(rules);
    line("dedup_rules", t0, before, rules.size(), " phase=fixed_point");

    t0 = Clock::now();
    const bool converged = rules == snapshot;
    line("equality_convergence_check", t0, rules.size(), snapshot.size(), fmt::format(" converged={}", converged));
    line("fixed_point_iteration_total", t_iteration, snapshot.size(), rules.size(),
         fmt::format(" converged={}", converged));

    if (count_true(compute_nullable(rules, id_bound(rules))) == 0 && breaking == CycleBreaking::Finished &&
        !hidden_changed) {
      skip_post_loop = true;
      break;
    }
    if (converged) break;
  }

  const auto line = [&](std::string_view stage, Clock::time_point t0, std::size_t before, std::size_t after,
                        std::string_view suffix) {
    if (profile) detail::normalizer_line(stage, std::nullopt, ms_since(t0), before, after, suffix);
  };
  bool post_loop_changed = false;
  auto t0 = Clock::now();
  if (skip_post_loop) {
    line("inline_null_productions", t0, rules.size(), rules.size(), " phase=post_loop skipped=nullable_eliminated");
  } else {
    const std::vector<Rule> copy = rules;
    stage_one();
    post_loop_changed = rules != copy;
    line("inline_null_productions", t0, copy.size(), rules.size(),
         fmt::format(" phase=post_loop changed={}", post_loop_changed));
  }
  std::size_t before = rules.size();
  t0 = Clock::now();
  remove_unreachable_rules(rules, start);
  line("remove_unreachable_rules", t0, before, rules.size(), "");
  before = rules.size();
  t0 = Clock::now();
  if (post_loop_changed) {
    dedup_rules(rules);
    line("dedup_rules", t0, before, rules.size(), " phase=final");
  } else {
    line("dedup_rules", t0, before, rules.size(), " phase=final skipped=post_inline_unchanged");
  }
}

}  // namespace kestrix::glr::analysis::reference
