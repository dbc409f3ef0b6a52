// The compile driver: plan -> one lexer DFA whose groups are the caller's
// terminals.
//
// One group compiles directly; two or more through their product. Group
// operations are then applied to the finalizers and the internal groups
// projected away (in place by default, which avoids a copy and lets the
// futures be recomputed once, after projection). Only plans of at most one
// group are minimised: product automata are already small on the states
// that matter and minimising them would renumber the states a trace refers to.
#include "kestrix/lexer/assembly/driver.h"

#include <algorithm>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/assembly/product_dfa.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "../compile/stopwatch.h"

namespace kestrix::lexer {

namespace {

// Removes every byte and epsilon edge into a dead state: one from which no
// byte string, the empty one included, reaches a finalizer. Group operations
// and projection leave such states behind: the product state of "x" minus
// "y" after reading "y" lives on only for the internal group, and a product
// of two intersected groups goes on while each could still finish alone.
// Whoever steps the automaton must find such a byte refused, not land on a
// state with nothing ahead. State ids, finalizers and futures are unchanged
// (a dead state adds nothing to any future), so a product trace still holds.
void drop_edges_into_dead_states(DFA& dfa) {
  const std::vector<bool> live = dfa.states_reaching_a_finalizer();
  if (std::all_of(live.begin(), live.end(), [](bool x) { return x; })) return;
  for (DFAState& st : dfa.states_mut()) {
    auto& entries = st.transitions.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return !live[e.second]; }),
                  entries.end());
    auto& eps = st.epsilon_targets;
    eps.erase(std::remove_if(eps.begin(), eps.end(), [&](std::uint32_t t) { return !live[t]; }), eps.end());
  }
}

}  // namespace

DriverResult compile_with_plan_internal_options(ExclusionCompilePlan plan, bool record_product_trace,
                                                bool share_components_with_trace) {
  const std::size_t g = plan.exprs.size();
  const std::size_t v = plan.visible_groups;
  bool timing = false;
  bool detail = false;
  if (base::env_present("KESTRIX_PROFILE_TOKENIZER_TRACE")) {
    timing = detail = true;
  } else if (base::env_present("KESTRIX_PROFILE_TOKENIZER_DETAIL")) {
    timing = detail = g >= 2;
  } else if (base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING")) {
    timing = g >= 2;
  }
  detail::Stopwatch total(timing);
  detail::Stopwatch step(timing);
  std::vector<U8Set> group_sets;
  group_sets.reserve(g);
  for (const Expr& e : plan.exprs) group_sets.push_back(expr_u8set(e));
  const double group_set_ms = step.ms();

  step = detail::Stopwatch(timing);
  DFA dfa;
  bool direct = false;
  std::optional<ProductBuildTrace> trace;
  if (g >= 2) {
    ProductDfaResult r = build_product_dfa(plan.exprs, plan.labels, plan.visible_groups, plan.exclusions,
                                           plan.intersections, record_product_trace, plan.local_small_product,
                                           share_components_with_trace);
    dfa = std::move(r.dfa);
    direct = r.direct_single_visible_group;
    trace = std::move(r.trace);
  } else if (g == 1) {
    dfa = compile_single_expr_dfa(plan.exprs[0]);
  } else {
    dfa = DFA(1);
  }
  const double dfa_build_ms = step.ms();

  step = detail::Stopwatch(timing);
  const std::size_t j = direct ? std::min<std::size_t>(v, 1) : g;
  dfa.ensure_group_capacity(j);
  for (std::size_t i = 0; i < j; ++i) dfa.set_group_u8set(i, group_sets[i]);
  group_sets.clear();
  const double metadata_ms = step.ms();

  step = detail::Stopwatch(timing);
  bool changed = false;
  bool in_place = false;
  if (!direct) {
    if (!plan.exclusions.empty()) changed = dfa.apply_group_exclusions(plan.exclusions);
    if (!plan.intersections.empty()) changed = dfa.apply_group_intersections(plan.intersections) || changed;
    in_place = v < g && !base::env_present("KESTRIX_DISABLE_IN_PLACE_GROUP_PROJECTION");
    if (!in_place && changed) dfa.recompute_possible_futures();
  }
  const double group_ops_ms = step.ms();

  step = detail::Stopwatch(timing);
  if (in_place) {
    dfa.project_groups_in_place(v);
    if (changed) dfa.recompute_possible_futures();
  } else if (!direct && v < g) {
    dfa = dfa.project_groups(v);
  }
  // Group operations and projection keep product states that only an
  // internal group could still finish (or that no two intersected groups can
  // finish together); an edge into one would let a byte through that no
  // terminal can ever complete.
  drop_edges_into_dead_states(dfa);
  const std::size_t pre_states = timing ? dfa.num_states() : 0;
  const std::size_t pre_transitions = timing ? static_cast<std::size_t>(dfa.transition_count()) : 0;
  const double project_ms = step.ms();

  step = detail::Stopwatch(timing);
  const bool minimize = g <= 1 || base::env_present("KESTRIX_FORCE_TOKENIZER_MINIMIZE");
  if (minimize) {
    trace.reset();
    dfa = dfa.minimize();
  }
  const double minimize_ms = step.ms();

  if (detail) {
    base::DiagLine line(base::diag_prefix::kProfile, "tokenizer");
    line.kv("combined groups", g)
        .kv("visible_groups", v)
        .kv("product_dfa", g >= 2)
        .kv("pre_minimize_states", pre_states)
        .kv("pre_minimize_transitions", pre_transitions)
        .kv("final_states", dfa.num_states())
        .kv("final_transitions", dfa.transition_count());
    if (minimize) {
      line.kv("minimized_states", dfa.num_states());
    } else {
      line.kv("minimized_states", "not_run");
    }
    line.to_stderr();
  }
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("compile_plan groups", g)
        .kv("visible_groups", v)
        .kv("product_dfa", g >= 2)
        .ms("group_set_ms", group_set_ms)
        .ms("dfa_build_ms", dfa_build_ms)
        .ms("metadata_ms", metadata_ms)
        .ms("group_ops_ms", group_ops_ms)
        .ms("project_ms", project_ms)
        .ms("minimize_ms", minimize_ms)
        .ms("total_ms", total.ms())
        .to_stderr();
  }
  return DriverResult{std::move(dfa), std::move(trace)};
}

Regex build_regex(const std::vector<Expr>& exprs) {
  return Regex{compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(exprs, std::nullopt), false,
                                                  false)
                   .dfa};
}

Regex build_regex_monolithic(const std::vector<Expr>& exprs) { return build_regex(exprs); }

Regex build_regex_local_small_product(const std::vector<Expr>& exprs) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
  plan.local_small_product = true;
  return Regex{compile_with_plan_internal_options(std::move(plan), false, false).dfa};
}

Regex build_regex_with_profile_labels(const std::vector<Expr>& exprs,
                                      const std::optional<std::vector<std::string>>& labels) {
  return Regex{
      compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(exprs, labels), false, false).dfa};
}

DFA compile_terminal_expr_dfa(const Expr& expr) {
  return compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels({expr}, std::nullopt), false,
                                            false)
      .dfa;
}

Regex expr_build(Expr expr) {
  Regex r{compile_terminal_expr_dfa(expr)};
  return r;
}

DFA compile_terminal_ids_with_shared_duplicate_cache(
    const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
    const std::vector<std::size_t>& ids, const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared_cache) {
  const bool timing = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  detail::Stopwatch total(timing);
  std::vector<Expr> selected;
  std::optional<std::vector<std::string>> selected_labels;
  if (labels) selected_labels.emplace();
  for (std::size_t id : ids) {
    if (id >= exprs.size() || (labels && id >= labels->size())) {
      base::fail_internal_invariant("lexer terminal id is out of range");
    }
    selected.push_back(exprs[id]);
    if (labels) selected_labels->push_back((*labels)[id]);
  }
  const double clone_ms = total.ms();
  NestedGroupOpCache cache;
  cache.shared_cache = shared_cache;
  detail::Stopwatch plan_clock(timing);
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache(selected, selected_labels, cache);
  const double plan_ms = plan_clock.ms();
  detail::Stopwatch compile_clock(timing);
  DFA dfa = compile_with_plan_internal_options(std::move(plan), false, false).dfa;
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("partition_plan_detail terminals", ids.size())
        .ms("clone_ms", clone_ms)
        .ms("plan_ms", plan_ms)
        .kv("nested_entries", cache.entries.size())
        .kv("nested_hits", cache.hits)
        .kv("nested_misses", cache.misses)
        .ms("nested_compiled_ms", cache.compiled_ms)
        .ms("nested_max_compile_ms", cache.max_compile_ms)
        .ms("compile_ms", compile_clock.ms())
        .ms("total_ms", total.ms())
        .to_stderr();
  }
  return dfa;
}

}  // namespace kestrix::lexer
