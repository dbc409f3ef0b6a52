// Pending cells and table finishing.
//
// While a construction fills its table, one cell (state, terminal) may get a
// shift, several reductions and an accept. PendingAction collects them; the
// one finishing rule turns a cell into a single Action. Cells are finished
// in ascending terminal key (end of input, 0xFFFFFFFF, sorts last), so a
// row's content never depends on the order its cells were created in.
// Rows of at most eight entries are stored inline, larger ones sorted.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/construct.h"

namespace kestrix::glr::table {

std::optional<Action> PendingAction::maybe_finish() && {
  std::sort(reduces.begin(), reduces.end());
  reduces.erase(std::unique(reduces.begin(), reduces.end()), reduces.end());
  const std::size_t n = reduces.size();
  if (!shift) {
    if (n == 0) return accept ? std::optional<Action>(Action::accept()) : std::nullopt;
    if (n == 1 && !accept) return Action::reduce(reduces[0].first, reduces[0].second);
    return Action::split(std::nullopt, std::move(reduces), accept);
  }
  if (n == 0 && !accept) return Action::shift(shift->first, shift->second);
  return Action::split(shift, std::move(reduces), accept);
}

PendingTable initialize_pending_and_goto(const std::vector<TransitionMap>& transitions) {
  PendingTable out;
  out.pending.resize(transitions.size());
  out.gotos.resize(transitions.size());
  for (std::uint32_t i = 0; i < transitions.size(); ++i) {
    for (const auto& [sym, tr] : transitions[i]) {
      if (sym.is_nonterminal()) {
        out.gotos[i][sym.id] = GotoEntry{tr.target, tr.replace};
        continue;
      }
      PendingAction& cell = out.pending[i][sym.id];
      if (!cell.shift) cell.shift = ShiftTarget{tr.target, tr.replace};
      if (tr.forwarded) out.forwarded.insert({i, sym.id});
    }
  }
  return out;
}

namespace {

ActionRow finish_row(PendingRow row) {
  std::vector<std::pair<std::uint32_t, PendingAction*>> cells;
  cells.reserve(row.size());
  for (auto& [t, cell] : row) cells.emplace_back(t, &cell);
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::uint32_t, Action>> entries;
  entries.reserve(cells.size());
  for (auto& [t, cell] : cells) {
    std::optional<Action> a = std::move(*cell).maybe_finish();
    if (!a) base::fail_internal_invariant("PendingAction::finish called on an empty action");
    entries.emplace_back(t, std::move(*a));
  }
  return ActionRow(ActionRow::Sparse::from_sorted(std::move(entries)));
}

GotoRow finish_gotos(const GotoMap& gotos) {
  std::vector<std::pair<std::uint32_t, GotoEntry>> entries(gotos.begin(), gotos.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return GotoRow::from_sorted(std::move(entries));
}

}  // namespace

GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTable pending, GlrTableConstruction construction,
                      AdmissionPolicy policy) {
  GLRTable t;
  t.action.reserve(pending.pending.size());
  for (auto& row : pending.pending) t.action.push_back(finish_row(std::move(row)));
  t.goto_.reserve(pending.gotos.size());
  for (const auto& g : pending.gotos) t.goto_.push_back(finish_gotos(g));
  if (t.goto_.size() < t.action.size()) base::fail_internal_invariant("finish_table: fewer goto maps than states");
  t.num_states = static_cast<std::uint32_t>(t.action.size());
  t.num_terminals = grammar.num_terminals;
  t.num_rules = static_cast<std::uint32_t>(grammar.rules.size());
  t.rules = grammar.rules;
  t.nonterminal_display_names = grammar.nonterminal_names;
  t.forwarded_shifts = std::move(pending.forwarded);
  t.construction = construction;
  t.admission_policy = policy;
  return t;
}

GLRTable build_lr1_table(const AnalyzedGrammar& grammar, const std::vector<LR1ItemSet>& item_sets,
                         const std::vector<TransitionMap>& transitions) {
  const bool prof =
      base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  PendingTable pending = initialize_pending_and_goto(transitions);
  const auto t1 = clock::now();
  const std::uint32_t nt = grammar.num_terminals;
  const std::size_t states = std::min(pending.pending.size(), item_sets.size());
  for (std::size_t s = 0; s < states; ++s) {
    for (const auto& [core, la] : item_sets[s]) {
      if (core.transferred) continue;
      if (core.dot != grammar.rules.at(core.rule).rhs.size()) continue;
      for (std::uint64_t b : la.iter_ones()) {
        const std::uint32_t key = b == nt ? kEndOfInput : static_cast<std::uint32_t>(b);
        PendingAction& cell = pending.pending[s][key];
        if (core.rule == 0) {
          cell.accept = true;
        } else {
          cell.reduces.emplace_back(grammar.rules[core.rule].lhs, core.stack_depth);
        }
      }
    }
  }
  const auto t2 = clock::now();
  GLRTable table = finish_table(grammar, std::move(pending), GlrTableConstruction::LegacyRowBisim,
                                AdmissionPolicy::RowPresenceExact);
  if (prof) {
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    const std::string line = fmt::format("[kestrix/profile][lr1_table] init_ms={:.3f} reductions_ms={:.3f} finish_ms={:.3f} states={}\n",
                                         ms(t0, t1), ms(t1, t2), ms(t2, clock::now()), table.num_states);
    std::fputs(line.c_str(), stderr);
  }
  return table;
}

}  // namespace kestrix::glr::table
