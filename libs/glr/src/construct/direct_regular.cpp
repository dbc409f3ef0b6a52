// The direct-regular table with action rows: one row per table state, built
// from the automaton state's epsilon closure.
//
// Two roads give the same rows. When the epsilon graph is acyclic (the usual
// output of grammar preparation), states are visited in reverse topological
// order and each row is its own transitions merged with the finished rows of
// its epsilon successors, so no closure is walked twice. Otherwise (or when
// KESTRIX_DISABLE_DIRECT_REGULAR_DAG_ROWS is present) every state's closure
// is walked on its own, in parallel chunks that each keep one workspace.
//
// Tricky: the DAG road never gives up by itself; any fault it meets (an id
// out of range, a cycle) hands over to the closure road, which then gives up
// on the same fault, so both roads refuse exactly the same automata. Target
// lists are interned per road or per chunk: equal lists may be separate
// allocations across chunks, which is harmless since actions compare content.
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>

#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/direct_regular.h"

namespace kestrix::glr::table {

using grammar::DirectRegularAutomaton;
using Entries = std::vector<std::pair<std::uint32_t, Action>>;
using Widest = std::optional<std::pair<std::uint32_t, std::uint64_t>>;

std::size_t TargetListHash::operator()(const std::vector<std::uint32_t>& v) const {
  base::WordHasher h;
  h.add(v.size());
  for (const std::uint32_t x : v) h.add(x);
  return static_cast<std::size_t>(h.finish());
}

TargetList intern_target_list(TargetListSet& set, const std::vector<std::uint32_t>& content) {
  if (auto it = set.find(content); it != set.end()) return *it;
  TargetList fresh = std::make_shared<const std::vector<std::uint32_t>>(content);
  set.insert(fresh);
  return fresh;
}

std::optional<Action> DirectRegularActionInterner::action_from_sorted_scratch() {
  if (scratch.empty()) return std::nullopt;
  if (scratch.size() == 1) return Action::shift(scratch[0], true);
  return act::ReplaceShifts{intern_target_list(interned, scratch)};
}

TargetList DirectRegularClosureWorkspace::intern_replace_targets(std::size_t start, std::size_t end) {
  target_scratch.clear();
  for (std::size_t i = start; i < end; ++i) target_scratch.push_back(pairs[i].second);
  return intern_target_list(interned_targets, target_scratch);
}

namespace {

using clock = std::chrono::steady_clock;
double ms_between(clock::time_point a, clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The number of states one action moves to, for the widest frontier; none
// for actions that do not replace the top state.
std::optional<std::uint64_t> action_width(const Action& a) {
  if (const auto* s = a.as<act::Shift>()) return s->replace ? std::optional<std::uint64_t>(1) : std::nullopt;
  if (const auto* r = a.as<act::ReplaceShifts>()) {
    if (r->states && !r->states->empty()) return r->states->size();
  }
  return std::nullopt;
}

bool is_replace_style(const Action& a) {
  if (const auto* s = a.as<act::Shift>()) return s->replace;
  return a.as<act::ReplaceShifts>() != nullptr;
}

void append_targets(const Action& a, std::vector<std::uint32_t>& out) {
  if (const auto* s = a.as<act::Shift>()) {
    out.push_back(s->target);
  } else if (const auto* r = a.as<act::ReplaceShifts>()) {
    out.insert(out.end(), r->states->begin(), r->states->end());
  }
}

Entries ascending_entries(const ActionRow& row) {
  Entries e = row.entries();
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(e.begin(), e.end(), by_key)) std::stable_sort(e.begin(), e.end(), by_key);
  return e;
}

DirectRegularRow make_row(Entries entries, BitSet advance, Widest widest) {
  return DirectRegularRow{ActionRow(ActionRow::Sparse::from_sorted(std::move(entries))), std::move(advance), widest};
}

// ----- the epsilon-DAG road -----

// Kahn's order over the epsilon edges; nothing when an edge leaves the
// automaton. Fewer than S states ordered means a cycle.
std::optional<std::vector<std::uint32_t>> epsilon_topological_order(const DirectRegularAutomaton& a) {
  const std::size_t n = a.states.size();
  std::vector<std::uint64_t> in_degree(n, 0);
  for (const auto& st : a.states) {
    for (const std::uint32_t t : st.epsilons) {
      if (t >= n) return std::nullopt;
      ++in_degree[t];
    }
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s)
    if (in_degree[s] == 0) queue.push_back(s);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (const std::uint32_t t : a.states[s].epsilons)
      if (--in_degree[t] == 0) queue.push_back(t);
  }
  return order;
}

struct DagRows {
  DirectRegularRow start;
  std::vector<DirectRegularRow> states;
};

std::optional<DagRows> epsilon_dag_rows(const DirectRegularAutomaton& a, std::uint32_t num_terminals) {
  const std::size_t n = a.states.size();
  auto order = epsilon_topological_order(a);
  if (!order || order->size() < n) return std::nullopt;
  DirectRegularActionInterner interner;
  std::vector<std::optional<DirectRegularRow>> rows(n);
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const std::uint32_t s = *it;
    const auto& st = a.states[s];
    Entries entries;
    BitSet advance(static_cast<std::uint64_t>(num_terminals) + 1);
    Widest widest;
    for (const auto& [terminal, targets] : st.transitions) {
      if (terminal >= num_terminals) return std::nullopt;
      interner.scratch.clear();
      for (const std::uint32_t t : targets) {
        if (t >= n) return std::nullopt;
        interner.scratch.push_back(t + 1);
      }
      std::sort(interner.scratch.begin(), interner.scratch.end());
      interner.scratch.erase(std::unique(interner.scratch.begin(), interner.scratch.end()), interner.scratch.end());
      if (auto action = interner.action_from_sorted_scratch())
        push_direct_regular_row_entry(entries, advance, widest, num_terminals, terminal, std::move(*action));
    }
    if (st.is_accepting) {
      advance.set(num_terminals);
      entries.emplace_back(kEndOfInput, Action::accept());
    }
    DirectRegularRow row = make_row(std::move(entries), std::move(advance), widest);
    for (const std::uint32_t f : st.epsilons) {
      // Successors come later in the order, so their rows are finished.
      const DirectRegularRow& successor = *rows[f];
      if (row.actions.entry_count() == 0) {
        row = successor;
      } else {
        auto merged = merge_direct_regular_rows(row, successor, num_terminals, interner);
        if (!merged) return std::nullopt;
        row = std::move(*merged);
      }
    }
    rows[s] = std::move(row);
  }
  DagRows out;
  for (std::size_t i = 0; i < a.start_states.size(); ++i) {
    const std::uint32_t s = a.start_states[i];
    if (s >= n) return std::nullopt;
    if (i == 0) {
      out.start = *rows[s];
    } else {
      auto merged = merge_direct_regular_rows(out.start, *rows[s], num_terminals, interner);
      if (!merged) return std::nullopt;
      out.start = std::move(*merged);
    }
  }
  out.states.reserve(n);
  for (auto& r : rows) out.states.push_back(std::move(*r));
  return out;
}

// ----- the closure road -----

std::optional<DagRows> closure_rows(const DirectRegularAutomaton& a, std::uint32_t num_terminals) {
  const std::size_t n = a.states.size();
  DagRows out;
  {
    DirectRegularClosureWorkspace ws(n);
    auto start = direct_regular_closure_row(ws, a, num_terminals, a.start_states);
    if (!start) return std::nullopt;
    out.start = std::move(*start);
  }
  // One chunk per worker of the current pool; each chunk keeps its own
  // workspace for all its states. Results land in state order.
  const std::size_t workers = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const std::size_t chunks = std::min(n, workers);
  auto parts = base::parallel_map(chunks, chunks > 1, [&](std::size_t c) {
    const std::size_t lo = n * c / chunks;
    const std::size_t hi = n * (c + 1) / chunks;
    DirectRegularClosureWorkspace ws(n);
    std::vector<std::optional<DirectRegularRow>> rows;
    rows.reserve(hi - lo);
    for (std::size_t s = lo; s < hi; ++s) {
      const std::uint32_t seed = static_cast<std::uint32_t>(s);
      rows.push_back(direct_regular_closure_row(ws, a, num_terminals, std::span<const std::uint32_t>(&seed, 1)));
    }
    return rows;
  });
  out.states.reserve(n);
  for (auto& part : parts) {
    for (auto& r : part) {
      if (!r) return std::nullopt;
      out.states.push_back(std::move(*r));
    }
  }
  return out;
}

// ----- profile lines -----

void print_topology(const DirectRegularAutomaton& a) {
  const std::size_t n = a.states.size();
  std::uint64_t accepting = 0, edges = 0, forward = 0, backward = 0, self = 0, zero = 0, one = 0, many = 0;
  std::uint64_t max_out = 0, terminal_edges = 0, terminal_targets = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const auto& st = a.states[s];
    accepting += st.is_accepting ? 1 : 0;
    const std::uint64_t out = st.epsilons.size();
    edges += out;
    max_out = std::max(max_out, out);
    (out == 0 ? zero : out == 1 ? one : many) += 1;
    for (const std::uint32_t t : st.epsilons) (t > s ? forward : t < s ? backward : self) += 1;
    terminal_edges += st.transitions.size();
    for (const auto& [_, targets] : st.transitions) terminal_targets += targets.size();
  }
  // An edge leaving the automaton makes the build give up; the statistics
  // then report no topological order rather than fail.
  const auto order = epsilon_topological_order(a);
  const std::size_t ordered = order ? order->size() : 0;
  base::DiagLine(base::diag_prefix::kProfile, "direct_regular_topology")
      .kv("states", n)
      .kv("start_states", a.start_states.size())
      .kv("accepting", accepting)
      .kv("epsilon_edges", edges)
      .kv("epsilon_forward", forward)
      .kv("epsilon_backward", backward)
      .kv("epsilon_self", self)
      .kv("epsilon_outdegree_zero", zero)
      .kv("epsilon_outdegree_one", one)
      .kv("epsilon_outdegree_many", many)
      .kv("max_epsilon_outdegree", max_out)
      .kv("terminal_edges", terminal_edges)
      .kv("terminal_targets", terminal_targets)
      .kv("epsilon_topological_states", ordered)
      .kv("epsilon_dag", ordered == n)
      .to_stderr();
}

void print_shape(const std::vector<ActionRow>& rows, std::uint64_t max_frontier) {
  std::uint64_t entries = 0, shift_targets = 0, stack_shift_actions = 0, accepts = 0;
  for (const auto& row : rows) {
    row.for_each([&](std::uint32_t, const Action& a) {
      ++entries;
      if (a.as<act::Shift>()) {
        ++shift_targets;
      } else if (const auto* r = a.as<act::ReplaceShifts>()) {
        shift_targets += r->states->size();
      } else if (const auto* ss = a.as<act::StackShifts>()) {
        shift_targets += ss->effects.size();
        ++stack_shift_actions;
      } else if (a.as<act::Accept>()) {
        ++accepts;
      }
    });
  }
  base::DiagLine(base::diag_prefix::kProfile, "direct_regular_table_shape")
      .kv("rows", rows.size())
      .kv("action_entries", entries)
      .kv("shift_targets", shift_targets)
      .kv("stack_shift_actions", stack_shift_actions)
      .kv("accept_actions", accepts)
      .kv("max_frontier", max_frontier)
      .to_stderr();
}

}  // namespace

void push_direct_regular_row_entry(Entries& entries, BitSet& advance, Widest& widest, std::uint32_t num_terminals,
                                   std::uint32_t key, Action action) {
  if (key == kEndOfInput) {
    advance.set(num_terminals);
  } else {
    advance.set(key);
    if (const auto w = action_width(action); w && (!widest || widest->second < *w)) widest = {key, *w};
  }
  entries.emplace_back(key, std::move(action));
}

std::optional<DirectRegularRow> direct_regular_closure_row(DirectRegularClosureWorkspace& ws,
                                                           const DirectRegularAutomaton& a,
                                                           std::uint32_t num_terminals,
                                                           std::span<const std::uint32_t> seeds) {
  const std::size_t n = a.states.size();
  if (++ws.epoch == 0) {
    std::fill(ws.visit_stamps.begin(), ws.visit_stamps.end(), 0);
    ws.epoch = 1;
  }
  ws.stack.clear();
  ws.pairs.clear();
  ws.stack.assign(seeds.begin(), seeds.end());
  bool accepting = false;
  while (!ws.stack.empty()) {
    const std::uint32_t s = ws.stack.back();
    ws.stack.pop_back();
    if (s >= n) return std::nullopt;
    if (ws.visit_stamps[s] == ws.epoch) continue;
    ws.visit_stamps[s] = ws.epoch;
    const auto& st = a.states[s];
    accepting = accepting || st.is_accepting;
    ws.stack.insert(ws.stack.end(), st.epsilons.begin(), st.epsilons.end());
    for (const auto& [terminal, targets] : st.transitions) {
      if (terminal >= num_terminals) return std::nullopt;
      for (const std::uint32_t t : targets) {
        if (t >= n) return std::nullopt;
        ws.pairs.emplace_back(terminal, t + 1);
      }
    }
  }
  std::sort(ws.pairs.begin(), ws.pairs.end());
  ws.pairs.erase(std::unique(ws.pairs.begin(), ws.pairs.end()), ws.pairs.end());

  Entries entries;
  entries.reserve(ws.pairs.size() + (accepting ? 1 : 0));
  BitSet advance(static_cast<std::uint64_t>(num_terminals) + 1);
  Widest widest;
  for (std::size_t i = 0; i < ws.pairs.size();) {
    const std::uint32_t terminal = ws.pairs[i].first;
    std::size_t j = i + 1;
    while (j < ws.pairs.size() && ws.pairs[j].first == terminal) ++j;
    Action action = j - i == 1 ? Action::shift(ws.pairs[i].second, true)
                               : Action(act::ReplaceShifts{ws.intern_replace_targets(i, j)});
    push_direct_regular_row_entry(entries, advance, widest, num_terminals, terminal, std::move(action));
    i = j;
  }
  if (accepting) push_direct_regular_row_entry(entries, advance, widest, num_terminals, kEndOfInput, Action::accept());
  return make_row(std::move(entries), std::move(advance), widest);
}

std::optional<DirectRegularRow> merge_direct_regular_rows(const DirectRegularRow& acc, const DirectRegularRow& other,
                                                          std::uint32_t num_terminals,
                                                          DirectRegularActionInterner& interner) {
  const Entries a = ascending_entries(acc.actions);
  const Entries b = ascending_entries(other.actions);
  Entries entries;
  entries.reserve(a.size() + b.size());
  BitSet advance(static_cast<std::uint64_t>(num_terminals) + 1);
  Widest widest;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      push_direct_regular_row_entry(entries, advance, widest, num_terminals, a[i].first, a[i].second);
      ++i;
    } else if (i == a.size() || b[j].first < a[i].first) {
      push_direct_regular_row_entry(entries, advance, widest, num_terminals, b[j].first, b[j].second);
      ++j;
    } else {
      const std::uint32_t key = a[i].first;
      if (a[i].second == b[j].second) {
        push_direct_regular_row_entry(entries, advance, widest, num_terminals, key, a[i].second);
      } else if (is_replace_style(a[i].second) && is_replace_style(b[j].second)) {
        interner.scratch.clear();
        append_targets(a[i].second, interner.scratch);
        append_targets(b[j].second, interner.scratch);
        std::sort(interner.scratch.begin(), interner.scratch.end());
        interner.scratch.erase(std::unique(interner.scratch.begin(), interner.scratch.end()), interner.scratch.end());
        if (auto action = interner.action_from_sorted_scratch())
          push_direct_regular_row_entry(entries, advance, widest, num_terminals, key, std::move(*action));
      } else {
        return std::nullopt;
      }
      ++i;
      ++j;
    }
  }
  return make_row(std::move(entries), std::move(advance), widest);
}

std::optional<GLRTable> try_build_direct_regular_table(const analysis::AnalyzedGrammar& grammar) {
  if (!grammar.direct_regular_automaton) return std::nullopt;
  const DirectRegularAutomaton& a = *grammar.direct_regular_automaton;
  if (a.states.empty() || a.start_states.empty()) return std::nullopt;
  const std::uint32_t num_terminals = grammar.num_terminals;
  const bool prof = base::env_present("KESTRIX_PROFILE_COMPILE");
  const auto t_start = prof ? clock::now() : clock::time_point{};
  if (prof) print_topology(a);
  const auto t_rows = prof ? clock::now() : clock::time_point{};

  std::optional<DagRows> rows;
  if (!base::env_present("KESTRIX_DISABLE_DIRECT_REGULAR_DAG_ROWS")) rows = epsilon_dag_rows(a, num_terminals);
  if (!rows) rows = closure_rows(a, num_terminals);
  if (!rows) return std::nullopt;
  const auto t_descriptors = prof ? clock::now() : clock::time_point{};

  const std::size_t n = a.states.size() + 1;
  std::vector<ActionRow> action;
  std::vector<BitSet> advance;
  std::vector<Widest> widest;
  action.reserve(n);
  advance.reserve(n);
  widest.reserve(n);
  const auto take = [&](DirectRegularRow& r) {
    action.push_back(std::move(r.actions));
    advance.push_back(std::move(r.advance));
    widest.push_back(r.widest_frontier);
  };
  take(rows->start);
  for (auto& r : rows->states) take(r);
  rows.reset();

  std::uint64_t max_frontier = 0;
  for (const auto& w : widest)
    if (w) max_frontier = std::max(max_frontier, w->second);
  std::vector<DirectRegularWideFrontierDescriptor> descriptors;
  if (max_frontier >= kWideFrontierMinTargets) {
    for (std::size_t s = 0; s < n; ++s) {
      if (!widest[s] || widest[s]->second != max_frontier) continue;
      if (auto d = direct_regular_wide_frontier_descriptor(static_cast<std::uint32_t>(s), widest[s]->first, action[s]))
        descriptors.push_back(std::move(*d));
    }
  }
  const auto t_end = prof ? clock::now() : clock::time_point{};
  if (prof) print_shape(action, max_frontier);
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  GLRTable table;
  table.num_states = static_cast<std::uint32_t>(n);
  table.num_terminals = num_terminals;
  table.num_rules = 0;
  table.action = std::move(action);
  table.goto_.resize(n);
  table.construction = GlrTableConstruction::LegacyRowBisim;
  table.admission_policy = AdmissionPolicy::RowPresenceExact;
  table.advance = std::move(advance);
  table.direct_regular_wide_frontiers = std::move(descriptors);
  if (prof) {
    base::DiagLine(base::diag_prefix::kProfile, "direct_regular_table_detail")
        .kv("automaton_states", a.states.size())
        .kv("table_states", n)
        .ms("rows_ms", ms_between(t_rows, t_descriptors))
        .ms("descriptor_ms", ms_between(t_descriptors, t_end))
        .ms("total_ms", ms_between(t_start, clock::now()))
        .to_stderr();
  }
  return table;
}

}  // namespace kestrix::glr::table
