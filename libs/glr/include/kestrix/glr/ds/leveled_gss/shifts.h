// Pure shifts on the top level of a GSS: each shift names a top state and
// either pushes its target above it or replaces it by the target, with no
// reduction and no accumulator change. Stacks whose top is named by no shift
// (and the empty stack, which has no top) are dropped; a top named by k
// shifts yields k stacks; stacks that coincide afterwards are joined as
// merging joins them.
//
// On an Interface root all stacks carry one accumulator, so the result is one
// new lower node over the input's own children of the named tops: one lookup
// per shift, nothing below those children visited. A branch root is answered
// per shift (isolate, pop, push) and the results merged pairwise in passes,
// about log2(k) passes for k shifts instead of a fold into a growing result.
//
// remap_top_values files all sources pushed to one target into one lower
// node directly under it, whatever their depths (apply_top_pure_shifts files
// one node per source and merges those of equal depth). The owned form takes
// a uniquely held GSS apart and moves its child entries instead of copying.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"

namespace kestrix::glr::ds::leveled_gss {

struct PureShift {
  std::uint32_t source;
  std::uint32_t target;
  bool replace;  // false: push target above source; true: source becomes target
};
using RemapPair = std::pair<std::uint32_t, std::uint32_t>;  // (source, target), a push

namespace detail {

// The children under top state s of the stacks of l, keyed by depth; nothing
// when s is no top state of l. A segment's one entry is the node below its
// top (the cached rest node).
inline std::optional<LowerDepthMap> top_entry(const LowerPtr& l, std::uint32_t s) {
  if (l->is_segment()) {
    if (segment_top_value(l) != s) return std::nullopt;
    LowerPtr below = segment_top_step(l).second;
    LowerDepthMap m;
    std::uint32_t d = below->max_depth();
    m.insert(d, std::move(below));
    return m;
  }
  const LowerDepthMap* e = l->general().children.find(s);
  if (!e) return std::nullopt;
  return *e;
}

// Pairwise merges in passes, the earlier result first in every pair.
template <class A>
LeveledGSS<A> merge_in_passes(std::vector<LeveledGSS<A>> results) {
  while (results.size() > 1) {
    std::vector<LeveledGSS<A>> next;
    next.reserve(results.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < results.size(); i += 2) next.push_back(merge(results[i], results[i + 1]));
    if (results.size() % 2 == 1) next.push_back(std::move(results.back()));
    results = std::move(next);
  }
  return results.empty() ? LeveledGSS<A>() : std::move(results[0]);
}

// (target, source -> children) in order of first use; a handful of targets,
// so a linear search.
using TargetGroups = absl::InlinedVector<std::pair<std::uint32_t, LowerChildren>, 4>;

inline void file_into_group(TargetGroups& groups, std::uint32_t source, std::uint32_t target, LowerDepthMap entry) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == target; });
  if (it == groups.end()) {
    groups.emplace_back(target, LowerChildren());
    it = groups.end() - 1;
  }
  LowerChildren& m = it->second;
  const LowerDepthMap* existing = m.find(source);
  if (!existing) {
    m.insert(source, std::move(entry));
    return;
  }
  LowerDepthMap copy = *existing;
  entry.for_each([&](std::uint32_t d, const LowerPtr& c) {
    if (const LowerPtr* x = copy.find(d)) {
      LowerPtr merged = merge_lower(*x, c);
      copy.insert(d, std::move(merged));
    } else {
      copy.insert(d, c);
    }
  });
  m.insert(source, std::move(copy));
}

template <class A>
LeveledGSS<A> finish_groups(TargetGroups& groups, A acc) {
  if (groups.empty()) return LeveledGSS<A>();
  LowerChildren out;
  for (auto& [t, m] : groups) {
    LowerPtr n = new_lower(std::move(m), false);
    LowerDepthMap one;
    std::uint32_t d = n->max_depth();
    one.insert(d, std::move(n));
    out.insert(t, std::move(one));
  }
  return LeveledGSS<A>(new_interface<A>(new_lower(std::move(out), false), std::move(acc)));
}

template <class A>
LeveledGSS<A> remap_branch_root(const LeveledGSS<A>& gss, std::span<const RemapPair> pairs) {
  std::vector<LeveledGSS<A>> results;
  results.reserve(pairs.size());
  for (auto [s, t] : pairs) results.push_back(push(isolate(gss, s), t));
  return merge_in_passes(std::move(results));
}

}  // namespace detail

// The top state over the given children: a one-state segment over a single
// child (joined onto its run), else a General node with the one key.
inline LowerPtr lower_with_top(std::uint32_t top, const LowerDepthMap& children) {
  if (children.size() == 1) return new_segment(DynStackVec::unit(top), *children.only().second);
  LowerChildren one;
  one.insert(top, children);
  return new_lower(std::move(one), false);
}

template <class A>
LeveledGSS<A> apply_top_pure_shifts(const LeveledGSS<A>& gss, std::span<const PureShift> shifts) {
  if (shifts.empty()) return LeveledGSS<A>();
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) {
    std::vector<LeveledGSS<A>> results;
    results.reserve(shifts.size());
    for (const PureShift& sh : shifts) {
      LeveledGSS<A> r = isolate(gss, sh.source);
      if (sh.replace) r = popn(r, 1);
      results.push_back(push(r, sh.target));
    }
    return detail::merge_in_passes(std::move(results));
  }
  const Interface<A>& i = root->interface();
  LowerChildren out;
  for (const PureShift& sh : shifts) {
    std::optional<LowerDepthMap> e = detail::top_entry(i.lower, sh.source);
    if (!e) continue;
    if (sh.replace) {
      e->for_each([&](std::uint32_t d, const LowerPtr& c) { insert_lower_child_shared(out, sh.target, d, c); });
      continue;
    }
    LowerChildren one;
    one.insert(sh.source, std::move(*e));
    LowerPtr n = new_lower(std::move(one), false);
    std::uint32_t d = n->max_depth();
    insert_lower_child_shared(out, sh.target, d, std::move(n));
  }
  if (out.empty()) return LeveledGSS<A>();
  return LeveledGSS<A>(new_interface<A>(new_lower(std::move(out), false), i.acc));
}

// One shift over an Interface root whose lower node is General: one lookup
// and at most three new nodes. Nothing (declined) in every other case.
template <class A>
std::optional<LeveledGSS<A>> try_apply_selective_top_pure_shifts(const LeveledGSS<A>& gss,
                                                                std::span<const PureShift> shifts) {
  if (shifts.size() != 1) return std::nullopt;
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return std::nullopt;
  const Interface<A>& i = root->interface();
  if (i.lower->is_segment()) return std::nullopt;
  const PureShift& sh = shifts[0];
  const LowerDepthMap* e = i.lower->general().children.find(sh.source);
  if (!e) return std::nullopt;
  LowerPtr m = sh.replace ? lower_with_top(sh.target, *e)
                          : new_segment(DynStackVec::unit(sh.target), lower_with_top(sh.source, *e));
  return LeveledGSS<A>(new_interface<A>(std::move(m), i.acc));
}

template <class A>
LeveledGSS<A> remap_top_values(const LeveledGSS<A>& gss, std::span<const RemapPair> pairs) {
  if (pairs.empty()) return LeveledGSS<A>();
  if (pairs.size() == 1 && single_exclusive_top_value(gss) == pairs[0].first) return push(gss, pairs[0].second);
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return detail::remap_branch_root(gss, pairs);
  const Interface<A>& i = root->interface();
  detail::TargetGroups groups;
  for (auto [s, t] : pairs) {
    std::optional<LowerDepthMap> e = detail::top_entry(i.lower, s);
    if (e) detail::file_into_group(groups, s, t, std::move(*e));
  }
  return detail::finish_groups<A>(groups, i.acc);
}

// remap_top_values for a pair list naming each source at most once, taking
// the GSS: where the root and its lower node are uniquely held their child
// entries and accumulator are moved, not copied. A shared root is left alone
// and the copying form runs.
template <class A>
LeveledGSS<A> remap_top_values_owned(LeveledGSS<A>&& gss, std::span<const RemapPair> pairs) {
  if (pairs.empty()) return LeveledGSS<A>();
  if (pairs.size() == 1 && single_exclusive_top_value(gss) == pairs[0].first) return push(gss, pairs[0].second);
  UpperNode<A>* root = gss.root_mut().get_mut();
  if (!root || !root->is_interface()) return remap_top_values(gss, pairs);
  Interface<A>& i = std::get<Interface<A>>(root->v);
  // into_parts moves the child map out of a uniquely held General node and
  // copies it (sharing the children) otherwise; a segment yields its top.
  LowerParts parts = into_parts(std::move(i.lower));
  A acc = std::move(i.acc);
  gss = LeveledGSS<A>();
  detail::TargetGroups groups;
  for (auto [s, t] : pairs) {
    std::optional<LowerDepthMap> e = parts.children.erase(s);
    if (e) detail::file_into_group(groups, s, t, std::move(*e));
  }
  return detail::finish_groups<A>(groups, std::move(acc));
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_SHIFTS_INSTANCES(PREFIX, A) \
  PREFIX template LeveledGSS<A> detail::merge_in_passes<A>(std::vector<LeveledGSS<A>>); \
  PREFIX template LeveledGSS<A> detail::finish_groups<A>(detail::TargetGroups&, A); \
  PREFIX template LeveledGSS<A> detail::remap_branch_root<A>(const LeveledGSS<A>&, std::span<const RemapPair>); \
  PREFIX template LeveledGSS<A> apply_top_pure_shifts<A>(const LeveledGSS<A>&, std::span<const PureShift>); \
  PREFIX template std::optional<LeveledGSS<A>> try_apply_selective_top_pure_shifts<A>(const LeveledGSS<A>&, std::span<const PureShift>); \
  PREFIX template LeveledGSS<A> remap_top_values<A>(const LeveledGSS<A>&, std::span<const RemapPair>); \
  PREFIX template LeveledGSS<A> remap_top_values_owned<A>(LeveledGSS<A>&&, std::span<const RemapPair>);
KESTRIX_GSS_SHIFTS_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_SHIFTS_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
