// Reading a GSS through one top state: the stacks with top v (isolate), what
// lies below that top (pop_top_value), the one node every stack rests on one
// state down (pop1_common_interface_base), and the one state right below v
// (single_predecessor_below_top).
//
// All read only; results share the nodes they keep, and where a result holds
// exactly the input's stacks it is the input's own root. On an Interface
// root only the entry for v is touched (one lookup, one inner-map copy); a
// branch root pays for promotion, and pop_top_value on a branch root for the
// general pop.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrix/glr/ds/leveled_gss/pop.h"

namespace kestrix::glr::ds::leveled_gss {

// Some(v): the stacks with top state v, unchanged. None: the empty stack
// alone, when the GSS holds it.
template <class A>
LeveledGSS<A> isolate(const LeveledGSS<A>& gss, std::optional<std::uint32_t> top) {
  const UpperPtr<A>& root = gss.root();
  if (!top) {
    if (!root->is_interface()) {
      const Branch<A>& b = root->branch();
      if (b.children.empty()) return gss;
      return LeveledGSS<A>(try_promote<A>(new_branch<A>(UpperChildren<A>(), b.empty_acc)));
    }
    const Interface<A>& i = root->interface();
    if (i.lower->is_segment()) return LeveledGSS<A>();
    const General& g = i.lower->general();
    if (g.children.empty()) return g.has_empty ? gss : LeveledGSS<A>();
    if (!g.has_empty) return LeveledGSS<A>();
    return LeveledGSS<A>(try_promote<A>(new_branch<A>(UpperChildren<A>(), i.acc)));
  }
  std::uint32_t v = *top;
  if (root->is_interface()) {
    const Interface<A>& i = root->interface();
    const LowerPtr& l = i.lower;
    if (l->is_segment() || (!l->has_empty() && l->general().children.size() == 1)) {
      return lower_children_contains_key(l, v) ? gss : LeveledGSS<A>();
    }
    const LowerDepthMap* under = l->general().children.find(v);
    if (!under) return LeveledGSS<A>();
    LowerChildren one;
    one.insert(v, *under);
    return LeveledGSS<A>(new_interface<A>(new_lower(std::move(one), false), i.acc));
  }
  const Branch<A>& b = root->branch();
  if (!b.empty_acc && b.children.size() == 1 && b.children.only().first == v) return gss;
  const UpperDepthMap<A>* under = b.children.find(v);
  if (!under) return LeveledGSS<A>();
  UpperChildren<A> one;
  one.insert(v, *under);
  return LeveledGSS<A>(try_promote<A>(new_branch<A>(std::move(one), std::nullopt)));
}

// The stacks with top state v, each without that top (a stack of v alone
// gives the empty stack).
template <class A>
LeveledGSS<A> pop_top_value(const LeveledGSS<A>& gss, std::uint32_t v) {
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return popn(isolate(gss, v), 1);
  const Interface<A>& i = root->interface();
  LowerPtr n;
  if (i.lower->is_segment()) {
    if (segment_top_value(i.lower) != v) return LeveledGSS<A>();
    n = segment_top_step(i.lower).second;
  } else {
    const LowerDepthMap* under = i.lower->general().children.find(v);
    if (!under || under->empty()) return LeveledGSS<A>();
    under->for_each([&](std::uint32_t, const LowerPtr& c) { n = n ? merge_lower(n, c) : c; });
  }
  if (detail::holds_no_stacks(n)) return LeveledGSS<A>();
  return LeveledGSS<A>(new_interface<A>(std::move(n), i.acc));
}

// When every stack rests, one state down, on one and the same node (by
// identity) under an Interface root with at least two top states: that node
// with the root's accumulator.
template <class A>
std::optional<LeveledGSS<A>> pop1_common_interface_base(const LeveledGSS<A>& gss) {
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return std::nullopt;
  const Interface<A>& i = root->interface();
  if (i.lower->is_segment()) return std::nullopt;
  const General& g = i.lower->general();
  if (g.has_empty || g.children.size() < 2) return std::nullopt;
  std::optional<LowerPtr> common;
  bool same = g.children.all_of([&](std::uint32_t, const LowerDepthMap& m) {
    if (m.size() != 1) return false;
    const LowerPtr& c = *m.only().second;
    if (!common) {
      common = c;
      return true;
    }
    return common->same_as(c);
  });
  if (!same) return std::nullopt;
  return LeveledGSS<A>(new_interface<A>(std::move(*common), i.acc));
}

// The top state of a lower node's stacks when it has exactly one and no
// empty stack: a segment's top, or a General node's only key.
inline std::optional<std::uint32_t> single_top(const LowerPtr& node) {
  if (node->is_segment()) return segment_top_value(node);
  const General& g = node->general();
  if (g.has_empty || g.children.size() != 1) return std::nullopt;
  return g.children.only().first;
}

// The state right below v when every stack with top v agrees on it (Interface
// roots only).
template <class A>
std::optional<std::uint32_t> single_predecessor_below_top(const LeveledGSS<A>& gss, std::uint32_t v) {
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return std::nullopt;
  const LowerPtr& l = root->interface().lower;
  if (l->is_segment()) {
    if (segment_top_value(l) != v) return std::nullopt;
    return single_top(segment_top_step(l).second);
  }
  const LowerDepthMap* under = l->general().children.find(v);
  if (!under || under->empty()) return std::nullopt;
  std::optional<std::uint32_t> p;
  bool agree = true;
  bool first = true;
  under->for_each([&](std::uint32_t, const LowerPtr& c) {
    std::optional<std::uint32_t> t = single_top(c);
    if (!t || (!first && t != p)) agree = false;
    if (first) p = t;
    first = false;
  });
  if (!agree) return std::nullopt;
  return p;
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_ISOLATE_INSTANCES(PREFIX, A) \
  PREFIX template LeveledGSS<A> isolate<A>(const LeveledGSS<A>&, std::optional<std::uint32_t>); \
  PREFIX template LeveledGSS<A> pop_top_value<A>(const LeveledGSS<A>&, std::uint32_t); \
  PREFIX template std::optional<LeveledGSS<A>> pop1_common_interface_base<A>(const LeveledGSS<A>&); \
  PREFIX template std::optional<std::uint32_t> single_predecessor_below_top<A>(const LeveledGSS<A>&, std::uint32_t);
KESTRIX_GSS_ISOLATE_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_ISOLATE_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
