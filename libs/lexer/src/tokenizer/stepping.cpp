// Per-byte queries of the tokenizer: the successor of a state, its transition
// list, a dense 256-entry row, self-loop and first bytes, transition counts.
//
// The mask walks call step once per byte per walked configuration, so it
// answers from the storage that holds the state without allocating: here a
// binary search in the DFA row (rows hold at most 256 sorted pairs). Queries
// never fail on a state no storage covers: step gives none, the iterator is
// empty, the row stays all kNoTransition and the byte sets are empty.
#include <algorithm>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

std::optional<std::uint32_t> Tokenizer::step(std::uint32_t state, std::uint8_t byte) const {
  // Virtual runtimes, then packed tables and segments, answer ahead of the
  // DFA; the DFA is the last storage.
  if (const auto* ri = repeat_intersection_for(state)) return ri->step(state, byte);
  if (const auto* unit = unit_repeat_for(state)) return unit->step(state, byte);
  return dfa_.step(state, byte);
}

TokenizerTransitionsIter Tokenizer::transitions_from(std::uint32_t state) const {
  if (const auto* ri = repeat_intersection_for(state)) {
    auto row = ri->transitions(state);
    return row ? TokenizerTransitionsIter::owned_list(std::move(*row)) : TokenizerTransitionsIter::empty();
  }
  if (const auto* unit = unit_repeat_for(state)) {
    // Every body byte leads to the next count; the last count has no row.
    const auto next = unit->step(state, *unit->body().begin());
    if (!next) return TokenizerTransitionsIter::empty();
    return TokenizerTransitionsIter::byte_set_to_one(unit->body(), *next);
  }
  if (const Transitions* row = dfa_.transitions(state)) return TokenizerTransitionsIter::dfa_row(*row);
  return TokenizerTransitionsIter::empty();
}

void Tokenizer::fill_transition_row(std::uint32_t state, TransitionRow& row) const {
  row.fill(kNoTransition);
  auto it = transitions_from(state);
  while (auto p = it.next()) row[p->first] = p->second;
}

std::unique_ptr<TransitionRow> Tokenizer::transition_row(std::uint32_t state) const {
  auto row = std::make_unique<TransitionRow>();
  fill_transition_row(state, *row);
  return row;
}

U8Set Tokenizer::self_loop_bytes(std::uint32_t state) const {
  U8Set out;
  auto it = transitions_from(state);
  while (auto p = it.next()) {
    if (p->second == state) out.insert(p->first);
  }
  return out;
}

std::shared_ptr<const std::vector<U8Set>> Tokenizer::all_self_loop_bytes() const {
  return all_self_loop_bytes_cache_.get_or_init([&] {
    const std::uint32_t n = num_states();
    auto out = std::make_shared<std::vector<U8Set>>(n);
    for (std::uint32_t s = 0; s < n; ++s) (*out)[s] = self_loop_bytes(s);
    return std::shared_ptr<const std::vector<U8Set>>(std::move(out));
  });
}

U8Set Tokenizer::state_first_bytes(std::uint32_t state) const {
  const auto& cells = state_first_bytes_cache_.get_or_init(
      [&] { return std::make_shared<std::vector<base::OnceCell<U8Set>>>(num_states()); });
  if (repeat_intersection_for(state) != nullptr) {
    U8Set out;
    auto it = transitions_from(state);
    while (auto p = it.next()) out.insert(p->first);
    return out;
  }
  if (unit_repeat_for(state) != nullptr) {
    return unit_repeat_for(state)->step(state, *virtual_unit_repeat_->body().begin()) ? virtual_unit_repeat_->body()
                                                                                       : U8Set();
  }
  if (state >= cells->size()) return U8Set();
  return (*cells)[state].get_or_init([&] {
    U8Set out;
    auto it = transitions_from(state);
    while (auto p = it.next()) out.insert(p->first);
    return out;
  });
}

std::uint64_t Tokenizer::transition_count() const {
  // Without packed tables or compressed segments every transition is a DFA
  // pair; those storages add their own counts and subtract the rows they cover.
  return transition_count_cache_.get_or_init([&] { return dfa_.transition_count(); });
}

std::optional<std::uint64_t> Tokenizer::dynamic_direct_transition_count(std::uint32_t state) const {
  if (unit_repeat_for(state) != nullptr || repeat_intersection_for(state) != nullptr) return std::nullopt;
  if (const Transitions* row = dfa_.transitions(state)) return row->size();
  return std::nullopt;
}

bool Tokenizer::has_compressed_transition_state(std::uint32_t /*state*/) const { return false; }

}  // namespace kestrix::lexer
