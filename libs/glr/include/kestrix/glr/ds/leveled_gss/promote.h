// Promotion: an UpperBranch whose children are all Interfaces and whose
// stacks all carry one accumulator value becomes one Interface of that value
// over a new lower node made of the children's lower nodes.
//
// Applied by the operations that build branches (merging, building from
// stacks, ...), never by the constructors. It looks at one node and its
// direct children only: at most three passes over them (kind check first, so
// a child branch ends it before any accumulator is copied or hashed).
// Uniformity is the accumulator's equality; the value kept is the first met
// (the empty-stack accumulator, then children in map order). A branch that is
// not promoted comes back as the same pointer.
#pragma once

#include <unordered_set>

#include "kestrix/glr/ds/leveled_gss/upper.h"

namespace kestrix::glr::ds::leveled_gss {

template <class A>
UpperPtr<A> try_promote(const UpperPtr<A>& node) {
  if (node->is_interface()) return node;
  const Branch<A>& b = node->branch();
  bool all_interfaces = b.children.all_of([](std::uint32_t, const UpperDepthMap<A>& m) {
    return m.all_of([](std::uint32_t, const UpperPtr<A>& c) { return c->is_interface(); });
  });
  if (!all_interfaces) return node;
  if (b.children.empty()) {
    if (!b.empty_acc) return node;
    return new_interface<A>(new_bottom(), *b.empty_acc);
  }
  // The first value of each class is kept: a vector in meeting order, with
  // the hash set only answering "seen before".
  std::unordered_set<A> distinct;
  std::optional<A> first;
  auto offer = [&](const A& a) {
    if (distinct.insert(a).second && !first) first = a;
  };
  if (b.empty_acc) offer(*b.empty_acc);
  b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
    m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { offer(c->interface().acc); });
  });
  if (distinct.size() != 1) return node;
  LowerChildren lower;
  b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& m) {
    LowerDepthMap inner;
    m.for_each([&](std::uint32_t, const UpperPtr<A>& c) {
      const LowerPtr& l = c->interface().lower;
      inner.insert(l->max_depth(), l);
    });
    if (!inner.empty()) lower.insert(s, std::move(inner));
  });
  return new_interface<A>(new_lower(std::move(lower), b.empty_acc.has_value()), std::move(*first));
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_PROMOTE_INSTANCES(PREFIX, A) \
  PREFIX template UpperPtr<A> try_promote<A>(const UpperPtr<A>&);
KESTRIX_GSS_PROMOTE_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_PROMOTE_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
