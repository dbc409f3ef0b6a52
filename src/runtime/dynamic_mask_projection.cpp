// Mask projection states: translating lexer states into the states of the
// tokenizer the dynamic mask walk runs on, and installing that tokenizer.
//
// What: the projection of one tokenizer state, the mask-runtime state of a
// set of source states or of merged walk branches, the preparation of the
// walk's tokenizer, and taking over another record's lexer-dependent data.
// When: the lookups on every mask request (hot, allocation-free for usual
// sets: the work lists are inline vectors); the installers once, before the
// record is shared.
// Cost: one array read per projection; a sort of a small list per merge.
// Tricky: a set that is no mask-runtime state answers none and the caller
// walks without merging; none is never an error. Virtual-runtime projections
// are not installed on this road, so every state is physical here.
#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {

std::uint32_t DynamicMaskVocab::mask_projection_state(std::uint32_t state) const {
  // Virtual-runtime projections are not installed on this road; physical
  // states go through the quotient map when it covers them.
  const auto& map = *full_to_mask_state;
  return state < map.size() ? map[state] : state;
}

std::uint32_t DynamicMaskVocab::mask_runtime_state() const {
  const std::uint32_t p = mask_projection_state(0);
  const auto& det = *mask_projection_to_determinized;
  return p < det.size() ? det[p] : p;
}

std::optional<std::uint32_t> DynamicMaskVocab::mask_projection_state_for_projection_states(
    std::span<const std::uint32_t> states) const {
  const auto& subsets = *mask_state_source_subsets;
  if (states.empty() || subsets.empty() || mask_source_subset_to_state->empty()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 32> work;
  for (auto s : states) {
    if (s >= subsets.size()) return std::nullopt;
    if (subsets[s]) work.insert(work.end(), subsets[s]->begin(), subsets[s]->end());
  }
  std::sort(work.begin(), work.end());
  work.erase(std::unique(work.begin(), work.end()), work.end());
  const auto it = mask_source_subset_to_state->find(std::vector<std::uint32_t>(work.begin(), work.end()));
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}


std::optional<std::uint32_t> DynamicMaskVocab::mask_runtime_state_for_source_states(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states) const {
  if (states.empty() || mask_source_subset_to_state->empty()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 32> work;
  if (mask_tokenizer && mask_determinized_tokenizer) {
    for (auto s : states) {
      const auto closure = mask_tokenizer->singleton_epsilon_closure(mask_projection_state(s));
      work.insert(work.end(), closure.begin(), closure.end());
    }
  } else {
    for (auto s : states) {
      const auto closure = tokenizer.singleton_epsilon_closure(s);
      work.insert(work.end(), closure.begin(), closure.end());
    }
  }
  std::sort(work.begin(), work.end());
  work.erase(std::unique(work.begin(), work.end()), work.end());
  const auto it = mask_source_subset_to_state->find(std::vector<std::uint32_t>(work.begin(), work.end()));
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}

void DynamicMaskVocab::prepare_mask_execution(const lexer::Tokenizer& tokenizer, std::size_t /*horizon*/,
                                              const FastTransitionsBuilder& build_fast_transitions) {
  const lexer::Tokenizer& source = mask_tokenizer ? *mask_tokenizer : tokenizer;
  if (source.has_epsilon_transitions()) {
    // The horizon determinisation is not available to this road yet; this is
    // the same outcome as a determinisation over budget: nothing changes.
    return;
  }
  mask_determinized_tokenizer.reset();
  mask_projection_to_determinized = make_shared_u32({});
  mask_tokenizer_fast_transitions = build_fast_transitions ? build_fast_transitions(source) : nullptr;
}

void DynamicMaskVocab::inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& o) {
  mask_tokenizer = o.mask_tokenizer;
  mask_determinized_tokenizer = o.mask_determinized_tokenizer;
  mask_projection_to_determinized = o.mask_projection_to_determinized;
  mask_tokenizer_fast_transitions = o.mask_tokenizer_fast_transitions;
  full_to_mask_state = o.full_to_mask_state;
  mask_state_source_subsets = o.mask_state_source_subsets;
  mask_source_subset_to_state = o.mask_source_subset_to_state;
  terminal_observation_classes = o.terminal_observation_classes;
  projected_terminal_quotients = o.projected_terminal_quotients;
  runtime_projected_terminal_quotients = o.runtime_projected_terminal_quotients;
  runtime_projected_terminal_quotient_cache = o.runtime_projected_terminal_quotient_cache;
  projected_terminal_quotients_prepared = o.projected_terminal_quotients_prepared;
  prepared_master_prover_row_ids = o.prepared_master_prover_row_ids;
  prepared_master_prover_offsets = o.prepared_master_prover_offsets;
  prepared_master_prover_terminals = o.prepared_master_prover_terminals;
  prepared_master_coverage_row_ids = o.prepared_master_coverage_row_ids;
  prepared_master_coverage_offsets = o.prepared_master_coverage_offsets;
  prepared_master_coverage_terminals = o.prepared_master_coverage_terminals;
  prepared_safe_plus_complete_terminals = o.prepared_safe_plus_complete_terminals;
  prepared_safe_radius_row_ids = o.prepared_safe_radius_row_ids;
  prepared_safe_radius_offsets = o.prepared_safe_radius_offsets;
  prepared_safe_radius_entries = o.prepared_safe_radius_entries;
}

}  // namespace kestrix::runtime
