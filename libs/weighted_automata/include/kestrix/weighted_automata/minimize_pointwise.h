// Token-behaviour colourings of the minimiser's exact classes.
//
// The class road of the hybrid colouring (minimize.h) can compare classes
// token by token instead of weight by weight. At a pair (t, k) of its domain
// a class has a behaviour: whether its final weight holds the pair, and which
// labels (with their target colours) carry it. The region of a class at TSID
// t maps every domain token at t to the id of its behaviour, as a list of
// token ranges; tokens outside the domain are absent (don't-care). Two
// classes may share a state when their regions give equal behaviour ids
// wherever both are defined and the labels they share lead to equal colours.
//
// Behaviours get ids and regions are interned for one colouring call, so
// equal behaviour is an id comparison and equal regions are one handle.
// A group's behaviour is the overlay (union of partial functions) of its
// members' regions; checking a class against the overlay is checking it
// against every member.
//
// Two colourings use this vocabulary:
//   - pointwise: one region per TSID of each class domain; groups keep a
//     region per TSID and are turned straight into merged-state builders
//     whose weights hold exactly the members' domain pairs;
//   - TSID ranges: one region per run of TSIDs on which a class's weights are
//     constant; groups keep range lists; colours only.
// Both decline (answer none) when a class cannot be described so: a full
// domain or weight, a transition into an uncoloured state, or a domain token
// the class neither accepts nor carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/weighted_automata/minimize.h"

namespace kestrix::weighted_automata {

struct TokenBehaviorRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t behavior = 0;
  friend bool operator==(const TokenBehaviorRange&, const TokenBehaviorRange&) = default;
};

// Canonical: ascending, disjoint, and touching ranges differ in behaviour.
using TokenBehaviorRegion = std::vector<TokenBehaviorRange>;
// Compared by identity once interned.
using RegionRef = std::shared_ptr<const TokenBehaviorRegion>;

struct PointwiseBehavior {
  bool is_final = false;
  // (label, target colour), ascending label.
  std::vector<std::pair<std::int32_t, std::uint32_t>> transitions;
  friend bool operator==(const PointwiseBehavior&, const PointwiseBehavior&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PointwiseBehavior& b) {
    return H::combine(std::move(h), b.is_final, b.transitions);
  }
};

class PointwiseBehaviorInterner {
 public:
  // Ids count up from 0 in order of first sight.
  std::uint32_t id(PointwiseBehavior behavior);
  const std::vector<PointwiseBehavior>& behaviors() const { return behaviors_; }

 private:
  std::vector<PointwiseBehavior> behaviors_;
  absl::flat_hash_map<PointwiseBehavior, std::uint32_t> ids_;
};

struct DirectOverlayStats {
  std::uint64_t slots = 0, hits = 0, misses = 0, replacements = 0;
};

// The union of two compatible regions (on common tokens the first one's
// behaviour is kept), canonical.
TokenBehaviorRegion overlay_compatible_token_behavior_ranges(std::span<const TokenBehaviorRange> a,
                                                             std::span<const TokenBehaviorRange> b);

// Interns regions by content. With overlay slots it also numbers regions
// (compact ids) and answers repeated overlays of two numbered regions from a
// direct-mapped slot array, whatever the operand order; a collision
// overwrites the slot.
class PointwiseRegionInterner {
 public:
  // `slots` is 0 (no slot array) or a power of two.
  static PointwiseRegionInterner with_direct_overlay_slots(std::size_t slots);
  // The slot count of direct_overlay_slot_count().
  static PointwiseRegionInterner from_environment();

  RegionRef intern(TokenBehaviorRegion region);
  RegionRef overlay_compatible(const RegionRef& a, const RegionRef& b);
  std::size_t size() const { return regions_.size(); }
  DirectOverlayStats overlay_stats() const;

 private:
  struct ContentHash {
    std::size_t operator()(const RegionRef& r) const;
  };
  struct ContentEq {
    bool operator()(const RegionRef& a, const RegionRef& b) const { return *a == *b; }
  };
  struct Slot {
    bool occupied = false;
    std::uint64_t key = 0;
    std::uint32_t compact_id = 0;
  };
  absl::flat_hash_set<RegionRef, ContentHash, ContentEq> regions_;
  bool overlay_cache_ = false;
  std::vector<Slot> slots_;
  std::vector<RegionRef> regions_by_id_;
  absl::flat_hash_map<const TokenBehaviorRegion*, std::uint32_t> compact_ids_;
  std::uint64_t hits_ = 0, misses_ = 0, replacements_ = 0;
};

// The slot count of the direct overlay cache from
// KESTRIX_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS: 256 when unset or not a
// trimmed unsigned decimal (one leading '+' allowed); 0 for 0; otherwise the
// smallest power of two not below the value, at most 65536.
std::size_t direct_overlay_slot_count();

// One transition of a class as regions see it: label, target colour and the
// token set of its weight at the TSID in question.
struct BehaviorInput {
  std::int32_t label = 0;
  std::uint32_t color = 0;
  weight::TokenSet tokens;
};

// Region inputs by token-set identity. The key holds its token sets, so an
// identity cannot be reused while the entry lives.
struct PointwiseRegionBuildKey {
  weight::TokenSet domain;
  std::optional<weight::TokenSet> final_tokens;
  absl::InlinedVector<BehaviorInput, 4> transitions;

  friend bool operator==(const PointwiseRegionBuildKey& a, const PointwiseRegionBuildKey& b);
  template <class H>
  friend H AbslHashValue(H h, const PointwiseRegionBuildKey& k) {
    h = H::combine(std::move(h), k.domain.identity(), k.final_tokens ? k.final_tokens->identity() : 0,
                   k.transitions.size());
    for (const BehaviorInput& t : k.transitions) h = H::combine(std::move(h), t.label, t.color, t.tokens.identity());
    return h;
  }
};

struct PointwiseRegionBuildCache {
  absl::flat_hash_map<PointwiseRegionBuildKey, std::optional<RegionRef>> entries;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

// The region of one TSID segment: every token of `domain` mapped to its
// behaviour under `final_tokens` and `transitions`. None when a domain token
// has no behaviour at all (not remembered) or the region is empty.
std::optional<RegionRef> build_token_behavior_region(const weight::TokenSet& domain,
                                                     const weight::TokenSet* final_tokens,
                                                     std::span<const BehaviorInput> transitions,
                                                     PointwiseBehaviorInterner& behaviors,
                                                     PointwiseRegionInterner& regions,
                                                     PointwiseRegionBuildCache& cache);

struct PointwiseTsidRange {
  RegionRef region;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Appends [start, end] -> region, extending the last range when it touches
// and holds the same region handle. Nothing for start > end.
void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& ranges, std::uint32_t start, std::uint32_t end,
                               RegionRef region);
// Overlays a range profile onto a group's range list.
void merge_pointwise_range_profile(std::vector<PointwiseTsidRange>& ranges,
                                   std::span<const PointwiseTsidRange> profile, PointwiseRegionInterner& interner);

struct DecodedPointwiseRegion {
  // (label, colour, tokens), ascending label.
  std::vector<std::tuple<std::int32_t, std::uint32_t, weight::TokenSet>> transitions;
  std::optional<weight::TokenSet> final_tokens;
};
DecodedPointwiseRegion decode_pointwise_region(const TokenBehaviorRegion& region,
                                               const std::vector<PointwiseBehavior>& behaviors);

// Cells of the per-TSID profiles that one pointwise colouring may hold: 2^24
// entries (about 400 MiB), far above real grammars' domains (thousands of
// TSIDs per class) yet a bound on a hostile one. Past it the compile fails
// with "resource limit exceeded: ...".
inline constexpr std::uint64_t kMaxPointwiseCells = std::uint64_t{1} << 24;

// The pointwise colouring of the exact classes of one height: colour per
// candidate and, unless KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT
// is "0", "no", "off" or "false" (trimmed, any case), one ready builder per
// colour holding exactly the members' domain pairs. `monotone` picks the
// forward-cursor form of profile building (the profiles are the same).
std::optional<HybridColoring> try_build_and_color_pointwise(
    std::size_t candidates, std::span<const std::size_t> class_of, std::span<const Weight> class_domains,
    std::span<const ClassProfile> class_profiles, std::uint8_t pointwise_class_order, bool profile, bool monotone,
    std::size_t direct_overlay_slots, std::uint64_t max_cells = kMaxPointwiseCells);

// The TSID-range colouring: colour per candidate. With
// KESTRIX_POINTWISE_TSID_RANGES set to "auto" and ranges shorter than four
// TSIDs on average, the classes go to the pointwise colouring instead.
std::optional<std::vector<std::size_t>> try_build_and_color_pointwise_ranges(
    std::size_t candidates, std::span<const std::size_t> class_of, std::span<const Weight> class_domains,
    std::span<const ClassProfile> class_profiles, std::uint8_t pointwise_class_order, bool profile, bool monotone);

}  // namespace kestrix::weighted_automata
