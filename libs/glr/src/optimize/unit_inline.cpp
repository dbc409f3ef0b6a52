// Unit-reduction inlining (see unit_inline.h for what and why).
//
// Shape of the pass: iterations until one finds nothing to change. Each
// iteration computes, per candidate state, the stack-effect attempts of its
// reducing cells (independent jobs on a read-only table, run in parallel,
// results in candidate order), then scans the results in that order, takes the unit
// road where the walk gave no replacement, and only then applies the pending
// updates, so every cell of an iteration is judged against the table as the
// iteration found it. After an iteration that changed no shift, only the
// changed cells and the cells whose answers read them are looked at again.
//
// Tricky: the budget is shared by the whole pass; a job's private copy is
// folded back during the scan. Cells are iterated in ascending terminal
// order, updates are applied in the order found, merged states are numbered
// in the order they are met, and the changed-state list is sorted, so the
// result never depends on hashing.
#include "kestrix/glr/table/unit_inline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/merged_states.h"
#include "parallel_rows.h"

namespace kestrix::glr::table {
namespace {

using Cell = std::pair<std::uint32_t, std::uint32_t>;

// Unit chains followed from one root cell; a deeper chain gives the root
// cell up (it keeps its action), which bounds the recursion below.
constexpr std::size_t kMaxUnitChainDepth = 1024;

bool is_candidate(const Action& a) {
  if (a.as<act::Reduce>() != nullptr) return true;
  const auto* sp = a.as<act::Split>();
  return sp != nullptr && !sp->accept && !sp->reduces.empty();
}

bool is_sr_unit_candidate(const Action& a) {
  const auto* sp = a.as<act::Split>();
  return sp != nullptr && sp->shift && !sp->accept && !sp->reduces.empty();
}

std::optional<ShiftTarget> shift_part(const Action* a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* s = a->as<act::Shift>()) return ShiftTarget{s->target, s->replace};
  if (const auto* sp = a->as<act::Split>()) return sp->shift;
  return std::nullopt;
}

struct Dependencies {
  absl::flat_hash_map<Cell, std::vector<Cell>> readers;

  void record_reads(ReadList&& reads) {
    for (const auto& [reader, read] : reads)
      if (reader != read) readers[read].push_back(reader);
  }
  std::vector<Cell> worklist_for_changes(const std::vector<Cell>& changed) const {
    std::vector<Cell> out(changed.begin(), changed.end());
    for (const Cell& c : changed) {
      if (auto it = readers.find(c); it != readers.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

struct UnitOutcome {
  enum class Kind : std::uint8_t { GiveUp, Unchanged, Replace } kind = Kind::Unchanged;
  std::optional<Action> action;  // for Replace; none = the cell loses its action
};

struct UnitInliner {
  GLRTable& table;
  MergedStates& merged_states;
  const PredecessorLists& predecessors;
  Dependencies& deps;
  UnitInlineBudget& budget;
  std::set<Cell> path;
  Cell root;

  UnitOutcome inline_cell(std::uint32_t s, std::uint32_t t, const Action& a, std::size_t depth) {
    if (!budget.count_visit() || depth > kMaxUnitChainDepth) return {UnitOutcome::Kind::GiveUp, {}};
    if (!path.insert({s, t}).second) return {};
    PendingAction pending;
    std::vector<ReduceEntry> work;
    if (const auto* sh = a.as<act::Shift>()) {
      pending.shift = ShiftTarget{sh->target, sh->replace};
    } else if (const auto* r = a.as<act::Reduce>()) {
      work.emplace_back(r->nonterminal, r->length);
    } else if (const auto* sp = a.as<act::Split>()) {
      pending.shift = sp->shift;
      pending.accept = sp->accept;
      work = sp->reduces;
    } else if (a.as<act::Accept>() != nullptr) {
      pending.accept = true;
    } else {
      path.erase({s, t});
      return {};
    }
    bool changed = false;
    for (const auto& [n, k] : work) {
      const auto d = k == 1 ? unit_reduce_destination(table, predecessors, s, n) : std::nullopt;
      if (!d) {
        pending.reduces.emplace_back(n, k);
        continue;
      }
      if (Cell{*d, t} != root) deps.readers[{*d, t}].push_back(root);
      changed = true;
      const Action* b = table.action.at(*d).get(t);
      // A destination without an action on t ends that branch: the
      // reduction is dropped.
      if (b == nullptr) continue;
      const Action inner_action = *b;
      UnitOutcome inner = inline_cell(*d, t, inner_action, depth + 1);
      if (inner.kind == UnitOutcome::Kind::GiveUp) return inner;
      if (inner.kind == UnitOutcome::Kind::Replace && !inner.action) continue;
      const Action& merged = inner.kind == UnitOutcome::Kind::Replace ? *inner.action : inner_action;
      if (!merged_states.merge_action_into_pending(table, pending, merged, budget)) {
        return {UnitOutcome::Kind::GiveUp, {}};
      }
    }
    path.erase({s, t});
    if (!changed) return {};
    return {UnitOutcome::Kind::Replace, std::move(pending).maybe_finish()};
  }
};

struct JobResult {
  std::uint32_t state;
  std::vector<std::pair<std::uint32_t, StackInlineAttempt>> attempts;
  ReadList reads;
  std::uint64_t synthetic_states = 0;
  std::uint64_t visits = 0;
  UnitInlineAbort reason = UnitInlineAbort::None;
};

std::uint64_t env_count(std::string_view name, std::uint64_t default_value) {
  const auto v = base::env_get(name);
  if (!v) return default_value;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return default_value;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return default_value;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return default_value;
    n = n * 10 + digit;
  }
  return n == 0 ? default_value : n;
}

}  // namespace

std::optional<std::uint32_t> unit_reduce_destination(const GLRTable& table, const PredecessorLists& predecessors,
                                                     std::uint32_t state, std::uint32_t nonterminal) {
  if (state >= predecessors.size() || predecessors[state].empty()) return std::nullopt;
  std::optional<std::uint32_t> d;
  for (const std::uint32_t p : predecessors[state]) {
    const GotoEntry* e = table.goto_.at(p).get(nonterminal);
    if (e == nullptr) continue;
    if (!d) {
      if (e->replace) return std::nullopt;
      if (!(table.goto_.at(e->target) == table.goto_.at(state))) return std::nullopt;
      d = e->target;
    } else if (e->target != *d || e->replace) {
      return std::nullopt;
    }
  }
  return d;
}

UnitInlineUndo::UnitInlineUndo(const GLRTable& table)
    : action_len_(table.action.size()),
      goto_len_(table.goto_.size()),
      advance_len_(table.advance.size()),
      num_states_(table.num_states) {}

void UnitInlineUndo::record_cell(const GLRTable& table, std::uint64_t state, std::uint32_t terminal) {
  if (state >= num_states_) return;
  const auto key = std::make_pair(state, terminal);
  if (!saved_cells_.contains(key)) {
    const Action* a = table.action.at(state).get(terminal);
    saved_cells_.emplace(key, a ? std::optional<Action>(*a) : std::nullopt);
  }
  if (advance_len_ == action_len_ && state < table.advance.size() && !saved_advance_rows_.contains(state)) {
    saved_advance_rows_.emplace(state, table.advance[state]);
  }
}

void UnitInlineUndo::rollback(GLRTable& table) const {
  table.action.resize(action_len_);
  table.goto_.resize(goto_len_);
  if (table.advance.size() > advance_len_) table.advance.resize(advance_len_);
  table.num_states = num_states_;
  for (const auto& [cell, saved] : saved_cells_) {
    if (saved) {
      table.action[cell.first].insert(cell.second, *saved);
    } else {
      table.action[cell.first].remove(cell.second);
    }
  }
  for (const auto& [state, row] : saved_advance_rows_) table.advance[state] = row;
}

std::vector<std::uint32_t> UnitInlineUndo::changed_original_states() const {
  std::vector<std::uint32_t> out;
  out.reserve(saved_cells_.size());
  for (const auto& [cell, unused] : saved_cells_) out.push_back(static_cast<std::uint32_t>(cell.first));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

UnitInlineReport collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table, const BitSet& except) {
  const bool profile =
      base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  UnitInlineUndo undo(table);
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  const bool core_merged = table.construction == GlrTableConstruction::ExperimentalCoreMerged;
  const bool completed_work_abort =
      core_merged && base::env_flag_enabled_by_default("KESTRIX_UNIT_INLINE_COMPLETED_WORK_ABORT");
  const std::uint32_t n0 = table.num_states;
  Dependencies deps;
  PredecessorLists predecessors;
  MergedStates merged_states(n0);
  std::set<std::uint32_t> changed_states;  // since the last refresh of merged states
  std::optional<std::vector<Cell>> worklist;
  const auto excluded = [&](std::uint32_t t) { return t != kEndOfInput && except.contains(t); };
  budget.count_iteration();

  while (budget.reason() == UnitInlineAbort::None) {
    if (!budget.check_clock()) break;
    if (!worklist && !changed_states.empty()) {
      merged_states.refresh(table, n0, changed_states, budget);
      if (budget.reason() != UnitInlineAbort::None) break;
      changed_states.clear();
    }
    std::optional<std::set<Cell>> worklist_set;
    if (!worklist) {
      predecessors = build_runtime_state_predecessors(table, n0, &merged_states.members());
    } else {
      worklist_set.emplace(worklist->begin(), worklist->end());
    }
    std::vector<std::uint32_t> candidates;
    if (worklist_set) {
      for (const Cell& c : *worklist_set) candidates.push_back(c.first);
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    } else {
      for (std::uint32_t s = 0; s < n0; ++s) {
        bool any = false;
        table.action[s].for_each([&](std::uint32_t t, const Action& a) { any = any || (!excluded(t) && is_candidate(a)); });
        if (any) candidates.push_back(s);
      }
    }

    // Stack phase: one job per candidate state on a private budget, in
    // parallel on the caller's pool (the jobs only read the table), the
    // results in candidate order.
    const std::uint64_t per_state_limit = env_count("KESTRIX_UNIT_REDUCTION_INLINE_STATE_MAX_STACK_VISITS", 512);
    const std::optional<std::set<Cell>>& worklist_cells = worklist_set;
    // Completed work (core-merged tables, whose jobs each stop at the
    // per-state limit): when the candidates together could pass the pass's
    // visit limit, jobs count their visits here and those that start after
    // the limit was passed return at once; the pass is then aborted, so the
    // outcome does not depend on which jobs did their work.
    const std::uint64_t max_visits = budget.limits().max_stack_effect_visits;
    const std::uint64_t spent = budget.stack_effect_visits();
    const auto saturating_mul = [](std::uint64_t a, std::uint64_t b) {
      return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
    };
    const std::uint64_t per_job = std::min(per_state_limit, max_visits);
    const bool tracked = core_merged && completed_work_abort && max_visits != UINT64_MAX &&
                         saturating_mul(per_job == UINT64_MAX ? per_job : per_job + 1, candidates.size()) >
                             (max_visits > spent ? max_visits - spent : 0);
    std::atomic<std::uint64_t> completed{spent};
    std::vector<JobResult> results = detail::map_rows<JobResult>(candidates.size(), 2, [&](std::size_t index) {
      const std::uint32_t s = candidates[index];
      UnitInlineLimits limits = budget.limits();
      if (core_merged) limits.max_stack_effect_visits = std::min(per_state_limit, limits.max_stack_effect_visits);
      UnitInlineBudget job(limits, budget.started());
      JobResult r{s, {}, {}, 0, 0, UnitInlineAbort::None};
      if (tracked && completed.load(std::memory_order_relaxed) > max_visits) return r;
      DepthCache cache;
      // Ascending terminals: a large row's own order is its hash order.
      auto cells = table.action[s].entries();
      std::sort(cells.begin(), cells.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (const auto& [t, a] : cells) {
        if (excluded(t) || !is_candidate(a)) continue;
        if (worklist_cells && !worklist_cells->contains({s, t})) continue;
        if (job.reason() != UnitInlineAbort::None) {
          r.attempts.emplace_back(t, attempt::Unresolved{});
        } else if (is_trivial_origin_dependent_one_push(table, predecessors, s, t, a, r.reads)) {
          r.attempts.emplace_back(t, attempt::TrivialOnePush{});
        } else {
          r.attempts.emplace_back(
              t, try_inline_action_to_stack_shifts_detailed(table, predecessors, s, t, a, cache, r.reads, job));
        }
      }
      r.synthetic_states = job.synthetic_states();
      r.visits = job.stack_effect_visits();
      r.reason = job.reason();
      if (tracked) {
        std::uint64_t old = completed.load(std::memory_order_relaxed);
        std::uint64_t next = 0;
        do {
          next = std::min(old > UINT64_MAX - r.visits ? UINT64_MAX : old + r.visits, max_visits + 1);
        } while (!completed.compare_exchange_weak(old, next, std::memory_order_relaxed));
      }
      return r;
    });
    if (tracked && completed.load() > max_visits) {
      for (const JobResult& r : results) {
        budget.add_synthetic_states(r.synthetic_states);
        budget.add_visits(r.visits);
      }
      budget.set_reason(UnitInlineAbort::StackEffectVisits);
      if (profile) {
        const std::size_t nonempty = static_cast<std::size_t>(
            std::count_if(results.begin(), results.end(), [](const JobResult& r) { return !r.attempts.empty(); }));
        const std::string line = fmt::format(
            "[kestrix/profile][unit_reduction_completed_abort] candidates={} nonempty_results={} "
            "completed_stack_visits={} max_stack_visits={}\n",
            candidates.size(), nonempty, budget.stack_effect_visits(), max_visits);
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      break;
    }

    // Sequential scan.
    struct Update {
      std::uint32_t state;
      std::uint32_t terminal;
      std::optional<Action> action;  // none = remove
    };
    std::vector<Update> pending;
    for (JobResult& r : results) {
      budget.add_synthetic_states(r.synthetic_states);
      budget.add_visits(r.visits);
      if (r.reason != UnitInlineAbort::None && !(core_merged && r.reason == UnitInlineAbort::StackEffectVisits)) {
        budget.set_reason(r.reason);
      }
      deps.record_reads(std::move(r.reads));
      if (budget.reason() != UnitInlineAbort::None) break;
      for (auto& [t, outcome] : r.attempts) {
        const Action* cell = table.action[r.state].get(t);
        if (cell == nullptr) base::fail_internal_invariant("unit-reduction inlining: a scanned cell has no action");
        // A copy: the unit road may add merged states, which moves the rows.
        const Action current_action = *cell;
        const Action* current = &current_action;
        if (!budget.count_cell() || budget.reason() != UnitInlineAbort::None || !budget.check_clock()) break;
        std::optional<std::optional<Action>> result;  // outer none = unchanged
        if (auto* inlined = std::get_if<attempt::Inlined>(&outcome)) {
          result = std::optional<Action>(std::move(inlined->action));
        } else if (is_sr_unit_candidate(*current)) {
          UnitInliner inliner{table, merged_states, predecessors, deps, budget, {}, {r.state, t}};
          const Action copy = *current;
          UnitOutcome u = inliner.inline_cell(r.state, t, copy, 0);
          if (u.kind == UnitOutcome::Kind::GiveUp) {
            if (budget.reason() != UnitInlineAbort::None) break;
            continue;
          }
          if (u.kind == UnitOutcome::Kind::Replace) result = std::move(u.action);
        }
        if (budget.reason() != UnitInlineAbort::None) break;
        if (!result) continue;
        if (!*result) {
          pending.push_back(Update{r.state, t, std::nullopt});
        } else if (!(**result == *current)) {
          pending.push_back(Update{r.state, t, std::move(*result)});
        }
      }
      if (budget.reason() != UnitInlineAbort::None) break;
    }
    if (pending.empty() || budget.reason() != UnitInlineAbort::None) break;

    // Apply, in the order found.
    const bool advance_per_state = table.advance.size() == table.num_states;
    bool shift_changed = false;
    std::vector<Cell> changed;
    for (Update& u : pending) {
      undo.record_cell(table, u.state, u.terminal);
      const Action* old = table.action[u.state].get(u.terminal);
      const auto old_shift = shift_part(old);
      if (!u.action) {
        table.action[u.state].remove(u.terminal);
        shift_changed = shift_changed || old_shift.has_value();
        if (advance_per_state) {
          if (u.terminal == kEndOfInput) {
            table.advance[u.state].clear(table.num_terminals);
          } else if (u.terminal < table.num_terminals) {
            table.advance[u.state].clear(u.terminal);
          }
        }
      } else {
        const auto new_shift = shift_part(&*u.action);
        shift_changed = shift_changed || old_shift != new_shift;
        table.action[u.state].insert(u.terminal, std::move(*u.action));
      }
      changed.emplace_back(u.state, u.terminal);
      changed_states.insert(u.state);
    }
    if (table.num_states == n0 && !shift_changed) {
      worklist = deps.worklist_for_changes(changed);
    } else {
      worklist.reset();
    }
    budget.count_iteration();
  }

  UnitInlineReport report;
  report.iterations = budget.iterations();
  report.cells = budget.cells();
  report.synthetic_states = budget.synthetic_states();
  report.stack_effect_visits = budget.stack_effect_visits();
  report.elapsed_ms =
      std::chrono::duration<double, std::milli>(UnitInlineBudget::Clock::now() - budget.started()).count();
  if (budget.reason() == UnitInlineAbort::None) {
    report.changed_original_states = undo.changed_original_states();
  } else {
    undo.rollback(table);
    report.aborted = true;
    report.abort_reason = std::string(unit_inline_abort_name(budget.reason()));
  }
  if (profile) {
    const auto& l = budget.limits();
    const std::string line = fmt::format(
        "[kestrix/profile][unit_reduction_inlining] outcome={} reason={} iterations={} cells={} synthetic_states={} "
        "stack_effect_visits={} journal_ms=0.000 inner_ms={:.3f} elapsed_ms={:.3f} max_ms={} max_iterations={} "
        "max_cells={} max_synthetic_states={} max_stack_effect_visits={}\n",
        report.aborted ? "aborted" : "committed", report.abort_reason.value_or("none"), report.iterations, report.cells,
        report.synthetic_states, report.stack_effect_visits, report.elapsed_ms, report.elapsed_ms, l.max_ms,
        l.max_iterations, l.max_cells, l.max_synthetic_states, l.max_stack_effect_visits);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return report;
}

}  // namespace kestrix::glr::table
