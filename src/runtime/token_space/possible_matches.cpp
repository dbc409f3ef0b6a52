// Deciding cheaply whether a pending terminal can still be completed by some
// vocabulary token.
//
// What: a breadth-first search over physical lexer transitions from the
// state, never deeper than the longest token, looking for a state whose
// matched terminals contain the terminal.
// When: the dynamic engine's prune guard, before it scans token bytes.
// Cost: O(states + transitions) per query, one distance per physical state.
// Tricky: only "certainly empty" lets a caller skip work, so every state the
// search cannot follow (epsilon moves, virtual runtimes) turns an empty
// result into "cannot tell" rather than "empty". Targets whose possible
// futures lack the terminal are pruned: nothing past them can match it.
#include "kestrix/runtime/token_space/possible_matches.h"

#include <deque>
#include <limits>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"

namespace kestrix::runtime {

std::string debug_verdict(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

std::size_t max_token_byte_len(const Constraint& c) {
  std::size_t best = 0;
  for (const auto& [id, b] : c.token_bytes_iter()) best = std::max(best, b->size());
  return best;
}

std::optional<bool> bounded_possible_match_reachability(const lexer::Tokenizer& tok, std::uint32_t state,
                                                        std::uint32_t terminal, std::size_t max_token_len) {
  if (max_token_len == 0) return true;
  const std::uint32_t n = tok.num_states();
  // A runtime's state lies beyond the physical ones yet is a live state.
  if (tok.state_is_virtual_runtime(state)) return std::nullopt;
  if (state >= n) return true;
  if (tok.state_has_epsilon_transitions(state)) return std::nullopt;
  if (!tok.possible_future_terminals(state).get(terminal)) return true;
  constexpr std::uint64_t kUnseen = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> dist(n, kUnseen);
  std::deque<std::uint32_t> queue;
  dist[state] = 0;
  queue.push_back(state);
  bool uncertain = false;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    const std::uint64_t d = dist[s];
    if (d >= max_token_len) continue;
    auto it = tok.transitions_from(s);
    while (auto p = it.next()) {
      const std::uint32_t t = p->second;
      if (t >= n || tok.state_is_virtual_runtime(t)) {
        uncertain = true;
        continue;
      }
      if (tok.matched_terminal_bitset(t).get(terminal)) return false;
      if (!tok.possible_future_terminals(t).get(terminal)) continue;
      if (tok.state_has_epsilon_transitions(t)) {
        uncertain = true;
        continue;
      }
      if (d + 1 < dist[t]) {
        dist[t] = d + 1;
        queue.push_back(t);
      }
    }
  }
  if (uncertain) return std::nullopt;
  return true;
}

std::optional<bool> possible_match_original_tokens_definitely_empty(const Constraint& c, std::uint32_t state,
                                                                    std::uint32_t terminal) {
  const std::size_t max_len = max_token_byte_len(c);
  const std::optional<bool> lexer_verdict =
      bounded_possible_match_reachability(*c.tokenizer, state, terminal, max_len);
  if (base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK")) {
    const bool in_range = state < c.tokenizer->num_states();
    base::DiagLine(base::diag_prefix::kProfile, "pending_guard_bounded_reachability")
        .kv("state", state)
        .kv("terminal", terminal)
        .kv("impossible", debug_verdict(lexer_verdict))
        .kv("epsilon", in_range && c.tokenizer->state_has_epsilon_transitions(state))
        .kv("virtual", c.tokenizer->state_is_virtual_runtime(state))
        .kv("max_token_len", max_len)
        .to_stderr();
  }
  if (lexer_verdict == std::optional<bool>(true)) return true;
  if (!c.possible_matches_complete) return std::nullopt;
  if (c.possible_matches.count(terminal) == 0) return true;
  return std::nullopt;
}

}  // namespace kestrix::runtime
