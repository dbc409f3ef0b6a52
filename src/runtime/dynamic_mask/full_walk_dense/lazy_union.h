// The dense walk over lazily interned unions of lexer states.
//
// What: a table kind of the dense walk (table.h) whose states are the
// physical states of one tokenizer and, from the state count on, sets of
// two or more physical states interned on demand: a subset construction
// that only builds the sets, rows and terminal facts a walk actually meets.
// Several lexer branches on one parser node then step as one state. The
// sets, rows and facts live in the vocabulary's DynamicLazyUnionCache and
// are reused by every later walk on that vocabulary.
// When: the flat 16-bit dispatch for two to four root states that no cached
// subset table covers, and the scalar dispatch when no subset table for its
// dispatch roots is cached.
// Cost: one hash lookup per new set; a union's row fills byte by byte (8
// bytes inline, a 1 KiB dense row from the ninth byte on); terminal facts
// once per union.
// Locking: a table holds the cache's lock from make() until it is
// destroyed, so every union id a walk has seen stays valid for the walk.
// The dispatchers only try the lock and walk another table when it is busy.
// Failure: a union id past the cache (invalid) or a set that cannot be
// interned (8,192 unions exist) sets the caller's flag and answers as if
// there were nothing (no transition, no terminals). The dispatcher then
// drops the walk's mask, clears the cache and walks another table, so a
// mask never comes from a walk that set the flag.
// Tricky: the references futures() returns point into the cache and stay
// valid until the next call that interns a set (entry() of a union state,
// intern_states()); the walk uses them at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "kestrix/ds/bitset.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/table.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

// The physical side of a lazy-union table: the flat 16-bit rows, else the
// flat 32-bit rows, else the tokenizer itself (its transitions memoised in
// the cache's base rows). Finalizer codes and continue flags per physical
// state may be empty; the tokenizer answers then.
struct LazyUnionPhysical {
  std::span<const std::uint16_t> flat16;
  std::span<const std::uint32_t> flat32;
  std::span<const std::uint32_t> finalizer_code;
  std::span<const std::uint8_t> continues;
};

class FullWalkLazyUnion {
 public:
  using Entry = std::uint32_t;
  static constexpr std::uint32_t kDead = 0xFFFFFFFFu;
  static constexpr std::uint32_t kFinalizing = 0x80000000u;
  // Inside stored rows only: the byte has not been computed yet.
  static constexpr std::uint32_t kNotComputed = 0xFFFFFFFEu;
  static constexpr std::uint32_t kMaxUnions = 8192;
  // A walk that finds this many unions in the cache starts from an empty
  // cache, so it has at least half the id range to itself.
  static constexpr std::uint32_t kResetUnions = 4096;
  // Every id stays below 2^31 (bit 31 of an entry is the finalizing flag).
  static constexpr std::uint32_t kMaxBaseStates = 0x80000000u - kMaxUnions;
  static constexpr std::size_t kUnionPairMemoEntries = 2048;
  static constexpr std::size_t kSparseRowEntries = 8;
  static constexpr std::size_t kWideRowMembers = 64;
  static constexpr std::size_t kIdentityMembers = 8;
  static constexpr std::size_t kWitnessMembers = 8;
  static constexpr std::uint32_t kLivenessRowRoom = 512;

  struct Options {
    // Two-member sets go through the pair map instead of the set map.
    bool use_pair_memo = false;
    // Merges of two states are remembered (acceleration and the
    // KESTRIX_DISABLE_LAZY_UNION_PAIR_MEMO switch when none).
    std::optional<bool> union_pair_memo;
  };

  // The table over `vocab`'s cache with `lock` (taken on that cache's
  // mutex) and the state standing for the union of `roots`; none, with the
  // lock released, for fewer than two roots, a tokenizer with too many
  // states for the id range, physical rows that do not fit the tokenizer,
  // or roots that cannot be interned. Before interning, the cache is emptied
  // when it was built for another state count or holds kResetUnions unions
  // or more.
  static std::optional<std::pair<FullWalkLazyUnion, std::uint32_t>> make(
      const lexer::Tokenizer& tok, LazyUnionPhysical physical, const DynamicMaskVocab& vocab,
      std::unique_lock<std::mutex> lock, std::span<const std::uint32_t> roots, std::uint8_t& invalid_state,
      Options options);

  FullWalkLazyUnion(FullWalkLazyUnion&&) = default;
  FullWalkLazyUnion& operator=(FullWalkLazyUnion&&) = default;

  // ----- the dense walk's table interface -----
  // Physical states over 16-bit rows and computed union bytes are read in
  // place; the rest goes out of line.
  [[gnu::always_inline]] Entry entry(std::uint32_t s, std::uint8_t b) const {
    if (s < base_) {
      if (flat16_ != nullptr) {
        const std::uint16_t e = flat16_[(std::size_t{s} << 8) | b];
        if (e == 0xFFFF) return kDead;
        return static_cast<std::uint32_t>(e & 0x7FFF) | ((e & 0x8000) ? kFinalizing : 0u);
      }
    } else {
      const std::size_t index = s - base_;
      const DynamicLazyUnionCache& c = *cache_;
      if (index < c.rows.size() && index < c.subsets.size() && index < c.metadata.size()) {
        if (const auto* dense = std::get_if<DynamicLazyUnionRow::Dense>(&c.rows[index].row); dense && *dense) {
          const std::uint32_t e = (**dense)[b];
          if (e != kNotComputed) return e;
        }
      }
    }
    return entry_slow(s, b);
  }
  static std::uint32_t target(Entry e) { return e & 0x7FFFFFFFu; }
  std::uint32_t finalizer_code(std::uint32_t s) const;
  bool continues(std::uint32_t s) const;
  MatchedTerminals matched_terminals(std::uint32_t s) const;
  const ds::BitSet& futures(std::uint32_t s) const;
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t s) const;
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t s) const;
  WitnessComponents continuation_witness_components(std::uint32_t s) const;
  // The bound of every id the table can give: the physical states and the
  // whole union range (the parser cache sizes its memos by it).
  std::uint32_t num_states() const { return base_ + kMaxUnions; }
  const lexer::Tokenizer& tokenizer() const { return *tok_; }

  // ----- unions -----
  // The state for the union of `states` (physical or union ids); none when
  // a union id is not in the cache, or the set cannot be interned (then the
  // flag is set).
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t> states) const;
  std::uint32_t base_state_count() const { return base_; }
  // The states a walk's liveness rows cover: the physical states, the
  // unions interned so far and room for kLivenessRowRoom more (later ones
  // are judged without the memo). Rows of the whole id range would cost
  // 8 KiB per parser node.
  std::uint32_t liveness_row_states() const;
  bool is_union(std::uint32_t s) const { return s >= base_; }
  // The members of a union state (the state itself for a physical one);
  // empty for an invalid union.
  std::span<const std::uint32_t> members(std::uint32_t s) const;
  bool invalid() const { return *invalid_ != 0; }
  const DynamicLazyUnionCache& cache() const { return *cache_; }

  // Empties a cache (its base state count stays; the caller sets it).
  static void clear_cache(DynamicLazyUnionCache& cache);
  // The id of exactly this sorted duplicate-free physical set: the member
  // itself for one, a union id for more; none for an empty set, a member
  // at or past `base`, or a full cache.
  static std::optional<std::uint32_t> intern_sorted_physical(std::uint32_t base, DynamicLazyUnionCache& cache,
                                                              std::span<const std::uint32_t> members,
                                                              bool use_pair_memo);
  // The terminal facts of a union index, built when missing.
  const DynamicLazyUnionMetadata& metadata(std::size_t index) const;
  // Builds a complete dense row for a wide union in one pass (tokenizer
  // rows only); true when it did.
  bool maybe_materialize_sparse_wide_row(std::size_t index) const;
  // The bytes on which physical state `s` leads back to itself, split by
  // the finalizing flag; none when the tokenizer cannot say.
  std::optional<FullWalkIdentityByteClasses> base_identity_byte_classes(std::uint32_t s) const;

 private:
  FullWalkLazyUnion() = default;

  // The union index of `s`, or none after reporting an invalid state.
  std::optional<std::size_t> union_index(std::uint32_t s) const;
  Entry entry_slow(std::uint32_t s, std::uint8_t b) const;
  Entry physical_entry(std::uint32_t s, std::uint8_t b) const;
  Entry tokenizer_entry(std::uint32_t s, std::uint8_t b) const;
  Entry union_entry(std::size_t index, std::uint8_t b) const;
  void store(std::size_t index, std::uint8_t b, Entry e) const;

  const lexer::Tokenizer* tok_ = nullptr;
  const std::uint16_t* flat16_ = nullptr;  // physical_.flat16, or null
  LazyUnionPhysical physical_;
  std::unique_lock<std::mutex> lock_;
  DynamicLazyUnionCache* cache_ = nullptr;
  std::uint8_t* invalid_ = nullptr;
  std::uint32_t base_ = 0;
  bool use_pair_memo_ = false;
  bool use_union_pair_memo_ = false;
};

static_assert(DenseWalkTable<FullWalkLazyUnion>);

// The heap bytes a cache holds (rows, member lists beyond their inline
// room, terminal facts, maps), for benchmarks.
std::size_t lazy_union_cache_bytes(const DynamicLazyUnionCache& cache);

// Test hook: a smaller union capacity than kMaxUnions, so that small
// grammars fill the cache inside one walk. Process-wide; none restores
// kMaxUnions.
void set_lazy_union_capacity_override(std::optional<std::uint32_t> capacity);
std::uint32_t lazy_union_capacity();

// The process-wide union-pair memo switch: off when
// KESTRIX_DISABLE_LAZY_UNION_PAIR_MEMO holds one of the words 1/on/yes/true
// (trimmed, case folded). `read_now` reads the variable at once (tests).
bool lazy_union_pair_memo_enabled();
bool lazy_union_pair_memo_enabled_now();

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
