// Actionable terminals and exact admission.
//
// What it computes: per stacks, a cheap filter of the terminals the stacks
// could act on (their top states' rows, or a set the direct-regular runtime
// gives); the scan's matches reduced to (width, terminal, ignored) and
// filtered by it; and the exact subset of a candidate set the stacks admit.
// When it applies: every commit path before parser work; exact admission
// also serves the batched end-state admission and the dynamic mask engine.
// Cost: one bit test per match (one per top state); exact admission reads
// per-state rows first and simulates reductions only for the terminals some
// top state may, but need not, advance on.
// What is tricky: the unconditional rows are exact only when there is one
// per state and no control terminal has to be closed over, so the row
// prefilter checks its conditions and otherwise hands the whole question to
// the simulation; and a match of the ignore terminal is kept (marked
// ignored) even when no top state could act on it.
#include "runtime/commit/admission.h"

#include <algorithm>
#include <utility>

#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "kestrix/glr/parser/admission.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/commit/parser_backends.h"

namespace kestrix::runtime::commit {

namespace gp = glr::parser;
namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;
using glr::table::AdmissionPolicy;
using glr::table::GLRTable;

namespace {

// Whether the table's rows can stand in for simulation: an ExactSimulation
// table (a RowPresenceExact table needs no prefilter), nothing to close over,
// and one unconditional row per state.
const GLRTable* row_prefilter_table(const Constraint& c) {
  if (backends::has_template_parser(c)) return nullptr;
  const GLRTable& table = c.lr_table();
  if (table.admission_policy != AdmissionPolicy::ExactSimulation) return nullptr;
  if (!table.control_terminals.empty()) return nullptr;
  if (table.unconditional_advance.size() != table.num_states) return nullptr;
  return &table;
}

// Whether top state q could act on the terminal, from the table's rows.
bool top_state_may_act(const GLRTable& table, std::uint32_t q, std::uint32_t terminal) {
  if (table.advance.size() == table.num_states) {
    std::uint32_t column = terminal;
    if (terminal == kEndMarker) {
      column = table.num_terminals;
    } else if (terminal >= table.num_terminals) {
      return false;
    }
    return q < table.advance.size() && table.advance[q].contains(column);
  }
  return q < table.action.size() && table.action[q].get(terminal) != nullptr;
}

}  // namespace

// ----- actionable terminals -----

std::optional<ActionableTerminals> ActionableTerminals::from_gss(const Constraint& c, const Gss& stacks) {
  if (backends::has_recursive_overlay(c)) return std::nullopt;
  if (auto set = backends::direct_regular_admissible_terminals(c, stacks)) {
    return ActionableTerminals{Terminals{std::move(*set)}};
  }
  if (auto q = lg::single_child_key<TerminalsDisallowed>(stacks.root())) return ActionableTerminals{SingleTop{*q}};
  if (auto i = backends::direct_regular_wide_frontier_index_for_gss(c, stacks)) {
    return ActionableTerminals{WideFrontier{*i}};
  }
  auto tops = lg::children_keys<TerminalsDisallowed>(stacks.root());
  if (tops.empty()) return std::nullopt;
  TopStates t;
  t.states.assign(tops.begin(), tops.end());
  return ActionableTerminals{std::move(t)};
}

bool is_actionable_terminal(const std::optional<ActionableTerminals>& actionable, const Constraint& c,
                            std::uint32_t terminal) {
  if (!actionable) return true;
  struct Visit {
    const Constraint& c;
    std::uint32_t terminal;
    bool top(std::uint32_t q) const {
      // The template parser's rows come with its backend; until then a
      // constraint is read through its retained table (or stops without one).
      return top_state_may_act(c.lr_table(), q, terminal);
    }
    bool operator()(const ActionableTerminals::Terminals& t) const { return t.set.contains(terminal); }
    bool operator()(const ActionableTerminals::WideFrontier& w) const {
      const auto accepted = backends::direct_regular_wide_frontier_accepted(c, w.index);
      return accepted && accepted->contains(terminal);
    }
    bool operator()(const ActionableTerminals::SingleTop& s) const { return top(s.state); }
    bool operator()(const ActionableTerminals::TopStates& s) const {
      return std::any_of(s.states.begin(), s.states.end(), [&](std::uint32_t q) { return top(q); });
    }
  };
  return std::visit(Visit{c, terminal}, actionable->value);
}

// ----- match normalisation -----

std::optional<NormalizedMatch> normalize_match(const Constraint& c,
                                               const std::optional<ActionableTerminals>& actionable,
                                               std::optional<std::uint32_t> ignore_terminal, std::uint64_t width,
                                               std::uint32_t terminal) {
  const bool ignored = backends::has_recursive_overlay(c) ? backends::recursive_terminal_is_leaf_ignore(c, terminal)
                                                          : ignore_terminal && terminal == *ignore_terminal;
  if (ignored) return NormalizedMatch{width, terminal, true};
  if (!is_actionable_terminal(actionable, c, terminal)) return std::nullopt;
  return NormalizedMatch{width, terminal, false};
}

NormalizedMatches collect_unique_actionable_matches(const Constraint& c,
                                                    const std::optional<ActionableTerminals>& actionable,
                                                    std::optional<std::uint32_t> ignore_terminal,
                                                    std::span<const lexer::TokenizerMatch> matches,
                                                    MatchKeySet* scratch) {
  NormalizedMatches out;
  // A handful of matches is searched linearly; a hash set pays off only
  // beyond that.
  constexpr std::size_t kLinearSearchMax = 16;
  if (matches.size() <= kLinearSearchMax) {
    for (const lexer::TokenizerMatch& m : matches) {
      auto n = normalize_match(c, actionable, ignore_terminal, m.width, m.id);
      if (!n) continue;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const NormalizedMatch& o) {
        return o.width == n->width && o.terminal == n->terminal;
      });
      if (!seen) out.push_back(*n);
    }
    return out;
  }
  MatchKeySet fresh;
  MatchKeySet& seen = scratch ? *scratch : fresh;
  seen.clear();
  for (const lexer::TokenizerMatch& m : matches) {
    auto n = normalize_match(c, actionable, ignore_terminal, m.width, m.id);
    if (n && seen.insert({n->width, n->terminal}).second) out.push_back(*n);
  }
  return out;
}

NormalizedMatches collect_unique_actionable_reusable_matches(const Constraint& c,
                                                             const std::optional<ActionableTerminals>& actionable,
                                                             std::optional<std::uint32_t> ignore_terminal,
                                                             std::span<const lexer::TokenizerMatch> matches) {
  NormalizedMatches out;
  for (const lexer::TokenizerMatch& m : matches) {
    if (auto n = normalize_match(c, actionable, ignore_terminal, m.width, m.id)) out.push_back(*n);
  }
  return out;
}

// ----- exact admission -----

BitSet exact_admitted_terminals_for_candidates(const Constraint& c, const Gss& stacks, const BitSet& candidates) {
  if (backends::has_template_parser(c)) return backends::template_admitted(c, stacks, candidates);
  if (auto r = backends::compact_segmented_admitted_terminals(c, stacks, candidates)) return std::move(*r);
  if (auto admissible = backends::direct_regular_admissible_terminals(c, stacks)) {
    return candidates.intersection(*admissible);
  }
  return exact_simulation_prefiltered_admitted_terminals(c, stacks, candidates);
}

BitSet exact_simulation_prefiltered_admitted_terminals(const Constraint& c, const Gss& stacks,
                                                       const BitSet& candidates) {
  if (backends::has_template_parser(c)) return backends::template_admitted(c, stacks, candidates);
  const GLRTable* table = row_prefilter_table(c);
  if (table == nullptr) return gp::stack_admissible_terminals(c.lr_table(), stacks, candidates);
  BitSet sure(candidates.len());
  BitSet maybe(candidates.len());
  for (std::uint32_t q : lg::children_keys<TerminalsDisallowed>(stacks.root())) {
    if (q >= table->advance.size() || q >= table->unconditional_advance.size()) {
      return gp::stack_admissible_terminals(*table, stacks, candidates);
    }
    sure.union_intersection_with(table->unconditional_advance[q], candidates);
    maybe.union_intersection_with(table->advance[q], candidates);
  }
  const BitSet open = maybe.difference(sure);
  if (open.is_empty()) return sure;
  sure.union_with(gp::stack_admissible_terminals(*table, stacks, open));
  return sure;
}

PrefilterAnswer exact_simulation_prefilter_may_advance_on_any(const Constraint& c, const Gss& stacks,
                                                              const BitSet& terminals) {
  const GLRTable* table = row_prefilter_table(c);
  if (table == nullptr) return PrefilterAnswer::NotApplicable;
  bool any_row_meets = false;
  for (std::uint32_t q : lg::children_keys<TerminalsDisallowed>(stacks.root())) {
    if (q >= table->advance.size() || q >= table->unconditional_advance.size()) {
      return PrefilterAnswer::NotApplicable;
    }
    if (!table->unconditional_advance[q].is_disjoint(terminals)) return PrefilterAnswer::Yes;
    any_row_meets = any_row_meets || !table->advance[q].is_disjoint(terminals);
  }
  if (!any_row_meets) return PrefilterAnswer::No;
  // Some top state may, but need not, advance: only a simulation of the
  // reductions can tell.
  return gp::stack_may_advance_on_any(*table, stacks, terminals) ? PrefilterAnswer::Yes : PrefilterAnswer::No;
}

}  // namespace kestrix::runtime::commit
