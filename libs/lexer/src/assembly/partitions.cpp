// Lexer partitions: one component automaton per partition id (the product
// of that partition's terminals), compiled in parallel, then joined under
// one epsilon root. The cross-partition choice is left to run time instead
// of a product of everything with everything.
//
// Components keep ascending partition-id order whatever the scheduling, so
// state numbering is stable. Nested group operations repeated across
// partitions are compiled once, before the parallel map, through the shared
// duplicate cache. Shared sub-expression rewriting and adaptive merging of
// components are later constructions: the first leaves the expressions as
// they are and the second keeps the component list, which changes only
// speed and size, never the language.
#include "kestrix/base/parallel_map.h"
#include "kestrix/lexer/assembly/partitions.h"

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/lexer/assembly/product_dfa.h"
#include "../compile/stopwatch.h"

namespace kestrix::lexer {
namespace {

std::string debug_option(const std::optional<std::string>& s) {
  return s ? "Some(" + base::quote_debug(*s) + ")" : std::string("None");
}

DFA renumber_component(const LexerComponent& comp, std::size_t t) {
  const DFA& c = comp.dfa;
  DFA out(c.num_states());
  out.ensure_group_capacity(t);
  for (std::size_t k = 0; k < comp.terminal_ids.size() && k < c.num_groups(); ++k) {
    if (comp.terminal_ids[k] < out.num_groups()) out.set_group_u8set(comp.terminal_ids[k], c.group_id_to_u8set()[k]);
  }
  auto translate = [&](const BitSet& local) {
    BitSet global(t);
    for (std::uint64_t k : local.iter()) {
      if (k < comp.terminal_ids.size() && comp.terminal_ids[k] < t) global.set(comp.terminal_ids[k]);
    }
    return global;
  };
  for (std::uint32_t s = 0; s < c.num_states(); ++s) {
    const DFAState& st = c.states()[s];
    out.set_transitions_from_sorted_entries(s, st.transitions.entries);
    for (std::uint32_t e : st.epsilon_targets) out.add_epsilon_transition(s, e);
    out.overwrite_state_metadata(s, translate(st.finalizers), translate(st.possible_future_group_ids));
  }
  return out;
}

}  // namespace

// Strict switch; when absent, asking for a depth limit turns it on.
bool adaptive_lexer_enabled() {
  return base::env_flag("KESTRIX_LEXER_ADAPTIVE", base::env_present("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH"));
}

std::vector<LexerComponent> compile_partition_components(
    const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
    const std::map<std::uint32_t, std::vector<std::size_t>>& partitions,
    const std::optional<ResidualIsolation>& residual_isolation,
    const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared_cache) {
  std::vector<std::pair<std::uint32_t, const std::vector<std::size_t>*>> items;
  for (const auto& [id, ids] : partitions) items.emplace_back(id, &ids);
  const bool partition_switch = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  return base::parallel_map(items.size(), true, [&](std::size_t i) {
    detail::Stopwatch clock;
    const auto& [p, ids] = items[i];
    DFA dfa = compile_terminal_ids_with_shared_duplicate_cache(exprs, labels, *ids, shared_cache);
    if (partition_switch) {
      std::optional<std::string> single_label;
      std::optional<std::string> single_expr;
      if (ids->size() == 1) {
        if (labels) single_label = (*labels)[(*ids)[0]];
        single_expr = expr_profile_summary(exprs[(*ids)[0]]);
      }
      base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
          .kv("partition_compile partition", p)
          .kv("terminals", ids->size())
          .kv("terminal_ids", fmt::format("[{}]", fmt::join(*ids, ", ")))
          .kv("single_label", debug_option(single_label))
          .kv("single_expr", debug_option(single_expr))
          .kv("states", dfa.num_states())
          .kv("transitions", dfa.transition_count())
          .ms("total_ms", clock.ms())
          .to_stderr();
    }
    const bool protected_ = residual_isolation && !ids->empty() && (*residual_isolation)[(*ids)[0]].has_value();
    return LexerComponent{*ids, std::move(dfa), protected_};
  });
}

Regex compile_terminal_partitions(const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
                                  const std::vector<std::uint32_t>& partition_ids,
                                  const std::optional<ResidualIsolation>& residual_isolation, bool adaptive) {
  const bool build_switch = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING") ||
                            base::env_present("KESTRIX_PROFILE_DYNAMIC_TOKENIZER_TOP");
  detail::Stopwatch total;
  const std::size_t t = exprs.size();
  if (partition_ids.size() != t) base::fail_internal_invariant("one lexer partition id is required per terminal");
  if (residual_isolation && residual_isolation->size() != t) {
    base::fail_internal_invariant("one residual isolation class entry is required per terminal");
  }
  if (labels && labels->size() != t) base::fail_internal_invariant("one profile label is required per terminal");
  if (t == 0) {
    return Regex{compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels({}, std::nullopt), false,
                                                    false)
                     .dfa};
  }
  std::map<std::uint32_t, std::vector<std::size_t>> partitions;
  for (std::size_t i = 0; i < t; ++i) partitions[partition_ids[i]].push_back(i);
  if (partitions.size() == 1) {
    return Regex{
        compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(exprs, labels), false, false).dfa};
  }

  detail::Stopwatch partition_clock;
  const double rewrite_ms = 0.0;
  if (residual_isolation) {
    for (const auto& [id, ids] : partitions) {
      std::optional<std::uint32_t> cls;
      bool with = false;
      bool without = false;
      for (std::size_t i : ids) {
        const auto& entry = (*residual_isolation)[i];
        if (!entry) {
          without = true;
          continue;
        }
        with = true;
        if (!cls) {
          cls = *entry;
        } else if (*cls != *entry) {
          base::fail_internal_invariant("one lexer partition cannot contain distinct protected residual classes");
        }
      }
      if (with && without) {
        base::fail_internal_invariant("one lexer partition cannot mix protected and unprotected residual coordinates");
      }
    }
  }
  detail::Stopwatch setup_clock;
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared = shared_duplicate_nested_group_op_cache(exprs, partitions);
  double prewarm_ms = 0.0;
  if (shared) {
    detail::Stopwatch prewarm_clock;
    prewarm_shared_duplicate_nested_group_ops(shared);
    prewarm_ms = prewarm_clock.ms();
  }
  const double setup_ms = setup_clock.ms() - prewarm_ms;
  detail::Stopwatch compile_clock;
  std::vector<LexerComponent> components =
      compile_partition_components(exprs, labels, partitions, residual_isolation, shared);
  const double compile_wall_ms = compile_clock.ms();
  if (build_switch) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer_partition_components_top")
        .kv("terminals", t)
        .kv("components", components.size())
        .ms("rewrite_ms", rewrite_ms)
        .ms("setup_ms", setup_ms)
        .ms("prewarm_ms", prewarm_ms)
        .ms("compile_wall_ms", compile_wall_ms)
        .ms("total_ms", rewrite_ms + setup_ms + prewarm_ms + compile_wall_ms)
        .to_stderr();
  }
  shared.reset();
  const double partition_compile_ms = partition_clock.ms();
  detail::Stopwatch adaptive_clock;
  (void)adaptive;  // Adaptive merging keeps the list until its construction lands.
  const double adaptive_ms = adaptive_clock.ms();
  if (components.size() == 1) return Regex{renumber_component(components[0], t)};

  detail::Stopwatch combine_clock;
  DFA root(1);
  root.ensure_group_capacity(t);
  BitSet futures(t);
  for (LexerComponent& comp : components) {
    if (comp.dfa.num_states() > 0) {
      for (std::uint64_t k : comp.dfa.states()[0].possible_future_group_ids.iter()) {
        if (k < comp.terminal_ids.size() && comp.terminal_ids[k] < t) futures.set(comp.terminal_ids[k]);
      }
    }
    std::vector<std::uint32_t> globals(comp.terminal_ids.begin(), comp.terminal_ids.end());
    const std::uint32_t start = root.append_rebased_component(std::move(comp.dfa), globals);
    root.add_epsilon_transition(0, start);
  }
  const double combine_ms = combine_clock.ms();
  detail::Stopwatch futures_clock;
  root.set_possible_future_group_ids(0, std::move(futures));
  const double futures_ms = futures_clock.ms();
  if (build_switch) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("partitioned_build terminals", t)
        .kv("partitions", partitions.size())
        .ms("partition_compile_ms", partition_compile_ms)
        .ms("adaptive_ms", adaptive_ms)
        .ms("combine_ms", combine_ms)
        .ms("futures_ms", futures_ms)
        .ms("total_ms", total.ms())
        .to_stderr();
  }
  return Regex{std::move(root)};
}

Regex build_regex_partitioned(const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids) {
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, std::nullopt, adaptive_lexer_enabled());
}
Regex build_regex_partitioned_with_adaptive(const std::vector<Expr>& exprs,
                                            const std::vector<std::uint32_t>& partition_ids, bool adaptive) {
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, std::nullopt, adaptive);
}
Regex build_regex_partitioned_with_profile_labels(const std::vector<Expr>& exprs,
                                                  const std::vector<std::uint32_t>& partition_ids,
                                                  const std::vector<std::string>& labels) {
  return compile_terminal_partitions(exprs, labels, partition_ids, std::nullopt, adaptive_lexer_enabled());
}
Regex build_regex_partitioned_with_residual_isolation(const std::vector<Expr>& exprs,
                                                      const std::vector<std::uint32_t>& partition_ids,
                                                      const ResidualIsolation& residual_isolation) {
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, residual_isolation, adaptive_lexer_enabled());
}
Regex build_regex_partitioned_with_profile_labels_and_adaptive(const std::vector<Expr>& exprs,
                                                               const std::vector<std::uint32_t>& partition_ids,
                                                               const std::vector<std::string>& labels, bool adaptive) {
  return compile_terminal_partitions(exprs, labels, partition_ids, std::nullopt, adaptive);
}
Regex build_regex_partitioned_with_adaptive_and_residual_isolation(const std::vector<Expr>& exprs,
                                                                   const std::vector<std::uint32_t>& partition_ids,
                                                                   bool adaptive,
                                                                   const ResidualIsolation& residual_isolation) {
  return compile_terminal_partitions(exprs, std::nullopt, partition_ids, residual_isolation, adaptive);
}
Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(
    const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids,
    const std::vector<std::string>& labels, const ResidualIsolation& residual_isolation) {
  return compile_terminal_partitions(exprs, labels, partition_ids, residual_isolation, adaptive_lexer_enabled());
}
Regex build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
    const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids,
    const std::vector<std::string>& labels, bool adaptive, const ResidualIsolation& residual_isolation) {
  return compile_terminal_partitions(exprs, labels, partition_ids, residual_isolation, adaptive);
}

}  // namespace kestrix::lexer
