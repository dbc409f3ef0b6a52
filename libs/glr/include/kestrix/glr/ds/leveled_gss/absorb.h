// Combining and splitting whole GSS values cheaply.
//
// The absorb operations collect the stacks that the parser's nondeterministic
// paths produce into one receiving GSS: when the receiver is an Interface
// with the incoming stacks' accumulator, the pushed branch is one child
// insertion into the receiver's lower node, made in place, instead of a full
// merge. The receiver is the caller's own value; its root and lower node are
// replaced by private copies first where they are shared (copy on write), so
// no other GSS, view or thread sees the change. The lower node written into
// stays General afterwards even when it holds one linear path: it is the
// receiver of further insertions, not a finished value.
//
// partition_by_accumulator_at_most splits a GSS into one accumulator-free GSS
// per distinct accumulator, within caller limits on parts and upper nodes
// visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "kestrix/glr/ds/leveled_gss/acc_map.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/ds/leveled_gss/virtual_stack.h"

namespace kestrix::glr::ds::leveled_gss {

namespace detail {

// Files q under state in the receiver's uniquely held lower node (opened
// into its General form when it is a segment), raising its depth.
template <class A>
void insert_into_receiver(Interface<A>& receiver, std::uint32_t state, LowerPtr q) {
  if (receiver.lower->is_segment()) {
    // A fresh node, so uniquely held.
    LowerParts parts = into_parts(receiver.lower);
    receiver.lower = LowerPtr::make(General{std::move(parts.children), parts.max_depth, parts.has_empty});
  } else {
    unique_lower(receiver.lower);
  }
  General& g = std::get<General>(receiver.lower.get_mut()->v);
  std::uint32_t d = q->max_depth();
  insert_lower_child_shared(g.children, state, d, std::move(q));
  if (g.max_depth < d + 1) g.max_depth = d + 1;
}

template <class A>
LeveledGSS<A> union_of(LeveledGSS<A>&& receiver, const LeveledGSS<A>& g) {
  if (g.is_empty()) return std::move(receiver);
  if (receiver.is_empty()) return g;
  return LeveledGSS<A>(merge_upper<A>(receiver.root(), g.root()));
}

}  // namespace detail

// The receiver's stacks and the source's stacks with state pushed.
template <class A>
LeveledGSS<A> absorb_push_same_acc(LeveledGSS<A>&& receiver, std::uint32_t state, const LeveledGSS<A>& source) {
  if (source.is_empty()) return std::move(receiver);
  const UpperPtr<A>& src = source.root();
  if (receiver.root()->is_interface() && src->is_interface() && receiver.root()->interface().acc == src->interface().acc) {
    LowerPtr q = src->interface().lower;
    UpperNode<A>& root = detail::unique_upper<A>(receiver.root_mut());
    if (!root.is_interface()) {
      base::fail_internal_invariant(
          "internal error: entered unreachable code: absorb_push_interface_inplace requires an Interface receiver");
    }
    detail::insert_into_receiver(std::get<Interface<A>>(root.v), state, std::move(q));
    return std::move(receiver);
  }
  return detail::union_of(std::move(receiver), push(source, state));
}

// The receiver's stacks and the view's stacks.
template <class A>
LeveledGSS<A> absorb_vstack_same_acc_owned(LeveledGSS<A>&& receiver, VirtualStack<A>&& view) {
  if (view.pending_top) {
    view.realize_push(*view.pending_top);
    view.pending_top.reset();
  }
  // A view without states stands for the stacks of its General base: they
  // are kept, through the general route.
  if (view.states.empty() || receiver.is_empty()) {
    LeveledGSS<A> g = std::move(view).into_gss();
    return detail::union_of(std::move(receiver), g);
  }
  UpperNode<A>& root = detail::unique_upper<A>(receiver.root_mut());
  if (root.is_interface() && std::get<Interface<A>>(root.v).acc == view.acc) {
    std::uint32_t t = view.states.top();
    LowerPtr q = view.states.size() == 1 ? view.base : new_segment(view.states.take(view.states.size() - 1), view.base);
    detail::insert_into_receiver(std::get<Interface<A>>(root.v), t, std::move(q));
    return std::move(receiver);
  }
  LeveledGSS<A> g = std::move(view).into_gss();
  return detail::union_of(std::move(receiver), g);
}

template <class A>
struct AccPart {
  LeveledGSS<accumulator::NoAcc> gss;
  A acc;
};

// One accumulator-free GSS per distinct accumulator, in the order a
// depth-first walk of the upper level (last pushed first) meets them; nothing
// when more than max_parts accumulators or max_nodes upper nodes are met.
template <class A>
std::optional<std::vector<AccPart<A>>> partition_by_accumulator_at_most(const LeveledGSS<A>& gss, std::size_t max_parts,
                                                                         std::size_t max_nodes) {
  using accumulator::NoAcc;
  std::vector<A> listed;
  absl::flat_hash_set<const UpperNode<A>*> visited;
  std::vector<const UpperNode<A>*> work{gss.root().get()};
  auto offer = [&](const A& a) {
    for (const A& x : listed) {
      if (x == a) return true;
    }
    if (listed.size() >= max_parts) return false;
    listed.push_back(a);
    return true;
  };
  while (!work.empty()) {
    const UpperNode<A>* n = work.back();
    work.pop_back();
    if (!visited.insert(n).second) continue;
    if (visited.size() > max_nodes) return std::nullopt;
    if (n->is_interface()) {
      if (!offer(n->interface().acc)) return std::nullopt;
      continue;
    }
    const Branch<A>& b = n->branch();
    if (b.empty_acc && !offer(*b.empty_acc)) return std::nullopt;
    b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { work.push_back(c.get()); });
    });
  }
  std::vector<AccPart<A>> out;
  out.reserve(listed.size());
  const UpperPtr<A>& root = gss.root();
  for (const A& x : listed) {
    if (root->is_interface()) {
      const Interface<A>& i = root->interface();
      LeveledGSS<NoAcc> part = i.acc == x ? LeveledGSS<NoAcc>(new_interface<NoAcc>(i.lower, NoAcc{})) : LeveledGSS<NoAcc>();
      out.push_back(AccPart<A>{std::move(part), x});
      continue;
    }
    LeveledGSS<NoAcc> part =
        apply_and_prune<NoAcc>(gss, [&](const A& a) -> std::optional<NoAcc> { return a == x ? std::optional<NoAcc>(NoAcc{}) : std::nullopt; });
    out.push_back(AccPart<A>{std::move(part), x});
  }
  return out;
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_ABSORB_INSTANCES(PREFIX, A) \
  PREFIX template void detail::insert_into_receiver<A>(Interface<A>&, std::uint32_t, LowerPtr); \
  PREFIX template LeveledGSS<A> detail::union_of<A>(LeveledGSS<A>&&, const LeveledGSS<A>&); \
  PREFIX template LeveledGSS<A> absorb_push_same_acc<A>(LeveledGSS<A>&&, std::uint32_t, const LeveledGSS<A>&); \
  PREFIX template LeveledGSS<A> absorb_vstack_same_acc_owned<A>(LeveledGSS<A>&&, VirtualStack<A>&&); \
  PREFIX template std::optional<std::vector<AccPart<A>>> partition_by_accumulator_at_most<A>(const LeveledGSS<A>&, std::size_t, std::size_t);
KESTRIX_GSS_ABSORB_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_ABSORB_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
