// The dense full walk: the token mask of one constraint state in one
// depth-first pass over the vocabulary trie's op stream, over a flat lexer
// table (table.h), a subset table over flat rows (subset16.h) or the
// lazy-union table (lazy_union.h), and the dense parser cache
// (parser_cache.h).
//
// Along every trie path the walk carries the branches the path's bytes
// reach, in a fixed-size slot per trie depth:
//
//   Scalar       one plain branch (lexer state, parser node); the kind word
//                is the lexer state itself
//   TwoDistinct  two plain branches on different parser nodes
//   TwoSame      two plain branches on one node without a union state
//   GuardedPair  a plain branch and the pending branch its completed
//                terminal gave (guarded pair of steps.h)
//   Multi        anything else: a many-branch state, interned in the memo
//                when it can be, saved in the cursor stack by depth
//   Dead         nothing live
//
// A plain step keeps a branch only while it is live (row_live: some
// terminal its lexer state can still complete is admitted by its node, or
// the ignore terminal is possible), so a subtree where nothing is live is
// dropped in one jump through the walk-edge tables. A token is accepted
// when, after its last byte, some branch is at the restart state or live.
// Verdicts go to the output writer (output.h) in the mode chosen at entry.
//
// The walk is one template over the table kind and ONE_ROOT (the caller has
// exactly one root); the single-root copy settles a finalizing step that
// completes one terminal in place where it can. Entry requires a trie of
// parent depth at most 254 (every depth fits the 256 slots) and roots,
// restart state and pending-guard states below the table's state count;
// the dispatch checks both before it enters.
//
// Masters (master.h): before the walk, a proof that the safe-string slice
// (up to a radius) and perhaps the whitespace slice are allowed lets the
// walk start the mask from the verdict's master row, walk the master trie
// and pass over its root groups that the row decides.
//
// Acceleration (on unless KESTRIX_DISABLE_FULL_WALK_ACCELERATION): a held
// many-branch state remembers its transitions; bytes that keep the current
// state in place are recorded, and a subtree of at least 8 ops and 4 tokens
// made only of them gets the current state's verdict at once; a subtree of
// at least 64 ops and 16 tokens where some plain branch loops on every byte
// and is live is accepted at once (live-branch witness). The scalar
// dispatch may hand a root output scope: subtrees whose tokens the caller
// already allows are skipped once the walk has made 1,024 steps.
// What it does not do yet: there is no hot scalar lane, and the output
// start never takes the hot-lane positive start. Each of these keeps the
// masks as they are and only saves work.
//
// Failure: an error of the scan cache's raw start is returned before the
// mask is touched; parser work may throw the resource limit, which the
// mask entry turns into a clean error (the walk writes into the entry's
// scratch words, never the caller's, until it has finished).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/result.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/full_walk_dense/model.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/steps.h"
#include "runtime/dynamic_mask/full_walk_dense/table.h"
#include "runtime/dynamic_mask/parser_admission.h"
#include "runtime/dynamic_mask/scan_cache.h"
#include "runtime/dynamic_mask/seeding.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

inline constexpr std::uint32_t kTwoDistinct = 0xFFFFFFFBu;
inline constexpr std::uint32_t kTwoSame = 0xFFFFFFFCu;
inline constexpr std::uint32_t kGuardedPair = 0xFFFFFFFDu;
inline constexpr std::uint32_t kMulti = 0xFFFFFFFEu;
inline constexpr std::uint32_t kDead = 0xFFFFFFFFu;
// Slots per walk: every parent depth up to 254 plus its child.
inline constexpr std::size_t kDepthSlots = 256;
inline constexpr std::uint16_t kMaxParentDepth = 254;
// The least subtree answered at once from identity bytes.
inline constexpr std::uint32_t kIdentitySubtreeOps = 8;
inline constexpr std::uint32_t kIdentitySubtreeTokens = 4;
// The least subtree accepted by a live-branch witness, and the most
// branches a many-branch state may have for one to be looked for.
inline constexpr std::uint32_t kWitnessSubtreeOps = 64;
inline constexpr std::uint32_t kWitnessSubtreeTokens = 16;
inline constexpr std::size_t kWitnessBranches = 8;

// Settings the walk reads once per process, gathered so tests can run the
// walk under each of them in one process (set_dense_walk_overrides).
struct DenseWalkSettings {
  bool guarded_pairs = true;           // KESTRIX_DISABLE_GUARDED_BOUND_CONTINUATION absent
  bool single_byte_root_walk = true;   // KESTRIX_DISABLE_SINGLE_BYTE_ROOT_WALK absent
  bool force_positive = false;         // KESTRIX_EXPERIMENT_FORCE_POSITIVE_REBUILD present
  bool singleton_positive = true;      // KESTRIX_DISABLE_SINGLETON_POSITIVE_REBUILD absent
  bool effective_singleton_positive = true;  // KESTRIX_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD absent
  bool acceleration = true;            // full_walk_acceleration
  bool live_branch_witness = true;     // KESTRIX_DISABLE_LIVE_BRANCH_WITNESS off (lenient switch)
  DenseParserCacheSettings cache;
  static DenseWalkSettings from_environment();
};

// Test and benchmark hooks: a forced output start and other settings than
// the environment's. Process-wide; none restores the environment's.
struct DenseWalkOverrides {
  std::optional<OutputMode> output_mode;
  std::optional<bool> compact_rows;
  // Compact rows from this many lexer states on (tests use 0 so that small
  // tokenizers take them too).
  std::optional<std::uint32_t> compact_above;
  // Guarded pairs off, as KESTRIX_DISABLE_GUARDED_BOUND_CONTINUATION does:
  // such positions are carried as many-branch states.
  std::optional<bool> guarded_pairs;
  // The dispatch walks the dense engine over a 32-bit table built for the
  // walk tokenizer even when the vocabulary holds 16-bit rows.
  bool force_flat32 = false;
  // Acceleration on or off, as KESTRIX_DISABLE_FULL_WALK_ACCELERATION says.
  std::optional<bool> acceleration;
  // Subtrees accepted by a live-branch witness, as
  // KESTRIX_DISABLE_LIVE_BRANCH_WITNESS says.
  std::optional<bool> live_branch_witness;
};
void set_dense_walk_overrides(std::optional<DenseWalkOverrides> overrides);
std::optional<DenseWalkOverrides> dense_walk_overrides();
DenseWalkSettings dense_walk_settings();

// The generation KESTRIX_PROFILE_DYNAMIC_KERNEL_GENERATION selects: an
// optional '+', digits only, no sign, blank or overflow; otherwise none.
std::optional<std::uint64_t> parse_kernel_generation(std::string_view text);
std::optional<std::uint64_t> kernel_profile_generation();

// What one walk did, for tests and the benchmark: the output mode it took,
// whether it walked a root range, and its parser-cache storage.
struct DenseWalkReport {
  OutputMode mode = OutputMode::Negative;
  bool root_range = false;
  std::uint64_t parser_nodes = 0;
  bool compact_rows = false;
  std::uint64_t compact_row_bytes = 0;
  std::uint64_t eager_row_bytes = 0;
  std::uint64_t memo_states = 0;
};
// The last walk's report on the calling thread.
DenseWalkReport& last_dense_walk_report();

// What acceleration saved on the calling thread, summed over its walks.
struct DenseAccelerationCounts {
  std::uint64_t walks = 0;             // walks with the per-walk flag on
  std::uint64_t memo_hits = 0;         // many-branch steps read from a held state's row
  std::uint64_t identity_subtrees = 0; // subtrees answered at once
  std::uint64_t witness_subtrees = 0;  // of those, accepted by a live-branch witness
};
DenseAccelerationCounts& dense_acceleration_counts();

// Per-walk counters of the volume line.
struct DenseWalkCounters {
  std::uint64_t ops = 0, byte_ops = 0, token_endpoints = 0, finalizing_bytes = 0, direct_finalizers = 0;
  std::uint64_t scalar_lane_bytes = 0, two_distinct_lane_bytes = 0, two_same_lane_bytes = 0;
  std::uint64_t multi_lane_bytes = 0, multi_three_same_bytes = 0, dead_tokens_cleared = 0;
  // Bytes of two-branch positions with one pending branch (a guarded pair
  // counts here).
  std::uint64_t multi_two_one_pending = 0;
  // Subtrees answered at once from the identity bytes of the state.
  std::uint64_t identity_subtrees = 0, identity_ops = 0, identity_tokens = 0;
  // Many-branch steps looked up in the held states' rows, and found there;
  // guarded-pair steps kept by a known identity byte.
  std::uint64_t memo_lookups = 0, memo_hits = 0, outer_hits = 0;
  // Subtrees accepted because a branch provably stays live below them (also
  // counted among the identity subtrees), and the lexer states proven.
  std::uint64_t witness_subtrees = 0, witness_rows = 0;
};

// What the root output scope did in one walk.
struct ScopeCounters {
  std::uint64_t visited = 0, skips = 0, saved_ops = 0;
};
// Steps a walk makes before the scope is tested.
inline constexpr std::uint64_t kScopeArmSteps = 1024;
// The scope's work summed over the calling thread's walks.
ScopeCounters& dense_scope_counts();

namespace walk_detail {

struct Slot {
  std::uint32_t kind = kDead;
  std::uint32_t parser = 0;
  std::array<std::uint32_t, 4> pair{};
};

template <DenseWalkTable T, bool ONE_ROOT>
class DenseWalker {
 public:
  DenseWalker(const DynamicMaskVocab& vocab, const DynamicMaskTrie& trie, const T& table, FullWalkParserCache& cache,
              const Constraint& constraint, DenseOutput& out, std::uint32_t restart, const DenseWalkSettings& settings,
              bool profile)
      : vocab_(vocab),
        trie_(trie),
        x_{table, restart, cache, constraint},
        out_(out),
        settings_(settings),
        profile_(profile) {
    root_adjust_ = (!trie.nodes.empty() && trie.nodes[0].token_id) ? 1u : 0u;
    memo_.set_capacity(settings.acceleration ? 1024 : 0);
  }

  // The initial slot at depth 0, from the roots.
  void seed(std::span<const DynamicBranch> roots, std::span<const std::uint32_t> nodes) {
    const bool guarded = any_guarded(roots);
    if (roots.size() == 1 && !guarded) {
      set_scalar(roots[0].config, nodes[0]);
    } else if (roots.size() == 2 && !guarded) {
      set_pair(roots[0].config, nodes[0], roots[1].config, nodes[1]);
    } else {
      FullWalkBranches list;
      for (std::size_t i = 0; i < roots.size(); ++i) {
        FullWalkPruneGuard guard;
        if (roots[i].memories) {
          for (const auto& triple : *roots[i].memories) {
            const GuardPair p{triple[0], triple[2]};
            bool present = false;
            for (const GuardPair& g : guard) present = present || g == p;
            if (!present) guard.push_back(p);
          }
        }
        full_walk_push_unique(list, FullWalkBranch{std::move(guard), roots[i].config, nodes[i]});
      }
      adopt(std::move(list));
    }
    save(0);
  }

  static bool any_guarded(std::span<const DynamicBranch> roots) {
    for (const DynamicBranch& r : roots) {
      if (r.memories) return true;
    }
    return false;
  }

  bool initial_is_scalar() const { return slots_[0].kind < kTwoDistinct; }
  std::uint32_t initial_kind() const { return slots_[0].kind; }

  void run(std::uint32_t begin, std::uint32_t end, std::uint32_t cursor) {
    const auto& ops = trie_.full_walk_ops;
    if (end > ops.size()) base::fail_internal_invariant("index out of range: dense walk op range past the op stream");
    cursor_ = cursor;
    std::uint32_t op = begin;
    while (op < end) {
      const std::uint32_t meta = ops[op].meta;
      const std::uint32_t flags = (meta >> 24) & 0xF;
      const std::uint32_t depth = (meta >> 8) & 0xFFFF;
      if (profile_) ++counters_.ops;
      if (flags & DynamicMaskTrieFullWalkOp::kEdgeStart) {
        load(depth);
        if (kind_ == kDead) {
          op = drop_subtree(op);
          continue;
        }
        // A root group of the master trie that the master row decides.
        if (depth == 0 && master_ && (flags & DynamicMaskTrieFullWalkOp::kByte) == 0) [[unlikely]] {
          if (master_group_skipped()) {
            op = pass_over_subtree(op);
            continue;
          }
        }
      }
      if (flags & DynamicMaskTrieFullWalkOp::kByte) {
        if (scope_) [[unlikely]] {
          if (const std::uint32_t next = scope_skip(op, flags); next != 0) {
            op = next;
            continue;
          }
        }
        if (profile_) ++counters_.byte_ops;
        if (!step(static_cast<std::uint8_t>(meta & 0xFF))) {
          op = drop_subtree(op);
          continue;
        }
      }
      if (flags & DynamicMaskTrieFullWalkOp::kEdgeEnd) {
        if (accelerate_) {
          if (const std::uint32_t next = identity_subtree(op); next != 0) {
            op = next;
            continue;
          }
        }
        if (flags & DynamicMaskTrieFullWalkOp::kToken) {
          if (profile_) ++counters_.token_endpoints;
          out_.token(out_.marker(cursor_), accepted());
          ++cursor_;
        }
        save(depth + 1);
      }
      ++op;
    }
  }

  // Acceleration for this walk (the switch is read by the caller): bytes
  // proven to keep the current state, and subtrees made only of such bytes
  // answered at once.
  void set_acceleration(bool on) { accelerate_ = on; }
  // The root output scope: tokens the caller already has. Subtrees whose
  // tokens are all in it are skipped once the walk has made 1,024 steps
  // (a short walk would not repay the scans).
  void set_scope(std::optional<std::span<const std::uint32_t>> scope) { scope_ = scope; }
  const ScopeCounters& scope_counters() const { return scope_counters_; }
  bool acceleration() const { return accelerate_; }

  const DenseWalkCounters& counters() const { return counters_; }
  const FullWalkManyTransitionMemo& memo() const { return memo_; }

  // The master verdict whose root groups the walk passes over: the mask
  // started from its row, so their tokens already hold their answer.
  void set_master(std::optional<MasterVerdict> verdict) { master_ = verdict; }

 private:
  // Whether the next root group is one the master verdict covers.
  [[gnu::noinline]] bool master_group_skipped() {
    const std::uint32_t g = root_group_++;
    if (g >= trie_.root_layout_classes.size()) return false;
    if (!master_partition_skipped(*master_, trie_.root_layout_classes[g])) return false;
    ++master_counts().skipped_partitions;
    return true;
  }

  // Moves past the op's edge and the child's subtree without a verdict:
  // its tokens keep what the output start gave them.
  std::uint32_t pass_over_subtree(std::uint32_t op) {
    const std::uint32_t e = trie_.full_walk_op_edges[op];
    const DynamicMaskTrieWalkEdge& edge = trie_.walk_edges[e];
    const DynamicMaskTrieNode& child = trie_.nodes[edge.child];
    cursor_ = child.subtree_token_end >= root_adjust_ ? child.subtree_token_end - root_adjust_ : 0;
    kind_ = kDead;
    return trie_.full_walk_edge_op_starts[edge.subtree_end];
  }

  // ----- slots -----

  [[gnu::always_inline]] void load(std::uint32_t depth) {
    const Slot& s = slots_[depth];
    kind_ = s.kind;
    parser_ = s.parser;
    pair_ = s.pair;
    if (kind_ == kMulti) [[unlikely]] load_many(depth);
  }

  [[gnu::noinline]] void load_many(std::uint32_t depth) {
    const std::optional<FullWalkManyCursor>* saved = stack_.at(depth);
    if (saved == nullptr || !*saved) {
      base::fail_internal_invariant("a Many lexer-stack entry must have a saved correlated frontier");
    }
    const FullWalkManyCursor& c = **saved;
    many_.held = c.held;
    if (!c.is_held()) many_.state = c.state;
  }

  [[gnu::always_inline]] void save(std::uint32_t depth) {
    Slot& s = slots_[depth];
    s.kind = kind_;
    if (kind_ < kTwoDistinct) {
      s.parser = parser_;
    } else if (kind_ == kMulti) [[unlikely]] {
      save_many(depth);
    } else if (kind_ != kDead) {
      s.pair = pair_;
    }
  }

  [[gnu::noinline]] void save_many(std::uint32_t depth) { stack_.save(depth, many_); }

  // Skips the rest of the op's edge and the child's subtree: its tokens
  // are rejected at once.
  std::uint32_t drop_subtree(std::uint32_t op) {
    const std::uint32_t e = trie_.full_walk_op_edges[op];
    const DynamicMaskTrieWalkEdge& edge = trie_.walk_edges[e];
    const DynamicMaskTrieNode& child = trie_.nodes[edge.child];
    const std::uint64_t n = out_.dropped_subtree(edge.child, profile_);
    if (profile_) counters_.dead_tokens_cleared += n;
    cursor_ = child.subtree_token_end >= root_adjust_ ? child.subtree_token_end - root_adjust_ : 0;
    kind_ = kDead;
    return trie_.full_walk_edge_op_starts[edge.subtree_end];
  }

  // ----- normal forms -----

  void set_scalar(std::uint32_t s, std::uint32_t p) {
    kind_ = s;
    parser_ = p;
  }

  void set_pair(std::uint32_t l0, std::uint32_t p0, std::uint32_t l1, std::uint32_t p1) {
    if (p0 == p1) {
      if (l0 == l1) return set_scalar(l0, p0);
      const std::array<std::uint32_t, 2> two{l0, l1};
      if (const auto u = full_walk_union_states(x_.table, vocab_, pair_memo_, triple_memo_, two)) {
        return set_scalar(*u, p0);
      }
      kind_ = kTwoSame;
    } else {
      kind_ = kTwoDistinct;
    }
    pair_ = {l0, p0, l1, p1};
  }

  void set_multi(FullWalkManyState state) {
    kind_ = kMulti;
    many_ = memo_.hold(std::move(state));
  }

  // A branch list as a slot.
  void adopt(FullWalkBranches list) {
    if (list.empty()) {
      kind_ = kDead;
      return;
    }
    // Three or more branches: fold those on one lexer state over the union
    // of their stacks (two plain branches step as a pair anyway).
    if (list.size() >= 3) full_walk_join_branches_same_lexer(x_.cache, list);
    if (list.size() == 1 && list[0].plain()) return set_scalar(list[0].lexer_state, list[0].parser_node);
    if (list.size() == 2 && list[0].plain() && list[1].plain()) {
      return set_pair(list[0].lexer_state, list[0].parser_node, list[1].lexer_state, list[1].parser_node);
    }
    if (const auto merged = full_walk_merge_branches_same_parser(x_.table, vocab_, pair_memo_, triple_memo_, list)) {
      return set_scalar(merged->first, merged->second);
    }
    if (settings_.guarded_pairs) {
      if (const auto g = as_guarded_pair(list, x_.restart)) return set_guarded(*g);
    }
    set_multi(full_walk_many_state_from_branches(std::move(list)));
  }

  void set_guarded(const GuardedPair& g) {
    kind_ = kGuardedPair;
    pair_ = {g.state, g.node, g.pending_node, g.terminal};
  }

  // ----- stepping -----

  // Steps the current state by `byte`; false when nothing is live.
  [[gnu::always_inline]] bool step(std::uint8_t byte) {
    switch (kind_) {
      case kDead:
        return false;
      case kTwoDistinct:
      case kTwoSame:
        if (profile_) ++(kind_ == kTwoDistinct ? counters_.two_distinct_lane_bytes : counters_.two_same_lane_bytes);
        step_two(byte);
        break;
      case kGuardedPair:
        if (profile_) {
          ++counters_.multi_lane_bytes;
          ++counters_.multi_two_one_pending;
        }
        step_guarded(byte);
        break;
      case kMulti:
        if (profile_) ++counters_.multi_lane_bytes;
        step_multi(byte);
        break;
      default: {
        if (profile_) ++counters_.scalar_lane_bytes;
        const auto e = x_.table.entry(kind_, byte);
        if ((e & T::kFinalizing) == 0) {
          if (!x_.live(parser_, e)) return false;
          if (accelerate_ && e == kind_) [[unlikely]] note_scalar_identity(byte);
          kind_ = e;
          return true;
        }
        if (e == T::kDead) return false;
        if (profile_) ++counters_.finalizing_bytes;
        step_scalar_finalizing(T::target(e));
        break;
      }
    }
    return kind_ != kDead;
  }

  [[gnu::noinline]] void step_scalar_finalizing(std::uint32_t a) {
    const std::uint32_t p = parser_;
    if constexpr (ONE_ROOT) {
      // One completed terminal u that cannot grow (or is the ignore
      // terminal): settled without a branch list.
      const std::uint32_t u = x_.table.finalizer_code(a);
      if (u != kManyFinalizers && u != kNoFinalizer && (x_.ignore(u) || !x_.table.continues(a))) {
        if (profile_) ++counters_.direct_finalizers;
        const std::uint32_t m = x_.cache.advance(x_.constraint, p, u);
        if (m == kNowhere) return set_scalar(a, p);
        return set_pair(x_.restart, m, a, p);
      }
    }
    adopt(full_walk_scalar_finalizer(a, p, x_));
  }

  [[gnu::noinline]] void step_two(std::uint8_t byte) {
    const auto [l0, p0, l1, p1] = pair_;
    const auto e0 = x_.table.entry(l0, byte);
    const auto e1 = x_.table.entry(l1, byte);
    if (((e0 | e1) & T::kFinalizing) != 0) return adopt(full_walk_step_two_finalizing(e0, p0, e1, p1, x_));
    const bool k0 = x_.live(p0, e0);
    const bool k1 = x_.live(p1, e1);
    if (k0 && k1) return set_pair(e0, p0, e1, p1);
    if (k0) return set_scalar(e0, p0);
    if (k1) return set_scalar(e1, p1);
    kind_ = kDead;
  }

  [[gnu::noinline]] void step_guarded(std::uint8_t byte) {
    const GuardedPair g{pair_[0], pair_[1], pair_[2], pair_[3]};
    if (profile_ && identity_.set && identity_.pair == g && identity_.bytes.contains(byte)) ++counters_.outer_hits;
    if (const auto next = full_walk_step_guarded_pair_bound(g, byte, x_, identity_)) {
      if (*next == g) note_pair_identity(g, byte);
      return set_guarded(*next);
    }
    FullWalkBranches list = full_walk_step_many(guarded_pair_branches(g, x_.restart), byte, x_);
    if (settings_.guarded_pairs) {
      if (const auto h = as_guarded_pair(list, x_.restart)) {
        if (*h == g) note_pair_identity(g, byte);
        return set_guarded(*h);
      }
    }
    adopt(std::move(list));
  }

  [[gnu::noinline]] void step_multi(std::uint8_t byte) {
    // A held state's transitions are remembered: the same state and byte
    // always give the same result within a walk.
    const std::uint32_t from = many_.held;
    if (many_.is_held()) {
      const std::uint16_t known = memo_.transitions(from)[byte];
      if (profile_) ++counters_.memo_lookups;
      if (known != FullWalkManyTransitionMemo::kUnknown) {
        ++counters_.memo_hits;
        many_.held = known;
        return;
      }
    }
    step_multi_uncached(byte);
    if (from != FullWalkManyCursor::kNotHeld && kind_ == kMulti && many_.is_held()) {
      memo_.transitions(from)[byte] = static_cast<std::uint16_t>(many_.held);
      if (many_.held == from) memo_.identity_bytes(from).insert(byte);
    }
  }

  void step_multi_uncached(std::uint8_t byte) {
    const FullWalkManyState& cur = cursor_state(memo_, many_);
    if (profile_ && cur.three()) ++counters_.multi_three_same_bytes;
    FullWalkManyState next = full_walk_step_many_state(cur, byte, x_);
    if (const FullWalkThree* t = next.three()) {
      if (const auto u = full_walk_union_states(x_.table, vocab_, pair_memo_, triple_memo_, t->states)) {
        return set_scalar(*u, t->parser_node);
      }
      return set_multi(std::move(next));
    }
    adopt(std::move(*std::get_if<FullWalkBranches>(&next.value)));
  }

  // ----- the root output scope -----

  // Before the byte of record `op`: the op index after the subtree this
  // record enters when the scope covers its tokens (the step is not made
  // and nothing is written for them); 0 when the walk goes on.
  [[gnu::noinline]] std::uint32_t scope_skip(std::uint32_t op, std::uint32_t flags) {
    if (++scope_counters_.visited >= kScopeArmSteps) scope_armed_ = true;
    if (!scope_armed_ || (flags & DynamicMaskTrieFullWalkOp::kEdgeStart) == 0) return 0;
    const DynamicMaskTrieWalkEdge& edge = trie_.walk_edges[trie_.full_walk_op_edges[op]];
    const DynamicMaskTrieNode& child = trie_.nodes[edge.child];
    if (child.subtree_token_end < root_adjust_) return 0;
    const std::uint32_t end = child.subtree_token_end - root_adjust_;
    if (cursor_ > end || end > out_.marker_count() || !scope_covers(cursor_, end)) return 0;
    const std::uint32_t next = trie_.full_walk_edge_op_starts[edge.subtree_end];
    ++scope_counters_.skips;
    scope_counters_.saved_ops += next - op;
    cursor_ = end;
    return next;
  }

  // Whether every marker in [from, to) is in the scope. The last scan's
  // outcome spares rescanning: markers before the covered limit are known
  // covered, and a remembered uncovered marker at or after `from` answers
  // at once.
  bool scope_covers(std::uint32_t from, std::uint32_t to) {
    ScopeMemo& m = scope_memo_;
    if (from < m.last_start) {
      m.covered_to = 0;
      m.uncovered.reset();
    } else if (m.uncovered && *m.uncovered >= from) {
      m.last_start = from;
      return *m.uncovered >= to;
    }
    m.last_start = from;
    for (std::uint32_t p = std::max(from, m.covered_to); p < to; ++p) {
      if (!out_.marker_covered(out_.marker(p), *scope_)) {
        m.uncovered = p;
        m.covered_to = p;
        return false;
      }
    }
    m.covered_to = std::max(m.covered_to, to);
    m.uncovered.reset();
    return true;
  }

  // ----- identity bytes -----

  // After a plain step from (s, p) back to itself: the byte keeps the
  // state. The first time for a key, the bytes on which the lexer state
  // leads back to itself without completing a terminal are added: each
  // keeps the branch where it is, and the branch was just found live.
  [[gnu::noinline]] void note_scalar_identity(std::uint8_t byte) {
    if (!scalar_identity_.set || scalar_identity_.state != kind_ || scalar_identity_.node != parser_) {
      scalar_identity_ = ScalarIdentity{true, kind_, parser_, {}};
      if (const auto c = proofs_.get(x_.table, kind_)) scalar_identity_.bytes = c->identity;
    }
    scalar_identity_.bytes.insert(byte);
  }

  // After a guarded-pair step back to the same pair. The first time for a
  // pair (acceleration on), the bytes on which its plain lexer state leads
  // back to itself completing the pair's terminal again are added when the
  // closed-form step holds for them: the terminal is the state's only one,
  // can grow, and completing it at the plain node gives the pending node.
  // The state's other loop bytes are not added: the pending branch moves on
  // them.
  void note_pair_identity(const GuardedPair& g, std::uint8_t byte) {
    if (!identity_.set || !(identity_.pair == g)) {
      identity_ = GuardedPairIdentity{true, g, {}};
      if (accelerate_ && !x_.ignore(g.terminal) && x_.table.finalizer_code(g.state) == g.terminal &&
          x_.table.continues(g.state) && x_.cache.advance(x_.constraint, g.node, g.terminal) == g.pending_node) {
        if (const auto c = proofs_.get(x_.table, g.state)) identity_.bytes = c->finalizing_identity;
      }
    }
    identity_.bytes.insert(byte);
  }

  // The bytes known to leave the current state as it is, if any.
  const ds::U8Set* identity_set() {
    switch (kind_) {
      case kDead:
      case kTwoDistinct:
      case kTwoSame:
        return nullptr;
      case kGuardedPair: {
        const GuardedPair g{pair_[0], pair_[1], pair_[2], pair_[3]};
        return identity_.set && identity_.pair == g ? &identity_.bytes : nullptr;
      }
      case kMulti:
        return many_.is_held() ? &memo_.identity_bytes(many_.held) : nullptr;
      default:
        return scalar_identity_.set && scalar_identity_.state == kind_ && scalar_identity_.node == parser_
                   ? &scalar_identity_.bytes
                   : nullptr;
    }
  }

  // At the end of edge `op`: when no byte below the child can change the
  // current state, every token of the child's subtree gets the verdict of
  // the current state, and the walk goes on after the subtree (returned;
  // 0 when the subtree is walked). Small subtrees are walked: the answer
  // would not pay for the test.
  [[gnu::noinline]] std::uint32_t identity_subtree(std::uint32_t op) {
    if (kind_ == kDead) return 0;
    const DynamicMaskTrieWalkEdge& edge = trie_.walk_edges[trie_.full_walk_op_edges[op]];
    const DynamicMaskTrieNode& child = trie_.nodes[edge.child];
    const std::uint32_t next = trie_.full_walk_edge_op_starts[edge.subtree_end];
    const std::uint32_t end = child.subtree_token_end >= root_adjust_ ? child.subtree_token_end - root_adjust_ : 0;
    if (next < op + 1 + kIdentitySubtreeOps || end < cursor_ + kIdentitySubtreeTokens) return 0;
    const ds::U8Set bytes = ds::U8Set::from_words(child.subtree_bytes);
    bool verdict = false;
    if (const ds::U8Set* set = identity_set(); set != nullptr && bytes.is_subset_of(*set)) {
      verdict = accepted();
    } else if (settings_.live_branch_witness && next >= op + 1 + kWitnessSubtreeOps &&
               end >= cursor_ + kWitnessSubtreeTokens && frontier_live_witness(bytes)) {
      verdict = true;
      ++counters_.witness_subtrees;
    } else {
      return 0;
    }
    out_.token_run(cursor_, end, verdict);
    ++counters_.identity_subtrees;
    counters_.identity_ops += next - op - 1;
    counters_.identity_tokens += end - cursor_;
    cursor_ = end;
    return next;
  }

  // A branch (s, n) that every byte of `bytes` leads back to itself, live
  // at n: it stays on every path below, so every token there ends live.
  bool live_component_witness(std::uint32_t s, std::uint32_t n, const ds::U8Set& bytes) {
    const auto c = witness_proofs_.get(x_.table, s);
    if (!c || !bytes.is_subset_of(c->identity.union_(c->finalizing_identity))) return false;
    return x_.live(n, s);
  }

  // Some plain branch of the current state is such a witness.
  bool frontier_live_witness(const ds::U8Set& bytes) {
    bool found = false;
    switch (kind_) {
      case kDead:
        break;
      case kTwoDistinct:
      case kTwoSame:
        found = live_component_witness(pair_[0], pair_[1], bytes) || live_component_witness(pair_[2], pair_[3], bytes);
        break;
      case kGuardedPair:  // the plain branch alone
        found = live_component_witness(pair_[0], pair_[1], bytes);
        break;
      case kMulti: {
        const FullWalkManyState& cur = cursor_state(memo_, many_);
        if (const FullWalkThree* t = cur.three()) {
          for (const std::uint32_t s : t->states) {
            if ((found = live_component_witness(s, t->parser_node, bytes))) break;
          }
        } else if (const FullWalkBranches* list = cur.branches(); list->size() <= kWitnessBranches) {
          for (const FullWalkBranch& b : *list) {
            if (b.plain() && (found = live_component_witness(b.lexer_state, b.parser_node, bytes))) break;
          }
        }
        break;
      }
      default:
        found = live_component_witness(kind_, parser_, bytes);
        break;
    }
    counters_.witness_rows = witness_proofs_.size();
    return found;
  }

  // ----- token verdicts -----

  [[gnu::always_inline]] bool branch_accepts(std::uint32_t s, std::uint32_t p) { return s == x_.restart || x_.live(p, s); }

  [[gnu::always_inline]] bool accepted() {
    switch (kind_) {
      case kDead:
        return false;
      case kTwoDistinct:
      case kTwoSame:
        return branch_accepts(pair_[0], pair_[1]) || branch_accepts(pair_[2], pair_[3]);
      case kGuardedPair:
        return true;  // its pending branch is at the restart state
      case kMulti:
        return multi_accepts();
      default:
        return branch_accepts(kind_, parser_);
    }
  }

  [[gnu::noinline]] bool multi_accepts() {
    const FullWalkManyState& cur = cursor_state(memo_, many_);
    if (const FullWalkThree* t = cur.three()) {
      for (const std::uint32_t s : t->states) {
        if (branch_accepts(s, t->parser_node)) return true;
      }
      return false;
    }
    // Guards only prune on a later byte, never at a token's end.
    for (const FullWalkBranch& b : *cur.branches()) {
      if (branch_accepts(b.lexer_state, b.parser_node)) return true;
    }
    return false;
  }

  const DynamicMaskVocab& vocab_;
  const DynamicMaskTrie& trie_;
  StepContext<T> x_;
  DenseOutput& out_;
  const DenseWalkSettings& settings_;
  const bool profile_;
  std::uint32_t root_adjust_ = 0;

  std::array<Slot, kDepthSlots> slots_{};
  FullWalkManyStack stack_;
  FullWalkManyTransitionMemo memo_;
  PairUnionMemo pair_memo_;
  TripleUnionMemo triple_memo_;
  GuardedPairIdentity identity_;
  struct ScalarIdentity {
    bool set = false;
    std::uint32_t state = 0;
    std::uint32_t node = 0;
    ds::U8Set bytes;
  };
  ScalarIdentity scalar_identity_;
  FullWalkIdentityProofCache proofs_;
  FullWalkIdentityProofCache witness_proofs_;
  bool accelerate_ = false;
  struct ScopeMemo {
    std::uint32_t last_start = 0;
    std::uint32_t covered_to = 0;
    std::optional<std::uint32_t> uncovered;
  };
  std::optional<std::span<const std::uint32_t>> scope_;
  bool scope_armed_ = false;
  ScopeMemo scope_memo_;
  ScopeCounters scope_counters_;
  DenseWalkCounters counters_;

  // The current state.
  std::uint32_t kind_ = kDead;
  std::uint32_t parser_ = 0;
  std::array<std::uint32_t, 4> pair_{};
  FullWalkManyCursor many_;
  std::uint32_t cursor_ = 0;
  std::optional<MasterVerdict> master_;
  std::uint32_t root_group_ = 0;
};

// Everything after the walk: profile lines and the storage report.
void report_walk(const ConstraintState& state, const DynamicMaskTrie& trie, const FullWalkParserCache& cache,
                 const DenseOutput& out, const DenseWalkCounters& counters, std::uint64_t memo_states, bool profile,
                 bool kernel, double setup_us, double walk_us, bool root_range);

// The root observation lines of a profiled walk: per root its lexer state
// (matched and future terminals) and its parser root's admitted terminals.
void observe_roots(const ConstraintState& state, std::span<const DynamicBranch> roots, FullWalkParserCache& cache,
                   const lexer::Tokenizer& tok);

// The output mode the walk starts in (no master proof is taken).
// `root_sole` holds per root the one terminal its lexer state can still
// give, if there is one.
OutputMode choose_output_mode(const ConstraintState& state, const DynamicMaskVocab& vocab,
                              std::span<const DynamicBranch> roots, FullWalkParserCache& cache,
                              std::span<const std::optional<std::uint32_t>> root_sole,
                              const DenseWalkSettings& settings);

}  // namespace walk_detail

// The walk from the initial lexer state `initial` (the restart state).
// `scope`, when given, holds tokens the caller has already allowed: their
// verdicts do not matter, and subtrees made only of them may be skipped.
template <DenseWalkTable T, bool ONE_ROOT>
base::Result<bool> try_full_walk_mask_with_table_from_initial_in_output_scope(
    const ConstraintState& state, const DynamicMaskVocab& vocab, const DynamicMaskTrie& given_trie,
    std::span<const DynamicBranch> roots, std::span<std::uint32_t> words, const T& table, std::uint32_t initial,
    std::optional<std::span<const std::uint32_t>> scope = std::nullopt) {
  using namespace walk_detail;
  const Constraint& constraint = state.constraint();
  const DenseWalkSettings settings = dense_walk_settings();
  const bool profile = dynamic_mask_profile_enabled(state.generation);
  const std::optional<std::uint64_t> kernel_generation = kernel_profile_generation();
  const bool kernel = kernel_generation && *kernel_generation == state.generation;
  const auto t0 = std::chrono::steady_clock::now();

  absl::InlinedVector<DenseParserRoot, 4> parser_roots;
  for (const DynamicBranch& r : roots) parser_roots.push_back(DenseParserRoot{r.gss, r.admission_memo});
  DenseParserCacheSettings cache_settings = settings.cache;
  std::uint32_t row_states = table.num_states();
  if constexpr (InterningTable<T>) {
    // A table that interns unions reserves a large id range above its
    // physical states that a walk uses only a little of: liveness rows
    // cover the unions the walk starts with and some room, and the choice
    // of row form goes by the physical states.
    row_states = table.liveness_row_states();
    const std::uint32_t extra = row_states - table.base_state_count();
    cache_settings.compact_above =
        cache_settings.compact_above > UINT32_MAX - extra ? UINT32_MAX : cache_settings.compact_above + extra;
  }
  FullWalkParserCache cache = FullWalkParserCache::from_roots(
      std::span<const DenseParserRoot>(parser_roots.data(), parser_roots.size()), row_states, profile,
      cache_settings);

  if (profile) observe_roots(state, roots, cache, table.tokenizer());

  // The master: with a verdict the walk runs over the master trie from the
  // verdict's row and passes over the root groups the row decides.
  std::optional<DenseMaster> master = dense_master(state, vocab, given_trie, roots, cache, table, kMaxParentDepth);
  const DynamicMaskTrie& trie = master ? *master->trie : given_trie;
  if (master) {
    ++master_counts().verdicts;
    if (master->verdict.safe_radius != 0 && master->verdict.safe_radius != kMasterEverySafeToken) {
      ++master_counts().bounded_verdicts;
    }
    if (roots.size() > 1) ++master_counts().several_root_verdicts;
  }

  DenseOutput out(vocab, trie, words);
  if (master) {
    out.start_from_row(master->row);
  } else {
    absl::InlinedVector<std::optional<std::uint32_t>, 4> root_sole;
    for (const DynamicBranch& r : roots) root_sole.push_back(table.sole_live_terminal(r.config));
    const OutputMode mode = choose_output_mode(
        state, vocab, roots, cache, std::span<const std::optional<std::uint32_t>>(root_sole.data(), root_sole.size()),
        settings);
    out.start(mode);
  }

  DenseWalker<T, ONE_ROOT> walker(vocab, trie, table, cache, constraint, out, initial, settings, profile);
  if (master) walker.set_master(master->verdict);
  walker.seed(roots, cache.roots());
  walker.set_scope(scope);
  walker.set_acceleration(settings.acceleration &&
                          ((!walker.initial_is_scalar() && roots.size() >= 2) || cache.node_count() >= 32));

  // The single-byte root walk: one plain root whose lexer state has one
  // outgoing byte c can only accept tokens below the root's c child; in
  // Positive mode the others keep their rejected start.
  std::uint32_t begin = 0, end = static_cast<std::uint32_t>(trie.full_walk_ops.size()), cursor = 0;
  bool root_range = false;
  if (settings.single_byte_root_walk && !master && out.mode() == OutputMode::Positive && roots.size() == 1 &&
      !roots[0].memories && walker.initial_is_scalar() && !trie.nodes.empty() && !trie.nodes[0].token_id &&
      trie.full_walk_root_byte_op_starts) {
    const std::uint32_t s = walker.initial_kind();
    int count = 0;
    std::uint8_t only = 0;
    for (unsigned b = 0; b < 256 && count < 2; ++b) {
      if (table.entry(s, static_cast<std::uint8_t>(b)) != T::kDead) {
        ++count;
        only = static_cast<std::uint8_t>(b);
      }
    }
    const std::uint32_t first = count == 1 ? (*trie.full_walk_root_byte_op_starts)[only] : DynamicMaskTrie::kNoOp;
    if (first != DynamicMaskTrie::kNoOp) {
      const DynamicMaskTrieWalkEdge& e = trie.walk_edges[trie.full_walk_op_edges[first]];
      begin = first;
      end = trie.full_walk_edge_op_starts[e.subtree_end];
      cursor = trie.nodes[e.child].subtree_token_start;
      root_range = true;
    } else if (count == 0) {
      begin = end;  // no byte leaves the root: nothing to accept
      root_range = true;
    }
  }

  const auto t_walk = std::chrono::steady_clock::now();
  walker.run(begin, end, cursor);
  out.finish();
  const auto t_end = std::chrono::steady_clock::now();

  if (scope) {
    const ScopeCounters& sc = walker.scope_counters();
    ScopeCounters& total = dense_scope_counts();
    total.visited += sc.visited;
    total.skips += sc.skips;
    total.saved_ops += sc.saved_ops;
    if (kernel) {
      base::DiagLine(base::diag_prefix::kProfile, "root_output_scope")
          .kv("generation", state.generation)
          .kv("visited", sc.visited)
          .kv("skips", sc.skips)
          .kv("saved_ops", sc.saved_ops)
          .to_stderr();
    }
  }
  {
    DenseAccelerationCounts& a = dense_acceleration_counts();
    a.walks += walker.acceleration() ? 1 : 0;
    a.memo_hits += walker.counters().memo_hits;
    a.identity_subtrees += walker.counters().identity_subtrees;
    a.witness_subtrees += walker.counters().witness_subtrees;
  }
  report_walk(state, trie, cache, out, walker.counters(), walker.memo().size(), profile, kernel,
              std::chrono::duration<double, std::micro>(t_walk - t0).count(),
              std::chrono::duration<double, std::micro>(t_end - t_walk).count(), root_range);
  special_token_finish(state, words);
  return true;
}

// The entry: the initial lexer state is the mask-runtime start state as a
// configuration of the scan cache (for a flat table, the state itself).
template <DenseWalkTable T, bool ONE_ROOT>
base::Result<bool> try_full_walk_mask_with_table(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                 const DynamicMaskTrie& trie, std::span<const DynamicBranch> roots,
                                                 DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                                 const T& table) {
  auto initial = scan.config_for_raw_start(vocab.mask_runtime_state());
  if (!initial.ok()) return base::err(std::move(initial).error());
  return try_full_walk_mask_with_table_from_initial_in_output_scope<T, ONE_ROOT>(state, vocab, trie, roots, words,
                                                                                 table, initial.value());
}

// The dense walk over the vocabulary's flat rows (16- or 32-bit), or none
// when it does not apply: no flat rows that fit the walk tokenizer, a trie
// deeper than the slots, or a root, restart or guard state outside the
// rows. The caller then takes the generic walks.
std::optional<base::Result<bool>> try_dense_flat_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                      const DynamicMaskTrie& trie, const DynamicBranches& roots,
                                                      DynamicNfaScanCache& scan, std::span<std::uint32_t> words);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
