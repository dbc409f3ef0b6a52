// DynamicMaskVocab: everything the dynamic mask engine needs to walk the
// caller's vocabulary, in one record.
//
// The vocabulary as a byte trie whose token ends are canonical tokens (groups
// of byte-identical original ids), the flat tables that turn a trie node or a
// whole subtree into original ids and 32-bit mask words, the slice tries, the
// lexer-dependent projection data installed during preparation, and the
// caches the walks fill.
//
// Sharing rules (why the record is a bag of shared pointers):
//   - `clone()` shares every table and every cache: an entry stored through
//     one copy is seen through the other.
//   - `fresh_runtime_instance()` shares the immutable tables but gives new,
//     empty caches. Each constraint gets its own instance, because copies made
//     for bind, link or compose may compute different masks for equal keys and
//     so must never share a result cache.
// Every cache sits behind its own mutex; an operation holds one lock for one
// lookup or insert and never two at once. Tables never change after building.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/once_cell.h"
#include "kestrix/ds/bitset.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/lexer/automata/lexer/virtual/repeat_intersection.h"
#include "kestrix/lexer/automata/lexer/virtual/unit_repeat.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/mask_cache_values.h"
#include "kestrix/vocab/prefix_tree.h"

namespace kestrix::terminal_dwa {
struct VocabPartitionDfa;
}
namespace kestrix::lexer {
class Tokenizer;
}

namespace kestrix::runtime {

struct PreparedMasterProofArtifact;

// Lexer-dependent and neighbouring record types held by handle only; their
// owners define them.
struct FastTokenizerTransitions;
struct DirectRegularTerminalSupport;
struct TerminalProjectedQuotient;
struct DirectRegularDynamicFrontierCacheEntry;

using SharedU32 = std::shared_ptr<const std::vector<std::uint32_t>>;
using SharedU64 = std::shared_ptr<const std::vector<std::uint64_t>>;
using WordMaskPair = std::pair<std::uint32_t, std::uint32_t>;
using SharedWordMasks = std::shared_ptr<const std::vector<WordMaskPair>>;

SharedU32 make_shared_u32(std::vector<std::uint32_t> v);

// A value behind its own mutex. C++ mutexes carry no poison: a lock released
// by a thread that failed is simply usable again.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;
};

// Which original ids each canonical token stands for.
struct PackedDynamicMaskTokenAliases {
  // One id (Single) or several (Many).
  std::variant<std::uint32_t, std::vector<std::uint32_t>> ids;
};
struct DynamicMaskAliasStore {
  struct Ordered {
    std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> lists;
  };
  struct Flat {
    SharedU32 offsets;
    SharedU32 originals;
  };
  struct Packed {
    std::shared_ptr<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>> entries;
  };
  std::variant<Ordered, Flat, Packed> store;

  static DynamicMaskAliasStore empty_packed();
};

struct DynamicMaskVocabSource {
  std::shared_ptr<const vocab::VocabPrefixTree> trie;
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> token_aliases;
};

struct DynamicMaskSliceTrie {
  static constexpr std::uint32_t kSafeStringSlice = 0;
  static constexpr std::uint32_t kWhitespaceSlice = 3;
  static constexpr std::uint32_t kOptionalSpaceSlice = 64;
  static constexpr std::uint32_t kMasterSlice = 512;

  std::uint32_t cache_id = 0;
  std::shared_ptr<const terminal_dwa::VocabPartitionDfa> dfa;
  std::shared_ptr<const DynamicMaskTrie> trie;
  SharedU64 full_walk_token_markers;
  SharedU32 subtree_original_token_offsets;
  SharedU32 subtree_original_tokens;
  SharedU32 slice_original_token_words;
  ds::U8Set slice_token_bytes;
  std::uint32_t slice_max_token_byte_len = 0;
  base::OnceCell<ds::U8Set> first_bytes;
};

// Walk-table caches (their tables are built and read by the dense walks).
struct DynamicDenseSubset16 {
  std::uint32_t root_state = 0;
  std::uint32_t base_state_count = 0;
  std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>> rows;
  std::vector<std::uint32_t> finalizer_code;
  std::vector<std::uint8_t> single_finalizer_continues;
  std::vector<ds::BitSet> matched;
  std::vector<ds::BitSet> futures;
  std::vector<absl::InlinedVector<std::uint32_t, 8>> subsets;
};

struct DynamicLazyUnionRow {
  using Dense = std::unique_ptr<std::array<std::uint32_t, 256>>;
  using Sparse = absl::InlinedVector<std::pair<std::uint8_t, std::uint32_t>, 8>;
  std::variant<Dense, Sparse> row;
};

struct DynamicLazyUnionMetadata {
  std::uint32_t finalizer_code = 0;
  std::uint8_t single_finalizer_continues = 0;
  ds::BitSet matched;
  ds::BitSet futures;
};

struct DynamicLazyUnionCache {
  std::uint32_t base_state_count = 0;
  std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>> base_rows;
  std::unique_ptr<absl::flat_hash_map<std::uint64_t, std::uint32_t>> state_by_pair;
  std::unique_ptr<absl::flat_hash_map<std::uint64_t, std::uint32_t>> state_by_union_pair;
  absl::flat_hash_map<absl::InlinedVector<std::uint32_t, 8>, std::uint32_t> state_by_subset;
  std::vector<absl::InlinedVector<std::uint32_t, 8>> subsets;
  std::vector<DynamicLazyUnionRow> rows;
  std::vector<std::optional<DynamicLazyUnionMetadata>> metadata;
  absl::flat_hash_map<std::uint32_t, std::uint8_t> dense_output_hints;
};

// The node-identity-keyed cache holds a reference to every node it has an
// entry for: while the entry can be found the address cannot be reused by
// another node, so a hit can never name the wrong node.
struct WideFrontierIndexEntry {
  std::shared_ptr<const void> node;
  std::size_t index = 0;
};

// One slice handed to set_slice_leftovers: its language, its trie (over the
// tokens it leaves over, over the whole vocabulary, or empty), the original
// tokens inside it as mask words, the bytes they use and their longest length.
struct DynamicMaskSliceSpec {
  std::uint32_t cache_id = 0;
  std::shared_ptr<const terminal_dwa::VocabPartitionDfa> dfa;
  std::shared_ptr<const DynamicMaskTrie> trie;
  SharedU32 slice_original_token_words;
  ds::U8Set slice_token_bytes;
  std::uint32_t slice_max_token_byte_len = 0;
};

// A tokenizer made deterministic for every byte string of at most `horizon`
// bytes read from any of its states. State d of `tokenizer` stands for the
// sorted source states `source_subsets[d]`; `start_map[s]` is the state that
// stands for the epsilon closure of source state s.
struct HorizonDeterminization {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  std::vector<std::vector<std::uint32_t>> source_subsets;
  // A source state whose closure is the subset, or u32::MAX.
  std::vector<std::uint32_t> source_states;
  std::vector<std::uint32_t> start_map;
};

// Subset construction from the closure of every source state at once; a
// state `horizon` bytes away from the nearest start is not expanded. None
// when a number is 0, the tokenizer has no epsilon transitions, or a budget
// (subset states, successor transitions) would be exceeded.
std::optional<HorizonDeterminization> try_horizon_determinization_all_starts(const lexer::Tokenizer& tokenizer,
                                                                             std::size_t horizon,
                                                                             std::size_t max_states,
                                                                             std::size_t max_transitions);

using PendingGuardMemories = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using PartitionKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

struct DynamicMaskVocab {
  // Maps in this record with an iteration order that could leak into a
  // result are ordered maps or are only looked up by key.
  std::shared_ptr<const DynamicMaskTrie> trie;
  DynamicMaskAliasStore token_aliases;
  SharedU32 canonical_original_token_offsets;
  SharedU32 canonical_original_tokens;
  SharedU32 canonical_original_word_offsets;
  SharedWordMasks canonical_original_word_masks;
  SharedU64 node_token_markers;
  SharedU64 full_walk_token_markers;
  SharedU32 subtree_original_token_offsets;
  SharedU32 subtree_original_tokens;
  SharedU32 all_original_token_words;
  std::shared_ptr<const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>> slice_leftovers;
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> master_admitted_words;
  SharedU32 master_residual_ops;
  std::uint16_t master_max_safe_chars = 0;
  SharedU32 prepared_master_prover_row_ids;
  SharedU32 prepared_master_prover_offsets;
  SharedU32 prepared_master_prover_terminals;
  SharedU32 prepared_master_coverage_row_ids;
  SharedU32 prepared_master_coverage_offsets;
  SharedU32 prepared_master_coverage_terminals;
  SharedU32 prepared_safe_plus_complete_terminals;
  SharedU32 prepared_safe_radius_row_ids;
  SharedU32 prepared_safe_radius_offsets;
  std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint16_t>>> prepared_safe_radius_entries;
  std::optional<DynamicMaskVocabSource> pending_source;
  bool initialized = false;
  bool grammar_quotiented = false;
  std::optional<std::array<std::uint8_t, 32>> source_vocab_digest;
  std::shared_ptr<Guarded<DynamicMaskCache>> mask_cache;
  std::shared_ptr<Guarded<std::map<std::vector<std::uint32_t>, std::shared_ptr<const DynamicDenseSubset16>>>>
      dense_subset16_cache;
  std::shared_ptr<Guarded<DynamicLazyUnionCache>> lazy_union_cache;
  std::shared_ptr<Guarded<absl::flat_hash_map<std::uint64_t, std::shared_ptr<const DirectRegularDynamicFrontierCacheEntry>>>>
      direct_regular_frontier_cache;
  std::shared_ptr<Guarded<absl::flat_hash_map<const void*, WideFrontierIndexEntry>>>
      direct_regular_wide_frontier_index_cache;
  std::shared_ptr<const DirectRegularTerminalSupport> direct_regular_terminal_support;
  std::shared_ptr<const std::vector<std::pair<std::uint32_t, SharedU32>>> terminal_observation_classes;
  std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::shared_ptr<const TerminalProjectedQuotient>>>>
      projected_terminal_quotients;
  using QuotientList = std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::shared_ptr<const TerminalProjectedQuotient>>>>;
  std::shared_ptr<base::OnceCell<QuotientList>> runtime_projected_terminal_quotients;
  std::shared_ptr<Guarded<absl::flat_hash_map<std::uint32_t, std::shared_ptr<const TerminalProjectedQuotient>>>>
      runtime_projected_terminal_quotient_cache;
  bool projected_terminal_quotients_prepared = false;
  std::shared_ptr<Guarded<absl::flat_hash_map<PartitionKey, bool>>> projected_terminal_partition_cache;
  std::shared_ptr<Guarded<absl::flat_hash_map<std::array<std::uint32_t, 4>, std::uint32_t>>>
      projected_terminal_radius_cache;
  std::shared_ptr<Guarded<absl::flat_hash_map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::size_t>, std::uint32_t>>>
      raw_terminal_radius_cache;
  std::shared_ptr<Guarded<std::map<PendingGuardMemories, SharedU32>>> pending_guard_blocked_mask_cache;
  std::shared_ptr<const lexer::Tokenizer> mask_tokenizer;
  std::shared_ptr<const lexer::Tokenizer> mask_determinized_tokenizer;
  SharedU32 mask_projection_to_determinized;
  // Immutable once built, so copies share it rather than duplicate it.
  std::shared_ptr<const FastTokenizerTransitions> mask_tokenizer_fast_transitions;
  SharedU32 full_to_mask_state;
  std::shared_ptr<const std::vector<SharedU32>> mask_state_source_subsets;
  std::shared_ptr<const std::map<std::vector<std::uint32_t>, std::uint32_t>> mask_source_subset_to_state;
  // With repeat-intersection runtimes in the tokenizer: one projection per
  // runtime onto mask_tokenizer's states (empty otherwise).
  std::vector<lexer::VirtualBinaryRepeatIntersectionMaskProjection> virtual_repeat_intersection_projections;
  // With a unit-repeat runtime in the tokenizer: how its count states map
  // onto mask_tokenizer's states (absent otherwise).
  std::optional<lexer::VirtualZeroMinUnitRepeatMaskProjection> virtual_unit_repeat_projection;

  // The default record: a one-node trie, an empty Packed alias store, the
  // offsets arrays [0], node markers [0], everything else empty, and a new
  // empty instance of every cache.
  DynamicMaskVocab();

  // Shares every table and every cache with this record.
  DynamicMaskVocab clone() const { return *this; }
  // The same tables with new, empty caches and no lexer-dependent data.
  DynamicMaskVocab fresh_runtime_instance() const;

  // ---- Building (trie plus alias store into token tables) ----
  static DynamicMaskVocab from_alias_store_with_slices(
      std::shared_ptr<const DynamicMaskTrie> trie, DynamicMaskAliasStore aliases,
      const std::vector<std::shared_ptr<const DynamicMaskSliceTrie>>* slices);
  static DynamicMaskVocab from_ordered_alias_parts(std::shared_ptr<const DynamicMaskTrie> trie,
                                                   DynamicMaskAliasStore aliases, SharedU32 offsets,
                                                   SharedU32 originals, SharedU32 all_original_token_words);
  static DynamicMaskVocab from_materialized_flat_ordered(std::shared_ptr<const DynamicMaskTrie> trie,
                                                         SharedU32 offsets, SharedU32 originals);
  static DynamicMaskVocab from_materialized_ordered_with_all_original_token_words(
      std::shared_ptr<const DynamicMaskTrie> trie,
      std::shared_ptr<std::vector<std::vector<std::uint32_t>>> aliases, SharedU32 all_original_token_words);
  static DynamicMaskVocab from_materialized_ordered_for_transfer(
      std::shared_ptr<const DynamicMaskTrie> trie,
      std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> aliases);

  // ---- Token tables ----
  static std::pair<SharedU32, SharedU32> flatten_canonical_original_tokens(const DynamicMaskAliasStore& store);
  static std::pair<SharedU32, SharedWordMasks> build_canonical_original_word_masks(
      std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> originals);
  static std::pair<SharedU32, SharedWordMasks> build_canonical_original_word_masks_sorted(
      std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> originals);
  static SharedU64 build_node_token_markers(std::span<const DynamicMaskTrieNode> nodes,
                                            std::span<const std::uint32_t> offsets,
                                            std::span<const std::uint32_t> originals);
  static SharedU64 build_full_walk_token_markers(const DynamicMaskTrie& trie, std::span<const std::uint64_t> markers);
  static std::pair<SharedU32, SharedU32> flatten_subtree_original_tokens(const DynamicMaskTrie& trie,
                                                                         std::span<const std::uint32_t> offsets,
                                                                         std::span<const std::uint32_t> originals);
  static SharedU32 build_all_original_token_words(std::span<const std::uint32_t> ids);

  // ---- Projection and run-time operations ----
  // The fast transition table of a tokenizer the full walk steps, or none
  // (epsilon transitions, or too many states for the flat forms).
  static std::shared_ptr<const FastTokenizerTransitions> build_full_walk_fast_transitions(
      const lexer::Tokenizer& tokenizer);
  static constexpr std::size_t kHorizonMaxStates = 65536;
  static constexpr std::size_t kHorizonMaxTransitions = 16777216;
  // The projection state of a tokenizer state: through the repeat-
  // intersection or unit-repeat projections when installed (a runtime state
  // none of them maps stops as a broken invariant), else through
  // full_to_mask_state (states it does not cover keep their id).
  std::uint32_t mask_projection_state(std::uint32_t state) const;
  // The mask-runtime state of tokenizer state 0.
  std::uint32_t mask_runtime_state() const;
  // The mask-runtime state whose source subset is the union of the given
  // states' subsets, or none.
  std::optional<std::uint32_t> mask_projection_state_for_projection_states(
      std::span<const std::uint32_t> states) const;
  // The one mask-runtime state standing for the epsilon closures of the
  // given tokenizer states, or none.
  std::optional<std::uint32_t> mask_runtime_state_for_source_states(const lexer::Tokenizer& tokenizer,
                                                                    std::span<const std::uint32_t> states) const;
  // Readies the walk's tokenizer: with no epsilon transitions, the fast
  // transitions of the source tokenizer (the mask tokenizer when installed)
  // and no determinised layer. With epsilon transitions the source is
  // determinised up to `horizon` bytes and installed with its subsets; over
  // budget, or without a fast table for the result, the record is left
  // unchanged and the walk runs on the undeterminised tokenizer.
  void prepare_mask_execution(const lexer::Tokenizer& tokenizer, std::size_t horizon);
  // Installs a mask tokenizer and the map from every full-tokenizer state to
  // one of its states; clears the determinised layer and the subsets.
  void set_mask_tokenizer_quotient(lexer::Tokenizer tokenizer, std::vector<std::uint32_t> full_to_mask);
  // One subset of source states per state of the walked tokenizer; a count
  // that does not match it empties both subset tables instead.
  void set_mask_tokenizer_source_subsets(std::vector<std::vector<std::uint32_t>> subsets);

  // ---- Slices ----
  // Installs the slices in the given order (with their token markers and
  // subtree lists against this record's canonical tokens) and rebuilds the
  // master residual operation counts.
  void set_slice_leftovers(std::vector<DynamicMaskSliceSpec> slices);
  void set_master_admitted_words(std::uint16_t max_safe_chars, std::vector<std::vector<std::uint32_t>> rows);
  // Per safe character count j (twice: without and with the flagged
  // whitespace children), the full-walk operations the master trie leaves
  // when the root children of classes 1..j count one each.
  void rebuild_master_residual_ops_from_master_trie();
  // The other record's slices except the master trie, and its admitted rows;
  // no residual operations.
  void inherit_vocab_acceleration_without_master_from(const DynamicMaskVocab& source);
  // The slice with this cache id, or null.
  const DynamicMaskSliceTrie* slice_by_cache_id(std::uint32_t cache_id) const;
  // Takes over another record's lexer-dependent fields (sharing them); the
  // trie, the token tables, the flags and every other cache stay this record's.
  void inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other);
  // The original ids of every token at or below a trie node.
  std::span<const std::uint32_t> subtree_original_tokens_of(std::uint32_t node) const;
  // Builds the trie and token tables from a pending source; false when there
  // was none.
  bool materialize_pending_source();
  void set_direct_regular_terminal_support(std::shared_ptr<const DirectRegularTerminalSupport> support);

  // ---- Prepared master provers (dynamic_mask_master_provers.h) ----
  // The prepared answer for (source, slice 0 safe-string / 1 whitespace,
  // terminal): true proven transparent, false not, none when the tables
  // cannot decide (absent tables, an uncovered source or terminal).
  std::optional<bool> prepared_master_proof_result(std::uint32_t source, std::uint32_t slice,
                                                   std::uint32_t terminal) const;
  // The prepared safe-string radius of (source, terminal), or none (no row
  // or no entry: a radius of 0 is never stored).
  std::optional<std::uint16_t> prepared_safe_radius(std::uint32_t source, std::uint32_t terminal) const;
  // Builds the ten tables from the tokenizer's terminal residual
  // coordinates: per terminal whose byte support covers the safe-string
  // tokens' bytes, transparency of both slices and the safe radii for every
  // state of its own automaton, then rows per source state. None (nothing
  // changed) without coordinates; (0, 0, 0) and nothing changed with no
  // source or no coordinate rows; otherwise (positive entries, product
  // nodes, product edges).
  std::optional<std::array<std::uint64_t, 3>> prepare_master_provers_from_residual_coordinates(
      const lexer::Tokenizer& tokenizer, std::uint32_t source_count, const terminal_dwa::VocabPartitionDfa& safe,
      const terminal_dwa::VocabPartitionDfa& whitespace, const ds::U8Set& safe_token_bytes,
      std::uint16_t max_safe_chars);
  PreparedMasterProofArtifact prepared_master_proof_artifact() const;
  // Validates the artifact against `source_count` sources and installs it;
  // the error message and no change otherwise.
  std::optional<std::string> restore_prepared_master_proof_artifact(PreparedMasterProofArtifact artifact,
                                                                    std::size_t source_count);

  // ---- Result cache ----
  // Returns the record with an entry cap (0 means 1; at most 4096); the
  // cache must still be empty.
  DynamicMaskVocab with_mask_cache_entry_cap(std::size_t cap) &&;
  void cache_mask(DynamicMaskStateKey key, std::uint64_t key_hash, std::span<const std::uint32_t> words,
                  bool fast) const;
  bool has_cached_mask_with_predicate(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches) const;
  bool copy_cached_mask_with_predicate(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches,
                                       std::span<std::uint32_t> out) const;

  // ---- Side caches ----
  static constexpr std::size_t kBoundedCacheEntries = 256;
  static constexpr std::uint32_t kSliceContainedTag = 0xC0000000u;
  // The subset16 cache is bounded by bytes as well as by count (a table
  // may reach 4 MiB): it is emptied when a new table would pass the bound,
  // and a table larger than the bound alone is handed back unstored.
  static constexpr std::size_t kDenseSubset16CacheBytes = std::size_t{64} << 20;
  static std::size_t dense_subset16_bytes(const DynamicDenseSubset16& table);
  std::size_t dense_subset16_cache_bytes() const;
  std::shared_ptr<const DynamicDenseSubset16> cache_dense_subset16(std::vector<std::uint32_t> roots,
                                                                   DynamicDenseSubset16 table) const;
  std::shared_ptr<const DynamicDenseSubset16> cached_dense_subset16(std::span<const std::uint32_t> roots) const;
  std::optional<std::pair<std::shared_ptr<const DynamicDenseSubset16>, std::uint32_t>>
  cached_dense_subset16_state_for_subset(std::span<const std::uint32_t> subset) const;
  std::unique_lock<std::mutex> lock_lazy_union_cache() const;
  std::optional<std::unique_lock<std::mutex>> try_lock_lazy_union_cache() const;
  void cache_direct_slice_contained(std::uint32_t source, std::uint32_t terminal, std::uint32_t slice,
                                    bool contained) const;
  std::optional<bool> cached_direct_slice_contained(std::uint32_t source, std::uint32_t terminal,
                                                    std::uint32_t slice) const;
  // Repeat radii of a terminal over a slice from a plain walk-tokenizer
  // state, under a cap and a work budget (an answer over budget is kept as
  // 0, which claims nothing). Bounded like the containment memo.
  static constexpr std::size_t kProofCacheEntries = 4096;
  void cache_raw_terminal_radius(std::uint32_t terminal, std::uint32_t state, std::uint32_t slice, std::uint32_t cap,
                                 std::size_t budget, std::uint32_t radius) const;
  std::optional<std::uint32_t> cached_raw_terminal_radius(std::uint32_t terminal, std::uint32_t state,
                                                          std::uint32_t slice, std::uint32_t cap,
                                                          std::size_t budget) const;
  SharedU32 cache_pending_guard_blocked_mask(std::span<const std::pair<std::uint32_t, std::uint32_t>> memories,
                                             std::vector<std::uint32_t> mask) const;
  SharedU32 cached_pending_guard_blocked_mask(
      std::span<const std::pair<std::uint32_t, std::uint32_t>> memories) const;
  void cache_direct_regular_wide_frontier_index(std::shared_ptr<const void> node, std::size_t index) const;
  std::optional<std::size_t> cached_direct_regular_wide_frontier_index(const void* node) const;

  // The number of canonical tokens (offsets length - 1).
  std::size_t canonical_token_count() const;
  std::string debug() const;

 private:
  void reset_caches();
};

}  // namespace kestrix::runtime
