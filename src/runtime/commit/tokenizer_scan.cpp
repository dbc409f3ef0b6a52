// Tokenizer scans for commits.
//
// What: from a lexer state (or a set of them), the terminals completed inside
// the committed bytes (width, terminal, end state) and the lexer states alive
// after the last byte.
//
// When: at the start of every commit path, once per map entry, and again
// from every byte position where a completed terminal reset the lexer.
//
// Cost: O(bytes * live states) steps through the fast transition table. The
// reusable form writes only into a fixed-capacity scratch and never grows
// it, so a commit on a small state set allocates nothing; it answers false
// when the input does not fit and the caller falls back to the small scan.
//
// Tricky:
// - Each terminal keeps one record at its longest width. In the reusable
//   scan an improved record is moved to the end, so records are ordered by
//   the position at which each terminal last grew; the small walk updates
//   in place and keeps first-seen order. Callers rely on either order only
//   through "one record per terminal".
// - The epsilon closure of the initial lexer state of a tokenizer with many
//   terminals can exceed any scratch; its first byte is then answered by the
//   tokenizer's precomputed first-byte frontier instead.
// - Width-0 matches (terminals the start state itself completes) are never
//   reported: a commit of no bytes completes nothing.
#include "runtime/commit/tokenizer_scan.h"

#include <algorithm>
#include <optional>

namespace kestrix::runtime::commit {

namespace {

using lexer::StateList;

// The closure of one state as a span into `owned` or the tokenizer's cache.
std::span<const std::uint32_t> epsilon_closure(const lexer::Tokenizer& tok,
                                               const std::shared_ptr<const lexer::SingletonEpsilonClosures>& cached,
                                               std::uint32_t state, StateList& owned) {
  if (cached) {
    if (auto list = cached->get(state)) return *list;
  }
  if (tok.state_has_epsilon_transitions(state)) {
    owned = tok.singleton_epsilon_closure(state);
    return std::span<const std::uint32_t>(owned.data(), owned.size());
  }
  owned.assign(1, state);
  return std::span<const std::uint32_t>(owned.data(), owned.size());
}

std::span<const std::uint8_t> as_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The byte loop of the reusable scan, from byte `first` on, with the start
// set already in `current_states`: each byte steps every live state and
// closes over epsilon moves, then every terminal the new states complete is
// recorded at its longest width. False when a state set or the match list
// would outgrow the scratch's capacity.
bool scan_remaining_bytes(const Constraint& c, std::string_view bytes, std::size_t first,
                          ReusableTokenizerExecScratch& scratch) {
  const lexer::Tokenizer& tok = *c.tokenizer;
  const auto cached = tok.cached_singleton_epsilon_closures();
  StateList owned;
  for (std::size_t i = first; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    const std::uint64_t p = i + 1;
    scratch.next_states.clear();
    for (std::uint32_t t : scratch.current_states) {
      const std::uint32_t u = c.tokenizer_fast_transitions.transition(tok, t, b);
      if (u == lexer::kNoTransition) continue;
      const auto closure = epsilon_closure(tok, cached, u, owned);
      if (scratch.next_states.size() + closure.size() > scratch.capacity) return false;
      scratch.next_states.insert(scratch.next_states.end(), closure.begin(), closure.end());
    }
    if (scratch.next_states.empty()) {
      scratch.current_states.clear();
      return true;
    }
    std::sort(scratch.next_states.begin(), scratch.next_states.end());
    scratch.next_states.erase(std::unique(scratch.next_states.begin(), scratch.next_states.end()),
                              scratch.next_states.end());
    std::swap(scratch.current_states, scratch.next_states);
    for (std::uint32_t t : scratch.current_states) {
      for (std::uint32_t x : tok.matched_terminals_slice(t)) {
        auto& ms = scratch.matches;
        const auto found = std::find_if(ms.begin(), ms.end(), [&](const TokenizerMatch& m) { return m.id == x; });
        if (found != ms.end()) {
          // A lower state of this same position already matched x.
          if (found->width >= p) continue;
          ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const TokenizerMatch& m) { return m.id == x; }),
                   ms.end());
        }
        if (ms.size() >= scratch.capacity) return false;
        ms.push_back(TokenizerMatch{x, p, t});
      }
    }
  }
  return true;
}

}  // namespace

ReusableTokenizerExecScratch ReusableTokenizerExecScratch::with_capacity(std::size_t n) {
  ReusableTokenizerExecScratch s;
  s.current_states.reserve(n);
  s.next_states.reserve(n);
  s.matches.reserve(n);
  s.capacity = n;
  return s;
}

std::uint32_t initial_tokenizer_state(const Constraint& c) { return c.start_lexer_state(); }

bool has_recursive_overlay(const Constraint& c) {
  // A recursive composition needs segmented components with recursive
  // boundaries and links in the overlay; the overlay metadata of this build
  // carries none of them, so no constraint is recursive yet.
  // TODO: test the overlay's components, links and authoritative flag once
  // composition fills StaticDynamicOverlayMetadata.
  return false;
}

bool execute_tokenizer_reusable(const Constraint& c, std::string_view bytes, std::uint32_t state,
                                ReusableTokenizerExecScratch& scratch) {
  const lexer::Tokenizer& tok = *c.tokenizer;
  scratch.current_states.clear();
  scratch.matches.clear();
  StateList owned;
  const auto closure = epsilon_closure(tok, tok.cached_singleton_epsilon_closures(), state, owned);
  if (closure.size() <= scratch.capacity) {
    scratch.current_states.assign(closure.begin(), closure.end());
    return scan_remaining_bytes(c, bytes, 0, scratch);
  }
  if (bytes.empty() || state != initial_tokenizer_state(c)) return false;
  const auto frontiers = tok.initial_byte_frontiers();
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (!frontiers || b0 >= frontiers->size()) return false;
  const StateList& frontier = (*frontiers)[b0];
  if (frontier.size() > scratch.capacity) return false;
  scratch.current_states.assign(frontier.begin(), frontier.end());
  for (std::uint32_t t : frontier) {
    for (std::uint32_t x : tok.matched_terminals_slice(t)) {
      if (scratch.matches.size() >= scratch.capacity) return false;
      scratch.matches.push_back(TokenizerMatch{x, 1, t});
    }
  }
  return scan_remaining_bytes(c, bytes, 1, scratch);
}

bool execute_tokenizer_reusable_from_states(const Constraint& c, std::string_view bytes,
                                            std::span<const std::uint32_t> states,
                                            ReusableTokenizerExecScratch& scratch) {
  if (states.empty()) {
    scratch.current_states.clear();
    scratch.matches.clear();
    return true;
  }
  if (states.size() == 1) return execute_tokenizer_reusable(c, bytes, states[0], scratch);
  const lexer::Tokenizer& tok = *c.tokenizer;
  const auto cached = tok.cached_singleton_epsilon_closures();
  scratch.current_states.clear();
  scratch.matches.clear();
  StateList owned;
  for (std::uint32_t s : states) {
    const auto closure = epsilon_closure(tok, cached, s, owned);
    if (scratch.current_states.size() + closure.size() > scratch.capacity) return false;
    scratch.current_states.insert(scratch.current_states.end(), closure.begin(), closure.end());
  }
  std::sort(scratch.current_states.begin(), scratch.current_states.end());
  scratch.current_states.erase(std::unique(scratch.current_states.begin(), scratch.current_states.end()),
                               scratch.current_states.end());
  return scan_remaining_bytes(c, bytes, 0, scratch);
}

bool execute_recursive_tokenizer_reusable(const Constraint& c, std::string_view bytes, std::uint32_t scoped_state,
                                          ReusableTokenizerExecScratch& scratch) {
  // Scoped states map to leaves through the recursive layout, which this
  // build does not have: every scoped state is unmapped, a missing answer.
  // TODO: map through recursive_tokenizer_leaf_state / recursive_leaf_constraint
  // and rewrite the scratch into the outer numbering once the layout lands.
  if (!has_recursive_overlay(c)) return false;
  return false;
}

TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& c, std::string_view bytes,
                                                       std::uint32_t state) {
  if (has_recursive_overlay(c)) {
    // TODO: scan the leaf constraint and map into the outer numbering once
    // the recursive layout lands; an unmapped state gives the empty result.
    return {};
  }
  const lexer::Tokenizer& tok = *c.tokenizer;
  if (c.tokenizer_has_epsilon_transitions) return tok.execute_from_state(as_span(bytes), state);
  TokenizerExecResult out;
  out.matches.reserve(8);
  std::uint32_t t = state;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    t = c.tokenizer_fast_transitions.transition(tok, t, static_cast<std::uint8_t>(bytes[i]));
    if (t == lexer::kNoTransition) return out;
    const std::uint64_t p = i + 1;
    for (std::uint32_t x : tok.matched_terminals_slice(t)) {
      auto found = std::find_if(out.matches.begin(), out.matches.end(),
                                [&](const TokenizerMatch& m) { return m.id == x; });
      if (found != out.matches.end()) {
        found->width = p;
        found->end_state = t;
      } else {
        out.matches.push_back(TokenizerMatch{x, p, t});
      }
    }
  }
  out.end_states.assign(1, t);
  return out;
}

InitialCommitScan InitialCommitScan::collect(const Constraint& c, const ParserStateMap& map, std::string_view bytes) {
  InitialCommitScan scan;
  for (const auto& [s, gss] : map) {
    TokenizerExecResult r = execute_tokenizer_from_state_small(c, bytes, s);
    auto it = std::find_if(scan.scans_.begin(), scan.scans_.end(), [&](const auto& e) { return e.first == s; });
    if (it != scan.scans_.end()) {
      it->second = std::move(r);
    } else {
      scan.scans_.emplace_back(s, std::move(r));
    }
  }
  return scan;
}

const TokenizerExecResult* InitialCommitScan::find(std::uint32_t state) const {
  for (const auto& [s, r] : scans_) {
    if (s == state) return &r;
  }
  return nullptr;
}

}  // namespace kestrix::runtime::commit
