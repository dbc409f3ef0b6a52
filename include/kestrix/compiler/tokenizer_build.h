// The compile tokenizer: grammar terminals to byte-level expressions, the
// assignment of terminals to lexer partitions (one lexer component each), the
// choice of partitioned build, and the dynamic compile's tokenizer lane with
// its physical layouts.
//
// Environment switches are read on every call (none is cached), so a test or
// a caller can change them between compiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/error.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/synth/state_volume.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::compiler {

// ----- terminals and partitions -----

// Literal: its bytes; pattern: the parsed pattern; expression: a copy; special
// token: an empty choice (matches no byte string).
lexer::Expr terminal_expr(const grammar::Terminal& terminal);

// One optional class per terminal (by position), from
// GrammarDef::residual_isolation_classes.
std::vector<std::optional<std::uint32_t>> lexer_residual_isolation_classes(const grammar::GrammarDef& grammar);

// One partition id per terminal, dense from 0 in order of first appearance of
// the partition key: "terminal:{i}" with `singletons`, else
// "residual-isolation:{class}", else "named:{name}", else "default". Stops
// with "one residual-isolation entry is required per terminal" when the class
// list does not have one entry per terminal.
std::vector<std::uint32_t> lexer_partition_ids_with_residual_classes(
    const grammar::GrammarDef& grammar, bool singletons,
    const std::vector<std::optional<std::uint32_t>>& residual_classes);

// The minimum size of a literal group that keeps its shared partition in the
// hybrid layout: KESTRIX_DYNAMIC_LITERAL_GROUP_MIN_SIZE (decimal, default 64,
// 0 taken as 1).
std::uint64_t dynamic_literal_group_min_size();

// The dynamic hybrid layout (when `hybrid`): every non-literal terminal and
// every literal of a small group (fewer literals in its partition than the
// minimum) is a partition of its own; literals of large groups share their
// named (or the default) partition; residual classes win over everything.
// Without `hybrid`, lexer_partition_ids_with_residual_classes without
// singletons.
std::vector<std::uint32_t> lexer_partition_ids_dynamic_hybrid(
    const grammar::GrammarDef& grammar, const std::vector<std::optional<std::uint32_t>>& residual_classes,
    bool hybrid);

// KESTRIX_LEXER_ADAPTIVE when set (as a switch), else whether
// KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH is set at all.
bool lexer_adaptive_enabled();

// ----- shared terminal factoring -----

// One factored expression per terminal, in terminal order. Shared
// sub-expressions used by several terminals (or nested inside such) are
// factored once and reused.
std::vector<lexer::Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar);

// Whether the walk from `expr` visits at least `budget` nodes (shared nodes
// counted at every use); `budget` is consumed as the walk goes.
bool expression_tree_reaches_budget(const lexer::Expr& expr, std::uint64_t& budget);
bool expression_contains_intersection(const lexer::Expr& expr);

// ----- compile tokenizers -----

// Adaptive mode of the partitioned builders: 0 off, 1 on, 2 the builders'
// own default.
inline constexpr std::uint8_t kAdaptiveDefault = 2;

// The static compile's tokenizer: factored expressions, partitions with
// residual classes (singletons under KESTRIX_LEXER_SINGLETONS).
lexer::Tokenizer build_tokenizer(const grammar::GrammarDef& grammar);
// build_tokenizer with adaptive 2; otherwise the unfactored expressions with
// the given adaptive mode.
lexer::Tokenizer build_ordinary_compile_tokenizer(const grammar::GrammarDef& grammar, std::uint8_t adaptive);

lexer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    const std::vector<lexer::Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
    const std::vector<std::uint32_t>& partition_ids,
    const std::optional<std::vector<std::optional<std::uint32_t>>>& residual_classes, std::uint8_t adaptive,
    bool product_trace_default_on, bool pass_through);

// A single combined (unpartitioned) build.
lexer::Tokenizer build_tokenizer_from_exprs(const std::vector<lexer::Expr>& exprs,
                                            const std::optional<std::vector<std::string>>& labels);

// The residual strategy of the partitioned build, decided from the partition
// topology and the switches (exposed for its profile line and tests).
struct ResidualStrategy {
  std::size_t partitions = 0;
  std::size_t singleton_partitions = 0;
  bool product_trace = false;
  bool direct = false;
  bool direct_by_partition_topology = false;
};
ResidualStrategy choose_residual_strategy(const std::vector<std::uint32_t>& partition_ids,
                                          bool product_trace_default_on);

// ----- the dynamic tokenizer lane -----

struct DynamicTokenizerTriple {
  lexer::Tokenizer tokenizer;
  // Quotient tokenizer and, per state of `tokenizer`, the quotient state.
  std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> mask_token_quotient;
  // Virtual runtimes do not exist yet: always false.
  bool has_virtual_residual_mask_projection = false;
  double tokenizer_ms = 0;
};

// The tokenizer of one dynamic compile from the prepared grammar and one
// factored expression per terminal. Errors are Compilation errors of the
// virtual build; physical builds report none (their stops propagate).
base::Fallible<DynamicTokenizerTriple> build_dynamic_tokenizer_lane(
    const grammar::GrammarDef& grammar, const std::vector<lexer::Expr>& exprs, bool has_large_repeat,
    const vocab::Vocab& vocab, bool finalize_runtime, bool profiling);

// A tokenizer serving giant or bounded-code terminals with virtual runtimes,
// or none when no virtual tokenizer applies (the caller builds a physical one).
base::Fallible<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const grammar::GrammarDef& grammar, const std::vector<lexer::Expr>& exprs, bool preserve_coordinates);

// The set of bytes an expression can read.
ds::U8Set expression_byte_support(const lexer::Expr& expr);
// The number of expressions whose support contains every byte of `bytes`.
std::size_t dynamic_direct_residual_master_prover_candidate_count(const std::vector<lexer::Expr>& exprs,
                                                                  const ds::U8Set& bytes);

// Fresh residual classes for the given terminals, numbered from one past the
// largest class present (0 when none). Stops with "residual isolation class id
// overflow" when a class past 4294967295 would be needed.
void assign_fresh_residual_classes(std::vector<std::optional<std::uint32_t>>& classes,
                                   const std::vector<std::size_t>& terminals);

// ----- settings of the dynamic lane (read on every call) -----
namespace lane_settings {
// A projection switch: off only when the trimmed value is exactly "0", "no",
// "off" or "false" (case-sensitive); unset, empty or anything else is on.
bool projection_switch_on(std::string_view name);
// KESTRIX_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES: default
// 1048576 when unset or unparsable; 0 stays 0.
std::uint64_t projection_dense_state_budget();
// KESTRIX_DYNAMIC_LEXER_MAX_SOURCE_STATES as a u32: unset, unparsable, out of
// range or 0 gives 1.
std::uint32_t determinization_source_state_limit();
// KESTRIX_DYNAMIC_LEXER_MAX_STATES: unset, unparsable or 0 gives 8192.
std::uint64_t determinization_max_states();
// KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES: default 32;
// 0 stays 0.
std::uint64_t master_prover_min_candidates();
}  // namespace lane_settings

// The master-prover gate of large hybrid grammars: whether the partitioned
// build asks for the product trace by default.
bool dynamic_direct_residual_master_prover_gate(const std::vector<lexer::Expr>& exprs, const vocab::Vocab& vocab,
                                                bool hybrid);

namespace pm_profile {
// KESTRIX_PROFILE_COMPILE_SUMMARY as a switch: on unless unset or "", "0",
// "no", "off", "false" (trimmed, case folded). Read on every call.
bool profile_summary_enabled();
}  // namespace pm_profile

// Where the estimate lives: the lexer library (kestrix/lexer/automata/lexer/synth/state_volume.h).
using lexer::estimated_synthesis_state_volume;

}  // namespace kestrix::compiler
