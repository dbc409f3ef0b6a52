// The common id map of several id maps, and the tables that translate each
// of them into it.
//
// The common map is the coarsest common refinement, dimension by dimension:
// two original ids share a common class exactly when every input puts them
// in the same class (or leaves both unmapped). The signature of an id is the
// tuple of its classes in the inputs (u32::MAX where unmapped); classes are
// numbered in ascending lexicographic order of their signatures, so u32::MAX
// sorts last and the numbering depends only on the inputs, never on hashing,
// threads or which road computed it.
//
// Two inputs, the usual case, take one of three pair roads (dense pair
// hashing, a counting sparse road, and a direct road that walks member lists
// and never visits ids unmapped on both sides); any other count takes the
// general road over whole signatures. All give the same map.
//
// Inputs are read through both `original_to_internal` and the member lists;
// a deferred token side is materialised on a copy first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/artifact/id_maps.h"

namespace kestrix::artifact {

// Per local id, the ascending duplicate-free common ids it splits into.
using LocalToCommon = std::vector<std::vector<std::uint32_t>>;

enum class IdDimension : std::uint8_t { TokenizerStates, VocabTokens };

// Lexer states unmapped everywhere are grouped into one (last) class.
InternalIdMap common_internal_id_map(std::span<const InternalIdMap* const> inputs);
// Lexer states unmapped everywhere stay unmapped.
InternalIdMap build_common_internal_id_map_preserving_unmapped_tokenizer(std::span<const InternalIdMap* const> inputs);
InternalIdMap build_common_internal_id_map_impl(std::span<const InternalIdMap* const> inputs, bool preserve_unmapped);

ManyToOneIdMap build_common_many_to_one_id_map(std::span<const InternalIdMap* const> inputs, IdDimension dimension,
                                               std::size_t universe, bool skip_unmapped);
ManyToOneIdMap build_common_many_to_one_id_map_pair(const ManyToOneIdMap& left, const ManyToOneIdMap& right,
                                                    std::size_t universe, bool skip_unmapped);

// The three pair roads, exposed so tests can hold them to one answer.
ManyToOneIdMap common_pair_map_dense(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t universe,
                                     bool skip_unmapped);
ManyToOneIdMap build_common_many_to_one_id_map_pair_sparse_unmapped(const ManyToOneIdMap& left,
                                                                   const ManyToOneIdMap& right, std::size_t universe);
ManyToOneIdMap common_pair_map_direct(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t universe);

LocalToCommon build_local_to_common_tsid_map(const InternalIdMap& local,
                                             std::span<const std::uint32_t> common_original_to_internal);
// Looks at the first member of each common class only: the common map
// refines the local one, so that member's local class is the class's.
LocalToCommon build_local_to_common_token_map_from_common_classes(
    const InternalIdMap& local, std::span<const std::vector<std::uint32_t>> common_internal_to_originals);

// Every local id has at most one common id and no common id is used twice.
struct InjectiveLocalMap {
  std::vector<std::uint32_t> common_ids;  // u32::MAX: no common id
  bool monotone = true;
  static std::optional<InjectiveLocalMap> from_local_to_common(const LocalToCommon& lists, std::size_t common_count);
  friend bool operator==(const InjectiveLocalMap&, const InjectiveLocalMap&) = default;
};

// No common id is used twice; each local id's common ids as runs of
// consecutive ids. With spans (monotone, one run per local id, runs
// abutting), the image of a local range [a, b] is [span_starts[a],
// span_ends[b]].
struct DisjointRunLocalMap {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> runs;
  bool monotone = true;
  std::optional<std::vector<std::uint32_t>> span_starts;
  std::optional<std::vector<std::uint32_t>> span_ends;
  static std::optional<DisjointRunLocalMap> from_local_to_common(const LocalToCommon& lists, std::size_t common_count);
  bool has_spans() const { return span_starts.has_value(); }
  friend bool operator==(const DisjointRunLocalMap&, const DisjointRunLocalMap&) = default;
};

}  // namespace kestrix::artifact
