// Master proofs: letting one walk leave whole slices of the vocabulary
// unvisited.
//
// What they decide: before a single-root walk starts, whether every token of
// the safe-string slice up to a number of characters (the safe radius;
// 0xFFFF for all of them), and optionally every token of the whitespace
// slice, is allowed from the root. Such a verdict lets the walk run over the
// master trie, whose root partitions group the tokens by safe character
// count and whitespace flag, and pass over the partitions the verdict
// covers: their tokens keep the allowed bit the output starts with.
//
// How: an admitted terminal t whose byte support covers the slice's bytes is
// a candidate. The slice is contained in t from the root when every byte
// path of the slice automaton, stepped over the walk's own table from the
// root coordinate, keeps t possible (or just completed) after every byte:
// then the continuing branch on the root's parser node is alive at every
// token end of the slice, with t still able to finish there, and the parser
// admits t. The radius is the graded form: how many characters of the slice
// t survives before some path could end it.
//
// Why it is safe: the proofs step exactly the cells the walk would step, so
// a proof only lets the walk skip tokens it would have allowed. A search
// over its budget answers none ("unknown"), which proves nothing; a
// verdict is only taken when the walk that remains is estimated cheaper
// than the ordinary walk (the profitability test over precomputed
// operation counts).
//
// Cost: per walk, a few set tests per admitted terminal plus the searches,
// memoised in the vocabulary when the root is one plain lexer state (its
// key); the searches visit each (slice state, lexer coordinate) pair once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "kestrix/terminal_dwa/classify.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_walk_table.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/dynamic_mask/seeding.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

// A proof for one walk: the safe radius (0xFFFF stands for every safe-string
// token) and whether the whitespace slice is covered too.
struct MasterVerdict {
  std::uint16_t safe_radius = 0;
  bool whitespace = false;
  friend bool operator==(const MasterVerdict&, const MasterVerdict&) = default;
};

inline constexpr std::uint16_t kMasterEverySafeToken = 0xFFFF;
// Step budgets of the two slice searches; past them the answer is none.
inline constexpr std::uint32_t kSliceContainmentSteps = 32768;
inline constexpr std::uint32_t kSliceRadiusSteps = 65536;

// Whether a root partition of class `cls` (bits 0-14 the safe character
// count, 0 for none; bit 15 the whitespace flag) is covered by `verdict`.
inline bool master_partition_skipped(const MasterVerdict& verdict, std::uint16_t cls) {
  const std::uint16_t chars = cls & 0x7FFF;
  if (chars >= 1 && chars <= verdict.safe_radius) return true;
  return verdict.whitespace && (cls & 0x8000) != 0;
}

// The master trie's operations left when `verdict`'s partitions are passed
// over, or none (no table, or an index past it). The radius is capped at
// the largest safe character count, which every partition fits under.
std::optional<std::uint32_t> master_residual_ops(const DynamicMaskVocab& vocab, std::uint32_t radius,
                                                 bool whitespace);

// The profitability test: the residual walk must cost at most `permille`
// thousandths of the ordinary walk (both products saturating).
bool master_profitable(std::optional<std::uint32_t> residual, std::uint64_t ordinary_ops, std::uint64_t permille);

// The first slice record with this cache id, or null.
const DynamicMaskSliceTrie* master_slice(const DynamicMaskVocab& vocab, std::uint32_t cache_id);

// How often walks on this thread took a verdict and passed over partitions,
// for tests that check the masters really ran.
struct MasterCounts {
  std::uint64_t verdicts = 0;
  // Verdicts whose safe radius covers some but not every safe-string token.
  std::uint64_t bounded_verdicts = 0;
  // Verdicts of walks with several roots (the union of their proofs).
  std::uint64_t several_root_verdicts = 0;
  std::uint64_t skipped_partitions = 0;
};
MasterCounts& master_counts();

// The bytes a slice can use: those some live state moves on to a live state.
ds::U8Set slice_automaton_bytes(const terminal_dwa::VocabPartitionDfa& slice);

// Declared with the walk (full_walk.h): the raw lexer state a coordinate
// of the configuration table denotes, or none.
std::optional<std::uint32_t> full_walk_raw_state(const FullWalkConfigTransitions& table, std::uint32_t coordinate);

namespace master_detail {

// The slice successor of `s` on `b`, or none when it leaves the slice (past
// the table or unable to reach acceptance).
inline std::optional<std::uint32_t> slice_step(const terminal_dwa::VocabPartitionDfa& slice, std::uint32_t s,
                                               std::uint8_t b) {
  const std::size_t index = std::size_t{s} * slice.class_count + slice.byte_to_class[b];
  if (index >= slice.transitions.size()) return std::nullopt;
  const std::uint32_t next = slice.transitions[index];
  if (next >= slice.can_reach_accepting.size() || !slice.can_reach_accepting[next]) return std::nullopt;
  return next;
}

inline bool slice_live(const terminal_dwa::VocabPartitionDfa& slice, std::uint32_t s) {
  return s < slice.can_reach_accepting.size() && slice.can_reach_accepting[s];
}

// Resolves a hot-lane id so one coordinate has one name in the searches.
template <class T>
std::uint32_t canonical(T& table, std::uint32_t coordinate) {
  if constexpr (kFullWalkConfigTable<T>) {
    return table.translate(coordinate);
  } else {
    return coordinate;
  }
}

// The coordinate after one byte with `terminal` still alive on it (possible
// in the future or just completed), or none when the byte kills it.
template <class T>
std::optional<std::uint32_t> alive_step(T& table, std::uint32_t coordinate, std::uint8_t b, std::uint32_t terminal) {
  const std::optional<CellStep> cell = table.cell(coordinate, b);
  if constexpr (kFullWalkConfigTable<T>) {
    if (table.error()) return std::nullopt;
  }
  if (!cell) return std::nullopt;
  const std::uint32_t next = canonical(table, cell->successor);
  if (table.future_contains(next, terminal)) return next;
  const TerminalList matched = table.matched_terminals(next);
  if (std::find(matched.begin(), matched.end(), terminal) != matched.end()) return next;
  return std::nullopt;
}

// Slice distances: per slice state, the least number of accepting states
// entered on a path to acceptance (0 for an accepting state), or none.
std::vector<std::optional<std::uint32_t>> slice_distances(const terminal_dwa::VocabPartitionDfa& slice);

}  // namespace master_detail

// Whether every byte path of `slice` read from `root` keeps `terminal`
// alive after every byte: true, false (a path kills it), or none (more than
// `budget` steps; a step is one (pair, byte) whose slice successor stays in
// the slice).
template <class T>
std::optional<bool> direct_slice_prefix_contained(T& table, std::uint32_t root, std::uint32_t terminal,
                                                  const terminal_dwa::VocabPartitionDfa& slice,
                                                  std::uint32_t budget = kSliceContainmentSteps) {
  using master_detail::alive_step;
  using master_detail::slice_step;
  if (!master_detail::slice_live(slice, 0)) return true;  // nothing of the slice to read
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  absl::flat_hash_set<std::uint64_t> expanded;
  queue.emplace_back(0, master_detail::canonical(table, root));
  std::uint32_t steps = 0;
  while (!queue.empty()) {
    const auto [s, c] = queue.front();
    queue.pop_front();
    if (!expanded.insert((std::uint64_t{s} << 32) | c).second) continue;
    for (unsigned b = 0; b < 256; ++b) {
      const std::optional<std::uint32_t> s2 = slice_step(slice, s, static_cast<std::uint8_t>(b));
      if (!s2) continue;
      if (++steps > budget) return std::nullopt;
      const std::optional<std::uint32_t> c2 = alive_step(table, c, static_cast<std::uint8_t>(b), terminal);
      if (!c2) return false;
      if (!expanded.contains((std::uint64_t{*s2} << 32) | *c2)) queue.emplace_back(*s2, *c2);
    }
  }
  return true;
}

inline constexpr std::uint32_t kExclusionLeftSteps = 8192;

// For a terminal defined as one language minus another: whether every byte
// path of `slice` read from tokenizer state `state` keeps the kept (left)
// language's automaton alive, not accepting and still able to reach its
// language. None when the terminal has no exclusion continuation at the
// state or no left automaton, or the search needs more than `budget` steps
// (a step is one (pair, byte) whose slice successor stays in the slice);
// false when the left state at the start already accepts or cannot reach
// its language.
std::optional<bool> exclusion_left_slice_prefix_live(const lexer::Tokenizer& tok, std::uint32_t state,
                                                     std::uint32_t terminal,
                                                     const terminal_dwa::VocabPartitionDfa& slice,
                                                     std::uint32_t budget = kExclusionLeftSteps);

// The repeat radius of `terminal` over `slice` from `root`: the largest
// r <= cap such that no byte string the slice can still complete, read
// while at most r units (accepted prefixes; characters for the safe-string
// slice) are complete or in progress, kills the terminal. `cap` stands for
// "no kill within the cap". None when the cap is 0, the slice is empty or
// contains the empty word, or the search needs more than `budget` steps.
template <class T>
std::optional<std::uint32_t> direct_slice_repeat_radius(T& table, std::uint32_t root, std::uint32_t terminal,
                                                        const terminal_dwa::VocabPartitionDfa& slice,
                                                        std::uint32_t cap, std::uint32_t budget = kSliceRadiusSteps) {
  using master_detail::alive_step;
  using master_detail::slice_step;
  if (cap == 0 || slice.num_states() == 0 || slice.is_accepting(0)) return std::nullopt;
  const std::vector<std::optional<std::uint32_t>> dist = master_detail::slice_distances(slice);
  const auto sat = [](std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
  };
  struct Entry {
    std::uint32_t s, c, units;
  };
  std::deque<Entry> queue;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> best;
  const std::uint32_t start = master_detail::canonical(table, root);
  best[start] = 0;
  queue.push_back({0, start, 0});
  std::uint32_t limit = cap == std::numeric_limits<std::uint32_t>::max() ? cap : cap + 1;
  std::uint32_t work = 0;
  while (!queue.empty()) {
    const Entry e = queue.front();
    queue.pop_front();
    const auto it = best.find((std::uint64_t{e.s} << 32) | e.c);
    if (it == best.end() || it->second != e.units || e.units >= limit || e.units > cap) continue;
    for (unsigned b = 0; b < 256; ++b) {
      const std::optional<std::uint32_t> s2 = slice_step(slice, e.s, static_cast<std::uint8_t>(b));
      if (!s2 || *s2 >= dist.size() || !dist[*s2]) continue;
      const std::uint32_t units = sat(e.units, slice.is_accepting(*s2) ? 1 : 0);
      const std::uint32_t weight = sat(units, *dist[*s2]);
      if (weight > cap || weight >= limit) continue;
      if (++work > budget) return std::nullopt;
      const std::optional<std::uint32_t> c2 = alive_step(table, e.c, static_cast<std::uint8_t>(b), terminal);
      if (!c2) {
        limit = weight;
        continue;
      }
      if (units >= limit) continue;
      const std::uint64_t key = (std::uint64_t{*s2} << 32) | *c2;
      const auto found = best.find(key);
      if (found != best.end() && found->second <= units) continue;
      best[key] = units;
      if (slice.is_accepting(*s2)) {
        queue.push_back({*s2, *c2, units});
      } else {
        queue.push_front({*s2, *c2, units});
      }
    }
  }
  return limit == 0 ? 0 : std::min(cap, limit - 1);
}

namespace master_detail {

// The one walk-tokenizer state a root coordinate stands for, the key of
// the vocabulary's memos; none when the coordinate is not a plain state.
template <class T>
std::optional<std::uint32_t> memo_source(T& table, const DynamicBranch& seed) {
  if (seed.filtered) return std::nullopt;
  if constexpr (requires { table.memo_state(seed.config); }) {
    // Tables whose coordinates are not all tokenizer states (subset
    // tables) say which ones are.
    return table.memo_state(seed.config);
  } else if constexpr (kFullWalkConfigTable<T>) {
    if (const auto s = full_walk_raw_state(table, seed.config)) return s;
    return std::nullopt;
  } else {
    return seed.config;
  }
}

// Slice cache ids carry bit 16 in the containment memo, so they never meet
// the keys of other proofs kept in the same map.
inline constexpr std::uint32_t kContainmentKeyBit = 0x10000;

// The prepared provers' slice index of a slice record: 0 for the
// safe-string slice, 1 for the whitespace slice, none for any other.
inline std::optional<std::uint32_t> prepared_slice_index(const DynamicMaskSliceTrie& slice) {
  if (slice.cache_id == DynamicMaskSliceTrie::kSafeStringSlice) return 0;
  if (slice.cache_id == DynamicMaskSliceTrie::kWhitespaceSlice) return 1;
  return std::nullopt;
}

// Does some terminal of `terminals` contain the slice from the root? Stops
// at the first one proven; a search over budget counts as not proven. A
// prepared answer for the root's exact lexer state decides a terminal
// without a search.
template <class T>
bool slice_contained_any(T& table, const DynamicMaskVocab& vocab, const DynamicBranch& seed,
                         std::optional<std::uint32_t> source, const DynamicMaskSliceTrie& slice,
                         std::span<const std::uint32_t> terminals) {
  if (!slice.dfa) return false;
  const std::uint32_t root = canonical(table, seed.config);
  const std::optional<std::uint32_t> prepared_index = prepared_slice_index(slice);
  for (const std::uint32_t t : terminals) {
    if (prepared_index && seed.exact) {
      if (const auto p = vocab.prepared_master_proof_result(*seed.exact, *prepared_index, t)) {
        if (*p) return true;
        continue;
      }
    }
    // A terminal the root can neither continue nor has completed is never
    // proven, whatever a memo says.
    const TerminalList matched = table.matched_terminals(root);
    if (!table.future_contains(root, t) && std::find(matched.begin(), matched.end(), t) == matched.end()) continue;
    const std::uint32_t key = slice.cache_id | kContainmentKeyBit;
    std::optional<bool> answer;
    if (source) answer = vocab.cached_direct_slice_contained(*source, t, key);
    if (!answer) {
      const std::optional<bool> direct = direct_slice_prefix_contained(table, seed.config, t, *slice.dfa);
      answer = direct.value_or(false);
      if (switches::profile_proof_phases()) {
        // No symbolic check runs: it needs virtual residual runtimes.
        const auto text = [](std::optional<bool> v) {
          return v ? fmt::format("Some({})", *v) : std::string("None");
        };
        fmt::print(stderr,
                   "[kestrix/profile][config_master_proof] source={} config={} terminal={} slice={} symbolic=None "
                   "direct={} result={}\n",
                   seed.exact ? fmt::format("{}", *seed.exact) : std::string("None"), seed.config, t,
                   slice.cache_id, text(direct), *answer);
      }
      if (source) vocab.cache_direct_slice_contained(*source, t, key, *answer);
    }
    if (*answer) return true;
  }
  return false;
}

// The safe radius of one terminal: the prepared radius row of the root's
// exact state (a prepared proof without an entry stands for 0, since rows
// keep no zero radii), else the raw radius memo when the root is a plain
// state, else a search over the walk's table.
template <class T>
std::optional<std::uint32_t> slice_radius(T& table, const DynamicMaskVocab& vocab, std::uint32_t root,
                                          std::optional<std::uint32_t> exact, std::optional<std::uint32_t> source,
                                          const DynamicMaskSliceTrie& slice, std::uint32_t terminal,
                                          std::uint32_t cap) {
  if (!slice.dfa) return std::nullopt;
  if (exact && slice.cache_id == DynamicMaskSliceTrie::kSafeStringSlice) {
    if (const auto r = vocab.prepared_safe_radius(*exact, terminal)) return std::min<std::uint32_t>(*r, cap);
    if (vocab.prepared_master_proof_result(*exact, 0, terminal)) return 0;
  }
  if (switches::disable_raw_terminal_radius()) return std::nullopt;
  if (source) {
    if (const auto r = vocab.cached_raw_terminal_radius(terminal, *source, slice.cache_id, cap, kSliceRadiusSteps)) {
      return r;
    }
  }
  const std::optional<std::uint32_t> r = direct_slice_repeat_radius(table, root, terminal, *slice.dfa, cap);
  // An answer over budget is remembered as 0, which claims nothing.
  if (source) vocab.cache_raw_terminal_radius(terminal, *source, slice.cache_id, cap, kSliceRadiusSteps, r.value_or(0));
  return r;
}

}  // namespace master_detail

// The walk-table interface over a deterministic tokenizer's own steps: what
// a flat table answers, without the flat rows. Used to check prepared rows
// against per-source searches.
struct TokenizerStepTable {
  const lexer::Tokenizer& tok;
  std::optional<CellStep> cell(std::uint32_t state, std::uint8_t byte) const {
    const auto next = tok.step(state, byte);
    if (!next) return std::nullopt;
    return CellStep{*next, false};
  }
  bool future_contains(std::uint32_t state, std::uint32_t t) const {
    return tok.possible_future_terminals(state).contains(t);
  }
  TerminalList matched_terminals(std::uint32_t state) const {
    const auto m = tok.matched_terminals_slice(state);
    return TerminalList(m.begin(), m.end());
  }
};

// Checks every prepared answer of `vocab` (both slices, the safe radii under
// `max_safe_chars`) against the searches from each source state over the
// tokenizer's own steps; stops with "batched master proof disagrees with
// per-source exact proof" on a disagreement. States with epsilon moves or
// owned by virtual runtimes, and searches over budget, are not compared.
// Returns the number of answers compared.
std::uint64_t verify_prepared_master_provers(const DynamicMaskVocab& vocab, const lexer::Tokenizer& tok,
                                             const terminal_dwa::VocabPartitionDfa& safe,
                                             const terminal_dwa::VocabPartitionDfa& whitespace,
                                             std::uint16_t max_safe_chars);

// A candidate gate in front of the proofs (the dense walk's): only the
// admitted terminals whose bytes cover the safe-string slice, that the root
// can still give and (with `first_bytes`) that survive every first byte of
// the slice from the root stay candidates, and there must be 1 to `limit`
// of them. A terminal a first byte kills can prove neither containment nor
// a radius above 0, so the gate drops only work, never a verdict it could
// have given; `limit` bounds the searches of a root where many terminals
// could contain the slice.
struct MasterGate {
  std::size_t limit = 2;
  bool first_bytes = true;
  // Print the gate's line ("[candidate_gate] ...").
  bool diag = false;
};

// The first bytes of a slice's strings: those the start moves on to a live
// state.
ds::U8Set slice_first_bytes(const terminal_dwa::VocabPartitionDfa& slice);

// What the slices' proofs give at one root, before the profitability test:
// the safe radius and the whitespace flag, or none when the root has no
// exact state, the vocabulary has no master data, no admitted terminal's
// bytes cover the safe-string slice, `gate` (when given) declines, or
// nothing is proven. `node` is the root's parser node in `cache`, any
// parser cache that answers `admitted(constraint, node)`.
template <class T, class Cache>
std::optional<MasterVerdict> master_root_proof(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                               const DynamicBranch& seed, std::uint32_t node, Cache& cache, T& table,
                                               const MasterGate* gate = nullptr) {
  if (seed.memories || !seed.exact) return std::nullopt;
  if (vocab.grammar_quotiented || !master_slice(vocab, DynamicMaskSliceTrie::kMasterSlice)) return std::nullopt;
  const DynamicMaskSliceTrie* safe = master_slice(vocab, DynamicMaskSliceTrie::kSafeStringSlice);
  const DynamicMaskSliceTrie* space = master_slice(vocab, DynamicMaskSliceTrie::kWhitespaceSlice);
  if (!safe || !space) return std::nullopt;
  const Constraint& constraint = state.constraint();
  const lexer::Tokenizer& tok = [&]() -> const lexer::Tokenizer& {
    if constexpr (kFullWalkConfigTable<T>) {
      return table.scan().tokenizer();
    } else {
      return table.tokenizer();
    }
  }();
  const auto& support = tok.dfa().group_id_to_u8set();
  const bool phases = switches::profile_proof_phases();
  absl::InlinedVector<std::uint32_t, 4> safe_list, space_list;
  for (const auto x : cache.admitted(constraint, node).iter()) {
    if (x > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto t = static_cast<std::uint32_t>(x);
    if (t >= tok.num_terminals() || t >= support.size()) {
      if (phases) {
        fmt::print(stderr, "[kestrix/profile][config_master_candidate] source={} config={} terminal={} support=none\n",
                   *seed.exact, seed.config, t);
      }
      continue;
    }
    const bool safe_fit = safe->slice_token_bytes.is_subset_of(support[t]);
    const bool space_fit = space->slice_token_bytes.is_subset_of(support[t]);
    if (phases) {
      fmt::print(stderr,
                 "[kestrix/profile][config_master_candidate] source={} config={} terminal={} support_count={} "
                 "safe_support={} whitespace_support={}\n",
                 *seed.exact, seed.config, t, support[t].count(), safe_fit, space_fit);
    }
    if (safe_fit) safe_list.push_back(t);
    if (space_fit) space_list.push_back(t);
  }
  if (gate) {
    const std::uint32_t root = master_detail::canonical(table, seed.config);
    const TerminalList matched = table.matched_terminals(root);
    ds::U8Set first;
    if (gate->first_bytes && safe->dfa) {
      const ds::U8Set* built = safe->first_bytes.get();  // set when the slice was installed
      first = built ? *built : slice_first_bytes(*safe->dfa);
    }
    absl::InlinedVector<std::uint32_t, 4> candidates;
    for (const std::uint32_t t : safe_list) {
      if (!table.future_contains(root, t) && std::find(matched.begin(), matched.end(), t) == matched.end()) continue;
      bool survives = true;
      for (const std::uint8_t b : first) {
        if (!master_detail::alive_step(table, root, b, t)) {
          survives = false;
          break;
        }
      }
      if (survives) candidates.push_back(t);
    }
    if (gate->diag) {
      fmt::print(stderr, "[candidate_gate] generation={} lexer={} exact=Some({}) candidates={} limit={} first_bytes_gate={}\n",
                 state.generation, seed.config, *seed.exact, candidates.size(), gate->limit, gate->first_bytes);
    }
    if (candidates.empty() || candidates.size() > gate->limit) return std::nullopt;
    safe_list = std::move(candidates);
  }
  if (safe_list.empty()) return std::nullopt;

  const std::optional<std::uint32_t> source = master_detail::memo_source(table, seed);
  std::uint32_t radius = 0;
  if (master_detail::slice_contained_any(table, vocab, seed, source, *safe, safe_list)) {
    radius = kMasterEverySafeToken;
  } else if (vocab.master_max_safe_chars > 0) {
    for (const std::uint32_t t : safe_list) {
      const auto r = master_detail::slice_radius(table, vocab, seed.config, seed.exact, source, *safe, t,
                                                 vocab.master_max_safe_chars);
      if (phases) {
        fmt::print(stderr,
                   "[kestrix/profile][config_master_radius] source={} config={} terminal={} projected={} "
                   "symbolic=None max={} symbolic_ms=0.000\n",
                   *seed.exact, seed.config, t, r ? fmt::format("Some({})", *r) : std::string("None"),
                   vocab.master_max_safe_chars);
      }
      if (r && *r <= kMasterEverySafeToken) radius = std::max(radius, *r);
    }
  }
  const bool whitespace =
      !space_list.empty() && master_detail::slice_contained_any(table, vocab, seed, source, *space, space_list);
  if (radius == 0 && !whitespace) return std::nullopt;
  return MasterVerdict{static_cast<std::uint16_t>(radius), whitespace};
}

// `proof` when the walk it leaves over the master trie pays against the
// ordinary walk of `trie` (the permille setting), else none. `seed` only
// names the root in the profile line.
std::optional<MasterVerdict> master_if_profitable(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                  const DynamicMaskTrie& trie, const DynamicBranch& seed,
                                                  MasterVerdict proof);

// The configuration master of a single-root walk: a verdict, or none when a
// condition fails, nothing is proven, or the proof does not pay. `trie` is
// the trie the walk was given (its operation count is the ordinary cost).
template <class T, class Cache>
std::optional<MasterVerdict> config_master_verdict(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                   const DynamicMaskTrie& trie, std::span<const DynamicBranch> seeds,
                                                   Cache& cache, std::span<const std::uint32_t> nodes, T& table) {
  if (seeds.size() != 1 || nodes.size() != 1) return std::nullopt;
  const std::optional<MasterVerdict> proof = master_root_proof(state, vocab, seeds[0], nodes[0], cache, table);
  if (!proof) return std::nullopt;
  return master_if_profitable(state, vocab, trie, seeds[0], *proof);
}

}  // namespace kestrix::runtime::dynamic_mask
