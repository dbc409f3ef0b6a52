// Putting automata built over local id maps onto one global id map.
//
// A global class stands for a distinct tuple of the sources' local classes
// (u32::MAX where a source leaves the id unmapped, a legal component that
// sorts last); classes are numbered in ascending order of their tuples, so
// the numbering depends only on the inputs. When no token belongs to two
// sources the token classes are simply the sources' classes laid end to
// end, which is the same numbering without building tuples.
//
// Weights are then rewritten from local to global ids: a local pair (t, c)
// becomes every global (g, G) with g inside t and G inside c. Every remap
// memoises by the identity of weights and token sets, which the automaton
// being remapped keeps alive for the whole call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/dwa_merge/types.h"
#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::dwa_merge {

using weight::TokenSet;
using weight::Weight;
using weighted_automata::NWA;

// Per local id, the ascending global ids it stands for.
using LocalToGlobal = std::vector<std::vector<std::uint32_t>>;

struct UnifiedGlobalIdMap {
  InternalIdMap id_map;
  // Present when the token domains were disjoint: per source, the global
  // token of each local token (u32::MAX for a local class without tokens).
  std::optional<std::vector<std::vector<std::uint32_t>>> local_to_global_tokens;
};

// Stops (invariant) on no inputs; one input comes back as it is.
InternalIdMap merge_internal_id_maps_only(std::span<const InternalIdMap* const> inputs, std::size_t num_raw_states,
                                          std::uint32_t max_original_token_id);
UnifiedGlobalIdMap build_unified_global_id_map(std::span<const InternalIdMap* const> inputs,
                                               std::size_t num_raw_states, std::uint32_t max_original_token_id);
LocalToGlobal build_local_to_global_tsid_map(const InternalIdMap& local, const InternalIdMap& global);
LocalToGlobal build_local_to_global_token_map(const InternalIdMap& local,
                                              std::span<const std::uint32_t> global_original_to_internal);
bool inputs_have_disjoint_token_domains(std::span<const LocalIdMapTerminalDwa> inputs,
                                        std::uint32_t max_original_token_id);

// The terminal merges' builder: TSIDs in first-seen order (or sorted by a
// chosen source order), per-source local-to-global tables returned with the
// map, and tokens either concatenated (domains proven disjoint) or keyed by
// their owner combinations: classes owned by one source first, in source and
// class order, then shared combinations by first token.
struct FastUnifiedGlobalIdMap {
  // Concatenated: per source, the single global token of each local token.
  std::optional<std::vector<std::vector<std::uint32_t>>> concatenated;
  // Otherwise: per source, per local token, its global tokens.
  std::vector<LocalToGlobal> token_lists;
  InternalIdMap id_map;
  std::vector<LocalToGlobal> local_to_global_tsids;
  // Per source, its token lists whichever form holds them.
  LocalToGlobal token_lists_of(std::size_t source) const;
};

FastUnifiedGlobalIdMap build_unified_global_id_map_fast(std::span<const InternalIdMap* const> inputs,
                                                        std::size_t num_raw_states, std::uint32_t max_original_token_id,
                                                        bool order_tsids_by_source, std::size_t preferred_source,
                                                        bool token_domains_disjoint);
std::pair<ManyToOneIdMap, std::vector<LocalToGlobal>> build_unified_global_token_id_map_sparse_generic(
    std::span<const InternalIdMap* const> inputs, std::uint32_t max_original_token_id);
// Nothing when a token has three owners or the source index reaches 65535.
std::optional<std::pair<ManyToOneIdMap, std::vector<LocalToGlobal>>> build_unified_global_token_id_map_at_most_two_wide(
    std::span<const InternalIdMap* const> inputs, std::uint32_t max_original_token_id);

// ----- token remaps and weight remapping -----

// Identity-keyed caches that hold their keys' values alive.
class TokenSetCache {
 public:
  const TokenSet* find(std::uintptr_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.second;
  }
  const TokenSet& insert(const TokenSet& source, TokenSet image) {
    return map_.try_emplace(source.identity(), source, std::move(image)).first->second.second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uintptr_t, std::pair<TokenSet, TokenSet>> map_;
};

class WeightCache {
 public:
  const Weight* find(const Weight& w) const {
    auto it = map_.find(w.ptr_key());
    return it == map_.end() ? nullptr : &it->second.second;
  }
  const Weight& insert(const Weight& source, Weight image) {
    return map_.try_emplace(source.ptr_key(), source, std::move(image)).first->second.second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uintptr_t, std::pair<Weight, Weight>> map_;
};

class TokenRemap {
 public:
  static TokenRemap lists(const LocalToGlobal& lists) { return TokenRemap(&lists, 0, 0); }
  static TokenRemap offset(std::uint32_t offset, std::uint32_t count) { return TokenRemap(nullptr, offset, count); }

  bool is_offset() const { return lists_ == nullptr; }
  // Every global token the source can produce. Stops with "global token
  // offset overflow" when an offset block passes u32::MAX.
  TokenSet all_global_tokens() const;
  TokenSet map_tokens(const TokenSet& local, TokenSetCache& cache) const;

 private:
  TokenRemap(const LocalToGlobal* l, std::uint32_t o, std::uint32_t c) : lists_(l), offset_(o), count_(c) {}
  const LocalToGlobal* lists_;
  std::uint32_t offset_;
  std::uint32_t count_;
};

using TsidRuns = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
TsidRuns build_local_to_global_tsid_runs(const LocalToGlobal& tsids);

// The general remap. Entries whose tokens map to nothing are dropped, as the
// run and block remaps drop them.
Weight remap_weight_with_token_remap(const Weight& w, const LocalToGlobal& tsids, const TokenRemap& remap,
                                     std::uint32_t global_tsid_count, TokenSetCache& token_cache);
Weight remap_weight_cached(const Weight& w, const LocalToGlobal& tsids, const TokenRemap& remap,
                           std::uint32_t global_tsid_count, WeightCache& weight_cache, TokenSetCache& token_cache);
Weight remap_weight_cached_with_tsid_runs(const Weight& w, const LocalToGlobal& tsids, const TsidRuns& runs,
                                          const TokenRemap& remap, std::uint32_t global_tsid_count,
                                          WeightCache& weight_cache, TokenSetCache& token_cache);
Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w,
                                                       std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks,
                                                       const TokenRemap& remap, WeightCache& weight_cache,
                                                       TokenSetCache& token_cache);
// Per-source counts of what a token-NWA remap will do, for its detail line.
struct TokenNwaRemapDetail {
  std::uint64_t unique_weights = 0;
  std::uint64_t full_weights = 0;
  std::uint64_t compact_entries = 0;
  std::uint64_t local_tsid_visits = 0;
  std::uint64_t global_tsid_expansions = 0;
  std::uint64_t max_local_entry_span = 0;
  std::uint64_t max_global_entry_expansion = 0;
  absl::flat_hash_map<std::uintptr_t, Weight> counted;  // holds the weights it keys
};
void profile_token_nwa_remap_detail(TokenNwaRemapDetail& detail, const LocalToGlobal& tsids, const Weight& w);

// In place; transitions and final weights that become empty are removed.
void remap_dwa_with_token_remap(DWA& dwa, const LocalToGlobal& tsids, const TokenRemap& remap,
                                std::uint32_t global_tsid_count);
void remap_nwa_with_maps(NWA& nwa, const LocalToGlobal& tsids, const TokenRemap& remap,
                         std::uint32_t global_tsid_count);

// ----- uniting terminal DWAs -----

// [v[t]] per local token, [] where v[t] is u32::MAX.
LocalToGlobal build_direct_local_to_global_token_map(std::span<const std::uint32_t> v);
// The union as a product over tuples of source states, valid only when no
// token belongs to two sources; nothing when the domains overlap. The result
// is over `global`.
std::optional<DWA> try_merge_disjoint_token_domain_dwas(
    std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& local_to_global_tokens,
    std::uint32_t max_original_token_id);

// Two states, the start reading only non-negative labels into a final sink:
// its (label, edge weight ∩ final weight) pairs in label order.
std::optional<std::vector<std::pair<std::int32_t, Weight>>> immediate_dwa_accepting_edges(const DWA& dwa);
// Unset: the default; off for "", "0", "false" (any case, trimmed).
bool merged_terminal_dwa_phase_enabled(std::string_view name, bool default_value);

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                      std::size_t num_raw_states, std::uint32_t max_original_token_id);
LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_proven_disjoint(std::vector<LocalIdMapTerminalDwa> inputs,
                                                                      std::size_t num_raw_states,
                                                                      std::uint32_t max_original_token_id);
LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_impl(std::vector<LocalIdMapTerminalDwa> inputs,
                                                           std::size_t num_raw_states,
                                                           std::uint32_t max_original_token_id, bool proven_disjoint);
// Always minimised and compacted; no switch read, no line printed.
LocalIdMapTerminalDwa merge_local_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                            std::size_t num_raw_states,
                                                            std::uint32_t max_original_token_id);
artifact::MappedArtifact<DWA> merge_mapped_dwas(std::vector<artifact::MappedArtifact<DWA>> inputs,
                                                std::size_t num_raw_states, std::uint32_t max_original_token_id);
// The union NWA of the remapped inputs, determinised: the reference every
// faster road is checked against.
DWA generic_global_union_determinization(
    std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& local_to_global_tokens);

// ----- token-deterministic NWA merge -----

// With disjoint token domains the sources can stay side by side in one NWA
// with their start states fused: no word carries a token of two sources, so
// the result is still deterministic per token. Nothing when fewer than two
// inputs or the domains overlap (without the caller's promise).
struct TokenNwaMerge {
  NWA nwa;
  InternalIdMap id_map;
  TerminalDwaPhaseProfile profile;
};
std::optional<TokenNwaMerge> try_merge_id_maps_and_token_deterministic_nwa(std::span<const LocalIdMapTerminalDwa> inputs,
                                                                           std::size_t num_raw_states,
                                                                           std::uint32_t max_original_token_id);
std::optional<TokenNwaMerge> try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(
    std::span<const LocalIdMapTerminalDwa> inputs, std::size_t num_raw_states, std::uint32_t max_original_token_id);
std::optional<TokenNwaMerge> try_merge_id_maps_and_token_deterministic_nwa_impl(
    std::span<const LocalIdMapTerminalDwa> inputs, std::size_t num_raw_states, std::uint32_t max_original_token_id,
    bool proven_disjoint);

// ----- parser DWAs -----

// One parser DWA answering for all families: a stack word gets the union of
// the families' weights. Two inputs are reconciled onto one map and united
// by determinising their union, or (large, or by switch) by a direct product
// of the two DWAs; three or more take the disjoint-token-domain merge when
// it applies, else the general local merge.
artifact::MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<artifact::MappedArtifact<DWA>> inputs,
                                                       std::size_t num_raw_states, std::uint32_t max_original_token_id);
// The direct product of two DWAs over one id map (exposed for tests).
DWA union_two_parser_dwas_direct(DWA left, DWA right);

using TopAcceptOverlay = std::map<std::int32_t, Weight>;
// Immediate families (one stack label into acceptance) kept apart as a
// table from label to weight; the rest merged into the parser DWA. Both on
// one id map.
std::pair<artifact::MappedArtifact<DWA>, std::optional<TopAcceptOverlay>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<artifact::MappedArtifact<DWA>> inputs, std::size_t num_raw_states,
    std::uint32_t max_original_token_id);

}  // namespace kestrix::dwa_merge
