// The live grammar normaliser: the editing frame, the shared nullable set and
// boundary graphs, the right-recursion, hidden-left-recursion and dedup
// stages, and the fixed-point driver.
//
// Why the stages look the way they do:
//   - Table construction for the static engine rejects right recursion
//     (unbounded reduce chains when terminals are characterised) and
//     indirect left recursion (unbounded stack growth). Right-end cycles
//     through several nonterminals are broken by inlining one member into
//     another at the right end; what is left is direct right recursion,
//     which becomes left recursion through a tail nonterminal. Left-end
//     cycles are turned into direct ones by left-corner expansion inside
//     their strongly connected component.
//   - Each stage edits handles, never rule bodies, so an iteration moves
//     every rule at most once (when the frame is published).
//   - Every search that input can make deep (cycle search, components,
//     left-corner expansion, flattening) runs on an explicit stack.
//
// Tricky: a clean iteration (nothing nullable, the cycle breaking finished,
// no hidden left recursion changed anything) ends the driver at once even
// when it changed the grammar; only an iteration that reproduced its input
// without being clean runs the finishing steps. The result's rule order is
// compared element by element against the reference normaliser, so every
// stage states where its rules go. The left-corner expansion keeps an
// alternative that leads back to a member already being unfolded as a leaf
// rule instead of dropping it: dropping would lose the strings that go round
// that cycle (a member's own direct left recursion, for one).
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <numeric>
#include <span>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/analysis/normalization.h"
#include "normalization_internal.h"

namespace kestrix::glr::analysis {

namespace detail {

bool normalizer_profiling() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void normalizer_line(std::string_view stage, std::optional<std::size_t> iteration, double ms, std::size_t before,
                     std::size_t after, std::string_view suffix) {
  // One write per line, so concurrent compiles never interleave inside one.
  const std::string line =
      iteration ? fmt::format("[kestrix-profile] normalize_grammar stage={} iteration={} ms={:.3f} rules_before={} "
                              "rules_after={}{}\n",
                              stage, *iteration, ms, before, after, suffix)
                : fmt::format(
                      "[kestrix-profile] normalize_grammar stage={} ms={:.3f} rules_before={} rules_after={}{}\n", stage,
                      ms, before, after, suffix);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::size_t SymbolsHash::operator()(std::span<const Symbol> s) const {
  base::WordHasher h;
  h.add(s.size() + 1);
  for (const Symbol& x : s) h.add(((static_cast<std::uint64_t>(x.kind) + 1) << 32) | x.id);
  return static_cast<std::size_t>(h.finish());
}

std::size_t RuleKeyHash::operator()(const RuleKey& k) const {
  return SymbolsHash{}(k.rhs) ^ static_cast<std::size_t>(base::WordHasher().add(k.lhs + 1ull).finish());
}

bool RuleKeyEq::operator()(const RuleKey& a, const RuleKey& b) const {
  return a.lhs == b.lhs && std::equal(a.rhs.begin(), a.rhs.end(), b.rhs.begin(), b.rhs.end());
}

void fail_too_many_symbols() {
  base::fail_compilation_resource_limit(
      fmt::format("resource limit exceeded: grammar normalisation grew past {} symbols", kMaxNormalizedSymbols));
}

void fail_too_many_rules() {
  base::fail_compilation_resource_limit(
      fmt::format("resource limit exceeded: grammar normalisation grew past {} rules", kMaxNormalizedRules));
}

std::uint32_t counter_after(std::uint32_t max_nt) {
  if (max_nt == UINT32_MAX) base::fail_compilation_resource_limit("resource limit exceeded: nonterminal ids exhausted");
  return max_nt + 1;
}

bool is_reflexive_unit(const Rule& r) {
  return r.rhs.size() == 1 && r.rhs.front().is_nonterminal() && r.rhs.front().id == r.lhs;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- frame

Edit::Edit(std::vector<Rule> rules) : rules_(std::move(rules)) {
  order.resize(rules_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  limit_ = rules_.size() + kMaxNormalizedRules;
}

std::size_t Edit::push(Rule rule) {
  if (rules_.size() >= limit_) fail_too_many_rules();
  pushed_symbols_ += rule.rhs.size();
  if (pushed_symbols_ > kMaxNormalizedSymbols) fail_too_many_symbols();
  rules_.push_back(std::move(rule));
  return rules_.size() - 1;
}

std::vector<Rule> Edit::publish() && {
  bool prefix = true;
  for (std::size_t j = 0; j < order.size() && prefix; ++j) prefix = order[j] == j;
  if (prefix) {
    rules_.resize(order.size());
    return std::move(rules_);
  }
  std::vector<Rule> out;
  out.reserve(order.size());
  for (std::size_t h : order) out.push_back(std::move(rules_[h]));
  return out;
}

void Edit::retain_non_reflexive_units() {
  std::erase_if(order, [&](std::size_t h) { return is_reflexive_unit(rules_[h]); });
}

std::uint32_t View::max_nt() const {
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    const Rule& r = (*this)[i];
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) m = std::max(m, s.id);
  }
  return m;
}

// ---------------------------------------------------------------- nullable

Nullable Nullable::compute(const View& view) {
  Nullable out;
  bool any_empty = false;
  for (std::size_t p = 0; p < view.size() && !any_empty; ++p) any_empty = view[p].rhs.empty();
  if (!any_empty) return out;
  constexpr std::size_t kNever = SIZE_MAX;
  const std::size_t n = static_cast<std::size_t>(view.max_nt()) + 1;
  out.nullable.assign(n, false);
  std::vector<std::size_t> remaining(view.size(), kNever);
  std::vector<std::vector<std::size_t>> occurs(n);
  std::deque<std::uint32_t> queue;
  const auto mark = [&](std::uint32_t id) {
    if (out.nullable[id]) return;
    out.nullable[id] = true;
    ++out.count;
    queue.push_back(id);
  };
  for (std::size_t p = 0; p < view.size(); ++p) {
    const Rule& r = view[p];
    if (r.rhs.empty()) {
      remaining[p] = 0;
      mark(r.lhs);
      continue;
    }
    std::size_t i = 0;
    for (; i < r.rhs.size() && r.rhs[i].is_nonterminal(); ++i) occurs[r.rhs[i].id].push_back(p);
    if (i == r.rhs.size()) remaining[p] = r.rhs.size();
  }
  while (!queue.empty()) {
    const std::uint32_t id = queue.front();
    queue.pop_front();
    for (std::size_t p : occurs[id]) {
      if (remaining[p] == 0 || remaining[p] == kNever) continue;
      if (--remaining[p] == 0) mark(view[p].lhs);
    }
  }
  return out;
}

// ---------------------------------------------------------------- boundary graph

FrameBoundaryGraph FrameBoundaryGraph::build(const View& view, const Nullable& nullable, bool from_right) {
  FrameBoundaryGraph g;
  g.edges.resize(static_cast<std::size_t>(view.max_nt()) + 1);
  for (std::size_t p = 0; p < view.size(); ++p) {
    const Rule& r = view[p];
    const std::size_t len = r.rhs.size();
    for (std::size_t k = 0; k < len; ++k) {
      const Symbol& s = r.rhs[from_right ? len - 1 - k : k];
      if (s.is_terminal()) break;
      g.edges[r.lhs].push_back(s.id);
      if (!nullable.contains(s.id)) break;
    }
  }
  return g;
}

void FrameBoundaryGraph::normalize() {
  if (edges_normalized) return;
  for (auto& list : edges) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  edges_normalized = true;
}

bool FrameBoundaryGraph::has_indirect_cycle() const {
  const std::size_t n = edges.size();
  if (n == 0) return false;
  std::vector<std::size_t> indegree(n, 0);
  for (std::size_t a = 0; a < n; ++a)
    for (std::uint32_t b : edges[a])
      if (b != a) ++indegree[b];
  std::deque<std::size_t> queue;
  for (std::size_t a = 0; a < n; ++a)
    if (indegree[a] == 0) queue.push_back(a);
  std::size_t released = 0;
  while (!queue.empty()) {
    const std::size_t a = queue.front();
    queue.pop_front();
    ++released;
    for (std::uint32_t b : edges[a]) {
      if (b == a) continue;
      if (--indegree[b] == 0) queue.push_back(b);
    }
  }
  return released < n;
}

std::optional<std::vector<std::uint32_t>> FrameBoundaryGraph::first_indirect_cycle() {
  normalize();
  const std::size_t n = edges.size();
  if (n == 0) return std::nullopt;
  enum Colour : std::uint8_t { Unvisited, OnStack, Done };
  std::vector<Colour> colour(n, Unvisited);
  std::vector<std::size_t> position(n, 0);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (colour[root] != Unvisited) continue;
    colour[root] = OnStack;
    position[root] = 0;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == edges[node].size()) {
        colour[node] = Done;
        stack.pop_back();
        continue;
      }
      const std::uint32_t s = edges[node][next++];
      if (s == node || colour[s] == Done) continue;
      if (colour[s] == Unvisited) {
        colour[s] = OnStack;
        position[s] = stack.size();
        stack.push_back({s, 0});
        continue;
      }
      std::vector<std::uint32_t> cycle;
      for (std::size_t i = position[s]; i < stack.size(); ++i) cycle.push_back(stack[i].first);
      return cycle;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- right recursion

void inline_right_end(Edit& edit, std::uint32_t head, std::uint32_t target, const Nullable& nullable) {
  std::vector<std::size_t> alternatives;
  for (std::size_t h : edit.order)
    if (edit.at(h).lhs == target) alternatives.push_back(h);
  if (alternatives.empty()) return;
  std::vector<std::size_t> order;
  order.reserve(edit.order.size() + alternatives.size());
  for (std::size_t h : edit.order) {
    if (edit.at(h).lhs != head) {
      order.push_back(h);
      continue;
    }
    std::optional<std::size_t> hit;
    const auto& rhs = edit.at(h).rhs;
    for (std::size_t k = rhs.size(); k-- > 0;) {
      const Symbol& s = rhs[k];
      if (s.is_terminal()) break;
      if (s.id == target) {
        hit = k;
        break;
      }
      if (!nullable.contains(s.id)) break;
    }
    if (!hit) {
      order.push_back(h);
      continue;
    }
    for (std::size_t t : alternatives) {
      // Copy before pushing: push may move the store.
      const auto& old = edit.at(h).rhs;
      std::vector<Symbol> body(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(*hit));
      const auto& alt = edit.at(t).rhs;
      body.insert(body.end(), alt.begin(), alt.end());
      body.insert(body.end(), old.begin() + static_cast<std::ptrdiff_t>(*hit) + 1, old.end());
      order.push_back(edit.push(Rule{head, std::move(body)}));
    }
  }
  edit.order = std::move(order);
}

void resolve_direct_right_recursion(Edit& edit, const FreshId& fresh) {
  const auto recursive = [](const Rule& r) {
    return !r.rhs.empty() && r.rhs.back().is_nonterminal() && r.rhs.back().id == r.lhs;
  };
  std::vector<std::uint32_t> heads;
  for (std::size_t h : edit.order)
    if (recursive(edit.at(h))) heads.push_back(edit.at(h).lhs);
  if (heads.empty()) return;
  std::sort(heads.begin(), heads.end());
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  std::vector<std::uint32_t> tails;
  tails.reserve(heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) tails.push_back(fresh());
  const auto slot = [&](std::uint32_t lhs) -> std::optional<std::size_t> {
    auto it = std::lower_bound(heads.begin(), heads.end(), lhs);
    if (it == heads.end() || *it != lhs) return std::nullopt;
    return static_cast<std::size_t>(it - heads.begin());
  };
  std::vector<std::vector<std::size_t>> base(heads.size()), rec(heads.size());
  std::vector<std::size_t> order;
  for (std::size_t h : edit.order) {
    const auto i = slot(edit.at(h).lhs);
    if (!i) {
      order.push_back(h);
    } else if (recursive(edit.at(h))) {
      rec[*i].push_back(h);
    } else {
      base[*i].push_back(h);
    }
  }
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const std::uint32_t a = heads[i];
    const std::uint32_t tail = tails[i];
    for (std::size_t h : base[i]) order.push_back(h);
    for (std::size_t h : base[i]) {
      std::vector<Symbol> body{Symbol::nonterminal(tail)};
      const auto& b = edit.at(h).rhs;
      body.insert(body.end(), b.begin(), b.end());
      order.push_back(edit.push(Rule{a, std::move(body)}));
    }
    for (std::size_t h : rec[i]) {
      const auto& r = edit.at(h).rhs;
      order.push_back(edit.push(Rule{tail, std::vector<Symbol>(r.begin(), r.end() - 1)}));
    }
    for (std::size_t h : rec[i]) {
      std::vector<Symbol> body{Symbol::nonterminal(tail)};
      const auto& r = edit.at(h).rhs;
      body.insert(body.end(), r.begin(), r.end() - 1);
      order.push_back(edit.push(Rule{tail, std::move(body)}));
    }
  }
  edit.order = std::move(order);
}

bool right_recursion_stage(Edit& edit, const FreshId& fresh) {
  Nullable nullable = Nullable::compute(View(edit));
  FrameBoundaryGraph graph = FrameBoundaryGraph::build(View(edit), nullable, true);
  bool done = true;
  if (graph.has_indirect_cycle()) {
    for (std::size_t inlines = 0;;) {
      const auto cycle = graph.first_indirect_cycle();
      if (!cycle) break;
      inline_right_end(edit, (*cycle)[0], (*cycle)[1], nullable);
      if (++inlines == kMaxRightEndInlines) {
        done = false;
        break;
      }
      nullable = Nullable::compute(View(edit));
      graph = FrameBoundaryGraph::build(View(edit), nullable, true);
    }
  }
  resolve_direct_right_recursion(edit, fresh);
  return done;
}

bool eliminate_right_recursion(std::vector<Rule>& rules, const FreshId& fresh) {
  Edit edit(std::move(rules));
  const bool done = right_recursion_stage(edit, fresh);
  rules = std::move(edit).publish();
  return done;
}

bool has_indirect_left_recursion(const std::vector<Rule>& rules) {
  const View view(rules);
  return FrameBoundaryGraph::build(view, Nullable::compute(view), false).has_indirect_cycle();
}

// ---------------------------------------------------------------- components

std::vector<std::optional<std::uint32_t>> detail::nontrivial_components(
    const std::vector<std::vector<std::uint32_t>>& edges) {
  const std::size_t n = edges.size();
  std::vector<bool> mark(n, false);
  std::vector<std::uint32_t> finish;
  finish.reserve(n);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (mark[root]) continue;
    mark[root] = true;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == edges[node].size()) {
        finish.push_back(node);
        stack.pop_back();
        continue;
      }
      const std::uint32_t s = edges[node][next++];
      if (s < n && !mark[s]) {
        mark[s] = true;
        stack.push_back({s, 0});
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> reverse(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j : edges[i])
      if (j < n) reverse[j].push_back(i);
  std::fill(mark.begin(), mark.end(), false);
  std::vector<std::optional<std::uint32_t>> component(n);
  std::uint32_t next_component = 0;
  std::vector<std::uint32_t> work;
  std::vector<std::uint32_t> collected;
  for (std::size_t k = finish.size(); k-- > 0;) {
    const std::uint32_t start = finish[k];
    if (mark[start]) continue;
    mark[start] = true;
    work.assign(1, start);
    collected.clear();
    while (!work.empty()) {
      const std::uint32_t x = work.back();
      work.pop_back();
      collected.push_back(x);
      for (std::uint32_t y : reverse[x]) {
        if (!mark[y]) {
          mark[y] = true;
          work.push_back(y);
        }
      }
    }
    if (collected.size() >= 2) {
      for (std::uint32_t x : collected) component[x] = next_component;
      ++next_component;
    }
  }
  return component;
}

// ---------------------------------------------------------------- hidden left recursion

namespace {

struct ExpansionFrame {
  std::span<const Symbol> suffix;
  std::uint32_t nonterminal;
  std::size_t next_alternative;
};

bool symbols_less(const std::vector<Symbol>* a, const std::vector<Symbol>* b) { return *a < *b; }

}  // namespace

bool eliminate_hidden_left_recursion(Edit& edit) {
  const Nullable nullable = Nullable::compute(View(edit));
  bool changed = false;
  for (std::size_t pass = 1;; ++pass) {
    if (pass > kMaxHiddenLeftRecursionPasses) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: hidden left-recursion elimination did not settle within {} passes",
          kMaxHiddenLeftRecursionPasses));
    }
    FrameBoundaryGraph graph = FrameBoundaryGraph::build(View(edit), nullable, false);
    if (!graph.has_indirect_cycle()) return changed;
    graph.normalize();
    const auto component = nontrivial_components(graph.edges);
    const auto comp_of = [&](std::uint32_t id) -> std::optional<std::uint32_t> {
      return id < component.size() ? component[id] : std::nullopt;
    };
    std::vector<std::vector<const std::vector<Symbol>*>> rhs_by_lhs(component.size());
    for (std::size_t h : edit.order) {
      const Rule& r = edit.at(h);
      if (comp_of(r.lhs)) rhs_by_lhs[r.lhs].push_back(&r.rhs);
    }
    for (auto& list : rhs_by_lhs) {
      if (list.size() < 2) continue;
      std::sort(list.begin(), list.end(), symbols_less);
      list.erase(std::unique(list.begin(), list.end(), [](auto* a, auto* b) { return *a == *b; }), list.end());
    }

    std::vector<Rule> new_rules;
    std::vector<bool> replaced(edit.order.size(), false);
    std::vector<bool> visiting(component.size(), false);
    std::vector<ExpansionFrame> stack;
    GrowthBudget budget;
    const auto add = [&](Rule r) {
      budget.add(r.rhs.size(), edit.order.size());
      new_rules.push_back(std::move(r));
    };
    for (std::size_t p = 0; p < edit.order.size(); ++p) {
      const Rule& rule = edit.at(edit.order[p]);
      const std::uint32_t a = rule.lhs;
      const auto ca = comp_of(a);
      const auto& rhs = rule.rhs;
      if (!ca || rhs.empty()) continue;
      const auto in_component = [&](const Symbol& s) { return s.is_nonterminal() && comp_of(s.id) == ca; };
      std::size_t k = 0;
      while (k < rhs.size() && rhs[k].is_nonterminal() && nullable.contains(rhs[k].id)) ++k;
      for (std::size_t i = 1; i <= k; ++i) {
        if (i < rhs.size() && in_component(rhs[i])) add(Rule{a, std::vector<Symbol>(rhs.begin() + i, rhs.end())});
      }
      if (k < rhs.size() && in_component(rhs[k]) && rhs[k].id != a) {
        const std::span<const Symbol> tail(rhs.begin() + static_cast<std::ptrdiff_t>(k) + 1, rhs.end());
        const std::size_t before = new_rules.size();
        const std::uint32_t x = rhs[k].id;
        stack.assign(1, ExpansionFrame{{}, x, 0});
        visiting[x] = true;
        while (!stack.empty()) {
          ExpansionFrame& f = stack.back();
          const auto& alts = rhs_by_lhs[f.nonterminal];
          if (f.next_alternative == alts.size()) {
            visiting[f.nonterminal] = false;
            stack.pop_back();
            continue;
          }
          const std::vector<Symbol>& alt = *alts[f.next_alternative++];
          // An alternative that leads back to a member already being
          // unfolded (a cycle that avoids the head, such as a member's own
          // direct left recursion) is kept as a leaf: dropping it would lose
          // every string that goes round that cycle.
          if (!alt.empty() && in_component(alt[0]) && alt[0].id != a && !visiting[alt[0].id]) {
            const std::uint32_t y = alt[0].id;
            visiting[y] = true;
            stack.push_back(ExpansionFrame{std::span<const Symbol>(alt).subspan(1), y, 0});
            continue;
          }
          std::vector<Symbol> body(alt.begin(), alt.end());
          for (std::size_t j = stack.size(); j-- > 0;) {
            body.insert(body.end(), stack[j].suffix.begin(), stack[j].suffix.end());
          }
          body.insert(body.end(), tail.begin(), tail.end());
          add(Rule{a, std::move(body)});
        }
        if (new_rules.size() > before) replaced[p] = true;
      }
    }

    absl::flat_hash_set<RuleKey, RuleKeyHash, RuleKeyEq> seen;
    seen.reserve(edit.order.size() + new_rules.size());
    for (std::size_t h : edit.order) seen.insert(RuleKey{edit.at(h).lhs, edit.at(h).rhs});
    std::vector<bool> keep;
    keep.reserve(new_rules.size());
    for (const Rule& r : new_rules) keep.push_back(seen.insert(RuleKey{r.lhs, r.rhs}).second);
    if (keep.size() != new_rules.size()) base::fail_internal_invariant("one addition decision per rule");
    if (replaced.size() != edit.order.size()) base::fail_internal_invariant("one replacement decision per old rule");
    std::vector<std::size_t> order;
    order.reserve(edit.order.size());
    bool removed = false;
    for (std::size_t p = 0; p < edit.order.size(); ++p) {
      if (replaced[p]) {
        removed = true;
      } else {
        order.push_back(edit.order[p]);
      }
    }
    edit.order = std::move(order);
    bool added = false;
    for (std::size_t i = 0; i < new_rules.size(); ++i) {
      if (!keep[i]) continue;
      added = true;
      edit.order.push_back(edit.push(std::move(new_rules[i])));
    }
    if (!added) return changed || removed;
    changed = true;
  }
}

// ---------------------------------------------------------------- dedup on the frame

void dedup_edit(Edit& edit) {
  const View view(edit);
  const std::size_t n = static_cast<std::size_t>(view.max_nt()) + 1;
  std::vector<std::size_t> rule_count(n, 0);
  std::vector<std::optional<std::size_t>> first_rule(n);
  std::vector<bool> multi(n, false);
  for (std::size_t h : edit.order) {
    const Rule& r = edit.at(h);
    ++rule_count[r.lhs];
    if (!first_rule[r.lhs]) {
      first_rule[r.lhs] = h;
    } else if (r.rhs != edit.at(*first_rule[r.lhs]).rhs) {
      multi[r.lhs] = true;
    }
  }
  const auto single = [&](std::uint32_t x) { return x < n && first_rule[x] && !multi[x]; };

  // Kahn's method over single-production nonterminals: a nonterminal that
  // is released depends on no cycle of single productions.
  std::vector<std::size_t> in_count(n, 0);
  std::vector<std::vector<std::uint32_t>> users(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (!single(j)) continue;
    for (const Symbol& s : edit.at(*first_rule[j]).rhs) {
      if (s.is_nonterminal() && single(s.id)) {
        ++in_count[j];
        users[s.id].push_back(j);
      }
    }
  }
  std::vector<bool> flattenable(n, false);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t j = 0; j < n; ++j)
    if (single(j) && in_count[j] == 0) queue.push_back(j);
  while (!queue.empty()) {
    const std::uint32_t j = queue.front();
    queue.pop_front();
    flattenable[j] = true;
    for (std::uint32_t u : users[j])
      if (--in_count[u] == 0) queue.push_back(u);
  }

  enum class Memo : std::uint8_t { NotComputed, TooLong, Done };
  std::vector<Memo> memo_state(n, Memo::NotComputed);
  std::vector<std::vector<Symbol>> memo(n);
  struct FlattenFrame {
    std::vector<Symbol> output;
    bool owned;
    std::uint32_t nonterminal;
    std::span<const Symbol> source;
    std::size_t position;
  };
  std::vector<FlattenFrame> stack;
  const auto flatten = [&](const std::vector<Symbol>& rhs) -> std::vector<Symbol> {
    stack.clear();
    stack.push_back(FlattenFrame{{}, false, 0, rhs, 0});
    for (;;) {
      if (stack.empty()) base::fail_internal_invariant("flattening has a root frame");
      FlattenFrame& f = stack.back();
      if (f.output.size() > kMaxDedupExpansion || f.position == f.source.size()) {
        if (!f.owned) {
          std::vector<Symbol> out = std::move(f.output);
          stack.pop_back();
          return out;
        }
        if (stack.size() < 2) base::fail_internal_invariant("owned frame has a parent");
        FlattenFrame done = std::move(f);
        stack.pop_back();
        FlattenFrame& parent = stack.back();
        if (done.output.size() <= kMaxDedupExpansion) {
          parent.output.insert(parent.output.end(), done.output.begin(), done.output.end());
          memo_state[done.nonterminal] = Memo::Done;
          memo[done.nonterminal] = std::move(done.output);
        } else {
          memo_state[done.nonterminal] = Memo::TooLong;
          parent.output.push_back(Symbol::nonterminal(done.nonterminal));
        }
        continue;
      }
      const Symbol s = f.source[f.position++];
      if (s.is_terminal() || s.id >= n || !flattenable[s.id]) {
        f.output.push_back(s);
        continue;
      }
      switch (memo_state[s.id]) {
        case Memo::NotComputed:
          if (!first_rule[s.id]) {
            f.output.push_back(s);
          } else {
            const std::span<const Symbol> source(edit.at(*first_rule[s.id]).rhs);
            stack.push_back(FlattenFrame{{}, true, s.id, source, 0});
          }
          break;
        case Memo::TooLong:
          f.output.push_back(s);
          break;
        case Memo::Done:
          if (f.output.size() + memo[s.id].size() > kMaxDedupExpansion) {
            f.output.push_back(s);
          } else {
            f.output.insert(f.output.end(), memo[s.id].begin(), memo[s.id].end());
          }
          break;
      }
    }
  };

  std::deque<std::vector<Symbol>> keys;
  absl::flat_hash_set<RuleKey, RuleKeyHash, RuleKeyEq> seen;
  seen.reserve(edit.order.size());
  std::vector<bool> keep;
  keep.reserve(edit.order.size());
  for (std::size_t h : edit.order) {
    const Rule& r = edit.at(h);
    if (rule_count[r.lhs] == 1) {
      keep.push_back(true);
      continue;
    }
    bool expands = false;
    for (const Symbol& s : r.rhs) expands |= s.is_nonterminal() && s.id < n && flattenable[s.id];
    std::span<const Symbol> key(r.rhs);
    if (expands) {
      std::vector<Symbol> flat = flatten(r.rhs);
      if (flat.size() <= kMaxDedupExpansion) {
        keys.push_back(std::move(flat));
        key = keys.back();
      }
    }
    keep.push_back(seen.insert(RuleKey{r.lhs, key}).second);
  }
  if (keep.size() != edit.order.size()) base::fail_internal_invariant("one dedup decision per rule");
  std::size_t w = 0;
  for (std::size_t p = 0; p < edit.order.size(); ++p)
    if (keep[p]) edit.order[w++] = edit.order[p];
  edit.order.resize(w);
}

// ---------------------------------------------------------------- driver

void remove_unreachable_owned(std::vector<Rule>& rules, std::uint32_t start) {
  // Shares the marking with the dynamic normalisation's reachability pass.
  remove_unreachable_rules(rules, start);
}

namespace {

bool same_rule_at(const Edit& edit, std::size_t i) {
  return edit.order[i] == i || edit.at(edit.order[i]) == edit.at(i);
}

}  // namespace

void normalize_impl(std::vector<Rule>& rules, std::uint32_t start) {
  const bool profile = normalizer_profiling();
  std::uint32_t next = counter_after(View(rules).max_nt());
  const FreshId fresh = [&next] {
    if (next == UINT32_MAX) base::fail_compilation_resource_limit("resource limit exceeded: nonterminal ids exhausted");
    return next++;
  };
  for (std::size_t iteration = 1;; ++iteration) {
    if (iteration > kMaxNormalizerIterations) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: grammar normalisation did not reach a fixed point within {} iterations",
          kMaxNormalizerIterations));
    }
    const auto t_iteration = Clock::now();
    const std::size_t count_in = rules.size();
    Edit edit(std::move(rules));
    rules.clear();
    const auto line = [&](std::string_view stage, Clock::time_point t0, std::size_t before, std::size_t after) {
      if (profile) normalizer_line(stage, iteration, ms_since(t0), before, after, "");
    };

    auto t0 = Clock::now();
    const bool has_empty =
        std::any_of(edit.store().begin(), edit.store().end(), [](const Rule& r) { return r.rhs.empty(); });
    if (has_empty) {
      std::vector<Rule> inlined = inline_null_productions(edit.store(), next);
      edit.order.clear();
      for (Rule& r : inlined) edit.order.push_back(edit.push(std::move(r)));
    }
    next = counter_after(View(edit).max_nt());
    edit.retain_non_reflexive_units();
    line("inline_null_productions", t0, count_in, edit.order.size());

    std::size_t before = edit.order.size();
    t0 = Clock::now();
    const bool right_done = right_recursion_stage(edit, fresh);
    next = counter_after(View(edit).max_nt());
    line("eliminate_right_recursion", t0, before, edit.order.size());

    before = edit.order.size();
    t0 = Clock::now();
    const bool hidden_changed = eliminate_hidden_left_recursion(edit);
    next = counter_after(View(edit).max_nt());
    line("compute_nullable_and_eliminate_hidden_left_recursion", t0, before, edit.order.size());

    before = edit.order.size();
    t0 = Clock::now();
    dedup_edit(edit);
    line("dedup_rules", t0, before, edit.order.size());

    t0 = Clock::now();
    bool converged = edit.order.size() == count_in;
    for (std::size_t i = 0; converged && i < count_in; ++i) converged = same_rule_at(edit, i);
    line("ordered_handle_convergence_check", t0, edit.order.size(), count_in);

    const bool clean = Nullable::compute(View(edit)).count == 0 && right_done && !hidden_changed;

    t0 = Clock::now();
    rules = std::move(edit).publish();
    line("publish_and_destroy_iteration", t0, count_in, rules.size());
    line("fixed_point_iteration_total", t_iteration, count_in, rules.size());
    if (rules.size() > kMaxNormalizedRules && rules.size() > count_in) fail_too_many_rules();

    if (clean) {
      remove_unreachable_owned(rules, start);
      return;
    }
    if (converged) break;
  }

  std::vector<Rule> inlined = inline_null_productions(rules, next);
  std::erase_if(inlined, is_reflexive_unit);
  const bool changed = inlined != rules;
  rules = std::move(inlined);
  remove_unreachable_owned(rules, start);
  if (changed) {
    Edit edit(std::move(rules));
    dedup_edit(edit);
    rules = std::move(edit).publish();
  }
}

namespace {

std::string rules_text(const std::vector<Rule>& rules) {
  std::string out;
  for (const Rule& r : rules) {
    out += fmt::format("  {} ->", r.lhs);
    for (const Symbol& s : r.rhs) out += fmt::format(" {}{}", s.is_terminal() ? "T" : "N", s.id);
    out += '\n';
  }
  return out;
}

}  // namespace

void normalize_grammar(std::vector<Rule>& rules, std::uint32_t start) {
  const bool validate = base::env_true_word("KESTRIX_VALIDATE_COMPILER_TEMPLATES") ||
                        base::env_true_word("KESTRIX_VALIDATE_COMPILER_NORMALIZATION");
  std::vector<Rule> expected;
  if (validate) {
    expected = rules;
    reference::normalize_grammar(expected, start);
  }
  normalize_impl(rules, start);
  if (validate && rules != expected) {
    base::fail_internal_invariant(
        fmt::format("ordered normalization differs from the d751 compiler reference\nlive:\n{}reference:\n{}",
                    rules_text(rules), rules_text(expected)));
  }
}

}  // namespace kestrix::glr::analysis
