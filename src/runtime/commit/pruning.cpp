// Initial-state pruning and disallowed-terminal accumulators.
//
// What: adding (lexer state, terminal) pairs after a parser step whose token
// the lexer could still extend, and carrying the pairs over the next
// committed bytes, pruning the paths whose pending token completes a
// forbidden terminal.
//
// When: every commit path prunes each map entry whose GSS carries a
// non-empty accumulator before it uses the entry's scan, and adds pairs
// after each terminal it completes.
//
// Cost: every accumulator operation runs once per distinct accumulator (the
// GSS maps memoise by value), and the group of the configuration's own lexer
// state reuses the scan the caller already made; only other groups scan.
//
// Tricky:
// - The rule is "any completion prunes": a pair (s, t) prunes as soon as the
//   bytes, read on from s, complete t at any width, whatever else completes.
//   The mask walk prunes a candidate token by the very same test, byte by
//   byte, so a token the mask allows is never refused by its commit and the
//   other way round. (A rule that prunes only when every completed terminal
//   is forbidden would keep paths the mask had already pruned.)
// - A scan that dies before the last byte drops the group's pairs without
//   pruning: that continuation can no longer complete anything.
// - Pairs move only to end states whose futures still hold the terminal; a
//   pair that can never fire again is dropped, so equal futures give equal
//   accumulators (and merged paths).
#include "runtime/commit/pruning.h"

#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/acc_map.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::runtime::commit {

namespace gss_ops = glr::ds::leveled_gss;
using glr::accumulator::TerminalMap;
using glr::accumulator::TerminalSetRef;

const ds::BitSet* future_terminals(const Constraint& c, std::uint32_t state) {
  if (has_recursive_overlay(c)) {
    // TODO: recursive_tokenizer_future_scoped_terminals once the recursive
    // layout lands; until then a scoped state has no futures.
    return nullptr;
  }
  return &c.tokenizer->possible_future_terminals(state);
}

Gss apply_future_terminal_disallow_for_states(const Constraint& c, std::span<const std::uint32_t> states,
                                              std::uint32_t terminal, const Gss& stacks) {
  if (states.empty() || stacks.is_empty()) return stacks;
  absl::InlinedVector<std::uint32_t, 64> kept;
  for (std::uint32_t s : states) {
    const ds::BitSet* f = future_terminals(c, s);
    if (f != nullptr && f->contains(terminal)) kept.push_back(s);
  }
  if (kept.empty()) return stacks;
  return gss_ops::apply<TerminalsDisallowed>(stacks, [&](const TerminalsDisallowed& acc) {
    TerminalsDisallowed out = acc;
    for (std::uint32_t s : kept) out = out.with_insert(s, terminal);
    return out;
  });
}

namespace {

// The pairs of one group (s, T) after a scan from s: prune when the scan
// completed some t of T; otherwise each t of T moves to every end state
// whose futures still contain it.
bool carry_group(const Constraint& c, const TerminalSetRef& forbidden, std::span<const std::uint32_t> end_states,
                 std::span<const TokenizerMatch> matches, TerminalMap& out) {
  for (const TokenizerMatch& m : matches) {
    if (forbidden.contains(m.id)) return false;
  }
  for (std::uint32_t e : end_states) {
    const ds::BitSet* f = future_terminals(c, e);
    if (f == nullptr) return false;
    forbidden.for_each([&](std::uint32_t t) {
      if (f->contains(t)) out[e].insert(t);
    });
  }
  return true;
}

}  // namespace

std::optional<TerminalsDisallowed> advance_terminals_disallowed_over_bytes(const Constraint& c,
                                                                           const TerminalsDisallowed& acc,
                                                                           std::string_view bytes,
                                                                           const ScanContext* context) {
  if (acc.is_empty()) return acc;
  TerminalMap out;
  bool pruned = false;
  acc.for_each_group([&](std::uint32_t s, const TerminalSetRef& forbidden) {
    if (pruned) return;
    if (context != nullptr && context->state == s) {
      pruned = !carry_group(c, forbidden, context->end_states, context->matches, out);
      return;
    }
    const TokenizerExecResult scan = execute_tokenizer_from_state_small(c, bytes, s);
    pruned = !carry_group(c, forbidden, std::span<const std::uint32_t>(scan.end_states.data(), scan.end_states.size()),
                          scan.matches, out);
  });
  if (pruned) return std::nullopt;
  return TerminalsDisallowed::from_map(std::move(out));
}

Gss prune_single_initial_state_for_exec(const Constraint& c, const Gss& stacks, std::uint32_t state,
                                        const TokenizerExecResult& scan, std::string_view bytes) {
  const ScanContext context{state, std::span<const std::uint32_t>(scan.end_states.data(), scan.end_states.size()),
                            scan.matches};
  return gss_ops::apply_and_prune_no_promote(stacks, [&](const TerminalsDisallowed& acc) {
    return advance_terminals_disallowed_over_bytes(c, acc, bytes, &context);
  });
}

std::optional<Gss> try_prune_single_initial_state_batched_accumulators(
    const Constraint& c, const Gss& stacks, std::string_view bytes, ReusableTokenizerExecScratch& scan_buffer,
    absl::InlinedVector<std::uint32_t, 8>* remembered_states) {
  constexpr std::size_t kMaxBatch = 8;
  absl::InlinedVector<TerminalsDisallowed, kMaxBatch> collected;
  bool overflow = false;
  gss_ops::for_each_acc(stacks, [&](const TerminalsDisallowed& acc) {
    if (overflow || acc.is_empty()) return;
    if (std::find(collected.begin(), collected.end(), acc) != collected.end()) return;
    if (collected.size() == kMaxBatch) {
      overflow = true;
      return;
    }
    collected.push_back(acc);
  });
  if (overflow || collected.size() < 2) return std::nullopt;

  absl::InlinedVector<std::uint32_t, kMaxBatch> states;
  absl::InlinedVector<std::uint32_t, kMaxBatch> terminals;
  for (const TerminalsDisallowed& acc : collected) {
    if (acc.len() != 1) return std::nullopt;
    const auto pair = acc.pairs().front();
    states.push_back(pair.first);
    terminals.push_back(pair.second);
  }
  // One scan from all states answers each pair only when no two pairs can
  // complete each other's terminal: their futures must not overlap.
  absl::InlinedVector<const ds::BitSet*, kMaxBatch> futures;
  for (std::uint32_t s : states) {
    const ds::BitSet* f = future_terminals(c, s);
    if (f == nullptr) return std::nullopt;
    futures.push_back(f);
  }
  for (std::size_t i = 0; i < futures.size(); ++i) {
    for (std::size_t j = i + 1; j < futures.size(); ++j) {
      if (!futures[i]->is_disjoint(*futures[j])) return std::nullopt;
    }
  }
  if (!execute_tokenizer_reusable_from_states(c, bytes, states, scan_buffer)) return std::nullopt;
  if (remembered_states != nullptr) remembered_states->assign(states.begin(), states.end());

  absl::InlinedVector<std::optional<TerminalsDisallowed>, kMaxBatch> outputs;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    const std::uint32_t t = terminals[i];
    const bool completes = std::any_of(scan_buffer.matches.begin(), scan_buffer.matches.end(),
                                       [&](const TokenizerMatch& m) { return m.id == t; });
    if (completes) {
      outputs.emplace_back(std::nullopt);
      continue;
    }
    TerminalsDisallowed out;
    for (std::uint32_t e : scan_buffer.current_states) {
      const ds::BitSet* f = future_terminals(c, e);
      if (f != nullptr && f->contains(t)) out = out.with_insert(e, t);
    }
    outputs.emplace_back(std::move(out));
  }
  return gss_ops::apply_and_prune_no_promote(stacks, [&](const TerminalsDisallowed& acc) -> std::optional<TerminalsDisallowed> {
    if (acc.is_empty()) return acc;
    for (std::size_t i = 0; i < collected.size(); ++i) {
      if (collected[i] == acc) return outputs[i];
    }
    return std::nullopt;
  });
}

std::optional<TerminalsDisallowed> advance_uniform_disallowed_interest_only(const Constraint& c,
                                                                            const TerminalsDisallowed& acc,
                                                                            std::string_view bytes) {
  if (acc.is_empty()) return acc;
  if (c.tokenizer_has_epsilon_transitions) return std::nullopt;
  const lexer::Tokenizer& tok = *c.tokenizer;
  TerminalMap out;
  bool pruned = false;
  acc.for_each_group([&](std::uint32_t s, const TerminalSetRef& forbidden) {
    if (pruned) return;
    std::uint32_t e = s;
    for (char ch : bytes) {
      e = c.tokenizer_fast_transitions.transition(tok, e, static_cast<std::uint8_t>(ch));
      if (e == lexer::kNoTransition) return;  // this continuation is dead: its pairs go
      const ds::BitSet& matched = tok.matched_terminal_bitset(e);
      forbidden.for_each([&](std::uint32_t t) { pruned = pruned || matched.contains(t); });
      if (pruned) return;
    }
    const ds::BitSet& f = tok.possible_future_terminals(e);
    forbidden.for_each([&](std::uint32_t t) {
      if (f.contains(t)) out[e].insert(t);
    });
  });
  if (pruned) return std::nullopt;
  return TerminalsDisallowed::from_map(std::move(out));
}

std::optional<TerminalsDisallowed> prune_uniform_accumulator_for_parts(const Constraint& c,
                                                                      const TerminalsDisallowed& acc,
                                                                      std::uint32_t state,
                                                                      std::span<const std::uint32_t> end_states,
                                                                      std::span<const TokenizerMatch> matches) {
  if (acc.is_empty()) return acc;
  const auto forbidden = acc.get(state);
  if (!forbidden) return TerminalsDisallowed();
  TerminalMap out;
  if (!carry_group(c, *forbidden, end_states, matches, out)) return std::nullopt;
  return TerminalsDisallowed::from_map(std::move(out));
}

Gss prune_single_initial_state_for_terminal(const Gss& stacks, std::uint32_t state, std::uint32_t terminal) {
  return gss_ops::apply_and_prune_no_promote(stacks, [&](const TerminalsDisallowed& acc) -> std::optional<TerminalsDisallowed> {
    if (acc.is_empty()) return acc;
    if (const auto set = acc.get(state); set && set->contains(terminal)) return std::nullopt;
    return TerminalsDisallowed();
  });
}

}  // namespace kestrix::runtime::commit
