// The dense walk's parser cache: parser stacks as small node ids, with what
// the walk keeps asking of them memoised per node.
//
//   admitted(node)          the terminals the node's stacks admit (once)
//   advance(node, t)        the child node by terminal t, or nowhere (once
//                           per node and terminal; a one-entry memo answers
//                           the common repeated terminal)
//   row_live(node, state)   may a branch in lexer state `state` on this node
//                           still lead anywhere: some terminal the lexer can
//                           still complete is admitted, or the ignore
//                           terminal is possible. One verdict byte per
//                           (node, state): 0 unknown, 1 dead, 2 live.
//
// Verdicts live in byte rows (one byte per lexer state) up to 152 lexer
// states, and in the compact rows of boundary_cache.h above that, unless
// KESTRIX_DISABLE_COMPACT_BOUNDARY_ROWS reads true.
//
// The row shortcut: when the node's stacks have one top state r and the
// parser's rows decide alone (no sparse direct-regular runtime, no control
// terminals, no skip terminals), a terminal without an action in row r is
// refused without building stacks, and a branch is settled live when one of
// its possible terminals is unconditional in r, dead when none is in r's
// advance row. The walk's stacks carry no accumulators (the roots'
// accumulators became pending guards when the walk was seeded), so no
// accumulator can disallow a terminal the row accepts.
//
// Children are interned once the cache holds 32 nodes (acceleration on):
// stack sets with equal semantic keys share one node, so the walk recognises
// repeated parser states. Interning gives up for the walk when the key
// interner exhausts its budget.
//
// Memory: a byte row costs one byte per lexer state per node. The eager
// rows of one walk are bounded; past the bound the walk ends with a
// resource-limit error rather than exhausting memory.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/glr/ds/leveled_gss/semantic_keys.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "runtime/dynamic_mask/full_walk_dense/boundary_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/model.h"
#include "runtime/dynamic_mask/parser_admission.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

// Above this many lexer states a compact row is smaller than a byte row.
inline constexpr std::uint32_t kCompactRowsAbove = 152;
// Interning starts once the cache holds this many nodes.
inline constexpr std::size_t kInternFromNodes = 32;
// The eager byte rows one walk may hold.
inline constexpr std::uint64_t kEagerRowBudgetBytes = std::uint64_t{256} << 20;

inline constexpr std::uint8_t kVerdictUnknown = 0;
inline constexpr std::uint8_t kVerdictDead = 1;
inline constexpr std::uint8_t kVerdictLive = 2;

struct DenseParserRoot {
  PlainGss stacks;
  RootAdmissionMemoRef memo;
};

struct FullWalkParserNode {
  std::optional<ds::BitSet> admitted;
  std::optional<std::uint32_t> sole_admitted;
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> advances;
  PlainGss stacks;
  RootAdmissionMemoRef root_memo;
  std::uint32_t last_terminal = kNoTerminal;
  std::uint32_t last_child = kNoTerminal;
  static constexpr std::uint32_t kNoTerminal = 0xFFFFFFFFu;
};

// Settings the cache reads once per process (tests pass their own).
struct DenseParserCacheSettings {
  bool compact_rows = true;   // not KESTRIX_DISABLE_COMPACT_BOUNDARY_ROWS
  // Compact rows serve tokenizers of more lexer states than this.
  std::uint32_t compact_above = kCompactRowsAbove;
  bool row_liveness = true;   // not KESTRIX_DISABLE_ROW_LIVENESS
  bool acceleration = true;   // full_walk_acceleration
  static DenseParserCacheSettings from_environment();
};

class FullWalkParserCache {
 public:
  static FullWalkParserCache from_roots(std::span<const DenseParserRoot> roots, std::uint32_t num_states,
                                        bool profile,
                                        DenseParserCacheSettings settings = DenseParserCacheSettings::from_environment());

  // A new node for the stacks, always.
  std::uint32_t push_parser_stacks(PlainGss stacks);
  // The node for a child's stacks: an equal interned node once interning is
  // on, else a new one.
  std::uint32_t intern_parser_stacks(PlainGss stacks);
  // The node holding every stack of `nodes` (distinct ids, any order): the
  // walk folds branches that share a lexer state over the union of their
  // stacks, since every parser answer for a union is the union of the
  // answers. One node per distinct member set and walk.
  std::uint32_t join(std::span<const std::uint32_t> nodes);

  const ds::BitSet& admitted(const Constraint& c, std::uint32_t node);
  // The child node by `terminal`, or kNowhere.
  std::uint32_t advance(const Constraint& c, std::uint32_t node, std::uint32_t terminal);
  // 0 dead, 1 live, 2 undecided: what the node's single top row says about
  // the terminals lexer state `state` can still complete.
  std::uint8_t row_future_allowed(const Constraint& c, const lexer::Tokenizer& tok, std::uint32_t node,
                                  std::uint32_t state);
  // The liveness test with its memo.
  [[gnu::always_inline]] bool row_live(const Constraint& c, const lexer::Tokenizer& tok, std::uint32_t node,
                                       std::uint32_t state) {
    if (profile_) ++boundary_calls;
    const std::uint8_t v = verdict(node, state);
    if (v != kVerdictUnknown) return v == kVerdictLive;
    return row_live_miss(c, tok.possible_future_terminals(state), node, state);
  }
  // The same test for a lexer state that is not a row of the tokenizer (a
  // state of a walk table over sets of its states): `futures` is what the
  // state can still complete, asked only on a miss.
  template <class Futures>
  [[gnu::always_inline]] bool row_live_with(const Constraint& c, std::uint32_t node, std::uint32_t state,
                                            const Futures& futures) {
    if (profile_) ++boundary_calls;
    const std::uint8_t v = verdict(node, state);
    if (v != kVerdictUnknown) return v == kVerdictLive;
    return row_live_miss(c, futures(), node, state);
  }
  std::uint8_t row_future_allowed_for(const Constraint& c, const ds::BitSet& futures, std::uint32_t node);

  // ----- the memo -----
  // A state past the rows' length (a union a lazy-union walk interned after
  // its rows were sized) is not remembered: it reads unknown and its
  // verdicts are not stored.
  [[gnu::always_inline]] std::uint8_t verdict(std::uint32_t node, std::uint32_t state) const {
    if (direct_) [[unlikely]] return direct_->read(node, state);
    assert(node < rows_.size());
    const std::vector<std::uint8_t>& row = rows_[node];
    return state < row.size() ? row[state] : kVerdictUnknown;
  }
  void store_verdict(std::uint32_t node, std::uint32_t state, std::uint8_t v);

  // ----- reading -----
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const FullWalkParserNode& node(std::uint32_t id) const { return nodes_[id]; }
  std::span<const std::uint32_t> roots() const { return {roots_.data(), roots_.size()}; }
  std::uint32_t num_states() const { return num_states_; }
  bool profile() const { return profile_; }
  bool interning() const { return interning_; }
  const boundary_cache::FullWalkBoundaryDirectCache* direct_rows() const { return direct_ ? &*direct_ : nullptr; }
  const std::vector<std::vector<std::uint8_t>>& byte_rows() const { return rows_; }
  std::uint64_t canonical_hits() const { return canonical_ ? canonical_->hits : 0; }

  // Counted only with `profile`.
  std::uint64_t boundary_calls = 0;
  std::uint64_t boundary_misses = 0;
  std::uint64_t parser_advance_calls = 0;
  std::uint64_t parser_advance_misses = 0;
  std::uint64_t inadmissible_finalizers = 0;

 private:
  FullWalkParserCache() = default;
  std::uint32_t append_node(PlainGss stacks, RootAdmissionMemoRef memo);
  [[gnu::noinline]] bool row_live_miss(const Constraint& c, const ds::BitSet& futures, std::uint32_t node,
                                       std::uint32_t state);

  struct Canonical {
    glr::ds::leveled_gss::GssSemanticKeyInterner<glr::accumulator::TerminalsDisallowed> interner;
    absl::flat_hash_map<std::uint32_t, std::uint32_t> node_by_key;
    std::uint64_t hits = 0;
  };

  std::vector<FullWalkParserNode> nodes_;
  std::vector<std::vector<std::uint8_t>> rows_;
  std::optional<boundary_cache::FullWalkBoundaryDirectCache> direct_;
  std::uint32_t num_states_ = 0;
  std::unique_ptr<Canonical> canonical_;
  absl::InlinedVector<std::uint32_t, 4> roots_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> joins_;
  DenseParserCacheSettings settings_;
  bool interning_ = false;
  bool profile_ = false;
  std::uint64_t eager_bytes_ = 0;
};

// Whether the parser's rows alone decide a terminal's admission at a single
// top state (see the file comment).
bool dense_row_shortcut_permitted(const Constraint& c);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
