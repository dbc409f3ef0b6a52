// Compile tokenizers: the partitioned build of a grammar's terminals and the
// choice among its residual strategies.
//
// Three roads differ in how per-terminal residual coordinates are obtained:
// the direct road (every terminal compiled to its own DFA, in parallel), the
// product-trace road (coordinates read off the product build) and the
// ordinary road (the plain partitioned builders). The strategy is decided
// from the partition topology and the switches; the direct and product-trace
// builders of the lexer library are not available yet, so both roads decline
// and the ordinary road runs, exactly as it does when those builders decline.
//
// Cost: dominated by the lexer builders; everything here is linear in the
// number of terminals.
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/env.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/assembly/partitions.h"
#include "tokenizer_internal.h"

namespace kestrix::compiler {

namespace {

using clock = std::chrono::steady_clock;

double ms_since(clock::time_point t) { return std::chrono::duration<double, std::milli>(clock::now() - t).count(); }

constexpr std::size_t kDirectTopologyMinTerminals = 48;
constexpr std::size_t kDirectTopologyMinPartitions = 48;

std::size_t distinct_ids(const std::vector<std::uint32_t>& ids) {
  return std::set<std::uint32_t>(ids.begin(), ids.end()).size();
}

// The partition layout, one line per partition in id order.
void print_partition_layout(const grammar::GrammarDef& grammar, const std::vector<std::uint32_t>& ids,
                            const std::vector<std::string>& labels) {
  std::map<std::uint32_t, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < ids.size(); ++i) members[ids[i]].push_back(i);
  for (const auto& [id, terminals] : members) {
    std::set<std::string> names;
    std::vector<std::string> member_labels;
    for (std::size_t t : terminals) {
      auto it = grammar.lexer_partitions.find(static_cast<std::uint32_t>(t));
      names.insert(it == grammar.lexer_partitions.end() ? std::string("<default>") : it->second);
      member_labels.push_back(labels[t]);
    }
    std::vector<std::string> quoted;
    for (const std::string& n : names) quoted.push_back(fmt::format("\"{}\"", n));
    print_profile_line(fmt::format("[kestrix/profile][tokenizer] lexer_partition id={} names={{{}}} terminals={} labels=[{}]",
                                   id, fmt::join(quoted, ", "), terminals.size(), fmt::join(member_labels, ", ")));
  }
}

// The builders that would take residual coordinates from precompiled
// terminal DFAs or from the product trace are not part of the lexer library
// yet; they decline, which the caller answers with the ordinary road.
std::optional<lexer::Tokenizer> build_partitioned_tokenizer_from_precompiled_terminal_dfas() { return std::nullopt; }
std::optional<lexer::Tokenizer> build_partitioned_tokenizer_with_product_trace_terminal_residuals() {
  return std::nullopt;
}

lexer::Regex ordinary_partitioned_regex(const std::vector<lexer::Expr>& exprs,
                                        const std::optional<std::vector<std::string>>& labels,
                                        const std::vector<std::uint32_t>& ids,
                                        const std::optional<std::vector<std::optional<std::uint32_t>>>& classes,
                                        std::uint8_t adaptive) {
  if (adaptive == kAdaptiveDefault) {
    if (labels && classes) {
      return lexer::build_regex_partitioned_with_profile_labels_and_residual_isolation(exprs, ids, *labels, *classes);
    }
    if (labels) return lexer::build_regex_partitioned_with_profile_labels(exprs, ids, *labels);
    if (classes) return lexer::build_regex_partitioned_with_residual_isolation(exprs, ids, *classes);
    return lexer::build_regex_partitioned(exprs, ids);
  }
  const bool on = adaptive != 0;
  if (labels && classes) {
    return lexer::build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(exprs, ids, *labels,
                                                                                                 on, *classes);
  }
  if (labels) return lexer::build_regex_partitioned_with_profile_labels_and_adaptive(exprs, ids, *labels, on);
  if (classes) return lexer::build_regex_partitioned_with_adaptive_and_residual_isolation(exprs, ids, on, *classes);
  return lexer::build_regex_partitioned_with_adaptive(exprs, ids, on);
}

}  // namespace

ResidualStrategy choose_residual_strategy(const std::vector<std::uint32_t>& partition_ids,
                                          bool product_trace_default_on) {
  constexpr std::string_view kProductTrace = "KESTRIX_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS";
  ResidualStrategy s;
  const bool requested = product_trace_default_on ? base::env_flag_enabled_by_default(kProductTrace)
                                                  : base::env_flag_enabled(kProductTrace);
  if (partition_ids.size() >= kDirectTopologyMinTerminals && requested) {
    std::map<std::uint32_t, std::size_t> uses;
    for (std::uint32_t id : partition_ids) ++uses[id];
    s.partitions = uses.size();
    for (const auto& [id, n] : uses) s.singleton_partitions += n == 1 ? 1 : 0;
    s.direct_by_partition_topology =
        s.partitions >= kDirectTopologyMinPartitions && 10 * s.singleton_partitions >= 9 * s.partitions;
    if (!s.direct_by_partition_topology) s.partitions = s.singleton_partitions = 0;
  }
  s.product_trace = requested && !s.direct_by_partition_topology;
  s.direct = (base::env_flag_enabled("KESTRIX_L1_DIRECT_TERMINAL_RESIDUALS") || s.direct_by_partition_topology) &&
             !s.product_trace;
  return s;
}

lexer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    const std::vector<lexer::Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
    const std::vector<std::uint32_t>& partition_ids,
    const std::optional<std::vector<std::optional<std::uint32_t>>>& residual_classes, std::uint8_t adaptive,
    bool product_trace_default_on, bool pass_through) {
  (void)pass_through;  // only the product-trace builder reads it
  const bool detail = base::env_present("KESTRIX_PROFILE_TOKENIZER_DETAIL");
  const auto start = clock::now();
  const std::size_t n = partition_ids.size();

  const ResidualStrategy strategy = choose_residual_strategy(partition_ids, product_trace_default_on);
  if (detail || base::env_present("KESTRIX_PROFILE_L1_IMPLEMENTATIONS")) {
    print_profile_line(fmt::format(
        "[kestrix/profile][l1_residual_strategy] partitions={} singleton_partitions={} product_trace={} direct={} "
        "direct_by_partition_topology={}",
        strategy.partitions, strategy.singleton_partitions, strategy.product_trace, strategy.direct,
        strategy.direct_by_partition_topology));
  }

  // The direct road would first compile every terminal to its own DFA; with
  // no builder to take those DFAs the work would be thrown away, so it is not
  // started. Both roads decline and fall through to the ordinary road.
  std::optional<lexer::Tokenizer> special;
  if (strategy.direct) special = build_partitioned_tokenizer_from_precompiled_terminal_dfas();
  if (!special && strategy.product_trace) special = build_partitioned_tokenizer_with_product_trace_terminal_residuals();
  if (special) return std::move(*special);

  auto shared_exprs = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  lexer::Regex regex = ordinary_partitioned_regex(exprs, labels, partition_ids, residual_classes, adaptive);
  if (detail) {
    print_profile_line(fmt::format(
        "[kestrix/profile][tokenizer] partitioned_build_done terminals={} partitions={} elapsed_ms={:.3f} "
        "final_states={} final_transitions={}",
        n, distinct_ids(partition_ids), ms_since(start), regex.dfa.num_states(), regex.num_transitions()));
  }
  return std::move(regex).into_tokenizer(static_cast<std::uint32_t>(n), std::move(shared_exprs));
}

lexer::Tokenizer build_tokenizer(const grammar::GrammarDef& grammar) {
  const bool timing = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  const bool detail =
      base::env_present("KESTRIX_PROFILE_TOKENIZER_DETAIL") || base::env_present("KESTRIX_PROFILE_TOKENIZER_TRACE");
  const auto start = clock::now();
  std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(grammar);
  if (timing) {
    print_profile_line(fmt::format("[kestrix/profile][tokenizer] factor_terminals terminals={} elapsed_ms={:.3f}",
                                   exprs.size(), ms_since(start)));
  }
  std::vector<std::string> labels = terminal_labels(grammar);
  if (detail) print_profile_line(fmt::format("[kestrix/profile][tokenizer] terminals={}", grammar.terminals.size()));
  const bool singletons = base::env_flag("KESTRIX_LEXER_SINGLETONS", false);
  auto classes = lexer_residual_isolation_classes(grammar);
  const auto ids = lexer_partition_ids_with_residual_classes(grammar, singletons, classes);
  if (detail) print_partition_layout(grammar, ids, labels);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::move(labels), ids,
                                                                        std::move(classes), kAdaptiveDefault,
                                                                        /*product_trace_default_on=*/false,
                                                                        /*pass_through=*/true);
}

lexer::Tokenizer build_ordinary_compile_tokenizer(const grammar::GrammarDef& grammar, std::uint8_t adaptive) {
  if (adaptive == kAdaptiveDefault) return build_tokenizer(grammar);
  std::vector<lexer::Expr> exprs;
  exprs.reserve(grammar.terminals.size());
  for (const grammar::Terminal& t : grammar.terminals) exprs.push_back(terminal_expr(t));
  auto classes = lexer_residual_isolation_classes(grammar);
  const auto ids = lexer_partition_ids_with_residual_classes(grammar, false, classes);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, terminal_labels(grammar), ids,
                                                                        std::move(classes), adaptive,
                                                                        /*product_trace_default_on=*/false,
                                                                        /*pass_through=*/true);
}

lexer::Tokenizer build_tokenizer_from_exprs(const std::vector<lexer::Expr>& exprs,
                                            const std::optional<std::vector<std::string>>& labels) {
  const bool detail = base::env_present("KESTRIX_PROFILE_TOKENIZER_DETAIL");
  const auto start = clock::now();
  if (detail) {
    print_profile_line(fmt::format("[kestrix/profile][tokenizer] combined_build_start terminals={} labels={} ",
                                   exprs.size(), labels ? labels->size() : 0));
  }
  lexer::Regex regex = labels ? lexer::build_regex_with_profile_labels(exprs, labels) : lexer::build_regex(exprs);
  if (detail) {
    print_profile_line(fmt::format(
        "[kestrix/profile][tokenizer] combined_build_done terminals={} elapsed_ms={:.3f} final_states={} "
        "final_transitions={}",
        exprs.size(), ms_since(start), regex.dfa.num_states(), regex.num_transitions()));
  }
  return std::move(regex).into_tokenizer(static_cast<std::uint32_t>(exprs.size()),
                                         std::make_shared<const std::vector<lexer::Expr>>(exprs));
}

std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar) {
  std::vector<std::string> labels;
  labels.reserve(grammar.terminals.size());
  for (std::size_t i = 0; i < grammar.terminals.size(); ++i) {
    labels.push_back(grammar::terminal_display_name(grammar, static_cast<std::uint32_t>(i)));
  }
  return labels;
}

}  // namespace kestrix::compiler
