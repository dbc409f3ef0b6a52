// In-place rewrites of a GSS that holds one stack, or whose stacks all share
// one run on top (an Interface root over a segment), and reading such a GSS
// out as a flat list of states.
//
// The commit hot path reserves room once (reserve_single_segment_capacity)
// and afterwards rewrites the single stack by writing states into the
// existing run and changing counters and pointers, allocating nothing.
//
// A node is written only while its pointer has exactly one holder, read from
// the atomic count: a node reached through uniquely held nodes from a GSS the
// caller holds exclusively is then reachable from nowhere else. Shared nodes
// are either left alone (the operation declines) or first replaced by
// private copies (copy on write in reserve_single_segment_capacity). A
// segment whose rest cell is filled is never rewritten: the cached node would
// describe the old run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::glr::ds::leveled_gss {

namespace detail {

template <class A>
UpperPtr<A> copy_upper(const UpperPtr<A>& p) {
  if (p->is_interface()) return UpperPtr<A>::make(Interface<A>{p->interface().acc, p->interface().lower});
  return UpperPtr<A>::make(Branch<A>{p->branch()});
}

// A private copy of a lower node: a segment's run is copied by its kind (a
// Shared run becomes a new view of the same block), children and base are
// shared, the rest cell starts empty.
inline LowerPtr copy_lower(const LowerPtr& p) {
  if (!p->is_segment()) return LowerPtr::make(General{p->general()});
  const Segment& s = p->segment();
  Segment c;
  c.states = s.states;
  c.base = s.base;
  c.run_len = s.run_len;
  c.max_depth = s.max_depth;
  return LowerPtr::make(std::move(c));
}

template <class A>
UpperNode<A>& unique_upper(UpperPtr<A>& p) {
  if (!p.is_unique()) p = copy_upper<A>(p);
  return *p.get_mut();
}

inline LowerNode& unique_lower(LowerPtr& p) {
  if (!p.is_unique()) p = copy_lower(p);
  return *p.get_mut();
}

// The segment under a uniquely held Interface root with a uniquely held
// segment and an empty rest cell, or null.
template <class A>
Segment* exclusive_top_segment(LeveledGSS<A>& gss) {
  UpperNode<A>* root = gss.root_mut().get_mut();
  if (!root || !root->is_interface()) return nullptr;
  LowerPtr& lower = std::get<Interface<A>>(root->v).lower;
  if (!lower->is_segment()) return nullptr;
  LowerNode* l = lower.get_mut();
  if (!l) return nullptr;
  Segment& seg = std::get<Segment>(l->v);
  if (seg.rest.get()) return nullptr;
  return &seg;
}

// Whether a run can hold n states without reallocating another holder's
// storage.
inline bool run_has_room(const DynStackVec& run, std::size_t n) {
  if (run.kind() == Variant::Shared && !run.block_unique()) return false;
  return run.capacity() >= n;
}

inline void append_run(DynStackVec& run, std::span<const std::uint32_t> states, const char* unreachable) {
  for (std::uint32_t s : states) {
    if (!run.try_push(s)) base::fail_internal_invariant(unreachable);
  }
}

}  // namespace detail

// Copy on write down the root, the Interface and its segment, then room for n
// states in the run. False when the GSS lacks the single-segment shape, or
// its Shared run's block is held elsewhere; the stacks are unchanged either
// way (only private copies may have replaced shared nodes).
template <class A>
bool reserve_single_segment_capacity(LeveledGSS<A>& gss, std::size_t n) {
  UpperNode<A>& root = detail::unique_upper<A>(gss.root_mut());
  if (!root.is_interface()) return false;
  LowerPtr& lower = std::get<Interface<A>>(root.v).lower;
  if (!lower->is_segment()) return false;
  Segment& seg = std::get<Segment>(detail::unique_lower(lower).v);
  seg.rest.take();
  if (seg.states.kind() == Variant::Shared && !seg.states.block_unique()) return false;
  if (seg.states.capacity() >= n) return true;
  return seg.states.reserve(n);
}

template <class A>
bool can_replace_single_path_state_in_place(const LeveledGSS<A>& gss, std::span<const std::uint32_t> states) {
  if (states.empty()) return false;
  if (!single_path_terminal_floor(gss)) return false;
  const UpperPtr<A>& root = gss.root();
  if (!root.is_unique() || !root->is_interface()) return false;
  const LowerPtr& lower = root->interface().lower;
  if (!lower.is_unique() || !lower->is_segment()) return false;
  const Segment& seg = lower->segment();
  if (seg.rest.get()) return false;
  return detail::run_has_room(seg.states, states.size());
}

// The one stack replaced by states (bottom first) with accumulator acc, in
// the existing nodes; the segment then rests directly on the bottom and the
// nodes between are released. False, with nothing changed, when not possible.
template <class A>
bool try_replace_single_path_state_in_place(LeveledGSS<A>& gss, std::span<const std::uint32_t> states, A acc) {
  if (!can_replace_single_path_state_in_place(gss, states)) return false;
  std::optional<LowerPtr> floor = single_path_terminal_floor(gss);
  if (!floor) base::fail_internal_invariant("replacement eligibility checked terminal floor");
  UpperNode<A>* root = gss.root_mut().get_mut();
  if (!root) base::fail_internal_invariant("replacement eligibility checked upper");
  Interface<A>& i = std::get<Interface<A>>(root->v);
  LowerNode* lower = i.lower.get_mut();
  if (!lower) base::fail_internal_invariant("replacement eligibility checked lower");
  Segment& seg = std::get<Segment>(lower->v);
  seg.states.truncate(0);
  detail::append_run(seg.states, states, "internal error: entered unreachable code: replacement capacity checked before mutation");
  seg.max_depth = (*floor)->max_depth() + static_cast<std::uint32_t>(states.size());
  seg.run_len = states.size();
  seg.base = std::move(*floor);
  i.acc = std::move(acc);
  return true;
}

// Pops pop states off the top of every stack and pushes push (bottom first),
// when the pops stay inside the uniquely held top segment and the run has
// room. False, with nothing changed, otherwise.
template <class A>
bool try_apply_single_segment_stack_effect_in_place(LeveledGSS<A>& gss, std::size_t pop,
                                                    std::span<const std::uint32_t> push) {
  Segment* seg = detail::exclusive_top_segment(gss);
  if (!seg) return false;
  std::size_t len = seg->states.size();
  if (pop > len) return false;
  std::size_t after = len - pop + push.size();
  if (after == 0 || !detail::run_has_room(seg->states, after)) return false;
  seg->states.truncate(len - pop);
  detail::append_run(seg->states, push, "internal error: entered unreachable code: stack effect capacity checked before mutation");
  seg->max_depth = seg->base->max_depth() + static_cast<std::uint32_t>(after);
  seg->run_len = after + (seg->base->is_segment() ? seg->base->segment().run_len : 0);
  return true;
}

// The one stack, bottom first, into out without ever growing it. False with
// out emptied when the GSS is not one non-empty stack or out is too small;
// out untouched when the root is not an Interface.
template <class A>
bool copy_single_path_stack_into(const LeveledGSS<A>& gss, std::vector<std::uint32_t>& out) {
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return false;
  out.clear();
  const LowerNode* n = root->interface().lower.get();
  auto fail = [&] {
    out.clear();
    return false;
  };
  while (true) {
    if (n->is_segment()) {
      const Segment& s = n->segment();
      if (out.capacity() - out.size() < s.states.size()) return fail();
      for (std::size_t i = s.states.size(); i-- > 0;) out.push_back(s.states[i]);
      n = s.base.get();
      continue;
    }
    const General& g = n->general();
    if (g.has_empty) {
      if (!g.children.empty()) return fail();
      break;
    }
    if (g.children.size() != 1 || out.size() == out.capacity()) return fail();
    auto [s, inner] = g.children.only();
    if (inner->size() != 1) return fail();
    out.push_back(s);
    n = inner->only().second->get();
  }
  std::reverse(out.begin(), out.end());
  return !out.empty();
}

template <class A>
struct SingleStack {
  std::vector<std::uint32_t> states;  // bottom first
  A acc;
};

// The one stack of a GSS of depth at most bound, bottom first, with its
// accumulator; nothing otherwise. The stored depth rejects deep GSS values
// before any walk; the empty stack gives an empty list.
template <class A>
std::optional<SingleStack<A>> try_single_stack_bounded(const LeveledGSS<A>& gss, std::size_t bound) {
  if (gss.max_depth() > bound) return std::nullopt;
  auto path = single_path_top_first_and_acc<A, 16>(gss);
  if (!path) return std::nullopt;
  std::vector<std::uint32_t> states(path->first.rbegin(), path->first.rend());
  return SingleStack<A>{std::move(states), std::move(path->second)};
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_INPLACE_INSTANCES(PREFIX, A) \
  PREFIX template UpperPtr<A> detail::copy_upper<A>(const UpperPtr<A>&); \
  PREFIX template bool reserve_single_segment_capacity<A>(LeveledGSS<A>&, std::size_t); \
  PREFIX template bool can_replace_single_path_state_in_place<A>(const LeveledGSS<A>&, std::span<const std::uint32_t>); \
  PREFIX template bool try_replace_single_path_state_in_place<A>(LeveledGSS<A>&, std::span<const std::uint32_t>, A); \
  PREFIX template bool try_apply_single_segment_stack_effect_in_place<A>(LeveledGSS<A>&, std::size_t, std::span<const std::uint32_t>); \
  PREFIX template bool copy_single_path_stack_into<A>(const LeveledGSS<A>&, std::vector<std::uint32_t>&); \
  PREFIX template std::optional<SingleStack<A>> try_single_stack_bounded<A>(const LeveledGSS<A>&, std::size_t);
KESTRIX_GSS_INPLACE_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_INPLACE_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
