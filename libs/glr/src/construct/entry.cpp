// The single door through which an analysed grammar becomes a finished
// GLRTable: pick the construction (honouring KESTRIX_GLR_TABLE_CONSTRUCTION),
// build, then run the pass pipeline whose steps depend on the construction
// that was actually used.
//
// Roads: U = canonical LR(1) then same-core merging; L = LALR(1);
// C = core-merged LR(1) (falling back to U when it declines). Pipeline:
// first identical-row merge (not for core-merged tables), presence rows,
// unit-reduction inlining, pruning, a second merge, stack-shift predecessor
// canonicalisation, the recognizer suffix quotient and default-action
// compression (canonical road only) and the guarded-shift index.
//
// A grammar that carries a direct-regular automaton gets a table built from
// the automaton (compact first when allowed, then the one with action rows)
// unless KESTRIX_GLR_TABLE_CONSTRUCTION forces an LR construction; such a
// table is finished as built and skips the pass pipeline.
//
// Unit-reduction inlining runs between the first merge and pruning (not on
// the LALR road, whose tables the runtime reads as built); the second merge
// then always runs, incrementally from the states inlining changed when it
// committed without new states. Canonical-road tables then get stack-shift
// canonicalisation and the recognizer suffix quotient.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "construct/env_rules.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/direct_regular.h"
#include "kestrix/glr/table/optimize.h"
#include "kestrix/glr/table/suffix_quotient.h"
#include "kestrix/glr/table/unit_inline.h"

namespace kestrix::glr::table {
namespace {

using clock = std::chrono::steady_clock;
double ms_between(clock::time_point a, clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void profile(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Legacy-road state limits: unset or unparsable gives the default, 0 means
// no limit.
std::optional<std::uint32_t> limit_with_default(std::string_view name, std::uint32_t fallback) {
  if (!base::env_get(name)) return fallback;
  const auto v = env::state_limit(name);
  if (!v) return fallback;
  if (*v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<GlrTableConstruction> glr_table_construction_override() {
  const auto v = env::trimmed_lower("KESTRIX_GLR_TABLE_CONSTRUCTION");
  if (!v) return std::nullopt;
  if (*v == "legacy" || *v == "legacy-row-bisim" || *v == "row-bisim") return GlrTableConstruction::LegacyRowBisim;
  if (*v == "lalr") return GlrTableConstruction::Lalr;
  if (*v == "core-lac") return GlrTableConstruction::ExperimentalCoreMerged;
  return std::nullopt;
}

GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& g, const std::vector<LR1ItemSet>& item_sets,
                                      const std::vector<TransitionMap>& transitions) {
  const bool prof = env::profiling();
  const auto t0 = clock::now();
  GLRTable table = build_lr1_table(g, item_sets, transitions);
  const auto t1 = clock::now();
  const auto limit = limit_with_default("KESTRIX_SAME_CORE_MAX_PRE_MERGE_STATES", 4096);
  if (limit && table.num_states > *limit) {
    if (prof) {
      profile(fmt::format(
          "[kestrix/profile][glr_legacy_build] canonical_table_ms={:.3f} core_keys_ms=0.000 same_core_merge_ms=0.000 "
          "pre_merge_states={} post_core_states={} same_core_skip_reason=pre_merge_states",
          ms_between(t0, t1), item_sets.size(), table.num_states));
    }
    return table;
  }
  std::vector<std::vector<Item>> cores;
  cores.reserve(item_sets.size());
  for (const auto& set : item_sets) cores.push_back(lr1_core_key(set));
  const auto t2 = clock::now();
  table = merge_same_core_lr1_states(std::move(table), cores);
  if (prof) {
    profile(fmt::format(
        "[kestrix/profile][glr_legacy_build] canonical_table_ms={:.3f} core_keys_ms={:.3f} same_core_merge_ms={:.3f} "
        "pre_merge_states={} post_core_states={} same_core_skip_reason=none",
        ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, clock::now()), item_sets.size(), table.num_states));
  }
  return table;
}

GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& g, GlrTableConstruction requested,
                                                bool allow_compact_direct_regular) {
  const auto entry = clock::now();
  if (!glr_table_construction_override()) {
    const auto report = [&](const char* construction, const GLRTable& t) {
      if (!env::profiling()) return;
      profile(fmt::format(
          "[kestrix/profile][glr_table] construction={} construction_ms={:.3f} pre_merge_states={} "
          "post_merge_states={} direct_regular=true",
          construction, ms_between(entry, clock::now()), t.num_states, t.num_states));
    };
    const auto& automaton = g.direct_regular_automaton;
    if (allow_compact_direct_regular &&
        !base::env_true_word("KESTRIX_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE") && automaton &&
        !automaton->states.empty() && !automaton->start_states.empty()) {
      if (auto compact = try_build_compact_direct_regular_table(g)) {
        report("DirectRegularCompact", *compact);
        return std::move(*compact);
      }
    }
    if (auto direct = try_build_direct_regular_table(g)) {
      report("DirectRegular", *direct);
      return std::move(*direct);
    }
  }
  if (g.rules.empty()) {
    base::fail_internal_invariant(
        "KESTRIX_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has only a direct-regular "
        "representation and no CFG rules");
  }
  enum class Road { U, L, C };
  Road road;
  if (const auto forced = glr_table_construction_override()) {
    road = *forced == GlrTableConstruction::LegacyRowBisim ? Road::U
           : *forced == GlrTableConstruction::Lalr         ? Road::L
                                                           : Road::C;
  } else if (requested == GlrTableConstruction::Lalr) {
    road = Road::L;
  } else if (requested == GlrTableConstruction::LegacyRowBisim) {
    road = g.rules.size() >= 40000 && g.num_terminals <= 512 ? Road::L : Road::U;
  } else if (g.rules.size() < 64) {
    road = Road::C;
  } else {
    bool nonlinear = false;
    std::size_t with_nonterminal = 0;
    for (std::size_t r = 1; r < g.rules.size() && !nonlinear; ++r) {
      const auto& rhs = g.rules[r].rhs;
      std::size_t count = 0;
      for (const Symbol& s : rhs) count += s.is_nonterminal() ? 1 : 0;
      if (count >= 2 || (count == 1 && !rhs[0].is_nonterminal())) nonlinear = true;
      if (count == 1) ++with_nonterminal;
    }
    road = nonlinear ? Road::C : (with_nonterminal >= 32 ? Road::U : Road::C);
  }

  double lr1_ms = 0;
  GLRTable table;
  if (road == Road::L) {
    // Affirmative flag defaulting to true: set, it is on only for 1/on/yes/true.
    const bool quotient = !base::env_get("KESTRIX_LALR_EARLY_IDENTITY_QUOTIENT") ||
                          base::env_true_word("KESTRIX_LALR_EARLY_IDENTITY_QUOTIENT");
    table = build_lalr_table_impl(g, quotient);
  } else {
    const auto t0 = clock::now();
    LR1Automaton automaton = build_lr1_item_sets(g);
    lr1_ms = ms_between(t0, clock::now());
    std::optional<GLRTable> merged;
    if (road == Road::C) merged = build_experimental_core_merged_table(g, automaton.item_sets, automaton.transitions);
    table = merged ? std::move(*merged)
                   : build_legacy_row_bisim_table(g, automaton.item_sets, automaton.transitions);
  }
  const double construction_ms = ms_between(entry, clock::now());
  const std::uint32_t pre_merge_states = table.num_states;

  // Pass pipeline.
  bool first_merge = true;
  std::string first_skip = "none";
  if (table.construction == GlrTableConstruction::ExperimentalCoreMerged) {
    first_merge = false;
    first_skip = "construction";
  } else if (const auto n = env::state_limit("KESTRIX_ROW_BISIM_MAX_PRE_MERGE_STATES");
             n && *n != 0 && pre_merge_states > *n) {
    first_merge = false;
    first_skip = "pre_merge_states";
  }
  const auto merge_start = clock::now();
  if (first_merge) merge_identical_rows(table);
  const double merge1_ms = first_merge ? ms_between(merge_start, clock::now()) : 0;
  table.rebuild_advance_rows_from_actions();

  // Unit-reduction inlining. Its state limit: unset or unparsable gives
  // 8192, 0 means no limit.
  std::string unit_skip = "none";
  if (table.construction == GlrTableConstruction::Lalr) {
    unit_skip = "construction";
  } else if (base::env_true_word("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING")) {
    unit_skip = "disabled";
  } else if (const auto limit = limit_with_default("KESTRIX_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", 8192);
             limit && pre_merge_states > *limit) {
    unit_skip = "pre_merge_states";
  }
  const bool unit_ran = unit_skip == "none";
  std::optional<UnitInlineReport> unit_report;
  const auto unit_start = clock::now();
  if (unit_ran) {
    unit_report = collapse_sr_unit_reductions_with_compatible_gotos_except(table, g.special_terminals);
    table.extend_advance_rows_from_actions();
  }
  const double unit_ms = unit_ran ? ms_between(unit_start, clock::now()) : 0;

  const auto prune_start = clock::now();
  const std::uint32_t before_prune = table.num_states;
  prune_unreachable_states_impl(table, false);
  const double prune_ms = ms_between(prune_start, clock::now());
  const bool pruned = table.num_states != before_prune;
  const bool second_merge = first_merge && (unit_ran || pruned);
  const auto merge2_start = clock::now();
  if (second_merge) {
    const bool incremental = !pruned && env::negative_flag("KESTRIX_INCREMENTAL_ROW_MERGE") && unit_report &&
                             !unit_report->aborted && unit_report->synthetic_states == 0 &&
                             !unit_report->changed_original_states.empty();
    if (incremental) {
      merge_identical_rows_from_dirty(table, unit_report->changed_original_states);
    } else {
      merge_identical_rows(table);
    }
  }
  const double merge2_ms = second_merge ? ms_between(merge2_start, clock::now()) : 0;
  const double merge_ms = ms_between(merge_start, clock::now());
  double canon_ms = 0;
  double quotient_ms = 0;
  if (table.construction == GlrTableConstruction::LegacyRowBisim) {
    const auto canon_start = clock::now();
    canonicalize_stack_shift_predecessors_except(table, g.special_terminals);
    canon_ms = ms_between(canon_start, clock::now());
    const auto quotient_start = clock::now();
    quotient_recognizer_stack_suffixes_except(table, g.special_terminals);
    quotient_ms = ms_between(quotient_start, clock::now());
  }
  if (table.construction == GlrTableConstruction::LegacyRowBisim && default_action_rows_enabled()) {
    table.compress_default_action_rows();
  }
  table.rebuild_guarded_shift_index();
  if (env::profiling()) {
    profile(fmt::format(
        "[kestrix/profile][glr_table] construction={} lr1_item_sets_ms={:.3f} construction_ms={:.3f} pre_merge_states={} "
        "post_merge_states={} row_bisim_quotient={} row_bisim_quotient_skip_reason={} unit_collapse={} "
        "unit_collapse_aborted={} unit_collapse_reason={} unit_collapse_skip_reason={} merge_ms={:.3f} "
        "merge_identical1_ms={:.3f} unit_collapse_ms={:.3f} prune_ms={:.3f} merge_identical2_needed={} "
        "merge_identical2_ms={:.3f} stack_shift_canon_ms={:.3f} suffix_quotient_ms={:.3f}",
        to_string(table.construction), lr1_ms, construction_ms, pre_merge_states, table.num_states, first_merge,
        first_skip, unit_ran, unit_report && unit_report->aborted,
        unit_report ? unit_report->abort_reason.value_or("none") : std::string("none"), unit_skip, merge_ms,
        merge1_ms, unit_ms, prune_ms, second_merge, merge2_ms, canon_ms, quotient_ms));
  }
  return table;
}

GLRTable GLRTable::build_with_default_construction(const AnalyzedGrammar& grammar, GlrTableConstruction construction) {
  return build_table_with_direct_regular_policy(grammar, construction, true);
}

GLRTable GLRTable::build_executable_with_default_construction(const AnalyzedGrammar& grammar,
                                                              GlrTableConstruction construction) {
  return build_table_with_direct_regular_policy(grammar, construction, false);
}

}  // namespace kestrix::glr::table
