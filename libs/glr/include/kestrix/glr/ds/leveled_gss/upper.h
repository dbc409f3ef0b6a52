// Upper nodes of the leveled GSS and the GSS value itself.
//
// The upper level is where accumulators live: an UpperBranch files child
// upper nodes by top state and depth and may end the empty stack with its own
// accumulator; an Interface is the seam, one accumulator over one lower node
// (every stack of that node carries it). A LeveledGSS is one shared pointer
// to its root, so copying a GSS is a pointer copy.
//
// Generic over the accumulator A (see accumulator/merge.h). Destruction of a
// long chain of upper nodes (pushing many states onto a branch root builds
// one) runs iteratively, as for lower nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/glr/accumulator/merge.h"
#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/lower.h"

namespace kestrix::glr::ds::leveled_gss {

template <class A>
struct UpperNode;
template <class A>
using UpperPtr = base::Arc<UpperNode<A>>;
template <class A>
using UpperDepthMap = CompactOrdMap<UpperPtr<A>>;
template <class A>
using UpperChildren = CompactMap<UpperDepthMap<A>>;

template <class A>
struct Branch {
  UpperChildren<A> children;
  std::optional<A> empty_acc;
  std::uint32_t max_depth = 0;
};

template <class A>
struct Interface {
  A acc;
  LowerPtr lower;
};

template <class A>
struct UpperNode {
  explicit UpperNode(Branch<A> b) : v(std::move(b)) {}
  explicit UpperNode(Interface<A> i) : v(std::move(i)) {}
  UpperNode(const UpperNode&) = delete;
  UpperNode& operator=(const UpperNode&) = delete;
  ~UpperNode();

  bool is_interface() const { return std::holds_alternative<Interface<A>>(v); }
  const Branch<A>& branch() const { return std::get<Branch<A>>(v); }
  const Interface<A>& interface() const { return std::get<Interface<A>>(v); }
  std::uint32_t max_depth() const { return is_interface() ? interface().lower->max_depth() : branch().max_depth; }
  bool is_empty_gss() const { return !is_interface() && branch().children.empty() && !branch().empty_acc; }

  void detach_children(absl::InlinedVector<UpperPtr<A>, 8>& out);

  std::variant<Branch<A>, Interface<A>> v;
};

template <class A>
UpperNode<A>::~UpperNode() {
  absl::InlinedVector<UpperPtr<A>, 8> pending;
  detach_children(pending);
  while (!pending.empty()) {
    UpperPtr<A> p = std::move(pending.back());
    pending.pop_back();
    if (UpperNode* n = p.get_mut()) n->detach_children(pending);
  }
}

template <class A>
void UpperNode<A>::detach_children(absl::InlinedVector<UpperPtr<A>, 8>& out) {
  auto* b = std::get_if<Branch<A>>(&v);
  if (!b || b->children.empty()) return;
  b->children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
    m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { out.push_back(c); });
  });
  b->children = UpperChildren<A>();
}

using TopKeys = absl::InlinedVector<std::uint32_t, 8>;

// The top states of the node's non-empty stacks, in map order.
template <class A>
TopKeys children_keys(const UpperPtr<A>& node) {
  TopKeys out;
  if (!node->is_interface()) {
    node->branch().children.for_each([&](std::uint32_t k, const auto&) { out.push_back(k); });
    return out;
  }
  const LowerPtr& l = node->interface().lower;
  if (l->is_segment()) {
    out.push_back(segment_top_value(l));
  } else {
    l->general().children.for_each([&](std::uint32_t k, const auto&) { out.push_back(k); });
  }
  return out;
}

template <class A>
std::optional<std::uint32_t> single_child_key(const UpperPtr<A>& node) {
  if (!node->is_interface()) {
    const auto& c = node->branch().children;
    if (c.size() == 1) return c.only().first;
    return std::nullopt;
  }
  const LowerPtr& l = node->interface().lower;
  if (l->is_segment()) return segment_top_value(l);
  const auto& c = l->general().children;
  if (c.size() == 1) return c.only().first;
  return std::nullopt;
}

template <class A>
std::optional<std::uint32_t> single_child_key_without_empty(const UpperPtr<A>& node) {
  if (!node->is_interface() ? node->branch().empty_acc.has_value() : node->interface().lower->has_empty()) {
    return std::nullopt;
  }
  return single_child_key(node);
}

// Structural equality with a pointer shortcut at every shared pointer, over an
// explicit work list with a memo of compared pairs (no recursion).
template <class A>
bool upper_eq(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  if (a.same_as(b)) return true;
  std::vector<std::pair<const UpperNode<A>*, const UpperNode<A>*>> work;
  absl::flat_hash_set<std::pair<const UpperNode<A>*, const UpperNode<A>*>> seen;
  auto push = [&](const UpperPtr<A>& x, const UpperPtr<A>& y) {
    if (x.same_as(y)) return;
    if (seen.insert({x.get(), y.get()}).second) work.emplace_back(x.get(), y.get());
  };
  push(a, b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_interface() != y->is_interface()) return false;
    if (x->is_interface()) {
      const Interface<A>& ix = x->interface();
      const Interface<A>& iy = y->interface();
      if (!(ix.acc == iy.acc) || !lower_eq(ix.lower, iy.lower)) return false;
      continue;
    }
    const Branch<A>& bx = x->branch();
    const Branch<A>& by = y->branch();
    if (bx.max_depth != by.max_depth || bx.empty_acc != by.empty_acc) return false;
    bool same_shape = bx.children.zip_equal(by.children, [&](const UpperDepthMap<A>& mx, const UpperDepthMap<A>& my) {
      return mx.zip_equal(my, [&](const UpperPtr<A>& cx, const UpperPtr<A>& cy) {
        push(cx, cy);
        return true;
      });
    });
    if (!same_shape) return false;
  }
  return true;
}

template <class A>
std::uint32_t depth_over_upper(const UpperChildren<A>& children) {
  bool any = false;
  std::uint32_t deepest = 0;
  children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
    m.for_each([&](std::uint32_t, const UpperPtr<A>& c) {
      any = true;
      deepest = std::max(deepest, c->max_depth());
    });
  });
  return any ? deepest + 1 : 0;
}

// Canonical constructors of upper nodes: they compute the depth and nothing
// else (no merging, no sharing pass, no promotion).
template <class A>
UpperPtr<A> new_branch(UpperChildren<A> children, std::optional<A> empty_acc) {
  Branch<A> b;
  b.max_depth = depth_over_upper<A>(children);
  b.children = std::move(children);
  b.empty_acc = std::move(empty_acc);
  return UpperPtr<A>::make(std::move(b));
}

template <class A>
UpperPtr<A> new_interface(LowerPtr lower, A acc) {
  return UpperPtr<A>::make(Interface<A>{std::move(acc), std::move(lower)});
}

template <class A>
UpperPtr<A> empty_root() {
  return new_branch<A>(UpperChildren<A>(), std::nullopt);
}

template <class A>
class LeveledGSS {
 public:
  // The empty GSS: no stacks.
  LeveledGSS() : root_(empty_root<A>()) {}
  explicit LeveledGSS(UpperPtr<A> root) : root_(std::move(root)) {}

  const UpperPtr<A>& root() const { return root_; }
  // The root handle itself, for the operations that rewrite a uniquely held
  // GSS in place (they check uniqueness before writing).
  UpperPtr<A>& root_mut() { return root_; }
  bool is_empty() const { return root_->is_empty_gss(); }
  std::uint32_t max_depth() const { return root_->max_depth(); }
  TopKeys top_values() const { return children_keys<A>(root_); }

  bool operator==(const LeveledGSS& o) const { return upper_eq<A>(root_, o.root_); }

  // "LeveledGSS { top_values: [..], max_depth: n, .. }"
  std::string debug() const {
    std::string s = "LeveledGSS { top_values: [";
    bool first = true;
    for (std::uint32_t k : top_values()) {
      if (!first) s += ", ";
      first = false;
      s += std::to_string(k);
    }
    s += "], max_depth: " + std::to_string(max_depth()) + ", .. }";
    return s;
  }

 private:
  UpperPtr<A> root_;
};

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_UPPER_INSTANCES(PREFIX, A) \
  PREFIX template UpperNode<A>::~UpperNode(); \
  PREFIX template void UpperNode<A>::detach_children(absl::InlinedVector<UpperPtr<A>, 8>&); \
  PREFIX template bool upper_eq<A>(const UpperPtr<A>&, const UpperPtr<A>&); \
  PREFIX template std::uint32_t depth_over_upper<A>(const UpperChildren<A>&); \
  PREFIX template UpperPtr<A> new_branch<A>(UpperChildren<A>, std::optional<A>);
KESTRIX_GSS_UPPER_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_UPPER_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
