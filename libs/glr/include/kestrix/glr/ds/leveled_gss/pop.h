// Popping by count: remove the top n states of every stack.
//
// Result set: a stack of at least n states loses its top n and keeps its
// accumulator; a shorter stack vanishes (so a node's own empty stack never
// survives a pop of one or more). Stacks that end up equal are combined as
// merging combines them.
//
// Two routes with one result. The fast route follows a root Interface down a
// linear path (segments and single-child General nodes) and cuts a segment in
// place; it gives up at the first branching. The general route evaluates
// pop(node, remaining) over both levels with memo tables keyed by (node
// identity, remaining), so shared structure is popped once per distinct pair;
// it runs over explicit frame stacks, so the depth of the popped part never
// reaches the call stack. A segment is consumed or cut in one step.
//
// Nodes below the pop are reused by pointer.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/glr/ds/leveled_gss/merge.h"

namespace kestrix::glr::ds::leveled_gss {

// False when "KESTRIX_DISABLE_PARTIAL_SEGMENT_POP" is present (any value):
// the fast route then leaves every segment cut to the general route.
bool partial_segment_pop_enabled();

namespace detail {

inline bool holds_no_stacks(const LowerPtr& n) {
  return !n->is_segment() && n->general().children.empty() && !n->general().has_empty;
}

using LowerPopMemo = absl::flat_hash_map<std::pair<const LowerNode*, std::size_t>, LowerPtr>;

// pop(root, n) over the lower level.
LowerPtr popn_lower(const LowerPtr& root, std::size_t n, LowerPopMemo& memo);

// The fast route: nothing when the popped part is not one linear path.
template <class A>
std::optional<LeveledGSS<A>> popn_single_interface_path(const Interface<A>& root, std::size_t n) {
  std::size_t remaining = n;
  LowerPtr c = root.lower;
  while (true) {
    LowerPtr d;
    if (c->is_segment()) {
      const Segment& s = c->segment();
      std::size_t len = s.states.size();
      if (len > remaining) {
        if (!partial_segment_pop_enabled()) return std::nullopt;
        return LeveledGSS<A>(new_interface<A>(new_segment(s.states.take(len - remaining), segment_next(c)), root.acc));
      }
      remaining -= len;
      d = s.base;
    } else {
      const General& g = c->general();
      // The node's own empty stack is too short for any pop: it vanishes.
      if (g.children.empty()) return LeveledGSS<A>();
      if (g.children.size() != 1) return std::nullopt;
      const LowerDepthMap* inner = g.children.only().second;
      if (inner->size() != 1) return std::nullopt;
      d = *inner->only().second;
      remaining -= 1;
    }
    if (remaining == 0) {
      if (holds_no_stacks(d)) return LeveledGSS<A>();
      return LeveledGSS<A>(new_interface<A>(std::move(d), root.acc));
    }
    c = std::move(d);
  }
}

template <class A>
UpperPtr<A> popn_upper(const UpperPtr<A>& root, std::size_t n, LowerPopMemo& lower_memo) {
  using Memo = absl::flat_hash_map<std::pair<const UpperNode<A>*, std::size_t>, UpperPtr<A>>;
  Memo memo;
  struct Frame {
    UpperPtr<A> node;
    std::size_t n;
    std::vector<UpperPtr<A>> kids;
    std::size_t next = 0;
    std::optional<UpperPtr<A>> acc;
  };
  std::vector<Frame> frames;
  std::optional<UpperPtr<A>> ret;
  // Gives the result at once, or pushes a frame that will produce it.
  auto start = [&](const UpperPtr<A>& node, std::size_t k) -> std::optional<UpperPtr<A>> {
    if (k == 0) return node;
    if (auto it = memo.find(std::make_pair(node.get(), k)); it != memo.end()) return it->second;
    if (node->is_interface()) {
      const Interface<A>& i = node->interface();
      LowerPtr r = popn_lower(i.lower, k, lower_memo);
      UpperPtr<A> out = holds_no_stacks(r) ? empty_root<A>() : new_interface<A>(std::move(r), i.acc);
      memo.insert_or_assign(std::make_pair(node.get(), k), out);
      return out;
    }
    Frame f{node, k, {}, 0, std::nullopt};
    node->branch().children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { f.kids.push_back(c); });
    });
    frames.push_back(std::move(f));
    return std::nullopt;
  };
  ret = start(root, n);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (ret) {
      // Stacks that vanished add nothing; the rest combine as merging does.
      if (!(*ret)->is_empty_gss()) f.acc = f.acc ? merge_upper<A>(*f.acc, *ret) : *ret;
      ret.reset();
    }
    if (f.next < f.kids.size()) {
      UpperPtr<A> kid = f.kids[f.next++];
      std::size_t k = f.n - 1;
      ret = start(kid, k);  // may push a frame; f is not used after this
      continue;
    }
    UpperPtr<A> out = f.acc ? try_promote<A>(*f.acc) : empty_root<A>();
    memo.insert_or_assign(std::make_pair(f.node.get(), f.n), out);
    frames.pop_back();
    ret = std::move(out);
  }
  return *ret;
}

}  // namespace detail

template <class A>
LeveledGSS<A> popn(const LeveledGSS<A>& gss, std::size_t n) {
  if (n == 0 || gss.is_empty()) return gss;
  if (gss.root()->is_interface()) {
    if (auto fast = detail::popn_single_interface_path<A>(gss.root()->interface(), n)) return std::move(*fast);
  }
  detail::LowerPopMemo lower_memo;
  return LeveledGSS<A>(detail::popn_upper<A>(gss.root(), n, lower_memo));
}

// The general route alone (for checking the fast route against it).
template <class A>
LeveledGSS<A> popn_general(const LeveledGSS<A>& gss, std::size_t n) {
  if (n == 0 || gss.is_empty()) return gss;
  detail::LowerPopMemo lower_memo;
  return LeveledGSS<A>(detail::popn_upper<A>(gss.root(), n, lower_memo));
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_POP_INSTANCES(PREFIX, A) \
  PREFIX template std::optional<LeveledGSS<A>> detail::popn_single_interface_path<A>(const Interface<A>&, std::size_t); \
  PREFIX template UpperPtr<A> detail::popn_upper<A>(const UpperPtr<A>&, std::size_t, detail::LowerPopMemo&); \
  PREFIX template LeveledGSS<A> popn<A>(const LeveledGSS<A>&, std::size_t); \
  PREFIX template LeveledGSS<A> popn_general<A>(const LeveledGSS<A>&, std::size_t);
KESTRIX_GSS_POP_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_POP_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
