// The compact direct-regular table (advance rows and wide frontiers, no
// action rows), the hash-consed target sets it computes frontiers with, and
// the wide-frontier descriptor of one action cell (shared with the table
// with action rows).
//
// Why hash-consing: a frontier (the states one automaton state reaches on
// one terminal through its epsilon closure) is the union of its own targets
// and its epsilon successors' frontiers. With interned trie nodes equal sets
// are one id, so the union of a set with itself or with the empty set is
// free, repeated unions come from a per-level memo, and the map of widest
// frontiers compares sets by id. Only terminals with at least 64 targets in
// the whole automaton are examined: a terminal with fewer cannot reach a
// frontier of 64 states.
//
// Tricky: the build declines (and the table with action rows is tried
// instead) on anything it cannot represent: ids out of range, an epsilon
// cycle (supports and frontiers are computed in one reverse topological
// pass), or too many states.
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/direct_regular.h"

namespace kestrix::glr::table {

using grammar::DirectRegularAutomaton;

// ----- hash-consed target sets -----

DirectRegularPersistentTargetSets::DirectRegularPersistentTargetSets(std::uint64_t universe) {
  if (universe > 64) {
    const std::uint64_t words = (universe + 63) / 64;
    while ((std::uint64_t{1} << levels_) < words) ++levels_;
  }
  branch_intern_.resize(levels_ + 1);
  union_memo_.resize(levels_ + 1);
  empty_by_level_.push_back(intern_leaf(0));
  for (std::uint32_t level = 1; level <= levels_; ++level) {
    const std::uint32_t below = empty_by_level_[level - 1];
    empty_by_level_.push_back(intern_branch(level, below, below));
  }
}

std::uint32_t DirectRegularPersistentTargetSets::intern_leaf(std::uint64_t word) {
  auto [it, fresh] = leaf_intern_.try_emplace(word, static_cast<std::uint32_t>(nodes_.size()));
  if (fresh) nodes_.push_back(Leaf{static_cast<std::uint32_t>(__builtin_popcountll(word)), word});
  return it->second;
}

std::uint32_t DirectRegularPersistentTargetSets::intern_branch(std::uint32_t level, std::uint32_t left,
                                                               std::uint32_t right) {
  auto [it, fresh] = branch_intern_[level].try_emplace(PairKey{left, right}, static_cast<std::uint32_t>(nodes_.size()));
  if (fresh) nodes_.push_back(Branch{left, right, count(left) + count(right)});
  return it->second;
}

std::uint32_t DirectRegularPersistentTargetSets::count(std::uint32_t set) const {
  return std::visit([](const auto& node) { return node.count; }, nodes_[set]);
}

std::uint32_t DirectRegularPersistentTargetSets::union_(std::uint32_t level, std::uint32_t a, std::uint32_t b) {
  if (a == b) return a;
  if (a == empty_by_level_[level]) return b;
  if (b == empty_by_level_[level]) return a;
  const PairKey key{std::min(a, b), std::max(a, b)};
  if (auto it = union_memo_[level].find(key); it != union_memo_[level].end()) return it->second;
  std::uint32_t result;
  if (level == 0) {
    const auto* la = std::get_if<Leaf>(&nodes_[a]);
    const auto* lb = std::get_if<Leaf>(&nodes_[b]);
    if (la == nullptr || lb == nullptr)
      base::fail_internal_invariant(
          "internal error: entered unreachable code: level-zero persistent target node must be a leaf");
    result = intern_leaf(la->word | lb->word);
  } else {
    const auto* ba = std::get_if<Branch>(&nodes_[a]);
    const auto* bb = std::get_if<Branch>(&nodes_[b]);
    if (ba == nullptr || bb == nullptr)
      base::fail_internal_invariant("internal error: entered unreachable code: persistent target node level mismatch");
    // Copy the children first: the recursive unions may grow nodes_.
    const Branch x = *ba, y = *bb;
    const std::uint32_t left = union_(level - 1, x.left, y.left);
    const std::uint32_t right = union_(level - 1, x.right, y.right);
    result = intern_branch(level, left, right);
  }
  union_memo_[level].emplace(key, result);
  return result;
}

std::uint32_t DirectRegularPersistentTargetSets::singleton(std::uint32_t id) {
  std::uint32_t node = intern_leaf(std::uint64_t{1} << (id % 64));
  const std::uint64_t word = id / 64;
  for (std::uint32_t level = 1; level <= levels_; ++level) {
    const std::uint32_t empty = empty_by_level_[level - 1];
    node = ((word >> (level - 1)) & 1) == 0 ? intern_branch(level, node, empty) : intern_branch(level, empty, node);
  }
  return node;
}

std::vector<std::uint32_t> DirectRegularPersistentTargetSets::materialize(std::uint32_t set) const {
  std::vector<std::uint32_t> out;
  out.reserve(count(set));
  // (node, level, first word index covered)
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> stack{{set, levels_, 0}};
  while (!stack.empty()) {
    const auto [id, level, base] = stack.back();
    stack.pop_back();
    if (count(id) == 0) continue;
    if (const auto* leaf = std::get_if<Leaf>(&nodes_[id])) {
      for (std::uint64_t w = leaf->word; w != 0; w &= w - 1)
        out.push_back(static_cast<std::uint32_t>(base * 64 + static_cast<std::uint64_t>(__builtin_ctzll(w))));
    } else {
      const auto& branch = std::get<Branch>(nodes_[id]);
      // Right pushed first so the left half comes out first.
      stack.emplace_back(branch.right, level - 1, base + (std::uint64_t{1} << (level - 1)));
      stack.emplace_back(branch.left, level - 1, base);
    }
  }
  return out;
}

std::size_t DirectRegularPersistentTargetSets::memo_count() const {
  std::size_t total = 0;
  for (const auto& m : union_memo_) total += m.size();
  return total;
}

// ----- descriptors -----

std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(std::uint32_t source_state,
                                                                                           std::uint32_t terminal,
                                                                                           const ActionRow& row) {
  const Action* a = row.get(terminal);
  if (a == nullptr) return std::nullopt;
  std::vector<std::uint32_t> targets;
  if (const auto* s = a->as<act::Shift>()) {
    targets.push_back(s->target);
  } else if (const auto* ss = a->as<act::StackShifts>()) {
    for (const StackShift& e : ss->effects) {
      if (e.pop != 1 || e.pushes.size() != 1) return std::nullopt;
      targets.push_back(e.pushes[0]);
    }
  } else if (const auto* r = a->as<act::ReplaceShifts>()) {
    targets = *r->states;
  } else {
    return std::nullopt;
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return DirectRegularWideFrontierDescriptor{source_state, terminal, std::move(targets)};
}

// ----- the compact table -----

std::optional<GLRTable> try_build_compact_direct_regular_table(const analysis::AnalyzedGrammar& grammar) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!grammar.direct_regular_automaton) return std::nullopt;
  const DirectRegularAutomaton& a = *grammar.direct_regular_automaton;
  const std::size_t n = a.states.size();
  const std::uint32_t num_terminals = grammar.num_terminals;

  // Validate and index.
  std::vector<std::uint64_t> remaining(n, 0);
  std::vector<std::vector<std::uint32_t>> predecessors(n);
  std::vector<std::uint64_t> terminal_total(num_terminals, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto& st = a.states[s];
    remaining[s] = st.epsilons.size();
    for (const std::uint32_t t : st.epsilons) {
      if (t >= n) return std::nullopt;
      predecessors[t].push_back(s);
    }
    for (const auto& [terminal, targets] : st.transitions) {
      if (terminal >= num_terminals) return std::nullopt;
      for (const std::uint32_t t : targets)
        if (t >= n) return std::nullopt;
      std::uint64_t& total = terminal_total[terminal];
      total = targets.size() > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + targets.size();
    }
  }
  for (const std::uint32_t s : a.start_states)
    if (s >= n) return std::nullopt;

  // Order: every state after all its epsilon successors.
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s)
    if (remaining[s] == 0) queue.push_back(s);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (const std::uint32_t p : predecessors[s])
      if (--remaining[p] == 0) queue.push_back(p);
  }
  if (order.size() < n) return std::nullopt;
  if (n + 1 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  // Supports: what each state's closure can take.
  const std::uint64_t bits = static_cast<std::uint64_t>(num_terminals) + 1;
  std::vector<BitSet> support(n);
  for (const std::uint32_t s : order) {
    const auto& st = a.states[s];
    BitSet b(bits);
    for (const auto& [terminal, _] : st.transitions) b.set(terminal);
    if (st.is_accepting) b.set(num_terminals);
    for (const std::uint32_t f : st.epsilons) b.union_with(support[f]);
    support[s] = std::move(b);
  }
  BitSet start_support(bits);
  for (const std::uint32_t s : a.start_states) start_support.union_with(support[s]);

  // Frontiers of the candidate terminals.
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t t = 0; t < num_terminals; ++t)
    if (terminal_total[t] >= kWideFrontierMinTargets) candidates.push_back(t);
  DirectRegularPersistentTargetSets sets(static_cast<std::uint64_t>(n) + 1);
  const std::uint32_t top = sets.levels();
  std::vector<std::optional<std::uint32_t>> singletons(n);
  std::uint64_t maximum = 0;
  // set id -> (source state, terminal); ordered so the result never depends
  // on hash order (it is sorted at the end anyway).
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> wide;
  const auto consider = [&](std::uint32_t set, std::uint32_t source, std::uint32_t terminal) {
    const std::uint64_t k = sets.count(set);
    if (k > maximum) {
      maximum = k;
      wide.clear();
    }
    if (k >= kWideFrontierMinTargets && k == maximum) wide.try_emplace(set, source, terminal);
  };
  std::vector<std::uint32_t> frontier(n);
  for (const std::uint32_t c : candidates) {
    for (const std::uint32_t s : order) {
      const auto& st = a.states[s];
      std::uint32_t set = sets.top_empty();
      if (auto it = st.transitions.find(c); it != st.transitions.end()) {
        for (const std::uint32_t t : it->second) {
          if (!singletons[t]) singletons[t] = sets.singleton(t + 1);
          set = sets.union_(top, set, *singletons[t]);
        }
      }
      for (const std::uint32_t f : st.epsilons) set = sets.union_(top, set, frontier[f]);
      frontier[s] = set;
      consider(set, s + 1, c);
    }
    std::uint32_t start = sets.top_empty();
    for (const std::uint32_t s : a.start_states) start = sets.union_(top, start, frontier[s]);
    consider(start, 0, c);
  }
  std::vector<DirectRegularWideFrontierDescriptor> descriptors;
  descriptors.reserve(wide.size());
  for (const auto& [set, at] : wide) descriptors.push_back({at.first, at.second, sets.materialize(set)});
  std::sort(descriptors.begin(), descriptors.end(), [](const auto& x, const auto& y) {
    return std::pair(x.source_state, x.terminal) < std::pair(y.source_state, y.terminal);
  });

  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(n + 1);
  table.num_terminals = num_terminals;
  table.num_rules = 0;
  table.goto_.resize(n + 1);
  table.construction = GlrTableConstruction::LegacyRowBisim;
  table.admission_policy = AdmissionPolicy::RowPresenceExact;
  table.advance.reserve(n + 1);
  table.advance.push_back(std::move(start_support));
  for (auto& b : support) table.advance.push_back(std::move(b));
  table.direct_regular_wide_frontiers = std::move(descriptors);

  if (base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY")) {
    std::uint64_t words = 0;
    for (const auto& b : table.advance) words += b.words().size();
    base::DiagLine(base::diag_prefix::kProfile, "direct_regular_compact_table")
        .kv("states", n + 1)
        .kv("support_words", words)
        .kv("wide_candidate_terminals", candidates.size())
        .kv("maximum_frontier", maximum)
        .kv("wide_frontiers", table.direct_regular_wide_frontiers.size())
        .kv("persistent_nodes", sets.node_count())
        .kv("union_memo", sets.memo_count())
        .ms("total_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count())
        .to_stderr();
  }
  return table;
}

}  // namespace kestrix::glr::table
