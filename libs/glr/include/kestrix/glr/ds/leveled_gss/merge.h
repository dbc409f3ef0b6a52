// Merging of GSS values: one canonical GSS holding every stack of either
// operand, a stack present in both carrying the join of its accumulators.
//
// Pure functions over shared nodes: the result reuses every node it need not
// rebuild, and merging a node with itself gives that node. Branches are
// merged child by child (children under equal (top state, depth) merged);
// interfaces over the same lower node join their accumulators, skipping the
// join when one subsumes the other; interfaces with different accumulators
// over different lower nodes are expanded into branches only below their
// common deterministic top run, which stays one single-child branch per
// state. Results of branch merges are offered to promotion.
#pragma once

#include "kestrix/glr/ds/leveled_gss/promote.h"

namespace kestrix::glr::ds::leveled_gss {

template <class A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b);
template <class A>
UpperPtr<A> merge_interfaces(const UpperPtr<A>& a, const UpperPtr<A>& b);
template <class A>
UpperPtr<A> merge_upperbranches(const UpperPtr<A>& a, const UpperPtr<A>& b);

// The same stacks with the accumulator moved one level down (no promotion).
template <class A>
UpperPtr<A> interface_to_upperbranch(const UpperPtr<A>& node) {
  const Interface<A>& i = node->interface();
  UpperChildren<A> children;
  std::optional<A> empty_acc;
  if (i.lower->is_segment()) {
    auto [top, below] = segment_top_step(i.lower);
    UpperDepthMap<A> m;
    std::uint32_t d = below->max_depth();
    m.insert(d, new_interface<A>(std::move(below), i.acc));
    children.insert(top, std::move(m));
  } else {
    const General& g = i.lower->general();
    g.children.for_each([&](std::uint32_t s, const LowerDepthMap& lm) {
      UpperDepthMap<A> m;
      lm.for_each([&](std::uint32_t d, const LowerPtr& c) { m.insert(d, new_interface<A>(c, i.acc)); });
      children.insert(s, std::move(m));
    });
    if (g.has_empty) empty_acc = i.acc;
  }
  return new_branch<A>(std::move(children), std::move(empty_acc));
}

template <class A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  if (a.same_as(b)) return a;
  bool ia = a->is_interface();
  bool ib = b->is_interface();
  if (!ia && !ib) return merge_upperbranches<A>(a, b);
  if (ia && ib) return merge_interfaces<A>(a, b);
  if (ia) return merge_upperbranches<A>(b, interface_to_upperbranch<A>(a));
  return merge_upperbranches<A>(a, interface_to_upperbranch<A>(b));
}

template <class A>
UpperPtr<A> merge_interfaces(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  const Interface<A>& ia = a->interface();
  const Interface<A>& ib = b->interface();
  if (ia.lower.same_as(ib.lower)) {
    if (subsumes(ib.acc, ia.acc)) return b;
    if (subsumes(ia.acc, ib.acc)) return a;
    return new_interface<A>(ia.lower, merge(ia.acc, ib.acc));
  }
  if (ia.acc == ib.acc) return new_interface<A>(merge_lower(ia.lower, ib.lower), merge(ia.acc, ib.acc));
  SharedPrefix p = shared_nonempty_deterministic_prefix(ia.lower, ib.lower);
  if (p.prefix.empty()) {
    return merge_upperbranches<A>(interface_to_upperbranch<A>(a), interface_to_upperbranch<A>(b));
  }
  UpperPtr<A> t = merge_interfaces<A>(new_interface<A>(p.rest_a, ia.acc), new_interface<A>(p.rest_b, ib.acc));
  for (auto it = p.prefix.rbegin(); it != p.prefix.rend(); ++it) {
    UpperChildren<A> children;
    UpperDepthMap<A> m;
    std::uint32_t d = t->max_depth();
    m.insert(d, std::move(t));
    children.insert(*it, std::move(m));
    t = try_promote<A>(new_branch<A>(std::move(children), std::nullopt));
  }
  return t;
}

template <class A>
UpperPtr<A> merge_upperbranches(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  if (a.same_as(b)) return a;
  const Branch<A>& ba = a->branch();
  const Branch<A>& bb = b->branch();
  Branch<A> out;
  if (ba.empty_acc && bb.empty_acc) {
    out.empty_acc = merge(*ba.empty_acc, *bb.empty_acc);
  } else if (ba.empty_acc) {
    out.empty_acc = ba.empty_acc;
  } else {
    out.empty_acc = bb.empty_acc;
  }
  if (ba.children.same_large_root(bb.children)) {
    out.children = ba.children;
  } else {
    out.children = ba.children;
    bb.children.for_each([&](std::uint32_t state, const UpperDepthMap<A>& mb) {
      const UpperDepthMap<A>* existing = out.children.find(state);
      if (!existing) {
        out.children.insert(state, mb);
        return;
      }
      UpperDepthMap<A> copy = *existing;
      mb.for_each([&](std::uint32_t d, const UpperPtr<A>& c) {
        if (const UpperPtr<A>* e = copy.find(d)) {
          UpperPtr<A> m = merge_upper<A>(*e, c);
          copy.insert(d, std::move(m));
        } else {
          copy.insert(d, c);
        }
      });
      out.children.insert(state, std::move(copy));
    });
  }
  out.max_depth = std::max(ba.max_depth, bb.max_depth);
  return try_promote<A>(UpperPtr<A>::make(std::move(out)));
}

// The union of two GSS values; the empty GSS is absorbed without building.
template <class A>
LeveledGSS<A> merge_gss(const LeveledGSS<A>& a, const LeveledGSS<A>& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return LeveledGSS<A>(merge_upper<A>(a.root(), b.root()));
}

}  // namespace kestrix::glr::ds::leveled_gss
