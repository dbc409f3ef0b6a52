// MappedArtifact: a compiled weighted artifact together with the id map its
// weights are written over.
//
// Reconciliation and compaction never look inside an artifact: they work on
// the list of its weight slots (weight_refs for reading, weight_refs_mut for
// rewriting), which every artifact type gives in one fixed order:
//   DWA                 per state: final weight, then transitions by signed label
//   NWA                 per state: final weight, labelled edges by signed label
//                       (stored order within a label), then epsilon edges
//   TerminalAutomaton   its DWA's or NWA's list
//   vector              the elements' lists in order
//   pair (A, B)         A's list, then B's
//   ordered map         the values by ascending key
// Both lists of one unchanged artifact name the same slots in the same
// order. weight_refs_mut opens every row of a DWA for writing (shared rows
// are copied first), so rewriting a slot never reaches another automaton.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/artifact/common_id_map.h"
#include "kestrix/artifact/compaction.h"
#include "kestrix/artifact/id_maps.h"
#include "kestrix/artifact/reconcile.h"
#include "kestrix/base/guards.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::artifact {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;

// ----- weight slots -----

void append_weight_refs(const DWA& d, std::vector<const Weight*>& out);
void append_weight_refs_mut(DWA& d, std::vector<Weight*>& out);
void append_weight_refs(const NWA& n, std::vector<const Weight*>& out);
void append_weight_refs_mut(NWA& n, std::vector<Weight*>& out);
void append_weight_refs(const TerminalAutomaton& t, std::vector<const Weight*>& out);
void append_weight_refs_mut(TerminalAutomaton& t, std::vector<Weight*>& out);

template <class K>
void append_weight_refs(const std::map<K, Weight>& m, std::vector<const Weight*>& out) {
  for (const auto& [k, w] : m) out.push_back(&w);
}
template <class K>
void append_weight_refs_mut(std::map<K, Weight>& m, std::vector<Weight*>& out) {
  for (auto& [k, w] : m) out.push_back(&w);
}
template <class T>
void append_weight_refs(const std::vector<T>& v, std::vector<const Weight*>& out) {
  for (const T& x : v) append_weight_refs(x, out);
}
template <class T>
void append_weight_refs_mut(std::vector<T>& v, std::vector<Weight*>& out) {
  for (T& x : v) append_weight_refs_mut(x, out);
}
template <class A, class B>
void append_weight_refs(const std::pair<A, B>& p, std::vector<const Weight*>& out) {
  append_weight_refs(p.first, out);
  append_weight_refs(p.second, out);
}
template <class A, class B>
void append_weight_refs_mut(std::pair<A, B>& p, std::vector<Weight*>& out) {
  append_weight_refs_mut(p.first, out);
  append_weight_refs_mut(p.second, out);
}

template <class T>
std::vector<const Weight*> weight_refs(const T& artifact) {
  std::vector<const Weight*> out;
  append_weight_refs(artifact, out);
  return out;
}
template <class T>
std::vector<Weight*> weight_refs_mut(T& artifact) {
  std::vector<Weight*> out;
  append_weight_refs_mut(artifact, out);
  return out;
}

// ----- mapped artifacts -----

template <class T>
struct MappedArtifact {
  T artifact;
  InternalIdMap id_map;
};

// The same map for rewriting purposes: equal original-to-class arrays on
// both sides (member lists and representatives are not compared). A
// deferred token side is compared as its materialised form.
bool same_id_map(const InternalIdMap& a, const InternalIdMap& b);

// Folds the items onto one running map, left to right.
template <class T>
MappedArtifact<std::vector<T>> reconcile_vec(std::vector<MappedArtifact<T>> items) {
  if (items.empty()) base::fail_internal_invariant("MappedArtifact::reconcile_vec called with empty inputs");
  MappedArtifact<std::vector<T>> out;
  out.id_map = std::move(items[0].id_map);
  out.artifact.push_back(std::move(items[0].artifact));
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::vector<Weight*> left = weight_refs_mut(out.artifact);
    std::vector<Weight*> right = weight_refs_mut(items[i].artifact);
    reconcile_weight_id_maps(left, out.id_map, right, items[i].id_map);
    out.artifact.push_back(std::move(items[i].artifact));
  }
  return out;
}

// One common map built from all items at once; lexer states no item maps
// stay unmapped.
template <class T>
MappedArtifact<std::vector<T>> reconcile_vec_preserving_unmapped_tokenizer(std::vector<MappedArtifact<T>> items) {
  if (items.empty()) {
    base::fail_internal_invariant("MappedArtifact::reconcile_vec_preserving_unmapped_tokenizer called with empty inputs");
  }
  std::vector<const InternalIdMap*> maps;
  for (auto& item : items) {
    item.id_map.materialize_deferred_vocab_singletons();
    maps.push_back(&item.id_map);
  }
  MappedArtifact<std::vector<T>> out;
  out.id_map = build_common_internal_id_map_preserving_unmapped_tokenizer(maps);
  // Every rewrite computed before any is written: a stop leaves the items whole.
  std::vector<std::vector<Weight>> rewritten(items.size());
  std::vector<std::vector<Weight*>> slots(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (same_id_map(items[i].id_map, out.id_map)) continue;
    slots[i] = weight_refs_mut(items[i].artifact);
    const LocalToCommon tsids =
        build_local_to_common_tsid_map(items[i].id_map, out.id_map.tokenizer_states.original_to_internal);
    const LocalToCommon tokens =
        build_local_to_common_token_map_from_common_classes(items[i].id_map, out.id_map.vocab_tokens.internal_to_originals);
    rewritten[i] = remap_weights_computed(slots[i], tsids, tokens, out.id_map.tokenizer_states.num_classes());
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t k = 0; k < slots[i].size(); ++k) *slots[i][k] = std::move(rewritten[i][k]);
    out.artifact.push_back(std::move(items[i].artifact));
  }
  return out;
}

template <class T>
std::vector<MappedArtifact<T>> split_vec(MappedArtifact<std::vector<T>> self) {
  std::vector<MappedArtifact<T>> out;
  out.reserve(self.artifact.size());
  for (T& a : self.artifact) out.push_back(MappedArtifact<T>{std::move(a), self.id_map});
  return out;
}

// Both onto one map, always a newly built common map unless the maps are
// already the same.
template <class A, class B>
MappedArtifact<std::pair<A, B>> pair_forced_common(MappedArtifact<A> self, MappedArtifact<B> other) {
  MappedArtifact<std::pair<A, B>> out;
  if (same_id_map(self.id_map, other.id_map)) {
    out.id_map = std::move(self.id_map);
  } else {
    std::vector<Weight*> left = weight_refs_mut(self.artifact);
    std::vector<Weight*> right = weight_refs_mut(other.artifact);
    out.id_map = reconcile_weight_id_maps_into_forced_common(left, self.id_map, right, other.id_map);
  }
  out.artifact = std::pair<A, B>(std::move(self.artifact), std::move(other.artifact));
  return out;
}

// As pair_forced_common, but a map that already refines the other is reused.
template <class A, class B>
MappedArtifact<std::pair<A, B>> pair_into_common(MappedArtifact<A> self, MappedArtifact<B> other) {
  MappedArtifact<std::pair<A, B>> out;
  if (same_id_map(self.id_map, other.id_map)) {
    out.id_map = std::move(self.id_map);
  } else {
    std::vector<Weight*> left = weight_refs_mut(self.artifact);
    std::vector<Weight*> right = weight_refs_mut(other.artifact);
    out.id_map = reconcile_weight_id_maps_into_common(left, self.id_map, right, other.id_map);
  }
  out.artifact = std::pair<A, B>(std::move(self.artifact), std::move(other.artifact));
  return out;
}

// `common` must refine self's map; nothing is checked.
template <class T>
MappedArtifact<T> remap_into_existing_common(MappedArtifact<T> self, const InternalIdMap& common) {
  if (same_id_map(self.id_map, common)) return self;
  std::vector<Weight*> slots = weight_refs_mut(self.artifact);
  remap_weights_into_existing_common(slots, self.id_map, common);
  self.id_map = common;
  return self;
}

// ----- compaction in place -----
// Plan over the read-only slots, then apply over the writable ones: weights
// and id map are renumbered together.

template <class T>
CompactPlan plan_dimensions_compaction(const MappedArtifact<T>& self, PlanOptions options = {false, true, false, false}) {
  const std::vector<const Weight*> slots = weight_refs(self.artifact);
  return plan_compaction_for_weight_refs(slots, self.id_map, options);
}

template <class T>
CompactReport apply_compaction_plan_collecting_stats(MappedArtifact<T>& self, const CompactPlan& plan, bool stats) {
  const std::vector<Weight*> slots = weight_refs_mut(self.artifact);
  return apply_compaction_plan_to_weight_refs(slots, self.id_map, stats, plan);
}

namespace detail {
template <class T>
CompactReport compact_with(MappedArtifact<T>& self, PlanOptions options, bool stats) {
  const CompactPlan plan = plan_dimensions_compaction(self, options);
  return apply_compaction_plan_collecting_stats(self, plan, stats);
}
}  // namespace detail

// Full compaction: expensive layouts allowed, groups reordered.
template <class T>
CompactReport compact_dimensions(MappedArtifact<T>& self) {
  return detail::compact_with(self, {true, true, false, false}, false);
}
template <class T>
CompactReport compact_dimensions_fast(MappedArtifact<T>& self) {
  return detail::compact_with(self, {false, true, false, false}, false);
}
template <class T>
CompactReport compact_dimensions_fast_with_stats(MappedArtifact<T>& self) {
  return detail::compact_with(self, {false, true, false, false}, true);
}
// Tokens merged (with the fused sweep), TSIDs left where they are.
template <class T>
CompactReport compact_dimensions_fast_l1(MappedArtifact<T>& self) {
  return detail::compact_with(self, {false, false, true, true}, false);
}
template <class T>
CompactReport compact_dimensions_fast_l1_with_stats(MappedArtifact<T>& self) {
  return detail::compact_with(self, {false, false, true, true}, true);
}
// Merges only; groups keep the merge's numbering.
template <class T>
CompactReport compact_dimensions_merge_only_fast(MappedArtifact<T>& self) {
  return detail::compact_with(self, {false, false, false, false}, false);
}
template <class T>
CompactReport compact_dimensions_merge_only_fast_with_stats(MappedArtifact<T>& self) {
  return detail::compact_with(self, {false, false, false, false}, true);
}

}  // namespace kestrix::artifact
