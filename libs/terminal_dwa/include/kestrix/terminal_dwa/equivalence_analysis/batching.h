#pragma once
// Policy of the token-equivalence engine: the order in which analysed states
// are visited, how many go into one signature batch, and the switches that
// override these choices. The defaults bound the per-batch memory of the
// completion-depth rows (4 bytes per state and group).

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/terminal_dwa/equivalence_analysis/analysis_dfa.h"

namespace kestrix::terminal_dwa::equivalence {

// States with more distinct successors (over the byte classes, "none"
// counted as a value) first, so early batches split the most tokens; equal
// counts keep ascending state id.
std::vector<std::size_t> states_by_transition_diversity(const Dfa& dfa, std::span<const std::size_t> states);

// Off when KESTRIX_DISABLE_DIVERSITY_STATE_ORDER is set to anything but "",
// "0" or "false" (any case); read on every call.
bool diversity_state_order_enabled();

// At most 4000 states, within 4 MiB of completion rows (768 KiB from 8000
// tokens and 2000 states on).
std::size_t default_vocab_batch_size(std::size_t states, std::size_t groups, std::size_t tokens);

// KESTRIX_VOCAB_EQUIV_BATCH_SIZE: a trimmed decimal integer; unset,
// unparsable or 0 give none.
std::optional<std::size_t> vocab_batch_size_override();
// KESTRIX_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE, same rule.
std::optional<std::size_t> vocab_parallel_state_batch_size();

// States per group of the per-token path: a group's completion rows stay
// within 256 KiB. All states when KESTRIX_VOCAB_UNGROUPED_BATCH is on (read
// once per process), without groups, or below 2 states.
std::size_t vocab_state_group_size(std::size_t states, std::size_t groups);

// KESTRIX_VOCAB_SEQUENTIAL_TRIE_WORK_MAX (trimmed integer, 0 accepted):
// a batch covering every state is walked as one chunk when tokens x states
// stay within it (0: never). Default 10,000,000 on a one-thread pool, else
// 40,000.
std::size_t vocab_sequential_trie_work_max();
// KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH (flag): with a
// factor plan, one batch of every state when that work fits the limit above.
bool first_transition_factor_final_single_batch_enabled();

// KESTRIX_VOCAB_VERIFY_TOKEN_PAIR: two comma-separated trimmed integers.
std::optional<std::pair<std::size_t, std::size_t>> vocab_verify_token_pair_override();

// The entries of `order` whose `active` flag is set, in `order`'s order.
std::vector<std::size_t> active_indices_in_lexical_order(std::span<const std::size_t> order,
                                                         const std::vector<bool>& active);

}  // namespace kestrix::terminal_dwa::equivalence
