#pragma once
// The first-transition factorisation: a cheap preliminary partition of the
// vocabulary that the token-equivalence engine may finish instead of the
// whole vocabulary.
//
// Every token whose first byte lies in one byte class takes each analysed
// state to the same successor after one byte. So tokens are bucketed by the
// class of their first byte, each bucket's distinct successors are computed
// once, and the rest of every token is walked only from those successors,
// which are usually far fewer than the analysed states. Tokens of one bucket
// with equal signatures there are equivalent from every analysed state; the
// engine then compares one representative per preliminary class from all
// states, which also merges classes of different first bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/terminal_dwa/equivalence_analysis/analysis_dfa.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

namespace kestrix::terminal_dwa::equivalence {

struct FirstTransitionFactorPlan {
  // Preliminary classes, each ascending, ordered by first member; every
  // token lies in exactly one.
  TokenClasses classes;
  std::vector<std::size_t> representatives;       // first token of each class
  std::vector<std::size_t> representative_class;  // class at a representative, ~0 elsewhere
  std::size_t semantic_buckets = 0;               // non-empty first-byte-class buckets
  std::size_t factored_buckets = 0;               // walks, after merging equal target lists
  std::size_t min_bucket_tokens = 0;
  std::size_t source_state_buckets_before = 0;  // sum of analysed states over factored buckets
  std::size_t source_state_buckets_after = 0;   // sum of distinct successors over them
  std::size_t full_state_token_pairs = 0;
  std::size_t preliminary_state_token_pairs = 0;
  std::size_t preliminary_classes = 0;
  double setup_ms = 0.0;
  double signature_cpu_ms = 0.0;
  double grouping_cpu_ms = 0.0;
  TrieWalkStats stats;
  bool parallel_buckets = false;
};

// The preliminary partition of `strings` over `states` (analysis-DFA states),
// or none when it would not pay: the trie walk disabled, fewer than 2 tokens
// or states, an empty token, no bucket of min_bucket_tokens tokens, as many
// classes as tokens, or (mode 1, automatic) a work ratio above the limit.
// Any mode other than 0 and 1 is forced: no work-ratio guard. A missing
// lexical order is an internal invariant failure.
std::optional<FirstTransitionFactorPlan> try_first_transition_factor_plan(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> states,
    const std::vector<std::size_t>* lexical_order, bool profile, std::uint8_t mode);

// The state quotient under which every state's row over the active byte
// classes (one flag per class) and its output (dead flag, finalizers,
// futures) agree, refined once more over the first classes of the targets
// unless KESTRIX_VOCAB_LITERAL_ROW_COARSENING_ROUNDS is a valid 0. Class per
// state and, per class, its smallest state; none when the DFA has no states
// or the mask does not have one flag per byte class.
struct LiteralRowQuotient {
  std::vector<std::uint32_t> state_class;
  std::vector<std::size_t> class_representative;
};
std::optional<LiteralRowQuotient> exact_literal_state_row_quotient(const Dfa& dfa, std::span<const bool> active_classes,
                                                                   bool profile);

// ---- switches of the factorisation (read on every plan) -------------------
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR: unset, or anything but "", "0", "no",
// "off", "false" (trimmed, any case): on.
bool first_transition_factor_enabled();
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO: a finite real > 0.
std::optional<double> first_transition_factor_max_work_ratio_override();
// The override, else 0.1 when the moderate extension applies, else 0.05.
double first_transition_factor_max_work_ratio(std::size_t strings, std::size_t states, std::size_t groups);
// 1024 to 8192 strings and every state within one default batch.
bool first_transition_factor_moderate_extension_enabled(std::size_t strings, std::size_t states, std::size_t groups);
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS: default 2, never below 2.
std::size_t first_transition_factor_min_bucket_tokens();
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE: default 1024, 0 = no split.
std::size_t first_transition_factor_token_chunk_size();
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK: default 8,000,000.
std::size_t first_transition_factor_token_chunk_min_work();
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS: unset, on or off.
std::optional<bool> first_transition_factor_parallel_buckets_override();
// Off when KESTRIX_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT is on.
bool first_transition_literal_row_quotient_enabled();
// KESTRIX_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK: default 8,000,000.
std::size_t first_transition_literal_row_quotient_max_work();
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE (flag).
bool first_transition_factor_strict_reference_enabled();

}  // namespace kestrix::terminal_dwa::equivalence
