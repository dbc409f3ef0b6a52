// The lexer DFA's elementary operations and its derived values: statistics
// (one pass over the states) and the structural hash (a rotate-xor-multiply
// over every field in declaration order, so equal DFAs hash equally).
#include "kestrix/lexer/automata/lexer/dfa.h"

#include <bit>

#include "kestrix/base/stop.h"

namespace kestrix::lexer {

const DFAState& DFA::state(std::uint32_t s) const {
  if (s >= states_.size()) {
    base::stop("index out of bounds: the len is " + std::to_string(states_.size()) + " but the index is " +
               std::to_string(s));
  }
  return states_[s];
}

std::vector<DFAState>& DFA::states_mut() {
  reset_cells();
  return states_;
}

std::uint32_t DFA::add_state() {
  reset_cells();
  DFAState st;
  st.finalizers = BitSet(num_groups());
  st.possible_future_group_ids = BitSet(num_groups());
  states_.push_back(std::move(st));
  return static_cast<std::uint32_t>(states_.size() - 1);
}

std::uint32_t DFA::clone_state(std::uint32_t s) {
  reset_cells();
  if (s >= states_.size()) {
    base::stop("index out of bounds: the len is " + std::to_string(states_.size()) + " but the index is " +
               std::to_string(s));
  }
  DFAState copy = states_[s];
  states_.push_back(std::move(copy));
  return static_cast<std::uint32_t>(states_.size() - 1);
}

void DFA::add_transition(std::uint32_t s, std::uint8_t byte, std::uint32_t target) {
  reset_cells();
  if (s < states_.size()) states_[s].transitions.insert(byte, target);
}

void DFA::set_transitions_from_sorted_entries(std::uint32_t s, Transitions::Entries entries) {
  reset_cells();
  if (s < states_.size()) states_[s].transitions = Transitions(std::move(entries));
}

void DFA::add_epsilon_transition(std::uint32_t s, std::uint32_t target) {
  reset_cells();
  if (s >= states_.size()) return;
  auto& eps = states_[s].epsilon_targets;
  for (std::uint32_t t : eps) {
    if (t == target) return;
  }
  eps.push_back(target);
}

void DFA::set_group_u8set(std::size_t g, const U8Set& set) {
  reset_hash();
  if (g < group_id_to_u8set_.size()) group_id_to_u8set_[g] = set;
}

namespace {
BitSet resized(const BitSet& set, std::size_t n) {
  BitSet out(n);
  for (std::uint64_t b : set.iter_ones()) out.set(b);
  return out;
}
}  // namespace

void DFA::ensure_group_capacity(std::size_t n) {
  reset_hash();
  if (group_id_to_u8set_.size() < n) group_id_to_u8set_.resize(n);
  for (DFAState& st : states_) {
    if (st.finalizers.len() < n) {
      st.finalizers = resized(st.finalizers, n);
      st.possible_future_group_ids = resized(st.possible_future_group_ids, n);
    }
  }
}

void DFA::overwrite_state_metadata(std::uint32_t s, BitSet finalizers, BitSet futures) {
  reset_min_len();
  reset_hash();
  if (s >= states_.size()) return;
  states_[s].finalizers = std::move(finalizers);
  states_[s].possible_future_group_ids = std::move(futures);
}

BitSet DFA::clear_finalizers_for_state(std::uint32_t s) {
  reset_min_len();
  reset_hash();
  if (s >= states_.size()) return BitSet(0);
  return std::exchange(states_[s].finalizers, BitSet(num_groups()));
}

void DFA::set_possible_future_group_ids(std::uint32_t s, BitSet futures) {
  reset_hash();
  if (s < states_.size()) states_[s].possible_future_group_ids = std::move(futures);
}

const DfaDerivedStats& DFA::derived_stats() const {
  return stats_.get_or_init([&] {
    DfaDerivedStats st;
    for (std::size_t i = 0; i < states_.size(); ++i) {
      st.transition_count += states_[i].transitions.size();
      st.epsilon_transition_count += states_[i].epsilon_targets.size();
      if (!st.has_self_loop) {
        for (const auto& [b, t] : states_[i].transitions) {
          if (t == i) {
            st.has_self_loop = true;
            break;
          }
        }
      }
    }
    return st;
  });
}

std::optional<std::size_t> DFA::min_match_byte_len() const {
  return min_len_.get_or_init(
      [&] { return compute_min_match_byte_len(); });
}

namespace {
class StructuralHasher {
 public:
  void word(std::uint64_t w) { h_ = (std::rotl(h_, 5) ^ w) * 0x517cc1b727220a95ULL; }
  void bitset(const BitSet& s) {
    word(s.words().size());
    for (std::uint64_t w : s.words()) word(w);
    word(s.len());
  }
  std::uint64_t finish() const { return h_; }

 private:
  std::uint64_t h_ = 0;
};
}  // namespace

std::uint64_t DFA::structural_hash() const {
  return hash_.get_or_init([&] {
    StructuralHasher h;
    h.word(states_.size());
    for (const DFAState& st : states_) {
      h.word(st.transitions.size());
      for (const auto& [b, t] : st.transitions) {
        h.word(b);
        h.word(t);
      }
      h.bitset(st.finalizers);
      h.bitset(st.possible_future_group_ids);
      // The epsilon list is absorbed as its little-endian bytes, 8 per word.
      const auto& eps = st.epsilon_targets;
      h.word(eps.size());
      std::size_t i = 0;
      for (; i + 2 <= eps.size(); i += 2) h.word(static_cast<std::uint64_t>(eps[i]) | (std::uint64_t{eps[i + 1]} << 32));
      if (i < eps.size()) h.word(eps[i]);
    }
    h.word(group_id_to_u8set_.size());
    for (const U8Set& set : group_id_to_u8set_) {
      for (std::uint64_t w : set.words()) h.word(w);
    }
    return h.finish();
  });
}

}  // namespace kestrix::lexer
