#pragma once
// Diagnostics of the token-equivalence engine, run after it formed its
// classes and only when switched on; each yields one profile line and
// changes nothing.
//
// - Pair verification recomputes, state by state and without signatures,
//   whether two tokens have equal observation words from every analysed
//   state, naming the first state (in the caller's ids) that separates them.
// - Row certification counts how many analysed states the final classes can
//   still tell apart: the row of a state is the words of one representative
//   per class; many equal rows mean fewer states would give the same classes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kestrix/terminal_dwa/equivalence_analysis/analysis_dfa.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

namespace kestrix::terminal_dwa::equivalence {

// "[kestrix/profile][vocab_pair_verify] ..." for tokens `left` and `right`
// over `states` (analysis-DFA ids) in batches of `batch` (0 as 1);
// `reported_states` names them in the caller's ids (same length and order).
std::string vocab_pair_verification_line(const Dfa& dfa, std::span<const std::string_view> strings, std::size_t left,
                                         std::size_t right, std::span<const std::size_t> states,
                                         std::span<const std::size_t> reported_states, std::size_t batch);
void log_vocab_pair_verification(const Dfa& dfa, std::span<const std::string_view> strings, std::size_t left,
                                 std::size_t right, std::span<const std::size_t> states,
                                 std::span<const std::size_t> reported_states, std::size_t batch);

// "[kestrix/profile][vocab_row_cert_diag] ..." for the first member of each
// of `classes` (each non-empty) over `states`.
std::string vocab_row_cert_line(const Dfa& dfa, std::span<const std::string_view> strings,
                                std::span<const std::size_t> states, std::size_t batch, const TokenClasses& classes);
void run_vocab_row_cert_diag(const Dfa& dfa, std::span<const std::string_view> strings,
                             std::span<const std::size_t> states, std::size_t batch, const TokenClasses& classes);

// KESTRIX_VOCAB_EQUIV_ROW_CERT_DIAG (flag, read once per process).
bool vocab_row_cert_diag_enabled();
// KESTRIX_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES (flag, read per call).
bool vocab_verify_token_pair_from_final_classes_enabled();

}  // namespace kestrix::terminal_dwa::equivalence
