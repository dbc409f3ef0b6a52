// Full-width pass and general commit: the byte-commit road that accepts
// every input.
//
// What: replaces the state's ParserStateMap by the configurations the
// committed bytes lead to, or rejects the commit when none survives.
//
// When: after every faster commit path has declined. The full-width pass
// takes the most common multi-entry case (a token that ends exactly at the
// end of the bytes); the general commit takes everything else.
//
// Cost: the full-width pass scans each entry once and keeps one pending
// map. The general commit scans each (position, lexer state) pair once per
// pending entry, n + 1 pending maps reused across commits; parser advances
// are memoised per (stacks, terminal) for the whole commit.
//
// Tricky:
// - An accumulator is carried over the bytes before the entry's matches are
//   used (the prune step), so a path whose previous token the lexer would
//   have made longer never completes anything here.
// - A terminal completed at an inner position only resets the lexer there;
//   the scan from the reset state at that position decides what follows.
// - Lexer states alive after the last byte survive only when some terminal
//   they can still complete may be shifted (or the ignore terminal can
//   still come); the admission is batched over all end states of an entry.
// - Entries of one pending map are visited in lexer-state order, so the
//   memo contents and every merge happen in the same order on every run.
#include "runtime/commit/general_commit.h"

#include <algorithm>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "runtime/commit/admission.h"
#include "runtime/commit/pruning.h"
#include "runtime/commit/terminal_completion.h"
#include "runtime/commit/tokenizer_scan.h"

namespace kestrix::runtime::commit {

namespace gss_ops = glr::ds::leveled_gss;

namespace {

// Two entries with at least this many bytes go through the full-width pass
// only when neither carries a disallowed-terminal accumulator: past a few
// bytes the pass would rescan for each accumulator group.
constexpr std::size_t kFullWidthTwoEntryByteLimit = 5;

bool all_accs_empty(const Gss& g) {
  return gss_ops::all_accs_satisfy(g, [](const TerminalsDisallowed& a) { return a.is_empty(); });
}

std::span<const std::uint32_t> end_states_of(const TokenizerExecResult& scan) {
  return {scan.end_states.data(), scan.end_states.size()};
}

// The prune step shared by both procedures.
Gss prune_entry(const Constraint& c, const Gss& g, std::uint32_t s, const TokenizerExecResult& scan,
                std::string_view bytes) {
  if (all_accs_empty(g)) return g;
  return prune_single_initial_state_for_exec(c, g, s, scan, bytes);
}

// Steps 3 to 6 of the general commit: the pre-scan of position 0 is in
// buffers.exec_by_state (possibly partial).
base::Result<void> run_positions(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                 std::string_view bytes, ParserAdmissionCache& cache) {
  const std::size_t n = bytes.size();
  std::vector<PendingMap> pending = std::move(buffers.gss_maps);
  if (pending.size() < n + 1) pending.resize(n + 1);
  for (std::size_t i = 0; i <= n; ++i) pending[i].clear();
  for (auto& [s, g] : map.entries_mut()) merge_parser_state(pending[0], s, std::move(g));
  map.entries_mut().clear();

  PendingMap& final_map = buffers.gss_by_state_2;
  final_map.clear();
  AdvanceMemo& advance_memo = buffers.gss_pair_memo;
  TerminalResultMemo& result_memo = buffers.gss_by_state;
  MatchKeySet match_keys;
  absl::InlinedVector<std::pair<std::uint32_t, Gss>, 16> entries;

  const auto give_back = [&] {
    buffers.gss_maps = std::move(pending);
  };

  for (std::size_t p = 0; p <= n; ++p) {
    if (pending[p].empty()) continue;
    entries.clear();
    for (auto& [s, g] : pending[p]) entries.emplace_back(s, std::move(g));
    pending[p].clear();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string_view rest = bytes.substr(p);

    for (auto& [s, g0] : entries) {
      TokenizerExecResult scan;
      if (p == 0) {
        if (auto it = buffers.exec_by_state.find(s); it != buffers.exec_by_state.end()) {
          scan = std::move(it->second);
          buffers.exec_by_state.erase(it);
        } else {
          scan = execute_tokenizer_from_state_small(c, rest, s);
        }
      } else {
        scan = execute_tokenizer_from_state_small(c, rest, s);
      }
      const Gss g = prune_entry(c, g0, s, scan, rest);
      if (g.is_empty()) continue;

      const auto actionable = ActionableTerminals::from_gss(c, g);
      result_memo.clear();
      const NormalizedMatches matches =
          collect_unique_actionable_matches(c, actionable, c.ignore_terminal, scan.matches, &match_keys);
      for (const NormalizedMatch& m : matches) {
        const std::size_t q = p + static_cast<std::size_t>(m.width);
        bool routed = true;
        if (m.ignored) {
          routed = queue_parser_ignored_reset_state(c, pending, final_map, q, n, g);
        } else if (auto advanced = advance_terminal_match(c, g, m.terminal, end_states_of(scan), advance_memo,
                                                          result_memo)) {
          routed = queue_parser_reset_state(c, pending, final_map, q, n, std::move(*advanced));
        }
        if (!routed) {
          give_back();
          return base::err(kRecursiveResetRoutingFailed);
        }
      }

      const auto ends = end_states_of(scan);
      if (ends.empty()) continue;
      const CachedBatchedAdmission batch = cached_batched_end_state_admission(c, g, ends, cache);
      for (std::uint32_t e : ends) {
        const bool admitted = batch.batched ? end_state_may_advance_from_cache_entry(c, e, cache[batch.entry_index])
                                            : cached_single_end_state_may_advance(c, g, e, cache);
        if (admitted) merge_parser_state(final_map, e, g);
      }
    }
  }

  map = finalize_pending_state(final_map);
  give_back();
  if (map.empty()) return base::err(kCommitRejected);
  return {};
}

}  // namespace

PathResult full_width_pass(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers, std::string_view bytes,
                           bool duplicate_keys) {
  const std::size_t n = bytes.size();
  if (c.tokenizer_has_epsilon_transitions) {
    for (const auto& [s, g] : map) {
      if (!all_accs_empty(g)) return PathOutcome::Declined;
    }
  }
  if (map.size() >= 3) return PathOutcome::Declined;
  if (map.size() == 2 && n >= kFullWidthTwoEntryByteLimit) {
    for (const auto& [s, g] : map) {
      if (!all_accs_empty(g)) return PathOutcome::Declined;
    }
  }
  const std::uint32_t reset = initial_tokenizer_state(c);
  PendingMap pending;
  for (const auto& [s, g] : map) {
    const TokenizerExecResult scan = execute_tokenizer_from_state_small(c, bytes, s);
    const std::optional<ActionableTerminals> actionable =
        duplicate_keys ? std::nullopt : ActionableTerminals::from_gss(c, g);
    std::optional<std::uint32_t> terminal;
    for (const TokenizerMatch& m : scan.matches) {
      if (m.width != n || m.id == c.ignore_terminal) return PathOutcome::Declined;
      if (!is_actionable_terminal(actionable, c, m.id)) continue;
      if (terminal && *terminal != m.id) return PathOutcome::Declined;
      terminal = m.id;
    }
    const Gss pruned = prune_entry(c, g, s, scan, bytes);
    if (pruned.is_empty()) continue;
    if (terminal) {
      // TODO: the single-top action shortcut goes first once it lands; the
      // general advance below gives the same stacks.
      std::optional<Gss> advanced = advance_parser_stacks_if_possible(c, pruned, *terminal);
      if (!advanced) return PathOutcome::Declined;
      Gss restricted = apply_future_terminal_disallow_for_states(c, end_states_of(scan), *terminal, *advanced);
      if (!restricted.is_empty()) merge_parser_state(pending, reset, std::move(restricted));
    }
    const auto ends = end_states_of(scan);
    const std::optional<BitSet> batch = batched_end_state_admitted_terminals(c, pruned, ends);
    for (std::uint32_t e : ends) {
      if (end_state_may_advance_with_batch(c, pruned, e, batch)) merge_parser_state(pending, e, pruned);
    }
  }
  ParserStateMap next = finalize_pending_state(pending);
  if (next.empty()) return base::err(kCommitRejected);
  map = std::move(next);
  return PathOutcome::Done;
}

PathResult single_entry_stage(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                              std::string_view bytes, bool duplicate_keys, ParserAdmissionCache* admission_cache) {
  if (duplicate_keys || c.tokenizer_has_epsilon_transitions || map.size() != 1) return PathOutcome::Declined;
  ParserAdmissionCache local;
  ParserAdmissionCache& cache = admission_cache != nullptr ? *admission_cache : local;
  const auto [s, g] = *map.begin();
  TokenizerExecResult scan = execute_tokenizer_from_state_small(c, bytes, s);
  // TODO: the single-state fast path (on this scan) and the linear fast path
  // go here once they land; both give the general commit's result, so until
  // then every input continues with the position-indexed commit below.
  const auto ends = end_states_of(scan);
  const bool some_end_admitted =
      std::any_of(ends.begin(), ends.end(), [&](std::uint32_t e) { return end_state_may_advance(c, g, e); });
  if (!some_end_admitted) {
    if (prune_entry(c, g, s, scan, bytes).is_empty()) return base::err(kCommitRejected);
  }
  buffers.clear_all();
  buffers.exec_by_state.insert_or_assign(s, std::move(scan));
  auto r = run_positions(c, map, buffers, bytes, cache);
  if (!r.ok()) return base::err(r.error());
  return PathOutcome::Done;
}

base::Result<void> general_commit(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                  std::string_view bytes, ParserAdmissionCache* admission_cache) {
  ParserAdmissionCache local;
  ParserAdmissionCache& cache = admission_cache != nullptr ? *admission_cache : local;
  buffers.clear_all();
  for (const auto& [s, g] : map) {
    buffers.exec_by_state.insert_or_assign(s, execute_tokenizer_from_state_small(c, bytes, s));
  }
  return run_positions(c, map, buffers, bytes, cache);
}

base::Result<void> commit_bytes_general_road(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                             std::string_view bytes, bool duplicate_keys,
                                             ParserAdmissionCache* admission_cache) {
  PathResult r = full_width_pass(c, map, buffers, bytes, duplicate_keys);
  if (!r.ok()) return base::err(r.error());
  if (r.value() == PathOutcome::Done) return {};
  r = single_entry_stage(c, map, buffers, bytes, duplicate_keys, admission_cache);
  if (!r.ok()) return base::err(r.error());
  if (r.value() == PathOutcome::Done) return {};
  return general_commit(c, map, buffers, bytes, admission_cache);
}

}  // namespace kestrix::runtime::commit
