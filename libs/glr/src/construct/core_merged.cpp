// Core-merged LR(1) construction.
//
// Merges canonical LR(1) states of equal core while building the table:
// the classes are the coarsest partition that starts from equal cores and is
// stable under the transitions (same symbols, same replace and forwarded
// flags, targets in the same class). Lookaheads never keep states apart: a
// merged state reduces on the union of its members' lookaheads, so merging
// can add reduce/reduce conflicts, which stay as GLR forks.
//
// Refinement: each pass gives every state a signature (its prior class and
// its edges with targets read as classes) and numbers signatures by first
// appearance in state order. The prior class is part of the signature, so a
// pass only splits classes; an unchanged partition yields an identical list,
// which ends the loop after at most n + 1 passes (checked explicitly).
//
// Two ways to build the rows: straight from the members' item sets (direct,
// the default), or by building the canonical table first and uniting the
// rows of each class (table-first, KESTRIX_DISABLE_DIRECT_CORE_TABLE). They
// give the same rows for a canonical table of this library.
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "construct/env_rules.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/table/construct.h"
#include "parallel_rows.h"

namespace kestrix::glr::table {
namespace {

struct Sig {
  std::uint32_t prior_class = 0;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool, bool>> shift_edges;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> goto_edges;
  friend bool operator==(const Sig&, const Sig&) = default;
};

struct SigHash {
  std::size_t operator()(const Sig& s) const {
    base::WordHasher h;
    h.add(s.prior_class).add(s.shift_edges.size());
    for (const auto& [t, c, r, f] : s.shift_edges) h.add(t).add(c).add(r).add(f);
    h.add(s.goto_edges.size());
    for (const auto& [n, c, r] : s.goto_edges) h.add(n).add(c).add(r);
    return static_cast<std::size_t>(h.finish());
  }
};

// Raw edges of one state: (terminal, target, replace, forwarded) and
// (nonterminal, target, replace).
struct Edges {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool, bool>> shifts;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> gotos;
};

std::vector<std::uint32_t> core_ids(const std::vector<LR1ItemSet>& item_sets) {
  std::map<std::vector<Item>, std::uint32_t> ids;
  std::vector<std::uint32_t> out;
  out.reserve(item_sets.size());
  for (const auto& set : item_sets) {
    auto [it, fresh] = ids.try_emplace(lr1_core_key(set), static_cast<std::uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::uint32_t> refine(std::vector<std::uint32_t> classes, const std::vector<Edges>& edges) {
  const std::size_t n = classes.size();
  const auto cls = [&](std::uint32_t target) {
    if (target >= n) base::fail_internal_invariant(fmt::format("transition target {} outside the class list", target));
    return classes[target];
  };
  for (std::size_t pass = 0;; ++pass) {
    if (pass > n + 1) base::fail_internal_invariant("core-merged refinement did not settle");
    absl::flat_hash_map<Sig, std::uint32_t, SigHash> ids;
    ids.reserve(n);
    std::vector<std::uint32_t> next(n);
    for (std::size_t i = 0; i < n; ++i) {
      Sig sig;
      sig.prior_class = classes[i];
      for (const auto& [t, target, r, f] : edges[i].shifts) sig.shift_edges.emplace_back(t, cls(target), r, f);
      for (const auto& [nt, target, r] : edges[i].gotos) sig.goto_edges.emplace_back(nt, cls(target), r);
      std::sort(sig.shift_edges.begin(), sig.shift_edges.end());
      std::sort(sig.goto_edges.begin(), sig.goto_edges.end());
      auto [it, fresh] = ids.try_emplace(std::move(sig), static_cast<std::uint32_t>(ids.size()));
      next[i] = it->second;
    }
    if (next == classes) return classes;
    classes = std::move(next);
  }
}

std::uint32_t class_count(const std::vector<std::uint32_t>& classes) {
  std::uint32_t m = 0;
  for (std::uint32_t c : classes) m = std::max(m, c + 1);
  return m;
}

ActionRow finish_cells(std::map<std::uint32_t, PendingAction> cells, bool drop_empty) {
  std::vector<std::pair<std::uint32_t, Action>> entries;
  entries.reserve(cells.size());
  for (auto& [t, cell] : cells) {
    std::optional<Action> a = std::move(cell).maybe_finish();
    if (!a) {
      if (drop_empty) continue;
      base::fail_internal_invariant("PendingAction::finish called on an empty action");
    }
    entries.emplace_back(t, std::move(*a));
  }
  return ActionRow(ActionRow::Sparse::from_sorted(std::move(entries)));
}

GotoRow goto_row(const std::map<std::uint32_t, GotoEntry>& gotos) {
  return GotoRow::from_sorted(std::vector<std::pair<std::uint32_t, GotoEntry>>(gotos.begin(), gotos.end()));
}

}  // namespace

GLRTable build_core_merged_table_from_items(const AnalyzedGrammar& g, const std::vector<LR1ItemSet>& item_sets,
                                            const std::vector<TransitionMap>& transitions,
                                            const std::vector<std::uint32_t>& classes) {
  const std::uint32_t m = class_count(classes);
  std::vector<std::vector<std::uint32_t>> members(m);
  for (std::uint32_t s = 0; s < classes.size(); ++s) members[classes[s]].push_back(s);
  const auto cls = [&](std::uint32_t target) {
    if (target >= classes.size())
      base::fail_internal_invariant(fmt::format("transition target {} outside the class list", target));
    return classes[target];
  };
  struct MergedRow {
    ActionRow action;
    GotoRow gotos;
    std::vector<std::uint32_t> forwarded_terminals;
  };
  // One task per merged state; each reads the shared inputs and owns its
  // cells, so rows come out in merged-state order whatever the schedule.
  const auto build_row = [&](std::size_t k) {
    MergedRow out;
    std::map<std::uint32_t, PendingAction> cells;
    std::map<std::uint32_t, GotoEntry> gotos;
    const std::uint32_t first = members[k].at(0);
    for (const auto& [sym, tr] : transitions.at(first)) {
      if (sym.is_nonterminal()) {
        gotos[sym.id] = GotoEntry{cls(tr.target), tr.replace};
        continue;
      }
      PendingAction& cell = cells[sym.id];
      if (!cell.shift) cell.shift = ShiftTarget{cls(tr.target), tr.replace};
      if (tr.forwarded) out.forwarded_terminals.push_back(sym.id);
    }
    for (std::uint32_t member : members[k]) {
      for (const auto& [core, la] : item_sets.at(member)) {
        if (core.transferred) continue;
        const Rule& rule = g.rules.at(core.rule);
        if (core.dot != rule.rhs.size()) continue;
        for (std::uint64_t b : la.iter_ones()) {
          PendingAction& cell = cells[b == g.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(b)];
          if (core.rule == 0) {
            cell.accept = true;
          } else {
            cell.reduces.emplace_back(rule.lhs, core.stack_depth);
          }
        }
      }
    }
    out.action = finish_cells(std::move(cells), false);
    out.gotos = goto_row(gotos);
    return out;
  };
  std::vector<MergedRow> rows = detail::map_rows<MergedRow>(m, 2, build_row);
  GLRTable t;
  t.action.reserve(m);
  t.goto_.reserve(m);
  for (std::uint32_t k = 0; k < m; ++k) {
    t.action.push_back(std::move(rows[k].action));
    t.goto_.push_back(std::move(rows[k].gotos));
    for (std::uint32_t term : rows[k].forwarded_terminals) t.forwarded_shifts.insert({k, term});
  }
  t.num_states = m;
  t.num_terminals = g.num_terminals;
  t.num_rules = static_cast<std::uint32_t>(g.rules.size());
  t.rules = g.rules;
  t.nonterminal_display_names = g.nonterminal_names;
  t.construction = GlrTableConstruction::ExperimentalCoreMerged;
  t.admission_policy = AdmissionPolicy::ExactSimulation;
  t.rebuild_advance_rows_from_actions();
  return t;
}

std::optional<GLRTable> union_experimental_core_rows(GLRTable table, const std::vector<std::uint32_t>& classes) {
  const std::uint32_t m = class_count(classes);
  const auto cls = [&](std::uint32_t target) {
    if (target >= classes.size())
      base::fail_internal_invariant(fmt::format("transition target {} outside the class list", target));
    return classes[target];
  };
  std::vector<std::map<std::uint32_t, PendingAction>> cells(m);
  std::vector<std::map<std::uint32_t, GotoEntry>> gotos(m);
  ForwardedSet forwarded;
  for (std::uint32_t i = 0; i < table.num_states; ++i) {
    const std::uint32_t k = cls(i);
    bool refused = false;
    for (const auto& [t, a] : table.action[i].entries()) {
      PendingAction& cell = cells[k][t];
      const auto add_shift = [&](const ShiftTarget& s) {
        if (!cell.shift) cell.shift = ShiftTarget{cls(s.first), s.second};
        if (table.forwarded_shifts.contains({i, t})) forwarded.insert({k, t});
      };
      if (const auto* s = a.as<act::Shift>()) {
        add_shift({s->target, s->replace});
      } else if (const auto* r = a.as<act::Reduce>()) {
        cell.reduces.emplace_back(r->nonterminal, r->length);
      } else if (const auto* sp = a.as<act::Split>()) {
        if (sp->shift) add_shift(*sp->shift);
        cell.reduces.insert(cell.reduces.end(), sp->reduces.begin(), sp->reduces.end());
        if (sp->accept) cell.accept = true;
      } else if (a.kind() == Action::Kind::Accept) {
        cell.accept = true;
      } else {
        refused = true;
      }
    }
    if (refused) return std::nullopt;
    for (const auto& [nt, e] : table.goto_[i].entries()) {
      const GotoEntry mapped{cls(e.target), e.replace};
      auto [it, fresh] = gotos[k].try_emplace(nt, mapped);
      if (!fresh && !(it->second == mapped)) return std::nullopt;
    }
  }
  GLRTable t;
  for (std::uint32_t k = 0; k < m; ++k) {
    t.action.push_back(finish_cells(std::move(cells[k]), true));
    t.goto_.push_back(goto_row(gotos[k]));
  }
  for (const auto& d : table.direct_regular_wide_frontiers) {
    DirectRegularWideFrontierDescriptor nd{cls(d.source_state), d.terminal, {}};
    for (std::uint32_t s : d.target_states) nd.target_states.push_back(cls(s));
    std::sort(nd.target_states.begin(), nd.target_states.end());
    nd.target_states.erase(std::unique(nd.target_states.begin(), nd.target_states.end()), nd.target_states.end());
    t.direct_regular_wide_frontiers.push_back(std::move(nd));
  }
  t.num_states = m;
  t.num_terminals = table.num_terminals;
  t.num_rules = table.num_rules;
  t.rules = std::move(table.rules);
  t.nonterminal_display_names = std::move(table.nonterminal_display_names);
  t.control_terminals = std::move(table.control_terminals);
  t.skip_terminals = std::move(table.skip_terminals);
  t.forwarded_shifts = std::move(forwarded);
  t.construction = GlrTableConstruction::ExperimentalCoreMerged;
  t.admission_policy = AdmissionPolicy::ExactSimulation;
  t.rebuild_advance_rows_from_actions();
  return t;
}

std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& g,
                                                             const std::vector<LR1ItemSet>& item_sets,
                                                             const std::vector<TransitionMap>& transitions) {
  if (base::env_true_word("KESTRIX_DISABLE_DIRECT_CORE_TABLE")) {
    GLRTable canonical = build_lr1_table(g, item_sets, transitions);
    std::vector<Edges> edges(canonical.num_states);
    for (std::uint32_t i = 0; i < canonical.num_states; ++i) {
      canonical.action[i].for_each([&](std::uint32_t t, const Action& a) {
        std::optional<ShiftTarget> s;
        if (const auto* sh = a.as<act::Shift>()) s = ShiftTarget{sh->target, sh->replace};
        if (const auto* sp = a.as<act::Split>()) s = sp->shift;
        if (s) edges[i].shifts.emplace_back(t, s->first, s->second, canonical.forwarded_shifts.contains({i, t}));
      });
      canonical.goto_[i].for_each(
          [&](std::uint32_t nt, const GotoEntry& e) { edges[i].gotos.emplace_back(nt, e.target, e.replace); });
    }
    const auto classes = refine(core_ids(item_sets), edges);
    return union_experimental_core_rows(std::move(canonical), classes);
  }
  if (item_sets.size() != transitions.size()) return std::nullopt;
  std::vector<Edges> edges(item_sets.size());
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    for (const auto& [sym, tr] : transitions[i]) {
      if (sym.is_terminal()) {
        edges[i].shifts.emplace_back(sym.id, tr.target, tr.replace, tr.forwarded);
      } else {
        edges[i].gotos.emplace_back(sym.id, tr.target, tr.replace);
      }
    }
  }
  const auto classes = refine(core_ids(item_sets), edges);
  return build_core_merged_table_from_items(g, item_sets, transitions, classes);
}

}  // namespace kestrix::glr::table
