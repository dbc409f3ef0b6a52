// Exact admission: whether a set of stacks may consume a terminal, found by
// simulating the reductions the parser would make, without building the
// advanced stacks.
//
// What it computes: for one terminal (any advance, or acceptance only), for
// a set (at least one member) or the admitted subset of a candidate set.
// When it applies: every query on an ExactSimulation table, acceptance on
// every table, and the cross-check of the row-presence shortcut.
// How: breadth first over sets of stacks. The stacks are split by top
// state; an action that consumes the terminal answers (or, for the subset
// query, records the terminal and explores it no further); a reduction
// leads to new sets of stacks, queued once each, as named by their semantic
// key. The set engines gather the terminals that lead to one reduction so
// that it is applied once per expanded top state, not once per terminal.
// Cost: one isolate per (explored set, top state with row presence), one
// reduction per pending (lhs, length), one key per successor.
// What is tricky: a table whose reductions keep producing new sets of
// stacks (empty reductions that push forever, from a damaged table) would
// never run out of work, so every query counts the sets it explores and
// fails through the resource limit past a bound that real tables stay far
// below. Accumulators play no part.
#include <algorithm>
#include <deque>
#include <string>
#include <tuple>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/admission.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/semantic_keys.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::Action;
using table::kEndOfInput;

namespace {

using Interner = lg::GssSemanticKeyInterner<TerminalsDisallowed>;

// Sets of stacks one query may explore: generous in the depth of the input
// and the size of the table (a real table reaches few sets per terminal).
// The set engines may revisit a set for terminals not yet tried on it, so
// they get four times as much.
std::uint64_t work_limit(const GLRTable& table, const Gss& gss) {
  return 64 * (static_cast<std::uint64_t>(gss.max_depth()) + table.num_states) + 4096;
}

// How deep an explored set may grow. Reductions on one terminal that grow
// a stack by more than twice the number of states have pushed some state
// over itself without consuming input, which only a cycle does; stopping
// there also keeps a runaway cycle from costing time in its depth squared.
std::uint64_t depth_limit(const GLRTable& table, const Gss& gss) {
  return static_cast<std::uint64_t>(gss.max_depth()) + 2 * static_cast<std::uint64_t>(table.num_states) + 64;
}

[[noreturn]] void did_not_settle(const std::string& what) {
  base::fail_compilation_resource_limit("parser exact admission did not settle on " + what);
}

// The successors of the reduction (lhs, n) on stacks that share one top
// state: pop n, then for each exposed state with a goto entry push (or put
// in its place) the target. Each successor is handed to `take` separately,
// in the order of the exposed states.
template <class F>
void for_each_reduction_successor(const GLRTable& table, const Gss& isolated, std::uint32_t lhs, std::uint32_t n,
                                  F&& take) {
  const Gss popped = lg::popn(isolated, n);
  if (popped.is_empty()) return;
  for (std::uint32_t e : popped.top_values()) {
    if (e >= table.goto_.size()) continue;
    const table::GotoEntry* g = table.goto_[e].get(lhs);
    if (g == nullptr) continue;
    const Gss base = lg::isolate(popped, e);
    take(lg::push(g->replace ? lg::popn(base, 1) : base, g->target));
  }
}

// True when some stack has at least `pop` states for some effect: pushing
// onto a popped stack never empties it, so the pushes need not be built.
bool stack_shifts_apply(const Gss& isolated, const std::vector<table::StackShift>& effects) {
  for (const table::StackShift& e : effects) {
    if (!lg::popn(isolated, e.pop).is_empty()) return true;
  }
  return false;
}

// True when some stack takes some of the guarded shifts: its state at each
// guard's depth lies in the guard's states and it holds at least `pop`
// states. Tested on the GSS level (pop to each guard's depth, keep the
// admitted tops), so a wide GSS is never listed stack by stack.
bool guarded_shifts_apply(const Gss& isolated, const std::vector<table::GuardedStackShift>& effects) {
  for (const table::GuardedStackShift& e : effects) {
    std::vector<const table::StackShiftGuard*> guards;
    for (const table::StackShiftGuard& g : e.guards) guards.push_back(&g);
    std::stable_sort(guards.begin(), guards.end(), [](const auto* a, const auto* b) { return a->pop < b->pop; });
    Gss cur = isolated;
    std::uint32_t reached = 0;
    for (const table::StackShiftGuard* g : guards) {
      cur = lg::popn(cur, g->pop - reached);
      reached = g->pop;
      Gss admitted;
      for (std::uint32_t s : g->states) merge_into(admitted, lg::isolate(cur, s));
      cur = std::move(admitted);
      if (cur.is_empty()) break;
    }
    if (cur.is_empty()) continue;
    // Every stack left holds more than `reached` states when some guard was
    // tested, at least `reached` (0) otherwise.
    if (e.pop <= reached || !lg::popn(cur, e.pop - reached).is_empty()) return true;
  }
  return false;
}

std::uint64_t index_of(const GLRTable& table, std::uint32_t t) {
  return t == kEndOfInput ? table.num_terminals : t;
}

// ----- single-terminal engine -----

struct SingleEngine {
  const GLRTable& table;
  std::uint32_t terminal;
  std::uint32_t mode;
  Interner interner;
  std::deque<Gss> queue;
  absl::flat_hash_set<std::uint32_t> seen;

  void enqueue_frontier(Gss g) {
    if (g.is_empty()) return;
    if (seen.insert(interner.key(g).id).second) queue.push_back(std::move(g));
  }

  void enqueue_reduce(const Gss& isolated, std::uint32_t lhs, std::uint32_t n) {
    for_each_reduction_successor(table, isolated, lhs, n, [&](Gss g) { enqueue_frontier(std::move(g)); });
  }

  // True when the action consumes the terminal in this engine's mode.
  bool act(const Gss& isolated, const Action& a) {
    const bool end = terminal == kEndOfInput;
    const bool any = mode == kAdmitAnyAdvance;
    switch (a.kind()) {
      case Action::Kind::StackShifts:
        return any && stack_shifts_apply(isolated, a.as<table::act::StackShifts>()->effects);
      case Action::Kind::GuardedStackShifts:
        return any && guarded_shifts_apply(isolated, a.as<table::act::GuardedStackShifts>()->effects);
      case Action::Kind::Reduce: {
        const auto* r = a.as<table::act::Reduce>();
        enqueue_reduce(isolated, r->nonterminal, r->length);
        return false;
      }
      case Action::Kind::Split: {
        const auto* sp = a.as<table::act::Split>();
        if (end && sp->accept) return true;
        if (any && sp->shift) return true;
        for (const auto& [lhs, n] : sp->reduces) enqueue_reduce(isolated, lhs, n);
        return false;
      }
      case Action::Kind::Accept:
        return end;
      case Action::Kind::Shift:
      case Action::Kind::ReplaceShifts:
      case Action::Kind::Skip:
        return any;
    }
    return false;
  }

  bool run(const Gss& gss) {
    for (std::uint32_t v : gss.top_values()) enqueue_frontier(lg::isolate(gss, v));
    const std::uint64_t limit = work_limit(table, gss);
    const std::uint64_t deepest = depth_limit(table, gss);
    std::uint64_t explored = 0;
    while (!queue.empty()) {
      if (++explored > limit || queue.front().max_depth() > deepest) {
        did_not_settle("terminal " + std::to_string(terminal));
      }
      const Gss m = std::move(queue.front());
      queue.pop_front();
      for (std::uint32_t v : m.top_values()) {
        if (!row_presence(table, v, terminal)) continue;
        if (v >= table.action.size()) continue;
        const Action* a = table.action[v].get(terminal);
        if (a == nullptr) continue;
        if (act(lg::isolate(m, v), *a)) return true;
      }
    }
    return false;
  }
};

// ----- set engine -----

struct PendingReduce {
  std::uint32_t lhs;
  std::uint32_t pop_len;
  BitSet terminals;
};
using PendingList = absl::InlinedVector<PendingReduce, 8>;

struct SetEngine {
  const GLRTable& table;
  // Admissible-set query: the admitted set grows and is subtracted from
  // every set explored later; the may-advance query stops at the first.
  bool collect;
  BitSet admitted;
  Interner interner;
  std::deque<std::pair<Gss, BitSet>> queue;
  absl::flat_hash_map<std::uint32_t, BitSet> seen;
  bool advance_rows_valid;

  SetEngine(const GLRTable& t, bool c, std::uint64_t len)
      : table(t), collect(c), admitted(len), advance_rows_valid(t.advance.size() == t.num_states) {}

  void enqueue_frontier_any(Gss g, BitSet terminals) {
    if (g.is_empty() || terminals.is_empty()) return;
    const std::uint32_t k = interner.key(g).id;
    auto it = seen.find(k);
    if (it == seen.end()) {
      seen.emplace(k, terminals);
      queue.emplace_back(std::move(g), std::move(terminals));
      return;
    }
    BitSet fresh = terminals.difference(it->second);
    if (fresh.is_empty()) return;
    it->second.union_with(fresh);
    queue.emplace_back(std::move(g), std::move(fresh));
  }

  static void add_pending_reduce(PendingList& pending, std::uint32_t lhs, std::uint32_t pop_len, std::uint64_t index,
                                 std::uint64_t len) {
    for (PendingReduce& p : pending) {
      if (p.lhs == lhs && p.pop_len == pop_len) {
        p.terminals.set(index);
        return;
      }
    }
    pending.push_back(PendingReduce{lhs, pop_len, BitSet(len)});
    pending.back().terminals.set(index);
  }

  bool process_action_any(const Gss& isolated, std::uint32_t t, std::uint64_t index, const Action& a,
                          PendingList& pending, std::uint64_t len) {
    switch (a.kind()) {
      case Action::Kind::StackShifts:
        return stack_shifts_apply(isolated, a.as<table::act::StackShifts>()->effects);
      case Action::Kind::GuardedStackShifts:
        return guarded_shifts_apply(isolated, a.as<table::act::GuardedStackShifts>()->effects);
      case Action::Kind::Reduce: {
        const auto* r = a.as<table::act::Reduce>();
        add_pending_reduce(pending, r->nonterminal, r->length, index, len);
        return false;
      }
      case Action::Kind::Split: {
        const auto* sp = a.as<table::act::Split>();
        if ((sp->accept && t == kEndOfInput) || sp->shift) return true;
        for (const auto& [lhs, n] : sp->reduces) add_pending_reduce(pending, lhs, n, index, len);
        return false;
      }
      case Action::Kind::Accept:
        return t == kEndOfInput;
      case Action::Kind::Shift:
      case Action::Kind::ReplaceShifts:
      case Action::Kind::Skip:
        return true;
    }
    return false;
  }

  // Expands one top state of (m, T); true when the may-advance query is
  // answered (collect off).
  bool expand(const Gss& m, std::uint32_t v, const BitSet& T) {
    if (!table.advance_row_intersects(v, T)) return false;
    if (v >= table.action.size() || T.is_empty()) return false;
    const Gss isolated = lg::isolate(m, v);
    const table::ActionRow& row = table.action[v];
    const std::uint64_t len = T.len();
    PendingList pending;
    bool answered = false;
    // True stops the walk.
    const auto process = [&](std::uint32_t t, std::uint64_t index, const Action& a) {
      if (!process_action_any(isolated, t, index, a, pending, len)) return false;
      if (!collect) return answered = true;
      admitted.set(index);
      return false;
    };
    if (T.count_ones() < row.entry_count()) {
      for (std::uint64_t index : T.iter_ones()) {
        if (index > table.num_terminals) break;
        const std::uint32_t t = index == table.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(index);
        if (!row_presence(table, v, t)) continue;
        const Action* a = row.get(t);
        if (a != nullptr && process(t, index, *a)) return true;
      }
    } else {
      bool stop = false;
      row.for_each([&](std::uint32_t t, const Action& a) {
        if (stop) return;
        if (t != kEndOfInput && t >= table.num_terminals) return;
        const std::uint64_t index = index_of(table, t);
        if (!T.contains(index)) return;
        if (advance_rows_valid && !table.advance[v].contains(index)) return;
        stop = process(t, index, a);
      });
      if (stop) return true;
    }
    for (PendingReduce& p : pending) {
      BitSet S = collect ? p.terminals.difference(admitted) : std::move(p.terminals);
      if (S.is_empty()) continue;
      for_each_reduction_successor(table, isolated, p.lhs, p.pop_len,
                                   [&](Gss g) { enqueue_frontier_any(std::move(g), S); });
    }
    return answered;
  }

  bool run(const Gss& gss, const BitSet& start) {
    for (std::uint32_t v : gss.top_values()) enqueue_frontier_any(lg::isolate(gss, v), start);
    const std::uint64_t limit = 4 * work_limit(table, gss);
    const std::uint64_t deepest = depth_limit(table, gss);
    std::uint64_t explored = 0;
    while (!queue.empty()) {
      if (++explored > limit || queue.front().first.max_depth() > deepest) did_not_settle("a terminal set");
      auto [m, T] = std::move(queue.front());
      queue.pop_front();
      if (collect) {
        T = T.difference(admitted);
        if (T.is_empty()) continue;
      }
      for (std::uint32_t v : m.top_values()) {
        if (expand(m, v, T)) return true;
      }
    }
    return false;
  }
};

}  // namespace

bool row_presence(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  if (table.advance.size() == table.num_states) {
    if (state >= table.advance.size()) return false;
    if (terminal == kEndOfInput) return table.advance[state].contains(table.num_terminals);
    return terminal < table.num_terminals && table.advance[state].contains(terminal);
  }
  return state < table.action.size() && table.action[state].get(terminal) != nullptr;
}

bool exact_admission_may_advance_on_mode(const GLRTable& table, const Gss& gss, std::uint32_t terminal,
                                         std::uint32_t mode) {
  SingleEngine engine{table, terminal, mode, Interner(), {}, {}};
  return engine.run(gss);
}

bool exact_admission_may_advance_on_any(const GLRTable& table, const Gss& gss, const BitSet& terminals) {
  if (terminals.is_empty()) return false;
  SetEngine engine(table, /*collect=*/false, terminals.len());
  return engine.run(gss, terminals);
}

BitSet exact_admission_admissible_terminals(const GLRTable& table, const Gss& gss, const BitSet& candidates) {
  SetEngine engine(table, /*collect=*/true, candidates.len());
  if (candidates.is_empty()) return std::move(engine.admitted);
  engine.run(gss, candidates);
  return std::move(engine.admitted);
}

}  // namespace kestrix::glr::parser
