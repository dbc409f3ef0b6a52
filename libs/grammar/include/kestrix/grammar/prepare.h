// Grammar preparation pipelines: the fixed sequences of flat-grammar passes
// that run before the tokenizer and the LR table are built.
//
// The normalisers belong to the grammar-analysis library, which comes after
// this one in the dependency order. The pipelines therefore take them as a
// GrammarNormalizers value that the compile pipeline fills from that
// library. The seam is explicit:
//   - the dynamic and parser-lane pipelines skip their normalisation step
//     when the normaliser they would call is absent (every other pass keeps
//     the language, so the result is still a correct, if unnormalised,
//     grammar; this is how grammars built in code are prepared until the
//     analysis library lands);
//   - the static and vocabulary-partition pipelines need every normaliser
//     they call and stop with an internal-invariant error naming the first
//     one that is missing.
//
// Settings, read at every call: KESTRIX_PROFILE_COMPILE and
// KESTRIX_PROFILE_COMPILE_SUMMARY (presence) turn the stage timing lines on;
// KESTRIX_SKIP_IDENTICAL_NT_MERGE (trimmed, exactly "1", "on", "yes" or
// "true") skips both merge loops of the static pipeline;
// KESTRIX_MAX_RUNTIME_REDUCTION_LEN (digits with an optional leading "+", no
// trimming; anything else gives 5) is the reduction bound.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::grammar {

struct GrammarNormalizers {
  using RulesInPlace = std::function<void(std::vector<Rule>&, std::uint32_t start)>;
  // Null productions inlined, right recursion eliminated, hidden left
  // recursion and duplicates removed, to a fixed point.
  RulesInPlace normalize_grammar;
  // The dynamic compile's normalisation.
  RulesInPlace normalize_dynamic_glr_grammar;
  std::function<bool(const std::vector<Rule>&)> has_indirect_left_recursion;
  std::function<std::vector<Rule>(const std::vector<Rule>&, std::uint32_t num_nonterminals)> inline_null_productions;
  std::function<std::vector<Rule>(const std::vector<Rule>&, std::uint32_t start)> merge_identical_nonterminals;
  std::function<void(std::vector<Rule>&, const std::function<std::uint32_t()>& fresh_id)> eliminate_right_recursion;
};

// The reduction bound L from KESTRIX_MAX_RUNTIME_REDUCTION_LEN.
std::size_t max_runtime_reduction_len_from_env();

GrammarDef prepare_grammar_transforms_only(GrammarDef grammar, const GrammarNormalizers& normalizers);

GrammarDef prepare_dynamic_glr_transforms_impl(GrammarDef grammar, bool use_dynamic_normaliser,
                                               const GrammarNormalizers& normalizers = {});

// The second value is what the final compaction returned (true when the
// terminals were renumbered or merged).
std::pair<GrammarDef, bool> prepare_dynamic_parser_after_terminal_domain_impl(
    GrammarDef grammar, bool use_dynamic_normaliser, const GrammarNormalizers& normalizers = {});

GrammarDef prepare_grammar_for_vocab_partition(GrammarDef grammar, const GrammarNormalizers& normalizers);

}  // namespace kestrix::grammar
