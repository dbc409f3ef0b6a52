// The generic full walk: the token mask of one constraint state in a single
// depth-first pass over the vocabulary trie's pre-order op stream.
//
// Along every trie path the walk carries the lexer coordinates the path's
// bytes reach (in the id space of the transition table `T`) and the parser
// nodes the terminals completed on the way produced. A token whose path still
// has a live branch at its end, and whose end is an admissible token boundary
// (walk_endpoints.h), is allowed; a subtree where no branch survives is
// disallowed in one jump.
//
// Cost: one table cell per consumed byte of every live branch; dead subtrees
// are skipped whole (op index and token cursor recomputed from the child
// node), and probes after scalar steps prune subtrees whose coordinate can no
// longer end a token on its parser node. Parser work is the only part that
// can grow with the input, and it goes through the resource-limited advance
// of the parser cache.
//
// Tricky: the loop never recurses. The depth frames are the DFS stack; an
// edge-start op reloads the frame of its parent depth, so siblings never see
// each other's state. Branches carrying a prune guard always live in multi
// mode: the plain one- and two-branch modes hold no guard, and the walk never
// collapses a guarded branch into them (a guard is never dropped).
//
// The walk is a template over the table and two compile-time switches so the
// innermost loop is specialised once per call rather than branching per op:
//   ONE_ROOT         - the caller has exactly one seed. This form may start
//                      the root in direct first-match mode (below), resolves
//                      a scalar step that completes exactly one terminal in
//                      place, and on the configuration table may hand the
//                      walk to the hot scalar lane (hot_lane.h), which
//                      computes the same mask or declines before the general
//                      walk runs. Before the walk the configuration master
//                      may prove whole slices allowed (master_proofs.h):
//                      the walk then runs over the master trie and passes
//                      over the root partitions the verdict covers. The
//                      word route is not built; its place is marked
//                      "single-root shortcut".
//   DEFER_FINALIZER  - what a single root in direct first-match mode does
//                      when its terminal completes: off, it leaves the mode
//                      and steps that byte again over the table; on, it
//                      stays in the mode and keeps the completed terminal as
//                      a deferred branch. Without a first-match coordinate
//                      both values step the same way.
//
// Direct first-match mode (single roots only): when the root's parser node
// admits exactly one terminal t, the root's lexer state is one plain state
// and the tokenizer carries t's residual coordinate there, the root walks
// t's own residual DFA instead of the mixed lexer state: one coordinate per
// byte, nothing interned, no other terminal consulted. Nothing but t can
// complete usefully there (the parser takes nothing else and there is no
// ignore terminal), so until t first completes the residual decides alone
// whether a path lives and whether a token may end on it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/result.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/branch_merge.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/finalizers.h"
#include "runtime/dynamic_mask/flat_walk_table.h"
#include "runtime/dynamic_mask/hot_lane.h"
#include "runtime/dynamic_mask/many_step.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/dynamic_mask/seeding.h"
#include "runtime/dynamic_mask/switches.h"
#include "runtime/dynamic_mask/walk_branch.h"
#include "runtime/dynamic_mask/walk_endpoints.h"

namespace kestrix::runtime::dynamic_mask {

// Mode words of a walk position. Table coordinates stay below 0xFFFFFFFC.
inline constexpr std::uint32_t kFullWalkSplitPair = 0xFFFFFFFCu;
inline constexpr std::uint32_t kFullWalkSharedPair = 0xFFFFFFFDu;
inline constexpr std::uint32_t kFullWalkMulti = 0xFFFFFFFEu;
inline constexpr std::uint32_t kFullWalkDead = 0xFFFFFFFFu;

// The settings one walk reads from the environment, gathered so a test can
// run the same walk under every combination without the read-once cells.
struct FullWalkOptions {
  // Prefix probes after scalar steps.
  bool conditioned = false;                 // KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED
  bool dead_skip = false;                   // ..._CONDITIONED_DEAD_SKIP
  bool initial_only = false;                // ..._CONDITIONED_INITIAL_ONLY
  bool skip_prefix_probes = false;          // KESTRIX_PROFILE_SKIP_PREFIX_PROBES
  std::optional<std::uint32_t> budget = 4;  // ..._CONDITIONED_BUDGET
  // KESTRIX_DISABLE_SINGLE_BYTE_ROOT_WALK absent.
  bool single_byte_root_walk = true;
  // KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS present: work counters and
  // the walk's profile lines.
  bool profile = false;

  static FullWalkOptions from_environment();
};

// The settings every walk of the process runs with: the environment's,
// unless tests or benchmarks installed their own with
// `set_full_walk_options_override` (none restores the environment). This
// lets one process compare walks under settings that the environment only
// gives once per process.
FullWalkOptions full_walk_options();
void set_full_walk_options_override(std::optional<FullWalkOptions> options);

// Computes the mask of `state` into `output` (bit i of word w is original
// token 32w + i) by walking `trie` from `seeds` with `table`.
//
// `trie` is the vocabulary's own trie or one of its leftover slice tries;
// token markers and subtree tables are taken from whichever owns it.
//
// Returns true when the mask was written; false when the walk declined (only
// the single-root shortcuts decline, none of which exists yet, so today the
// answer is always true); an error when the reset coordinate cannot be formed
// or a seed's guard cannot be built. Lexer-step errors are not returned: the
// table records them, and the caller's `table.finish()` reports them. On an
// error the output's content is unspecified. Parser work may throw the
// resource limit (`base::CompilationResourceLimit`); the entry catches it.
template <class T, bool ONE_ROOT, bool DEFER_FINALIZER>
base::Result<bool> try_full_walk_mask_with_table(const ConstraintState& state, const DynamicMaskVocab& vocabulary,
                                                 const DynamicMaskTrie& trie, std::span<const DynamicBranch> seeds,
                                                 std::span<std::uint32_t> output, T& table);

// The same walk under explicit settings instead of the environment's.
template <class T, bool ONE_ROOT, bool DEFER_FINALIZER>
base::Result<bool> try_full_walk_mask_with_options(const FullWalkOptions& options, const ConstraintState& state,
                                                   const DynamicMaskVocab& vocabulary, const DynamicMaskTrie& trie,
                                                   std::span<const DynamicBranch> seeds,
                                                   std::span<std::uint32_t> output, T& table);

// The coordinate a branch restarts from after a completed terminal: lexer
// state 0 through the vocabulary's projections, as a configuration.
base::Result<std::uint32_t> full_walk_reset_coordinate(FullWalkConfigTransitions& table,
                                                       const DynamicMaskVocab& vocabulary);
// The walk tokenizer's state for lexer state 0 through the vocabulary's
// projections: the root and reset state of a flat walk.
std::uint32_t full_walk_flat_root_state(const DynamicMaskVocab& vocabulary);

// The same over a flat table: the lexer state itself, which needs no
// interning and cannot fail.
template <class E>
base::Result<std::uint32_t> full_walk_reset_coordinate(FullWalkFlat<E>&, const DynamicMaskVocab& vocabulary) {
  return full_walk_flat_root_state(vocabulary);
}

// The first bytes a single root can step, for the single-byte root walk:
// from the seed's first-match terminal, its filtered configuration, or its
// exact physical state, in that order of preference; none when no rule
// applies or the rule gives nothing.
std::optional<ds::U8Set> full_walk_root_first_bytes(FullWalkConfigTransitions& table, const DynamicBranch& seed,
                                                    std::uint32_t root_coordinate);

// How often walks on this thread used direct first-match mode: walks whose
// root started in it, first matches, and positions the deferred branches
// took over when the coordinate died. Tests read them to see that a lane
// really ran.
struct FirstMatchCounts {
  std::uint64_t walks = 0;
  std::uint64_t first_matches = 0;
  std::uint64_t handed_over = 0;
};
FirstMatchCounts& first_match_counts();

// The raw lexer state a coordinate of the configuration table denotes: a hot
// id's stored state, a raw-config coordinate's state; none for an interned
// configuration or a hot id without an entry.
std::optional<std::uint32_t> full_walk_raw_state(const FullWalkConfigTransitions& table, std::uint32_t coordinate);

// ===================================================================== //
// Implementation.

namespace full_walk_detail {

// The root's position in direct first-match mode: t's residual coordinate
// at the root's lexer state, with t.
struct FullWalkFirstMatchRoot {
  TerminalResidualDirectCoordinate coordinate;
  std::uint32_t terminal = 0;
};

// The tokenizer a table steps.
template <class T>
const lexer::Tokenizer& full_walk_tokenizer(T& table) {
  if constexpr (kFullWalkConfigTable<T>) {
    return table.scan().tokenizer();
  } else {
    return table.tokenizer();
  }
}

// The one lexer state a seed's coordinate stands for, or none: a hot id's
// or raw-config coordinate's state over configurations (a plain coordinate
// too when the id space is epsilon-free, where it is the state itself), the
// coordinate itself over a flat table.
template <class T>
std::optional<std::uint32_t> full_walk_coordinate_state(T& table, std::uint32_t coordinate) {
  if constexpr (kFullWalkConfigTable<T>) {
    if (const auto s = full_walk_raw_state(table, coordinate)) return s;
    if (table.scan().epsilon_free() && !is_hot_coordinate(coordinate)) return coordinate;
    return std::nullopt;
  } else {
    return coordinate;
  }
}

// The root's direct first-match position, or none. Only the physical form
// exists: the virtual one needs residual runtimes with coordinate steppers,
// which tokenizers do not carry. The conditions make t's residual the whole
// story at the root: one plain root without memories, on the constraint's
// own tokenizer (no mask tokenizers, a state the projections keep, no
// epsilon moves), a parser node that admits exactly t, no ignore terminal
// that could complete besides t, and a coordinate for (s, t) in the
// tokenizer's store.
template <class T>
std::optional<FullWalkFirstMatchRoot> full_walk_first_match_root(const Constraint& constraint,
                                                                 const DynamicMaskVocab& vocabulary, T& table,
                                                                 std::span<const DynamicBranch> seeds,
                                                                 FullWalkParserCache& cache, std::uint32_t node) {
  if (seeds.size() != 1 || seeds[0].memories) return std::nullopt;
  if (vocabulary.mask_tokenizer || vocabulary.mask_determinized_tokenizer) return std::nullopt;
  const DynamicBranch& seed = seeds[0];
  if (!seed.exact) return std::nullopt;
  const std::uint32_t s = *seed.exact;
  const lexer::Tokenizer& tok = full_walk_tokenizer(table);
  if (s >= tok.num_states() || projected_walk_state(vocabulary, s) != s) return std::nullopt;
  if (full_walk_coordinate_state(table, seed.config) != s) return std::nullopt;
  if (tok.state_has_epsilon_transitions(s)) return std::nullopt;
  if (!switches::physical_first_match_direct()) return std::nullopt;
  if (constraint.ignore_terminal) return std::nullopt;
  const ds::BitSet& admitted = cache.admitted(constraint, node);
  if (admitted.count_ones() != 1) return std::nullopt;
  std::uint32_t t = 0;
  for (const auto x : admitted.iter()) t = static_cast<std::uint32_t>(x);
  const std::optional<TerminalResidualDirectCoordinate> c = tok.terminal_residual_direct_coordinate(s, t);
  if (!c) return std::nullopt;
  return FullWalkFirstMatchRoot{*c, t};
}

// The state saved at one trie depth. The many-state of multi mode lives in
// the owned many stack beside the frames.
struct Frame {
  std::uint32_t mode = kFullWalkDead;
  std::uint32_t parser = 0;  // scalar mode
  std::array<std::uint32_t, 4> pair{};  // (lexer0, parser0, lexer1, parser1)
  std::uint8_t transparent = 0;
  // The position is in direct first-match mode; its coordinate and deferred
  // branches are in the walker's direct records of the same depth.
  std::uint8_t direct = 0;
};


// Frames for tries up to depth 254 live inline (256 entries); deeper tries
// allocate exactly the bound.
using Frames = absl::InlinedVector<Frame, 256>;

// One range of ops the single-byte root walk visits.
struct OpRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t cursor = 0;
};

// The walk's registers and everything it owns for one call.
template <class T, bool ONE_ROOT, bool DEFER_FINALIZER>
class Walker {
 public:
  Walker(const FullWalkOptions& options, const ConstraintState& state, const DynamicMaskTrie& trie, T& table,
         FullWalkParserCache& cache, FullWalkOutput& out, std::uint32_t reset)
      : options_(options),
        constraint_(state.constraint()),
        trie_(trie),
        table_(table),
        cache_(cache),
        out_(out),
        reset_(reset) {
    const std::size_t bound = std::size_t{trie.full_walk_max_parent_depth} + 2;
    bound_ = bound;
    frames_.resize(bound);
    root_adjust_ = (!trie.nodes.empty() && trie.nodes[0].token_id) ? 1u : 0u;
    const bool active = options.conditioned || options.dead_skip || options.budget.has_value();
    probing_ = active && !(options.initial_only && state.generation != 0) && !options.skip_prefix_probes;
    kill_on_failed_probe_ = (!options.dead_skip && !options.budget.has_value()) || options.skip_prefix_probes;
  }

  // ----- initial state -----

  base::Result<void> seed(std::span<const DynamicBranch> seeds, std::span<const std::uint32_t> nodes) {
    const bool any_memories =
        std::any_of(seeds.begin(), seeds.end(), [](const DynamicBranch& s) { return s.memories != nullptr; });
    Frame& f = frames_[0];
    if (seeds.size() == 1 && !any_memories) {
      f.mode = seeds[0].config;
      f.parser = nodes[0];
      f.transparent = seeds[0].transparent ? 1 : 0;
      return {};
    }
    if (seeds.size() == 2 && !any_memories) {
      f.pair = {seeds[0].config, nodes[0], seeds[1].config, nodes[1]};
      if (nodes[0] == nodes[1]) {
        if (const auto u = full_walk_projection_union_two(table_, pair_memo_, seeds[0].config, seeds[1].config)) {
          f.mode = *u;
          f.parser = nodes[0];
        } else {
          f.mode = kFullWalkSharedPair;
        }
      } else {
        f.mode = kFullWalkSplitPair;
      }
      return {};
    }
    FullWalkBranches list;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      FullWalkPruneGuard guard;
      if (seeds[i].memories) {
        auto g = full_walk_guard_from_initial(*seeds[i].memories, table_);
        if (!g.ok()) return base::err(std::move(g).error());
        guard = std::move(g).value();
      }
      full_walk_push_unique(list, FullWalkBranch{seeds[i].config, nodes[i], std::move(guard)});
    }
    cur_mode_ = kFullWalkDead;
    adopt_branches(std::move(list), /*allow_pair=*/false);
    f.mode = cur_mode_;
    f.parser = cur_parser_;
    if (cur_mode_ == kFullWalkMulti) full_walk_owned_many_slot(many_stack_, 0, bound_) = std::move(cur_many_);
    return {};
  }

  // The root in direct first-match mode on node `node`. The records of
  // every depth are allocated here, once for the walk.
  void seed_direct(const FullWalkFirstMatchRoot& root, std::uint32_t node, bool transparent,
                   const lexer::Tokenizer& tok) {
    static_assert(ONE_ROOT, "only a single root walks in direct first-match mode");
    direct_tok_ = &tok;
    first_match_terminal_ = root.terminal;
    direct_records_.assign(bound_, TerminalResidualDirectCoordinate{});
    saved_deferred_.assign(bound_, std::nullopt);
    Frame& f = frames_[0];
    f.mode = kFullWalkDead;
    f.parser = node;
    f.transparent = transparent ? 1 : 0;
    f.direct = 1;
    direct_records_[0] = root.coordinate;
  }

  // ----- op loop -----

  void run_all() { run(0, static_cast<std::uint32_t>(trie_.full_walk_ops.size()), 0); }

  void run_ranges(std::span<const OpRange> ranges) {
    for (const OpRange& r : ranges) run(r.begin, r.end, r.cursor);
  }

  std::uint32_t frame0_mode() const { return frames_[0].mode; }

  // The master verdict the walk passes partitions over by (single roots).
  void set_verdict(std::optional<MasterVerdict> verdict) { verdict_ = verdict; }

 private:
  using Op = DynamicMaskTrieFullWalkOp;

  void run(std::uint32_t op, std::uint32_t end, std::uint32_t cursor) {
    const auto& ops = trie_.full_walk_ops;
    if (end > ops.size()) base::fail_internal_invariant("index out of range: full-walk op range past the op stream");
    cursor_ = cursor;
    while (op < end) {
      const std::uint32_t meta = ops[op].meta;
      const std::uint32_t flags = (meta >> 24) & 0xF;
      const std::uint32_t depth = (meta >> 8) & 0xFFFF;
      if (flags & Op::kEdgeStart) {
        load(depth);
        // A position in direct mode keeps its mode word dead: the
        // coordinate, not the table, says whether it lives.
        if (cur_mode_ == kFullWalkDead && !in_direct()) {
          op = skip_subtree(op, /*record=*/true);
          continue;
        }
        if (depth == 0 && (flags & Op::kByte) == 0) {
          // A root partition. One the master verdict covers is passed over
          // whole: its tokens keep the allowed bit the output starts with,
          // and nothing is recorded as dead.
          const std::uint32_t i = root_partition_++;
          if (verdict_ && i < trie_.root_layout_classes.size() &&
              master_partition_skipped(*verdict_, trie_.root_layout_classes[i])) {
            ++master_counts().skipped_partitions;
            op = skip_subtree(op, /*record=*/false);
            continue;
          }
        }
      }
      if (flags & Op::kByte) {
        const std::uint8_t byte = static_cast<std::uint8_t>(meta & 0xFF);
        const StepOutcome outcome = step(byte);
        if (error_) return;
        if (outcome == StepOutcome::Died) {
          op = skip_subtree(op, /*record=*/true);
          continue;
        }
        if (outcome == StepOutcome::ProbeSkip) {
          const std::uint32_t child = child_of(op);
          const bool had_tokens = !out_.subtree_tokens(child).empty();
          op = skip_subtree(op, /*record=*/true);
          probe_counter_ = had_tokens ? 0 : saturating_inc(probe_counter_);
          continue;
        }
      }
      if (flags & Op::kEdgeEnd) {
        if (flags & Op::kToken) judge_token_end();
        save(depth + 1);
      }
      ++op;
    }
  }

  static std::uint32_t saturating_inc(std::uint32_t v) {
    return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
  }

  const DynamicMaskTrieWalkEdge& walk_edge_of(std::uint32_t op) const {
    if (op >= trie_.full_walk_op_edges.size()) base::fail_internal_invariant("index out of range: full-walk op edge");
    const std::uint32_t e = trie_.full_walk_op_edges[op];
    if (e >= trie_.walk_edges.size()) base::fail_internal_invariant("index out of range: walk edge");
    return trie_.walk_edges[e];
  }

  std::uint32_t child_of(std::uint32_t op) const { return walk_edge_of(op).child; }

  // Skips the rest of the op's edge and the subtree below it: the next op is
  // the first one after the subtree and the token cursor moves past its
  // tokens. Recorded as a dead subtree (its tokens disallowed).
  std::uint32_t skip_subtree(std::uint32_t op, bool record) {
    const DynamicMaskTrieWalkEdge& e = walk_edge_of(op);
    if (e.subtree_end >= trie_.full_walk_edge_op_starts.size() || e.child >= trie_.nodes.size()) {
      base::fail_internal_invariant("index out of range: walk edge subtree end");
    }
    const DynamicMaskTrieNode& child = trie_.nodes[e.child];
    if (child.subtree_token_end < root_adjust_) base::fail_internal_invariant("index out of range: subtree token end");
    cursor_ = child.subtree_token_end - root_adjust_;
    if (record) out_.dead_subtree(e.child);
    return trie_.full_walk_edge_op_starts[e.subtree_end];
  }

  // ----- frames -----

  void load(std::uint32_t depth) {
    if (depth >= frames_.size()) base::fail_internal_invariant("index out of range: walk depth frame");
    const Frame& f = frames_[depth];
    cur_mode_ = f.mode;
    cur_parser_ = f.parser;
    cur_pair_ = f.pair;
    cur_transparent_ = f.transparent != 0;
    if constexpr (ONE_ROOT) {
      direct_ = f.direct != 0;
      if (direct_) {
        direct_coordinate_ = direct_records_[depth];
        deferred_ = saved_deferred_[depth];
        return;
      }
      deferred_.reset();
    }
    if (cur_mode_ == kFullWalkMulti) {
      const std::optional<FullWalkManyState>& slot = full_walk_owned_many_slot(many_stack_, depth, bound_);
      if (!slot) base::fail_internal_invariant("multi-mode frame without a many-state");
      cur_many_ = *slot;
    }
  }

  void save(std::uint32_t depth) {
    if (depth >= frames_.size()) base::fail_internal_invariant("owned DFS depth exceeds the trie bound");
    Frame& f = frames_[depth];
    f.mode = cur_mode_;
    if constexpr (ONE_ROOT) {
      f.direct = direct_ ? 1 : 0;
      if (direct_) {
        f.parser = cur_parser_;
        direct_records_[depth] = direct_coordinate_;
        saved_deferred_[depth] = deferred_;
        return;
      }
    }
    switch (cur_mode_) {
      case kFullWalkDead:
        break;
      case kFullWalkSplitPair:
      case kFullWalkSharedPair:
        f.pair = cur_pair_;
        break;
      case kFullWalkMulti:
        full_walk_owned_many_slot(many_stack_, depth, bound_) = cur_many_;
        break;
      default:
        f.parser = cur_parser_;
        break;
    }
    // The transparent flag belongs to depth 0 only; deeper frames keep 0.
  }

  // ----- modes -----

  void set_scalar(std::uint32_t lexer, std::uint32_t parser) {
    cur_mode_ = lexer;
    cur_parser_ = parser;
  }

  void set_pair(std::uint32_t l0, std::uint32_t p0, std::uint32_t l1, std::uint32_t p1) {
    if (p0 == p1) {
      if (l0 == l1) return set_scalar(l0, p0);
      if (const auto u = full_walk_projection_union_two(table_, pair_memo_, l0, l1)) return set_scalar(*u, p0);
      cur_mode_ = kFullWalkSharedPair;
    } else {
      cur_mode_ = kFullWalkSplitPair;
    }
    cur_pair_ = {l0, p0, l1, p1};
  }

  // The mode for a list of branches: nothing is dead, one or two unguarded
  // branches stay plain, a set that folds into one unguarded branch is
  // scalar, anything else (guards included: they are never dropped) is
  // multi in normal form. `allow_pair` is off for the seeds, which only
  // fold or go multi.
  void adopt_branches(FullWalkBranches list, bool allow_pair = true) {
    if (list.empty()) {
      if (allow_pair) {
        cur_mode_ = kFullWalkDead;
        return;
      }
      // No seed: an empty multi state, which dies at every first byte.
      cur_mode_ = kFullWalkMulti;
      cur_many_ = FullWalkManyState{FullWalkBranches{}};
      return;
    }
    if (allow_pair) {
      // Three or more branches: fold those on one lexer coordinate over the
      // union of their stacks, so the count stays within the lexer
      // coordinates instead of multiplying with ambiguous terminal splits.
      // (Two plain branches step as a pair anyway; seeds keep their roots.)
      if (list.size() >= 3) full_walk_join_branches_same_lexer(cache_, list);
      if (list.size() == 1 && list[0].unguarded()) return set_scalar(list[0].lexer, list[0].parser);
      if (list.size() == 2 && list[0].unguarded() && list[1].unguarded()) {
        return set_pair(list[0].lexer, list[0].parser, list[1].lexer, list[1].parser);
      }
    }
    if (const auto merged = full_walk_merge_branches_same_parser(
            table_, pair_memo_, triple_memo_, std::span<const FullWalkBranch>(list.data(), list.size()))) {
      return set_scalar(merged->first, merged->second);
    }
    cur_mode_ = kFullWalkMulti;
    cur_many_ = full_walk_many_state_from_branches(std::move(list));
  }

  // ----- stepping -----

  enum class StepOutcome { Live, Died, ProbeSkip };

  bool in_direct() const {
    if constexpr (ONE_ROOT) {
      return direct_;
    } else {
      return false;
    }
  }

  StepOutcome step(std::uint8_t byte) {
    const bool profile = out_.profile();
    FullWalkWorkCounters& k = out_.counters();
    if (profile) ++k.byte_ops;
    if constexpr (ONE_ROOT) {
      if (direct_) [[unlikely]] return step_direct(byte);
    }
    switch (cur_mode_) {
      case kFullWalkDead:
        if (profile) ++k.dead_byte_ops;
        return StepOutcome::Live;
      case kFullWalkSplitPair:
      case kFullWalkSharedPair:
        if (profile) ++k.two_byte_ops;
        return step_pair(byte);
      case kFullWalkMulti:
        if (profile) ++k.multi_byte_ops;
        return step_multi(byte);
      default:
        if (profile) ++k.scalar_byte_ops;
        return step_scalar(byte);
    }
  }

  // The plain step inline; a step that completes terminals goes out of line
  // (its branch lists need a large frame the plain step should not pay for).
  StepOutcome step_scalar(std::uint8_t byte) {
    if constexpr (kFullWalkFlatTable<T>) {
      // A flat entry tells "none" and "completes a terminal" by its top bit.
      const typename T::Entry e = table_.raw(cur_mode_, byte);
      if (e == T::kNone) return died();
      if ((e & T::kFlag) == 0) {
        cur_mode_ = e;
        return probe();
      }
      return step_scalar_finalizer(static_cast<std::uint32_t>(e & T::kTarget));
    } else {
      const std::optional<CellStep> cell = table_.cell(cur_mode_, byte);
      if (!cell) return died();
      if (!cell->finalizer) {
        cur_mode_ = cell->successor;
        return probe();
      }
      return step_scalar_finalizer(cell->successor);
    }
  }

  // One byte in direct first-match mode: the deferred branches first (they
  // read the byte like any multi-mode state), then the coordinate.
  [[gnu::noinline]] StepOutcome step_direct(std::uint8_t byte) {
    const bool profile = out_.profile();
    FullWalkWorkCounters& k = out_.counters();
    if (profile) ++k.first_match_direct_bytes;
    cur_transparent_ = false;
    if (deferred_) {
      FullWalkManyState next;
      auto r = full_walk_step_many_state(next, *deferred_, byte, reset_, table_, cache_, constraint_);
      if (!r.ok()) return fail(std::move(r).error());
      const FullWalkBranches* list = next.branches();
      if (list && list->empty()) {
        deferred_.reset();
      } else {
        deferred_ = std::move(next);
      }
    }
    const TerminalResidualDirectCoordinate before = direct_coordinate_;
    const std::optional<TerminalResidualDirectCoordinate> after =
        terminal_residual_direct_coordinate_step(*direct_tok_, before, byte);
    if (!after) {
      // The coordinate died: the deferred branches, already stepped by this
      // byte, are all that is left of the position.
      direct_ = false;
      cur_mode_ = kFullWalkDead;
      if (!deferred_) return StepOutcome::Died;
      FullWalkBranches list = deferred_->expanded();
      deferred_.reset();
      ++first_match_counts().handed_over;
      adopt_branches(std::move(list));
      return cur_mode_ == kFullWalkDead ? StepOutcome::Died : StepOutcome::Live;
    }
    direct_coordinate_ = *after;
    if (terminal_residual_direct_coordinate_accepting(*direct_tok_, *after) != 1) return StepOutcome::Live;
    if (profile) ++k.first_match_direct_finalizers;
    ++first_match_counts().first_matches;
    if constexpr (!DEFER_FINALIZER) {
      // Leave the mode from the lexer state before the byte and read the
      // byte again over the table, whose finalizer handling completes t.
      direct_ = false;
      deferred_.reset();
      std::uint32_t config = before.state;
      if constexpr (kFullWalkConfigTable<T>) {
        auto c = table_.scan().config_for_raw_start(before.state);
        if (!c.ok()) return fail(std::move(c).error());
        config = c.value();
      }
      set_scalar(config, cur_parser_);
      return step_scalar(byte);
    } else {
      if (!first_match_terminal_) base::fail_internal_invariant("direct first-match terminal disappeared");
      const std::uint32_t t = *first_match_terminal_;
      const std::optional<std::uint32_t> child = cache_.advance(constraint_, cur_parser_, t);
      if (!child) return StepOutcome::Live;  // the parser rejects t here: nothing to defer
      // While t can still grow, the completed branch remembers the
      // coordinate: a longer t on its path means t should have ended later.
      FullWalkPruneGuard guard;
      if (direct_has_future(*after)) {
        guard = guard_from(FullWalkPruneMemories{
            FullWalkPruneMemory{FullWalkPruneMemory::TerminalResidual{*after, t}}});
      }
      const std::uint32_t lexer = cache_.initial_lexer(constraint_, table_, reset_, *child);
      full_walk_many_state_push_branch(deferred_, FullWalkBranch{lexer, *child, std::move(guard)});
      return StepOutcome::Live;
    }
  }

  // Whether a direct coordinate can still reach acceptance of its terminal,
  // asked once per coordinate and walk; "cannot tell" counts as no.
  bool direct_has_future(const TerminalResidualDirectCoordinate& c) {
    const auto [it, fresh] = direct_future_memo_.try_emplace(c, false);
    if (fresh) it->second = terminal_residual_direct_coordinate_has_future(*direct_tok_, c) == 1;
    return it->second;
  }

  [[gnu::noinline]] StepOutcome step_scalar_finalizer(std::uint32_t successor) {
    if constexpr (ONE_ROOT) {
      const TerminalList terminals = finalizer_detail::completed_terminals(table_, successor);
      if (terminals.size() == 1) return step_single_terminal(successor, terminals[0]);
    }
    auto split = full_walk_scalar_finalizer(successor, cur_parser_, reset_, table_, cache_, constraint_);
    cur_transparent_ = false;
    if (!split.ok()) return fail(std::move(split).error());
    adopt_finalizer(std::move(split).value());
    return cur_mode_ == kFullWalkDead ? StepOutcome::Died : StepOutcome::Live;
  }

  // A scalar step onto `next` that completes exactly `t`, resolved in place:
  // the same position the general finalizer's branch list normalises to
  // (the restarted branch R first, the continuing one C = (next, node)),
  // without building the list.
  StepOutcome step_single_terminal(std::uint32_t next, std::uint32_t t) {
    cur_transparent_ = false;
    const std::uint32_t n = cur_parser_;
    const bool ignore = constraint_.ignore_terminal == t;
    std::uint32_t child = n;
    if (!ignore) {
      const std::optional<std::uint32_t> c = cache_.advance(constraint_, n, t);
      if (!c) {
        set_scalar(next, n);  // the parser rejects t: only C goes on
        return StepOutcome::Live;
      }
      child = *c;
    }
    const std::uint32_t r = cache_.initial_lexer(constraint_, table_, reset_, child);
    FullWalkPruneGuard guard;
    if (!ignore && table_.single_finalizer_continues(next)) {
      guard = full_walk_remember_terminal_match(FullWalkPruneGuard{}, table_, next, t);
    }
    if (guard) {
      FullWalkBranches list;
      list.push_back(FullWalkBranch{r, child, std::move(guard)});
      list.push_back(FullWalkBranch{next, n, std::nullopt});
      cur_mode_ = kFullWalkMulti;
      cur_many_ = full_walk_many_state_from_branches(std::move(list));
      return StepOutcome::Live;
    }
    set_pair(r, child, next, n);
    return StepOutcome::Live;
  }

  void adopt_finalizer(FinalizerBranches split) {
    FullWalkBranches list;
    if (auto* one = std::get_if<FinalizerBranches::One>(&split.value)) {
      list.push_back(std::move(one->branch));
    } else if (auto* two = std::get_if<FinalizerBranches::Two>(&split.value)) {
      list.push_back(std::move(two->first));
      list.push_back(std::move(two->second));
    } else {
      list = std::move(std::get<FinalizerBranches::Many>(split.value).list);
    }
    adopt_branches(std::move(list));
  }

  [[gnu::noinline]] StepOutcome step_pair(std::uint8_t byte) {
    const auto [l0, p0, l1, p1] = cur_pair_;
    const std::optional<CellStep> c0 = table_.cell(l0, byte);
    const std::optional<CellStep> c1 = table_.cell(l1, byte);
    const bool finalizes = (c0 && c0->finalizer) || (c1 && c1->finalizer);
    if (!finalizes) {
      if (!c0 && !c1) return died();
      if (!c0) {
        set_scalar(c1->successor, p1);
      } else if (!c1) {
        set_scalar(c0->successor, p0);
      } else {
        set_pair(c0->successor, p0, c1->successor, p1);
      }
      return StepOutcome::Live;
    }
    auto two = full_walk_step_two_finalizing({p0, p1}, c0, c1, reset_, table_, cache_, constraint_);
    cur_transparent_ = false;
    if (!two.ok()) return fail(std::move(two).error());
    FullWalkTwoStep& r = two.value();
    if (std::holds_alternative<FullWalkTwoStep::Dead>(r.value)) return died();
    if (const auto* s = std::get_if<FullWalkTwoStep::Scalar>(&r.value)) {
      set_scalar(s->lexer, s->parser);
    } else if (const auto* p = std::get_if<FullWalkTwoStep::Pair>(&r.value)) {
      set_pair(p->first.lexer, p->first.parser, p->second.lexer, p->second.parser);
    } else {
      adopt_branches(std::move(std::get<FullWalkTwoStep::Many>(r.value).list));
    }
    return cur_mode_ == kFullWalkDead ? StepOutcome::Died : StepOutcome::Live;
  }

  [[gnu::noinline]] StepOutcome step_multi(std::uint8_t byte) {
    FullWalkManyState next;
    auto r = full_walk_step_many_state(next, cur_many_, byte, reset_, table_, cache_, constraint_);
    if (!r.ok()) return fail(std::move(r).error());
    if (const FullWalkTriple* t = next.triple()) {
      if (const auto u =
              full_walk_projection_union_three(table_, triple_memo_, t->lexers[0], t->lexers[1], t->lexers[2])) {
        set_scalar(*u, t->parser);
      } else {
        cur_mode_ = kFullWalkMulti;
        cur_many_ = std::move(next);
      }
      return StepOutcome::Live;
    }
    FullWalkBranches list = std::move(*std::get_if<FullWalkBranches>(&next.value));
    adopt_branches(std::move(list));
    return cur_mode_ == kFullWalkDead ? StepOutcome::Died : StepOutcome::Live;
  }

  StepOutcome died() {
    cur_mode_ = kFullWalkDead;
    return StepOutcome::Died;
  }

  // Parser failures inside a step (the stepping code reports them as
  // strings) end the walk with that error.
  StepOutcome fail(std::string message) {
    if (!error_) error_ = std::move(message);
    cur_mode_ = kFullWalkDead;
    return StepOutcome::Died;
  }

 public:
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The prefix probe after a scalar step that completed nothing: a
  // coordinate that can no longer end a token on its node never will, since
  // more bytes only narrow its futures.
  StepOutcome probe() {
    if (!probing_ || cur_transparent_) return StepOutcome::Live;
    if (options_.budget && probe_counter_ >= *options_.budget) {
      cur_transparent_ = false;
      return StepOutcome::Live;
    }
    const std::uint32_t c = cur_mode_;
    const bool pass = c == reset_ || is_initial_lexer(c, cur_parser_) || boundary_allowed(c, cur_parser_);
    cur_transparent_ = false;
    if (pass) {
      probe_counter_ = saturating_inc(probe_counter_);
      return StepOutcome::Live;
    }
    if (kill_on_failed_probe_) {
      cur_mode_ = kFullWalkDead;
      return StepOutcome::Live;
    }
    cur_mode_ = kFullWalkDead;
    return StepOutcome::ProbeSkip;
  }

  // ----- token ends -----

  bool is_initial_lexer(std::uint32_t c, std::uint32_t p) const {
    const std::optional<std::uint32_t>& initial = cache_.node(p).initial_lexer;
    return initial && *initial == c;
  }

  // The boundary test of (c, p), memoised per parser node.
  bool boundary_allowed(std::uint32_t c, std::uint32_t p) {
    return full_walk_boundary_allowed(cache_, constraint_, table_, c, p);
  }

  bool branch_end_allowed(std::uint32_t c, std::uint32_t p) {
    return c == reset_ || is_initial_lexer(c, p) || boundary_allowed(c, p);
  }

  void judge_token_end() {
    const std::uint64_t marker = out_.marker(cursor_);
    ++cursor_;
    if (out_.profile()) ++out_.counters().token_endpoints;
    bool allowed = false;
    if constexpr (ONE_ROOT) {
      if (direct_) [[unlikely]] {
        // A token may end here when t can still go on, or when a deferred
        // branch (t completed earlier) may end one. Guards are not asked,
        // as in multi mode.
        if (out_.profile()) ++out_.counters().first_match_direct_endpoints;
        allowed = cur_transparent_ || direct_has_future(direct_coordinate_);
        if (!allowed && deferred_) {
          for (const FullWalkBranch& b : deferred_->expanded()) {
            if (branch_end_allowed(b.lexer, b.parser)) {
              allowed = true;
              break;
            }
          }
        }
        if (allowed) {
          out_.allowed(marker);
        } else {
          out_.blocked(marker, /*dead_mode=*/false);
        }
        return;
      }
    }
    switch (cur_mode_) {
      case kFullWalkDead:
        out_.blocked(marker, /*dead_mode=*/true);
        return;
      case kFullWalkSplitPair:
      case kFullWalkSharedPair:
        allowed = branch_end_allowed(cur_pair_[0], cur_pair_[1]) || branch_end_allowed(cur_pair_[2], cur_pair_[3]);
        break;
      case kFullWalkMulti:
        if (const FullWalkTriple* t = cur_many_.triple()) {
          for (const std::uint32_t c : t->lexers) {
            if (branch_end_allowed(c, t->parser)) {
              allowed = true;
              break;
            }
          }
        } else {
          // Guards are not consulted: a guard only ever prunes on a later
          // byte, never at the end of the token.
          for (const FullWalkBranch& b : *cur_many_.branches()) {
            if (branch_end_allowed(b.lexer, b.parser)) {
              allowed = true;
              break;
            }
          }
        }
        break;
      default:
        allowed = cur_transparent_ || branch_end_allowed(cur_mode_, cur_parser_);
        break;
    }
    if (allowed) {
      out_.allowed(marker);
    } else {
      out_.blocked(marker, /*dead_mode=*/false);
    }
  }

  const FullWalkOptions& options_;
  const Constraint& constraint_;
  const DynamicMaskTrie& trie_;
  T& table_;
  FullWalkParserCache& cache_;
  FullWalkOutput& out_;
  const std::uint32_t reset_;

  Frames frames_;
  FullWalkOwnedManyStack many_stack_;
  std::size_t bound_ = 0;
  std::uint32_t root_adjust_ = 0;
  FullWalkPairUnionMemo pair_memo_;
  FullWalkTripleUnionMemo triple_memo_;

  // Registers.
  std::uint32_t cur_mode_ = kFullWalkDead;
  std::uint32_t cur_parser_ = 0;
  std::array<std::uint32_t, 4> cur_pair_{};
  FullWalkManyState cur_many_;
  bool cur_transparent_ = false;
  std::uint32_t cursor_ = 0;
  std::uint32_t probe_counter_ = 0;
  std::uint32_t root_partition_ = 0;
  std::optional<MasterVerdict> verdict_;

  // Direct first-match mode (single roots): the register, the per-depth
  // records, and what the mode keeps for the walk.
  bool direct_ = false;
  TerminalResidualDirectCoordinate direct_coordinate_{};
  std::optional<FullWalkManyState> deferred_;
  std::vector<TerminalResidualDirectCoordinate> direct_records_;
  std::vector<std::optional<FullWalkManyState>> saved_deferred_;
  std::optional<std::uint32_t> first_match_terminal_;
  const lexer::Tokenizer* direct_tok_ = nullptr;
  absl::flat_hash_map<TerminalResidualDirectCoordinate, bool> direct_future_memo_;

  bool probing_ = false;
  bool kill_on_failed_probe_ = false;
  std::optional<std::string> error_;
};

inline std::string optional_text(std::optional<std::uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace full_walk_detail

template <class T, bool ONE_ROOT, bool DEFER_FINALIZER>
base::Result<bool> try_full_walk_mask_with_options(const FullWalkOptions& options, const ConstraintState& state,
                                                   const DynamicMaskVocab& vocabulary,
                                                   const DynamicMaskTrie& given_trie,
                                                   std::span<const DynamicBranch> seeds,
                                                   std::span<std::uint32_t> output, T& table) {
  using namespace full_walk_detail;
  const Constraint& constraint = state.constraint();

  // 1. The reset coordinate, before anything is touched.
  auto reset_r = full_walk_reset_coordinate(table, vocabulary);
  if (!reset_r.ok()) return base::err(std::move(reset_r).error());
  const std::uint32_t reset = reset_r.value();

  const bool any_memories =
      std::any_of(seeds.begin(), seeds.end(), [](const DynamicBranch& s) { return s.memories != nullptr; });

  // 2. The parser cache, one node per seed in seed order.
  const bool adaptive = vocabulary.grammar_quotiented && !constraint.ignore_terminal && !any_memories;
  absl::InlinedVector<FullWalkParserRoot, 4> roots;
  for (const DynamicBranch& s : seeds) roots.push_back(FullWalkParserRoot{s.gss, s.admission_memo});
  // Flat tables key the boundary memo by lexer state: one byte per state
  // and node.
  FullWalkParserCache cache = [&] {
    const std::span<const FullWalkParserRoot> r(roots.data(), roots.size());
    if constexpr (kFullWalkFlatTable<T>) {
      return FullWalkParserCache::from_roots(r, /*rows_on=*/true, table.num_states());
    } else {
      return FullWalkParserCache::from_roots(r);
    }
  }();
  const std::span<const std::uint32_t> nodes = cache.roots();
  if (nodes.size() != seeds.size()) base::fail_internal_invariant("parser cache roots do not match the walk's seeds");

  // 3. The root's direct first-match position (single roots only).
  std::optional<FullWalkFirstMatchRoot> first_match;
  if constexpr (ONE_ROOT) {
    first_match = full_walk_first_match_root(constraint, vocabulary, table, seeds, cache, nodes[0]);
  }

  // 4. The configuration master (single roots). With a verdict the walk runs
  // over the master trie, whose root partitions the verdict may cover; the
  // master trie holds every token, so nothing else changes. The
  // finite-exclusion master of several roots needs exclusion continuations
  // the tokenizer does not carry yet, and the single-root word route is not
  // built: neither gives a verdict.
  std::optional<MasterVerdict> verdict;
  if constexpr (ONE_ROOT) {
    if (!switches::disable_config_master()) {
      verdict = config_master_verdict(state, vocabulary, given_trie, seeds, cache, nodes, table);
    }
  }
  const DynamicMaskTrie* walked = &given_trie;
  if (verdict) {
    const DynamicMaskSliceTrie* master = master_slice(vocabulary, DynamicMaskSliceTrie::kMasterSlice);
    if (master && master->trie) {
      walked = master->trie.get();
      ++master_counts().verdicts;
      if (verdict->safe_radius != 0 && verdict->safe_radius != kMasterEverySafeToken) {
        ++master_counts().bounded_verdicts;
      }
    } else {
      verdict.reset();
    }
  }
  const DynamicMaskTrie& trie = *walked;

  // 5. Output: every token to start with; a walk with a verdict only clears.
  FullWalkOutput out(vocabulary, trie, FullWalkTrieTables::resolve(vocabulary, trie), output, options.profile);
  out.begin(adaptive ? FullWalkOutputForm::Adaptive : FullWalkOutputForm::Full);

  // 6. Hot scalar gate: the lane takes one plain root on the configuration
  // table, with a direct output and the work counters off. While a probe
  // budget (or an experiment switch) is on, it takes only filtered roots.
  bool hot_eligible = false;
  if constexpr (ONE_ROOT && kFullWalkConfigTable<T>) {
    const bool relaxed = !options.conditioned && !options.dead_skip && !options.budget.has_value();
    hot_eligible = seeds.size() == 1 && !any_memories && !first_match && !verdict && !adaptive && table.hot_enabled() &&
                   !options.profile && (seeds[0].filtered || relaxed);
  }
  if (dynamic_mask_profile_enabled(state.generation)) {
    const std::uint32_t root = seeds.empty() ? 0xFFFFFFFFu : seeds[0].config;
    std::optional<std::uint32_t> exact_raw;
    std::optional<std::uint32_t> hot_id;
    if (!seeds.empty()) {
      if constexpr (kFullWalkConfigTable<T>) {
        exact_raw = full_walk_raw_state(table, root);
        if ((root >> 8) == 0x7FFFFFu) hot_id = root & 0xFFu;
      } else {
        exact_raw = root;
      }
    }
    base::DiagLine(base::diag_prefix::kProfile, "hot_scalar_gate")
        .kv("generation", state.generation)
        .kv("eligible", hot_eligible)
        .kv("all_consume", trie.full_walk_ops.size() == trie.edge_bytes.size())
        .kv("root_config", root)
        .kv("exact_raw", optional_text(exact_raw))
        .kv("hot_id", optional_text(hot_id))
        .to_stderr();
  }

  if constexpr (ONE_ROOT && kFullWalkConfigTable<T>) {
    if (hot_eligible) {
      HotLaneSettings lane;
      lane.budget = options.budget;
      lane.dead_skip = options.dead_skip || options.budget.has_value();
      lane.conditioned =
          (options.conditioned || lane.dead_skip) && !(options.initial_only && state.generation != 0);
      FullWalkPairUnionMemo unions;
      HotLaneContext<T> context{reset, table, cache, constraint, unions};
      const HotLaneOutcome outcome = try_full_walk_hot_scalar_edges(lane, trie, seeds[0].config, nodes[0], context, out);
      ++(outcome == HotLaneOutcome::Completed ? hot_lane_counts().completed : hot_lane_counts().declined);
      if (outcome == HotLaneOutcome::Completed) {
        out.finish(state.generation, FullWalkBoundaryCounters{});
        special_token_finish(state, output);
        return true;
      }
      // Declined: what the lane cleared is forgotten, the caches it filled
      // stay valid for the general walk.
      out.begin(FullWalkOutputForm::Full);
    }
  }

  // 7-8. Frames and the initial state.
  Walker<T, ONE_ROOT, DEFER_FINALIZER> walker(options, state, trie, table, cache, out, reset);
  walker.set_verdict(verdict);
  if constexpr (ONE_ROOT) {
    if (first_match) {
      ++first_match_counts().walks;
      walker.seed_direct(*first_match, nodes[0], seeds[0].transparent, full_walk_tokenizer(table));
    }
  }
  if (!first_match) {
    if (auto r = walker.seed(seeds, nodes); !r.ok()) return base::err(std::move(r).error());
  }

  // 10. Single-byte root walk.
  absl::InlinedVector<OpRange, 8> ranges;
  bool restricted = false;
  {
    const std::uint32_t root_mode = walker.frame0_mode();
    const bool scalar_root = root_mode < kFullWalkSplitPair;
    // The configuration table derives the first bytes from the seed, whose
    // exact state is the constraint tokenizer's: that needs the walk to run
    // on the constraint tokenizer itself. A flat root is a lexer state of
    // the walk tokenizer, and its row gives its first bytes exactly.
    const bool own_tokenizer =
        kFullWalkFlatTable<T> || (!vocabulary.mask_tokenizer && !vocabulary.mask_determinized_tokenizer);
    if (options.single_byte_root_walk && !adaptive && !verdict && seeds.size() == 1 && !any_memories && !first_match &&
        own_tokenizer &&
        scalar_root && !(trie.nodes.empty() || trie.nodes[0].token_id) && trie.full_walk_root_byte_op_starts) {
      std::optional<ds::U8Set> bytes;
      if constexpr (kFullWalkConfigTable<T>) {
        bytes = full_walk_root_first_bytes(table, seeds[0], root_mode);
      } else if constexpr (kFullWalkFlatTable<T>) {
        ds::U8Set row;
        for (unsigned b = 0; b < 256; ++b) {
          if (table.raw(root_mode, static_cast<std::uint8_t>(b)) != T::kNone) row.insert(static_cast<std::uint8_t>(b));
        }
        bytes = row;
      }
      if (bytes && bytes->count() >= 1 && bytes->count() <= 8) {
        std::uint64_t covered = 0;
        for (const std::uint8_t b : *bytes) {
          const std::uint32_t first = (*trie.full_walk_root_byte_op_starts)[b];
          if (first == DynamicMaskTrie::kNoOp) continue;
          if (first >= trie.full_walk_op_edges.size() || trie.full_walk_op_edges[first] >= trie.walk_edges.size()) {
            base::fail_internal_invariant("index out of range: root byte op start");
          }
          const DynamicMaskTrieWalkEdge& e = trie.walk_edges[trie.full_walk_op_edges[first]];
          if (e.subtree_end >= trie.full_walk_edge_op_starts.size() || e.child >= trie.nodes.size()) {
            base::fail_internal_invariant("index out of range: root byte subtree");
          }
          const std::uint32_t end = trie.full_walk_edge_op_starts[e.subtree_end];
          ranges.push_back(OpRange{first, end, trie.nodes[e.child].subtree_token_start});
          covered += end - first;
        }
        restricted = !ranges.empty() && 2 * covered <= trie.full_walk_ops.size();
      }
    }
  }

  // 11-13. The op loop, then the output.
  if (restricted) {
    out.restrict_to_visited();
    walker.run_ranges(std::span<const OpRange>(ranges.data(), ranges.size()));
  } else {
    walker.run_all();
  }
  if (walker.error()) return base::err(*walker.error());

  FullWalkBoundaryCounters boundary;
  if (options.profile) {
    boundary = FullWalkBoundaryCounters{cache.boundary_calls, cache.boundary_hits, cache.boundary_misses,
                                        cache.admitted_builds, cache.node_count()};
  }
  out.finish(state.generation, boundary);
  special_token_finish(state, output);
  return true;
}

template <class T, bool ONE_ROOT, bool DEFER_FINALIZER>
base::Result<bool> try_full_walk_mask_with_table(const ConstraintState& state, const DynamicMaskVocab& vocabulary,
                                                 const DynamicMaskTrie& trie, std::span<const DynamicBranch> seeds,
                                                 std::span<std::uint32_t> output, T& table) {
  // Single-root shortcut: with ONE_ROOT the word route would answer (or
  // decline) before the general walk; it is not built, so every form runs
  // the walk above (masters, hot lane and first-match mode included).
  const FullWalkOptions options = full_walk_options();
  return try_full_walk_mask_with_options<T, ONE_ROOT, DEFER_FINALIZER>(options, state, vocabulary, trie, seeds,
                                                                       output, table);
}

}  // namespace kestrix::runtime::dynamic_mask
