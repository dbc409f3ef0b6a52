// Master proofs: the parts that do not depend on the walk's table (see
// master_proofs.h).
#include "runtime/dynamic_mask/master_proofs.h"

#include "kestrix/runtime/dynamic_mask_master_provers.h"

#include <deque>
#include <limits>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/tokenizer/terminal_residual.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::runtime::dynamic_mask {

std::optional<std::uint32_t> master_residual_ops(const DynamicMaskVocab& vocab, std::uint32_t radius,
                                                 bool whitespace) {
  if (!vocab.master_residual_ops || vocab.master_residual_ops->empty()) return std::nullopt;
  const std::uint64_t index =
      (whitespace ? 1u : 0u) + 2 * std::uint64_t{std::min<std::uint32_t>(vocab.master_max_safe_chars, radius)};
  if (index >= vocab.master_residual_ops->size()) return std::nullopt;
  return (*vocab.master_residual_ops)[index];
}

bool master_profitable(std::optional<std::uint32_t> residual, std::uint64_t ordinary_ops, std::uint64_t permille) {
  if (!residual) return false;
  const auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
  };
  return sat_mul(*residual, 1000) <= sat_mul(ordinary_ops, permille);
}

const DynamicMaskSliceTrie* master_slice(const DynamicMaskVocab& vocab, std::uint32_t cache_id) {
  return vocab.slice_by_cache_id(cache_id);
}

std::optional<MasterVerdict> master_if_profitable(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                  const DynamicMaskTrie& trie, const DynamicBranch& seed,
                                                  MasterVerdict proof) {
  const std::uint64_t ordinary = trie.full_walk_ops.size();
  const std::optional<std::uint32_t> residual = master_residual_ops(vocab, proof.safe_radius, proof.whitespace);
  const std::uint64_t permille = switches::config_master_max_residual_permille();
  const bool profitable = master_profitable(residual, ordinary, permille);
  if (switches::profile_master_profitability()) {
    const DynamicMaskSliceTrie* master = master_slice(vocab, DynamicMaskSliceTrie::kMasterSlice);
    fmt::print(stderr,
               "[kestrix/profile][config_master_profitability] generation={} source={} config={} safe_radius={} "
               "whitespace={} ordinary_ops={} master_ops={} residual_ops={} max_permille={} profitable={}\n",
               state.generation, seed.exact ? fmt::format("{}", *seed.exact) : std::string("None"), seed.config,
               proof.safe_radius, proof.whitespace, ordinary,
               master && master->trie ? master->trie->full_walk_ops.size() : 0,
               residual ? fmt::format("Some({})", *residual) : std::string("None"), permille, profitable);
  }
  if (!profitable) return std::nullopt;
  return proof;
}

MasterCounts& master_counts() {
  thread_local MasterCounts counts;
  return counts;
}

ds::U8Set slice_automaton_bytes(const terminal_dwa::VocabPartitionDfa& slice) {
  ds::U8Set out;
  for (std::uint32_t k = 0; k < slice.num_states(); ++k) {
    if (!master_detail::slice_live(slice, k)) continue;
    for (unsigned b = 0; b < 256; ++b) {
      if (master_detail::slice_step(slice, k, static_cast<std::uint8_t>(b))) out.insert(static_cast<std::uint8_t>(b));
    }
  }
  return out;
}

std::optional<bool> exclusion_left_slice_prefix_live(const lexer::Tokenizer& tok, std::uint32_t state,
                                                     std::uint32_t terminal,
                                                     const terminal_dwa::VocabPartitionDfa& slice,
                                                     std::uint32_t budget) {
  const std::optional<lexer::TerminalExclusionContinuation> c = tok.terminal_exclusion_continuation(state, terminal);
  if (!c) return std::nullopt;
  const lexer::DFA* left = tok.terminal_exclusion_left_dfa(terminal);
  if (left == nullptr || c->left_state >= left->num_states()) return std::nullopt;
  // Live: not accepting (the kept language would be complete) and able to
  // reach its language (group 0).
  const auto live = [&](std::uint32_t q) {
    const lexer::DFAState& st = left->state(q);
    return st.finalizers.is_empty() && st.possible_future_group_ids.contains(0);
  };
  if (!live(c->left_state)) return false;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  absl::flat_hash_set<std::uint64_t> expanded;
  queue.emplace_back(0, c->left_state);
  std::uint32_t steps = 0;
  while (!queue.empty()) {
    const auto [s, q] = queue.front();
    queue.pop_front();
    if (!expanded.insert((std::uint64_t{s} << 32) | q).second) continue;
    for (unsigned b = 0; b < 256; ++b) {
      const std::optional<std::uint32_t> s2 = master_detail::slice_step(slice, s, static_cast<std::uint8_t>(b));
      if (!s2) continue;
      if (++steps > budget) return std::nullopt;
      const std::optional<std::uint32_t> q2 = left->step(q, static_cast<std::uint8_t>(b));
      if (!q2 || *q2 >= left->num_states() || !live(*q2)) return false;
      if (!expanded.contains((std::uint64_t{*s2} << 32) | *q2)) queue.emplace_back(*s2, *q2);
    }
  }
  return true;
}

ds::U8Set slice_first_bytes(const terminal_dwa::VocabPartitionDfa& slice) {
  ds::U8Set out;
  if (!master_detail::slice_live(slice, 0)) return out;
  for (unsigned b = 0; b < 256; ++b) {
    if (master_detail::slice_step(slice, 0, static_cast<std::uint8_t>(b))) out.insert(static_cast<std::uint8_t>(b));
  }
  return out;
}

std::uint64_t verify_prepared_master_provers(const DynamicMaskVocab& vocab, const lexer::Tokenizer& tok,
                                             const terminal_dwa::VocabPartitionDfa& safe,
                                             const terminal_dwa::VocabPartitionDfa& whitespace,
                                             std::uint16_t max_safe_chars) {
  TokenizerStepTable table{tok};
  std::uint64_t compared = 0;
  const auto disagree = [] { base::stop("batched master proof disagrees with per-source exact proof"); };
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    if (tok.state_has_epsilon_transitions(s) || tok.state_is_virtual_runtime(s)) continue;
    for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
      for (std::uint32_t v = 0; v < 2; ++v) {
        const std::optional<bool> prepared = vocab.prepared_master_proof_result(s, v, t);
        if (!prepared) continue;
        const std::optional<bool> direct = direct_slice_prefix_contained(table, s, t, v == 0 ? safe : whitespace);
        if (!direct) continue;
        ++compared;
        if (*direct != *prepared) disagree();
      }
      if (max_safe_chars == 0) continue;
      const std::optional<std::uint16_t> radius = vocab.prepared_safe_radius(s, t);
      if (!radius && !vocab.prepared_master_proof_result(s, 0, t)) continue;
      const std::optional<std::uint32_t> direct = direct_slice_repeat_radius(table, s, t, safe, max_safe_chars);
      if (!direct) continue;
      ++compared;
      if (*direct != radius.value_or(0)) disagree();
    }
  }
  return compared;
}

namespace master_detail {

std::vector<std::optional<std::uint32_t>> slice_distances(const terminal_dwa::VocabPartitionDfa& slice) {
  return slice_acceptance_distances(slice);
}

}  // namespace master_detail
}  // namespace kestrix::runtime::dynamic_mask
