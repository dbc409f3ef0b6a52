// Terminal residual coordinates: the store and the tokenizer's queries over
// it. See terminal_residual.h.
#include "kestrix/lexer/automata/lexer/tokenizer/terminal_residual.h"

#include <algorithm>
#include <limits>

#include "kestrix/base/guards.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfa_groups(
    std::span<const Row> rows, std::vector<std::shared_ptr<const DFA>> dfas, std::vector<std::uint32_t> groups) {
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (const Row& row : rows) {
    entries.insert(entries.end(), row.begin(), row.end());
    if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
      base::fail_internal_invariant("terminal residual coordinates exceed u32 offsets");
    }
    offsets.push_back(static_cast<std::uint32_t>(entries.size()));
  }
  TerminalResidualCoordinates out;
  out.offsets_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(offsets));
  out.entries_ = std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::move(entries));
  out.dfas_ = std::make_shared<const std::vector<std::shared_ptr<const DFA>>>(std::move(dfas));
  out.groups_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(groups));
  out.certificates_ = std::make_shared<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>(
      out.dfas_->size());
  return out;
}

std::optional<TerminalResidualCoordinates> TerminalResidualCoordinates::with_exclusion_certificates(
    std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) && {
  if (certificates.size() != dfas_->size()) return std::nullopt;
  certificates_ =
      std::make_shared<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>>(std::move(certificates));
  return std::move(*this);
}

std::optional<TerminalExclusionCertificate> TerminalExclusionCertificate::make(
    std::shared_ptr<const DFA> left_dfa, std::vector<TerminalExclusionResidualState> states) {
  if (states.empty() || left_dfa == nullptr) return std::nullopt;
  states.shrink_to_fit();
  TerminalExclusionCertificate out;
  out.left_dfa_ = std::move(left_dfa);
  out.states_ = std::make_shared<const std::vector<TerminalExclusionResidualState>>(std::move(states));
  return out;
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfas(
    std::span<const Row> rows, std::vector<std::shared_ptr<const DFA>> dfas) {
  std::vector<std::uint32_t> groups(dfas.size(), 0);
  return from_rows_and_dfa_groups(rows, std::move(dfas), std::move(groups));
}

std::optional<std::uint32_t> TerminalResidualCoordinates::lookup(std::uint32_t state, std::uint32_t terminal) const {
  const std::vector<std::uint32_t>& off = *offsets_;
  if (std::size_t{state} + 1 >= off.size()) return std::nullopt;
  const auto begin = entries_->begin() + off[state];
  const auto end = entries_->begin() + off[state + 1];
  const auto it = std::lower_bound(begin, end, terminal, [](const auto& e, std::uint32_t t) { return e.first < t; });
  if (it == end || it->first != terminal) return std::nullopt;
  return it->second;
}

bool TerminalResidualCoordinates::live(std::uint32_t terminal, std::uint32_t d) const {
  if (!covers(terminal) || d >= dfa(terminal).num_states()) return false;
  const DFAState& s = dfa(terminal).states()[d];
  const std::uint32_t g = group(terminal);
  return s.finalizers.contains(g) || s.possible_future_group_ids.contains(g);
}

std::optional<bool> TerminalResidualCoordinates::accepting(std::uint32_t terminal, std::uint32_t d) const {
  if (!covers(terminal) || d >= dfa(terminal).num_states()) return std::nullopt;
  return dfa(terminal).states()[d].finalizers.contains(group(terminal));
}

std::optional<bool> TerminalResidualCoordinates::has_future(std::uint32_t terminal, std::uint32_t d) const {
  if (!covers(terminal) || d >= dfa(terminal).num_states()) return std::nullopt;
  return dfa(terminal).states()[d].possible_future_group_ids.contains(group(terminal));
}

// ----- the tokenizer's queries -----

void Tokenizer::set_terminal_residual_coordinates(TerminalResidualCoordinates coordinates) {
  terminal_residual_coordinates_ = std::make_shared<const TerminalResidualCoordinates>(std::move(coordinates));
}

std::optional<TerminalResidualDirectCoordinate> Tokenizer::terminal_residual_direct_coordinate(
    std::uint32_t state, std::uint32_t terminal) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  if (rc == nullptr || state >= num_states() || state_has_epsilon_transitions(state)) return std::nullopt;
  const std::optional<std::uint32_t> d = rc->lookup(state, terminal);
  if (!d || !rc->covers(terminal) || !rc->live(terminal, *d)) return std::nullopt;
  return TerminalResidualDirectCoordinate{state, terminal, *d};
}

std::optional<TerminalResidualDirectCoordinate> Tokenizer::terminal_residual_direct_coordinate_step(
    const TerminalResidualDirectCoordinate& c, std::uint8_t byte) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  if (rc == nullptr || !rc->covers(c.terminal) || c.dfa_state >= rc->dfa(c.terminal).num_states()) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> d = rc->dfa(c.terminal).step(c.dfa_state, byte);
  if (!d || !rc->live(c.terminal, *d)) return std::nullopt;
  const std::optional<std::uint32_t> s = step(c.state, byte);
  if (!s || state_has_epsilon_transitions(*s)) return std::nullopt;
  const std::optional<std::uint32_t> row = rc->lookup(*s, c.terminal);
  if (!row || *row != *d) return std::nullopt;
  return TerminalResidualDirectCoordinate{*s, c.terminal, *d};
}

std::optional<bool> Tokenizer::terminal_residual_direct_coordinate_accepting(
    const TerminalResidualDirectCoordinate& c) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  return rc == nullptr ? std::nullopt : rc->accepting(c.terminal, c.dfa_state);
}

std::optional<bool> Tokenizer::terminal_residual_direct_coordinate_has_future(
    const TerminalResidualDirectCoordinate& c) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  return rc == nullptr ? std::nullopt : rc->has_future(c.terminal, c.dfa_state);
}

const DFA* Tokenizer::terminal_exclusion_left_dfa(std::uint32_t terminal) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  if (rc == nullptr) return nullptr;
  const TerminalExclusionCertificate* cert = rc->exclusion_certificate(terminal);
  return cert == nullptr ? nullptr : &cert->left_dfa();
}

std::optional<TerminalExclusionContinuation> Tokenizer::terminal_exclusion_continuation(std::uint32_t state,
                                                                                      std::uint32_t terminal) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  if (rc == nullptr) return std::nullopt;
  const std::optional<std::uint32_t> d = rc->lookup(state, terminal);
  if (!d) return std::nullopt;
  const TerminalExclusionCertificate* cert = rc->exclusion_certificate(terminal);
  if (cert == nullptr || *d >= cert->states().size()) return std::nullopt;
  const TerminalExclusionResidualState& e = cert->states()[*d];
  TerminalExclusionContinuation out;
  out.left_state = e.left_state;
  out.residual_index = *d;
  if (e.right_state != TerminalExclusionResidualState::kNone) {
    out.right_state = e.right_state;
    out.right_max_remaining = e.right_max_remaining;
  }
  return out;
}

std::optional<bool> Tokenizer::physical_terminal_residual_covers_first_bytes(std::uint32_t state,
                                                                              std::uint32_t terminal,
                                                                              const U8Set& first_bytes) const {
  if (state >= num_states() || terminal >= num_terminals()) return std::nullopt;
  // A repeat intersection's root is a physical id but the runtime's state;
  // the unit repeat's root is an ordinary physical row.
  if (repeat_intersection_for(state) != nullptr) return std::nullopt;
  if (virtual_unit_repeat_ != nullptr && virtual_unit_repeat_->is_virtual_state(state)) return std::nullopt;
  if (state_has_epsilon_transitions(state)) return std::nullopt;
  const auto alive = [&](std::uint32_t s) {
    return state_finalizers(s).contains(terminal) || state_futures(s).contains(terminal);
  };
  if (!alive(state)) return std::nullopt;
  U8Set remaining = first_bytes;
  if (remaining.count() == 0) return true;
  TokenizerTransitionsIter it = transitions_from(state);
  while (const auto pair = it.next()) {
    const auto [byte, target] = *pair;
    if (!remaining.contains(byte) || !alive(target)) continue;
    remaining.remove(byte);
    if (remaining.count() == 0) return true;
  }
  return false;
}

std::optional<TerminalResidualObservationPartition> Tokenizer::terminal_residual_coordinate_observation_partition(
    std::uint32_t terminal) const {
  const TerminalResidualCoordinates* rc = terminal_residual_coordinates_.get();
  if (rc == nullptr || !rc->covers(terminal)) return std::nullopt;
  const std::uint32_t states = num_states();
  const DFA& dfa = rc->dfa(terminal);
  const std::size_t n = dfa.num_states();
  TerminalResidualObservationPartition out;
  out.labels.assign(states, 0);
  std::vector<bool> seen(n, false);
  const std::size_t rows = std::min<std::size_t>(states, rc->row_count());
  for (std::uint32_t s = 0; s < rows; ++s) {
    const std::optional<std::uint32_t> d = rc->lookup(s, terminal);
    if (!d) continue;
    if (*d >= n) return std::nullopt;
    if (!rc->live(terminal, *d)) continue;
    out.labels[s] = *d + 1;
    if (seen[*d]) {
      out.merges_states = true;
    } else {
      seen[*d] = true;
      ++out.class_count;
    }
  }
  // Live states without a coordinate: one fresh class each, above every
  // coordinate label.
  if (n >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::uint32_t fresh = static_cast<std::uint32_t>(n) + 1;
  for (std::uint32_t s = 0; s < states; ++s) {
    if (out.labels[s] != 0) continue;
    if (!state_finalizers(s).contains(terminal) && !state_futures(s).contains(terminal)) continue;
    out.labels[s] = fresh;
    ++out.class_count;
    if (fresh == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++fresh;
  }
  return out;
}

}  // namespace kestrix::lexer
