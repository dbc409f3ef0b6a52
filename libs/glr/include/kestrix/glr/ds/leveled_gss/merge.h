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
//
// Both levels are evaluated over explicit task stacks with memos of node
// pairs: linear in the distinct pairs met, and no recursion whatever the
// depth of the structures.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/promote.h"

namespace kestrix::glr::ds::leveled_gss {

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

namespace detail {

// The evaluation of one upper merge over an explicit task stack, with a memo
// of node pairs (holding both nodes, so no address is reused meanwhile):
// merging upper structures of any depth never recurses, and a pair reached
// along several paths is merged once.
template <class A>
class UpperMerger {
 public:
  UpperPtr<A> run(const UpperPtr<A>& a, const UpperPtr<A>& b) {
    std::optional<UpperPtr<A>> ret = start(a, b);
    while (!tasks_.empty()) {
      Task& t = tasks_.back();
      if (ret) {
        t.got.push_back(std::move(*ret));
        ret.reset();
      }
      if (t.got.size() < t.needs.size()) {
        std::pair<UpperPtr<A>, UpperPtr<A>> next = t.needs[t.got.size()];
        ret = start(next.first, next.second);  // may push a task; t is not used after this
        continue;
      }
      UpperPtr<A> out = finish(t);
      memo_.insert_or_assign(std::make_pair(t.x.get(), t.y.get()), Memo{t.x, t.y, out});
      tasks_.pop_back();
      ret = std::move(out);
    }
    return *ret;
  }

 private:
  struct Task {
    UpperPtr<A> x;  // the pair as asked (memo key)
    UpperPtr<A> y;
    bool wrap;  // a prefix chain over the one merge it needs; else two branches
    UpperPtr<A> a;  // branches: the two branch nodes (converted where needed)
    UpperPtr<A> b;
    absl::InlinedVector<std::uint32_t, 8> prefix;  // wrap: top first
    std::vector<std::pair<UpperPtr<A>, UpperPtr<A>>> needs;
    std::vector<UpperPtr<A>> got;
  };
  struct Memo {
    UpperPtr<A> x;
    UpperPtr<A> y;
    UpperPtr<A> result;
  };

  // Expanding an interface into a branch makes fresh Interface nodes for its
  // children, so the same (lower node, accumulator) operand reaches the pair
  // memo under ever new addresses along every path: without this mapping to
  // the first node met for each (lower node, accumulator), merging two
  // interfaces with different accumulators over a DAG of General nodes would
  // take time in the number of paths instead of nodes.
  UpperPtr<A> canonical(const UpperPtr<A>& n) {
    if (!n->is_interface()) return n;
    const Interface<A>& i = n->interface();
    auto [it, fresh] = interfaces_.try_emplace(InterfaceKey{i.lower.get(), i.acc}, n);
    return fresh ? n : it->second;
  }

  std::optional<UpperPtr<A>> start(const UpperPtr<A>& x0, const UpperPtr<A>& y0) {
    UpperPtr<A> x = canonical(x0);
    UpperPtr<A> y = canonical(y0);
    if (x.same_as(y)) return x;
    if (auto it = memo_.find(std::make_pair(x.get(), y.get())); it != memo_.end()) return it->second.result;
    bool ix = x->is_interface();
    bool iy = y->is_interface();
    if (ix && iy) {
      const Interface<A>& ia = x->interface();
      const Interface<A>& ib = y->interface();
      if (ia.lower.same_as(ib.lower)) {
        if (subsumes(ib.acc, ia.acc)) return y;
        if (subsumes(ia.acc, ib.acc)) return x;
        return new_interface<A>(ia.lower, merge(ia.acc, ib.acc));
      }
      if (ia.acc == ib.acc) return new_interface<A>(merge_lower(ia.lower, ib.lower), merge(ia.acc, ib.acc));
      SharedPrefix p = shared_nonempty_deterministic_prefix(ia.lower, ib.lower);
      if (p.prefix.empty()) return push_branches(x, y, interface_to_upperbranch<A>(x), interface_to_upperbranch<A>(y));
      Task t{x, y, true, {}, {}, std::move(p.prefix), {}, {}};
      t.needs.emplace_back(new_interface<A>(p.rest_a, ia.acc), new_interface<A>(p.rest_b, ib.acc));
      tasks_.push_back(std::move(t));
      return std::nullopt;
    }
    // A branch and an interface: the interface is converted and the branch
    // stays the first operand.
    if (ix) return push_branches(x, y, y, interface_to_upperbranch<A>(x));
    if (iy) return push_branches(x, y, x, interface_to_upperbranch<A>(y));
    return push_branches(x, y, x, y);
  }

  std::optional<UpperPtr<A>> push_branches(const UpperPtr<A>& x, const UpperPtr<A>& y, UpperPtr<A> a, UpperPtr<A> b) {
    if (a.same_as(b)) return a;
    Task t{x, y, false, std::move(a), std::move(b), {}, {}, {}};
    const UpperChildren<A>& ca = t.a->branch().children;
    const UpperChildren<A>& cb = t.b->branch().children;
    if (!ca.same_large_root(cb)) {
      cb.for_each([&](std::uint32_t state, const UpperDepthMap<A>& mb) {
        const UpperDepthMap<A>* ma = ca.find(state);
        if (!ma) return;
        mb.for_each([&](std::uint32_t d, const UpperPtr<A>& c) {
          if (const UpperPtr<A>* e = ma->find(d)) t.needs.emplace_back(*e, c);
        });
      });
    }
    tasks_.push_back(std::move(t));
    return std::nullopt;
  }

  UpperPtr<A> finish(Task& t) {
    if (t.wrap) {
      UpperPtr<A> r = std::move(t.got[0]);
      if (r->is_interface()) {
        // Each single-child branch over an Interface promotes to an Interface
        // over a one-state segment joined onto the run below: the whole chain
        // is one segment of the prefix, built once instead of state by state.
        std::vector<std::uint32_t> run(t.prefix.rbegin(), t.prefix.rend());
        const Interface<A>& ri = r->interface();
        return new_interface<A>(new_segment(DynStackVec::from_vec(std::move(run)), ri.lower), ri.acc);
      }
      for (auto it = t.prefix.rbegin(); it != t.prefix.rend(); ++it) {
        UpperChildren<A> children;
        UpperDepthMap<A> m;
        std::uint32_t d = r->max_depth();
        m.insert(d, std::move(r));
        children.insert(*it, std::move(m));
        r = try_promote<A>(new_branch<A>(std::move(children), std::nullopt));
      }
      return r;
    }
    const Branch<A>& ba = t.a->branch();
    const Branch<A>& bb = t.b->branch();
    Branch<A> out;
    if (ba.empty_acc && bb.empty_acc) {
      out.empty_acc = merge(*ba.empty_acc, *bb.empty_acc);
    } else if (ba.empty_acc) {
      out.empty_acc = ba.empty_acc;
    } else {
      out.empty_acc = bb.empty_acc;
    }
    out.children = ba.children;
    if (!ba.children.same_large_root(bb.children)) {
      std::size_t next = 0;
      bb.children.for_each([&](std::uint32_t state, const UpperDepthMap<A>& mb) {
        const UpperDepthMap<A>* existing = out.children.find(state);
        if (!existing) {
          out.children.insert(state, mb);
          return;
        }
        UpperDepthMap<A> copy = *existing;
        mb.for_each([&](std::uint32_t d, const UpperPtr<A>& c) {
          if (copy.find(d)) {
            copy.insert(d, t.got[next++]);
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

  struct InterfaceKey {
    const LowerNode* lower;
    A acc;
    bool operator==(const InterfaceKey& o) const { return lower == o.lower && acc == o.acc; }
  };
  struct InterfaceKeyHash {
    std::size_t operator()(const InterfaceKey& k) const {
      return absl::HashOf(k.lower) ^ (std::hash<A>{}(k.acc) * 0x9e3779b97f4a7c15ULL);
    }
  };

  std::vector<Task> tasks_;
  absl::flat_hash_map<std::pair<const UpperNode<A>*, const UpperNode<A>*>, Memo> memo_;
  // Holds the nodes, so no address is reused while the merge runs.
  absl::flat_hash_map<InterfaceKey, UpperPtr<A>, InterfaceKeyHash> interfaces_;
};

}  // namespace detail

// The union of two upper nodes. Branches merge child by child (children
// under equal (state, depth) merged) and the result is offered to promotion;
// a branch and an interface merge after the interface is turned into a
// branch; interfaces: see merge_interfaces.
template <class A>
UpperPtr<A> merge_upper(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  return detail::UpperMerger<A>().run(a, b);
}

// Two interfaces: over one lower node the accumulators join (or the one that
// subsumes the other is kept); with equal accumulators the lower nodes merge;
// otherwise the common deterministic top run stays single-child branches over
// the merge of what lies below it, expanded into branches.
template <class A>
UpperPtr<A> merge_interfaces(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  return detail::UpperMerger<A>().run(a, b);
}

template <class A>
UpperPtr<A> merge_upperbranches(const UpperPtr<A>& a, const UpperPtr<A>& b) {
  return detail::UpperMerger<A>().run(a, b);
}

// The union of two GSS values; the empty GSS is absorbed without building.
template <class A>
LeveledGSS<A> merge(const LeveledGSS<A>& a, const LeveledGSS<A>& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return LeveledGSS<A>(merge_upper<A>(a.root(), b.root()));
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_MERGE_INSTANCES(PREFIX, A) \
  PREFIX template UpperPtr<A> interface_to_upperbranch<A>(const UpperPtr<A>&); \
  PREFIX template UpperPtr<A> merge_upper<A>(const UpperPtr<A>&, const UpperPtr<A>&); \
  PREFIX template UpperPtr<A> merge_interfaces<A>(const UpperPtr<A>&, const UpperPtr<A>&); \
  PREFIX template UpperPtr<A> merge_upperbranches<A>(const UpperPtr<A>&, const UpperPtr<A>&); \
  PREFIX template LeveledGSS<A> merge<A>(const LeveledGSS<A>&, const LeveledGSS<A>&);
KESTRIX_GSS_MERGE_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_MERGE_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
