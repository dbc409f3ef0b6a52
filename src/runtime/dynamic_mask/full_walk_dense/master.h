// Master proofs in the dense walk: the same slice proofs the generic walks
// take (master_proofs.h), stepped over the dense walk's own table.
//
// What: before the walk, a verdict that the safe-string slice (up to a
// radius, or whole) and perhaps the whitespace slice are allowed. With one
// root the proof is that root's, behind a candidate gate: at most 2
// candidate terminals (8 when the vocabulary has prepared prover rows for
// the root's exact state), since every candidate may cost a search. With
// several roots the decision is their union (the mask is the union of what
// every root allows): the safe-string slice is whole when one root proves
// it, else the largest radius any root proves; whitespace when one root
// proves it. Every root must then have an exact state and no pending guard.
// A verdict is taken when the walk it leaves pays (the permille setting);
// the walk then starts the mask from the master row of the verdict (the
// tokens of the covered root groups) and walks the master trie, passing
// over the groups the row already decides.
//
// Why it is safe: the proofs step the cells the walk itself would step, so
// a verdict only lets the walk skip tokens it would have allowed; a search
// over its budget proves nothing.
//
// Failure: every missing piece (no master slice or row, a master trie
// deeper than the walk's slots, a quotiented vocabulary) declines, and the
// ordinary walk runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/table.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "runtime/dynamic_mask/seeding.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

// The candidate limits of the one-root gate (master_proofs.h, MasterGate).
inline constexpr std::size_t kMasterCandidates = 2;
inline constexpr std::size_t kMasterPreparedCandidates = 8;

// The proofs' view of a dense table: a cell is the entry's target (a dead
// entry or a state past the table is none); a coordinate is memoised in the
// vocabulary only when it is a tokenizer state (subset states are not).
template <DenseWalkTable T>
class DenseProofTable {
 public:
  explicit DenseProofTable(const T& table) : t_(table) {}

  std::optional<CellStep> cell(std::uint32_t s, std::uint8_t b) const {
    if (s >= t_.num_states()) return std::nullopt;
    const auto e = t_.entry(s, b);
    if (e == T::kDead) return std::nullopt;
    return CellStep{T::target(e), (e & T::kFinalizing) != 0};
  }
  bool future_contains(std::uint32_t s, std::uint32_t terminal) const {
    return s < t_.num_states() && t_.futures(s).contains(terminal);
  }
  TerminalList matched_terminals(std::uint32_t s) const {
    if (s >= t_.num_states()) return {};
    const MatchedTerminals m = t_.matched_terminals(s);
    return TerminalList(m.begin(), m.end());
  }
  const lexer::Tokenizer& tokenizer() const { return t_.tokenizer(); }
  std::optional<std::uint32_t> memo_state(std::uint32_t s) const {
    if (s < t_.tokenizer().num_states() && s < t_.num_states()) return s;
    return std::nullopt;
  }

 private:
  const T& t_;
};

// A master the walk takes: the verdict, the trie it walks instead and the
// row its mask starts from.
struct DenseMaster {
  MasterVerdict verdict;
  const DynamicMaskTrie* trie = nullptr;
  std::span<const std::uint32_t> row;
};

// The one-root gate's candidate limit for a root with exact state `exact`.
inline std::size_t dense_master_candidate_limit(const DynamicMaskVocab& vocab, std::optional<std::uint32_t> exact) {
  const auto& ids = vocab.prepared_master_prover_row_ids;
  if (exact && ids && std::uint64_t{*exact} * 2 + 1 < ids->size()) return kMasterPreparedCandidates;
  return kMasterCandidates;
}

// The union of the roots' proofs, or none when a root has a pending guard
// or no exact state, or no root proves anything.
template <DenseWalkTable T>
std::optional<MasterVerdict> dense_precollapse_decision(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                        std::span<const DynamicBranch> roots,
                                                        FullWalkParserCache& cache, const T& table) {
  if (roots.empty()) return std::nullopt;
  for (const DynamicBranch& r : roots) {
    if (r.memories || !r.exact) return std::nullopt;
  }
  DenseProofTable<T> proofs(table);
  const std::span<const std::uint32_t> nodes = cache.roots();
  std::optional<MasterVerdict> out;
  for (std::size_t i = 0; i < roots.size() && i < nodes.size(); ++i) {
    const std::optional<MasterVerdict> p = master_root_proof(state, vocab, roots[i], nodes[i], cache, proofs);
    if (!p) continue;
    if (!out) out = MasterVerdict{};
    out->safe_radius = std::max(out->safe_radius, p->safe_radius);
    out->whitespace = out->whitespace || p->whitespace;
  }
  return out;
}

// The master of one dense walk, or none. `trie` is the trie the walk was
// given; `max_parent_depth` the deepest parent the walk's slots hold.
template <DenseWalkTable T>
std::optional<DenseMaster> dense_master(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                        const DynamicMaskTrie& trie, std::span<const DynamicBranch> roots,
                                        FullWalkParserCache& cache, const T& table, std::uint16_t max_parent_depth) {
  if (roots.empty() || vocab.grammar_quotiented) return std::nullopt;
  const DynamicMaskSliceTrie* master = master_slice(vocab, DynamicMaskSliceTrie::kMasterSlice);
  if (!master || !master->trie || master->trie->full_walk_max_parent_depth > max_parent_depth ||
      !vocab.master_admitted_words) {
    return std::nullopt;
  }
  std::optional<MasterVerdict> proof;
  if (roots.size() == 1) {
    if (switches::disable_generic_master_proof() || cache.roots().empty()) return std::nullopt;
    DenseProofTable<T> proofs(table);
    MasterGate gate;
    gate.limit = dense_master_candidate_limit(vocab, roots[0].exact);
    gate.first_bytes = !switches::disable_generic_master_first_bytes();
    gate.diag = switches::diag_candidate_gates();
    proof = master_root_proof(state, vocab, roots[0], cache.roots()[0], cache, proofs, &gate);
  } else {
    if (switches::disable_precollapse_master()) return std::nullopt;
    proof = dense_precollapse_decision(state, vocab, roots, cache, table);
  }
  if (!proof) return std::nullopt;
  const MasterVerdict proven = *proof;
  proof = master_if_profitable(state, vocab, trie, roots[0], proven);
  if (switches::diag_candidate_gates()) {
    const std::optional<std::uint32_t> residual = master_residual_ops(vocab, proven.safe_radius, proven.whitespace);
    fmt::print(stderr, "[candidate_gate_master] generation={} radius={} whitespace={} ordinary={} residual={} profitable={}\n",
               state.generation, proven.safe_radius, proven.whitespace, trie.full_walk_ops.size(),
               residual ? fmt::format("Some({})", *residual) : std::string("None"), proof.has_value());
  }
  if (!proof) return std::nullopt;
  // The row of the verdict: radii past the largest safe character count
  // share its row. A vocabulary whose rows do not reach it walks without
  // the master.
  const std::uint64_t index = (proof->whitespace ? 1u : 0u) +
                              2 * std::uint64_t{std::min<std::uint32_t>(vocab.master_max_safe_chars, proof->safe_radius)};
  if (index >= vocab.master_admitted_words->size()) return std::nullopt;
  const std::vector<std::uint32_t>& row = (*vocab.master_admitted_words)[index];
  return DenseMaster{*proof, master->trie.get(), std::span<const std::uint32_t>(row)};
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
