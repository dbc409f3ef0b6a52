// The single-path view of a GSS whose root is an Interface over a segment:
// the segment's run copied out, a pending top state, the accumulator and the
// node the run rests on. The parser's shift and reduce fast paths work on it
// as on a plain stack and build nodes again only when the view is turned back
// into a GSS.
//
// The newest pushed state stays pending until another push follows or the
// view becomes a GSS, so a push followed by a pop or replace_top of that
// state writes no storage. Runs taken from segments are copies (a Shared run
// is a new view of the same block, written in place only when the view holds
// the block alone), so a view never changes a node.
//
// Two rules the rebuild keeps: no segment is ever built empty (freezing an
// empty run is skipped), and stacks too short for a pop vanish, as everywhere
// (the pops a view cannot make itself go through popn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"

namespace kestrix::glr::ds::leveled_gss {

template <class A>
struct VirtualStack {
  DynStackVec states;  // above base, bottom first; may be empty
  LowerPtr base;
  A acc;
  std::optional<std::uint32_t> pending_top;

  // Pops up to n states: the pending top, the run, then the runs of the
  // segments below; stops at a General node. Gives the pops left undone.
  std::size_t pop(std::size_t n) {
    if (n > 0 && pending_top) {
      pending_top.reset();
      --n;
    }
    while (n > 0) {
      std::size_t k = std::min(n, states.size());
      states.truncate(states.size() - k);
      n -= k;
      if (n == 0) break;
      if (!base->is_segment()) break;
      step_into_base();
    }
    if (states.empty() && !pending_top && base->is_segment()) step_into_base();
    return n;
  }

  void push(std::uint32_t state) {
    if (pending_top) realize_push(*pending_top);
    pending_top = state;
  }

  // Replaces the top state; false when the top lies in a General node.
  bool replace_top(std::uint32_t state) {
    if (pending_top) {
      pending_top = state;
      return true;
    }
    if (states.empty()) return false;
    states.truncate(states.size() - 1);
    pending_top = state;
    return true;
  }

  // Stores a state in the run itself.
  void realize_push(std::uint32_t state) {
    if (states.try_push(state)) return;
    // A Shared block held elsewhere.
    if (push_mode() == PushMode::Harder) {
      states.try_harder_push(state);
      return;
    }
    if (!states.empty()) base = new_segment(std::move(states), std::move(base));
    states = DynStackVec::unit(state);
  }

  LeveledGSS<A> into_gss() && {
    if (pending_top) {
      realize_push(*pending_top);
      pending_top.reset();
    }
    if (states.empty()) return LeveledGSS<A>(new_interface<A>(std::move(base), std::move(acc)));
    return LeveledGSS<A>(new_interface<A>(new_segment(std::move(states), std::move(base)), std::move(acc)));
  }

  LeveledGSS<A> into_gss_after_popping(std::size_t n) && {
    if (pending_top) {
      realize_push(*pending_top);
      pending_top.reset();
    }
    std::size_t left = pop(n);
    LeveledGSS<A> g = std::move(*this).into_gss();
    if (left == 0) return g;
    return popn(g, left);
  }

  // The linear part: pending top, run, and the runs of the segment chain
  // below base.
  std::size_t linear_len() const {
    std::size_t n = (pending_top ? 1 : 0) + states.size();
    for (const LowerNode* b = base.get(); b->is_segment(); b = b->segment().base.get()) n += b->segment().states.size();
    return n;
  }

  // The state i places below the top within the linear part.
  std::optional<std::uint32_t> state_below_top(std::size_t i) const {
    if (pending_top) {
      if (i == 0) return *pending_top;
      --i;
    }
    if (i < states.size()) return states[states.size() - 1 - i];
    i -= states.size();
    for (const LowerNode* b = base.get(); b->is_segment(); b = b->segment().base.get()) {
      const DynStackVec& run = b->segment().states;
      if (i < run.size()) return run[run.size() - 1 - i];
      i -= run.size();
    }
    return std::nullopt;
  }

  // The top state of the view itself: the pending top, else the last state
  // of its run; none when the view holds no state of its own (it stands for
  // the stacks of its base alone).
  std::optional<std::uint32_t> top() const {
    if (pending_top) return pending_top;
    if (states.empty()) return std::nullopt;
    return states.top();
  }

  // The first General node under the linear part: where stacks may branch.
  const LowerNode& floor() const {
    const LowerNode* b = base.get();
    while (b->is_segment()) b = b->segment().base.get();
    return *b;
  }

  // True when nothing branches below the linear part: the view is exactly
  // one stack.
  bool reaches_bottom() const { return floor().general().children.empty(); }

  // This view's top state when this view is the other with exactly one more
  // state on top, comparing the linear parts only.
  std::optional<std::uint32_t> single_top_extension_of(const VirtualStack& other) const {
    std::size_t other_len = other.linear_len();
    if (linear_len() != other_len + 1) return std::nullopt;
    for (std::size_t i = 1; i <= other_len; ++i) {
      std::optional<std::uint32_t> a = state_below_top(i);
      std::optional<std::uint32_t> b = other.state_below_top(i - 1);
      if (!a || !b || *a != *b) return std::nullopt;
    }
    if (pending_top) return pending_top;
    if (states.empty()) return std::nullopt;
    return states.top();
  }

 private:
  void step_into_base() {
    const Segment& s = base->segment();
    states = s.states;
    LowerPtr below = s.base;
    base = std::move(below);
  }
};

// Pops n states, then pushes each sequence (last element on top) as its own
// branch over what remains; the union of the branches. None when the view
// cannot pop n states itself (the pop would reach below its linear part).
// An empty sequence stands for the popped stacks themselves.
template <class A, class Seqs>
std::optional<LeveledGSS<A>> into_gss_after_popping_and_pushing_branches(VirtualStack<A> view, std::size_t n,
                                                                         const Seqs& sequences) {
  if (view.pending_top) {
    view.realize_push(*view.pending_top);
    view.pending_top.reset();
  }
  if (view.pop(n) != 0) return std::nullopt;
  LeveledGSS<A> result;
  for (const auto& seq : sequences) {
    VirtualStack<A> branch = view;
    for (std::uint32_t s : seq) branch.push(s);
    LeveledGSS<A> g = std::move(branch).into_gss();
    result = result.is_empty() ? std::move(g) : merge(result, g);
  }
  return result;
}

// The same with one state per branch; repeated states are joined.
template <class A>
std::optional<LeveledGSS<A>> into_gss_after_popping_and_pushing_single_branches(VirtualStack<A> view, std::size_t n,
                                                                                std::span<const std::uint32_t> states) {
  std::vector<std::array<std::uint32_t, 1>> seqs;
  seqs.reserve(states.size());
  for (std::uint32_t s : states) seqs.push_back({s});
  return into_gss_after_popping_and_pushing_branches(std::move(view), n, seqs);
}

// A view of a GSS whose root is an Interface over a segment; nothing for any
// other shape (a branch root, an Interface over a General node, the empty
// GSS).
template <class A>
std::optional<VirtualStack<A>> try_virtual_stack(const LeveledGSS<A>& gss) {
  const UpperPtr<A>& root = gss.root();
  if (!root->is_interface()) return std::nullopt;
  const Interface<A>& i = root->interface();
  if (!i.lower->is_segment()) return std::nullopt;
  const Segment& s = i.lower->segment();
  return VirtualStack<A>{s.states, s.base, i.acc, std::nullopt};
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_VIRTUAL_STACK_INSTANCES(PREFIX, A) \
  PREFIX template std::optional<LeveledGSS<A>> into_gss_after_popping_and_pushing_single_branches<A>(VirtualStack<A>, std::size_t, std::span<const std::uint32_t>); \
  PREFIX template std::optional<VirtualStack<A>> try_virtual_stack<A>(const LeveledGSS<A>&);
KESTRIX_GSS_VIRTUAL_STACK_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_VIRTUAL_STACK_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
