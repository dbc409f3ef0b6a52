// Tokenizer construction, the physical state count and state ownership.
//
// Construction only moves its arguments in; every derived view is left empty
// and computed on first use. The physical count is the DFA's state count
// (taken as u32, saturating): storages loaded from saved tables can claim more
// states than the DFA holds, and they raise the count where they are added.
#include <limits>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

Tokenizer Tokenizer::from_parts(DFA dfa, std::uint32_t num_terminals, Exprs exprs) {
  Tokenizer t;
  t.dfa_ = std::move(dfa);
  t.num_terminals_ = num_terminals;
  t.exprs_ = std::move(exprs);
  return t;
}

std::uint32_t Tokenizer::num_states() const {
  const std::size_t n = dfa_.num_states();
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

bool Tokenizer::state_is_virtual_runtime(std::uint32_t state) const {
  // Residual runtimes' owner lookups go first once they can be installed.
  if (state >= num_states() && repeat_intersection_for(state) != nullptr) return true;
  return virtual_unit_repeat_ != nullptr && virtual_unit_repeat_->is_virtual_state(state);
}

bool Tokenizer::contains_runtime_state(std::uint32_t state) const {
  return state < num_states() || state_is_virtual_runtime(state);
}

std::array<bool, 9> Tokenizer::cache_filled() const {
  return {singleton_epsilon_closures_.get() != nullptr,  matched_terminals_cache_.get() != nullptr,
          initial_byte_frontiers_.get() != nullptr,      all_self_loop_bytes_cache_.get() != nullptr,
          transition_count_cache_.get() != nullptr,      forced_minimized_state_count_cache_.get() != nullptr,
          scalar_deterministic_dispatch_cache_.get() != nullptr, sorted_dispatch_roots_cache_.get() != nullptr,
          state_first_bytes_cache_.get() != nullptr};
}

}  // namespace kestrix::lexer
