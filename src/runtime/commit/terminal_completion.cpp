// Terminal completion, resets and pending parser states.
//
// What: the memoised parser advance of one completed terminal with its
// longest-match restriction, the routing of advanced (or ignored) stacks to
// the lexer's reset state at the byte after the match, the merge of stacks
// that meet at one lexer state and position, and the conversion of a pending
// map into the state's new ParserStateMap.
//
// When: for every terminal match of every commit path that works per byte
// position (the general commit and the small queues).
//
// Cost: one parser advance per (source stacks, terminal) per commit, however
// many widths the terminal matched at; one restriction per terminal per
// source entry; one fuse per lexer state at the end, not after every merge.
//
// Tricky:
// - The advance memo is keyed by the identity of the source stacks. The
//   entry holds a reference to them, so the address cannot be reused by
//   another GSS while the entry lives.
// - The terminal result memo is keyed by the terminal alone, so the caller
//   must empty it before it processes another source entry.
// - Pending maps are hash maps; everything that leaves them is put in lexer
//   state order first, so no result depends on iteration order.
#include "runtime/commit/terminal_completion.h"

#include <algorithm>
#include <map>

#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/fuse.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/commit/pruning.h"
#include "runtime/commit/tokenizer_scan.h"

namespace kestrix::runtime::commit {

namespace gss_ops = glr::ds::leveled_gss;

namespace {

// Every GSS of a commit's result is fused once, with the single-pass limit
// all callers use.
constexpr std::int64_t kFuseLimit = 1;
// Explicit stack enumeration is refused past this many stacks per GSS.
constexpr std::size_t kFinalStacksLimit = 4096;

void merge_rule(Gss& present, Gss incoming) {
  if (incoming.is_empty()) return;
  if (present.is_empty()) {
    present = std::move(incoming);
    return;
  }
  present = gss_ops::merge(present, incoming);
}

}  // namespace

std::size_t gss_identity(const Gss& g) { return reinterpret_cast<std::size_t>(g.root().get()); }

void merge_parser_state(PendingMap& map, std::uint32_t state, Gss stacks) {
  auto [it, fresh] = map.try_emplace(state, stacks);
  if (!fresh) merge_rule(it->second, std::move(stacks));
}

void merge_small_parser_state(SmallPendingMap& map, std::uint32_t state, Gss stacks) {
  for (auto& [s, g] : map) {
    if (s == state) {
      merge_rule(g, std::move(stacks));
      return;
    }
  }
  map.emplace_back(state, std::move(stacks));
}

std::optional<Gss> advance_terminal_match(const Constraint& c, const Gss& stacks, std::uint32_t terminal,
                                          std::span<const std::uint32_t> scan_end_states, AdvanceMemo& advance_memo,
                                          TerminalResultMemo& result_memo) {
  if (auto it = result_memo.find(terminal); it != result_memo.end()) {
    if (it->second.is_empty()) return std::nullopt;
    return it->second;
  }
  const auto key = std::make_pair(gss_identity(stacks), terminal);
  Gss advanced;
  if (auto it = advance_memo.find(key); it != advance_memo.end()) {
    advanced = it->second.second;
  } else {
    advanced = advance_parser_stacks(c, stacks, terminal);
    advance_memo.emplace(key, std::make_pair(stacks, advanced));
  }
  Gss restricted = apply_future_terminal_disallow_for_states(c, scan_end_states, terminal, advanced);
  result_memo.insert_or_assign(terminal, restricted);
  if (restricted.is_empty()) return std::nullopt;
  return restricted;
}

bool queue_parser_reset_state(const Constraint& c, std::vector<PendingMap>& pending, PendingMap& final_map,
                              std::size_t q, std::size_t n_bytes, Gss stacks) {
  if (q != n_bytes && q >= pending.size()) {
    base::fail_internal_invariant("commit match ends beyond the pending byte positions");
  }
  PendingMap& target = q == n_bytes ? final_map : pending[q];
  if (has_recursive_overlay(c)) {
    // TODO: partition_recursive_parser_gss_by_active_leaf and route each part
    // to its leaf's reset state once the recursive layout lands; until then
    // nothing can be routed.
    return false;
  }
  merge_parser_state(target, initial_tokenizer_state(c), std::move(stacks));
  return true;
}

bool queue_parser_ignored_reset_state(const Constraint& c, std::vector<PendingMap>& pending, PendingMap& final_map,
                                      std::size_t q, std::size_t n_bytes, Gss stacks) {
  // A recursive overlay first closes its segmented parser; without one an
  // ignored match only moves the stacks past the ignored bytes.
  return queue_parser_reset_state(c, pending, final_map, q, n_bytes, std::move(stacks));
}

ParserStateMap finalize_pending_state(PendingMap& pending) {
  ParserStateMap out;
  if (pending.empty()) return out;
  if (pending.size() == 1) {
    auto node = pending.extract(pending.begin());
    Gss fused = gss_ops::fuse(node.mapped(), kFuseLimit);
    if (!fused.is_empty()) out.insert(node.key(), std::move(fused));
    return out;
  }
  for (auto it = pending.begin(); it != pending.end();) {
    auto node = pending.extract(it++);
    out.insert(node.key(), std::move(node.mapped()));
  }
  for (auto& [s, g] : out.entries_mut()) g = gss_ops::fuse(g, kFuseLimit);
  out.retain([](std::uint32_t, const Gss& g) { return !g.is_empty(); });
  return out;
}

Gss materialize_reduce_chain_outputs(std::vector<ReduceChainOutput> outputs) {
  if (outputs.empty()) return Gss();
  if (outputs.size() == 1) {
    return gss_ops::from_single_stack<TerminalsDisallowed>(std::move(outputs[0].stack), std::move(outputs[0].acc));
  }
  // The canonical builder shares equal bottom prefixes and merges the
  // accumulators of equal stacks, so outputs with a long common prefix
  // still become one path with branches on top.
  std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>> pairs;
  pairs.reserve(outputs.size());
  for (auto& o : outputs) pairs.emplace_back(std::move(o.stack), std::move(o.acc));
  return gss_ops::from_stacks<TerminalsDisallowed>(
      std::span<const std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>>(pairs));
}

std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>> final_stacks(
    const ParserStateMap& map) {
  std::map<std::uint32_t, std::vector<std::vector<std::uint32_t>>> by_state;
  for (const auto& [s, g] : map) {
    auto stacks = gss_ops::to_stacks(g, kFinalStacksLimit);
    if (!stacks) base::fail_internal_invariant(kStackEnumerationExceeded);
    auto& list = by_state[s];
    for (auto& [states, acc] : *stacks) list.push_back(std::move(states));
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>> out;
  for (auto& [s, list] : by_state) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    out.emplace_back(s, std::move(list));
  }
  return out;
}

}  // namespace kestrix::runtime::commit
