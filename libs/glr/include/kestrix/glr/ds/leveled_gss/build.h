// Building a GSS from explicit stacks (bottom first), pushing a state onto
// every stack, and reading or replacing a uniform accumulator.
//
// from_stacks builds a trie of the stacks read top first, then builds nodes
// bottom-up over the trie, which is stored flat (children always come after
// their parent, so reverse index order is a post-order): no recursion, so a
// stack of any length is safe. A trie entry whose strict subtree carries one
// accumulator becomes lower-level structure; others become branches. Lower
// nodes are hash-consed for the whole call: since children are built first
// and already unique, equal nodes have pointer-equal children and a shallow
// key (state, depth, child address) finds them, which keeps the build linear
// while sharing every equal lower node. Linear runs of the trie become one
// segment each, built in one piece rather than joined state by state.
//
// Stacks given several times carry the merge of their accumulators, in input
// order. Child maps are filled in first-occurrence order, so the result does
// not depend on hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/hash.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::glr::ds::leveled_gss {

enum class PushMode { Split, Harder };
// The mode selected by the value of "PUSH_MODE": exactly "harder" or "eager"
// selects Harder; anything else, or unset, Split.
PushMode push_mode_from_value(const std::optional<std::string>& value);
// The process-wide mode, read once.
PushMode push_mode();

template <class A>
LeveledGSS<A> from_single_stack(std::vector<std::uint32_t> states, A acc) {
  LowerPtr bottom = new_bottom();
  if (states.empty()) return LeveledGSS<A>(new_interface<A>(std::move(bottom), std::move(acc)));
  LowerPtr seg = new_segment(DynStackVec::from_vec(std::move(states)), std::move(bottom));
  return LeveledGSS<A>(new_interface<A>(std::move(seg), std::move(acc)));
}

namespace detail {

// Hash-consing of lower nodes whose children are already hash-consed.
class LowerInterner {
 public:
  LowerPtr intern(LowerPtr node) {
    std::uint64_t h = shallow_hash(*node);
    std::vector<LowerPtr>& bucket = table_[h];
    for (const LowerPtr& n : bucket) {
      if (shallow_eq(*n, *node)) return n;
    }
    bucket.push_back(node);
    return node;
  }

 private:
  static std::uint64_t shallow_hash(const LowerNode& n) {
    base::WordHasher h;
    if (n.is_segment()) {
      const Segment& s = n.segment();
      h.add(1).add(reinterpret_cast<std::uintptr_t>(s.base.get())).add(s.states.size());
      for (std::uint32_t x : s.states) h.add(x);
      return h.finish();
    }
    const General& g = n.general();
    h.add(2).add(g.has_empty).add(g.max_depth);
    g.children.for_each([&](std::uint32_t s, const LowerDepthMap& m) {
      h.add(s);
      m.for_each([&](std::uint32_t d, const LowerPtr& c) { h.add(d).add(reinterpret_cast<std::uintptr_t>(c.get())); });
    });
    return h.finish();
  }
  static bool shallow_eq(const LowerNode& x, const LowerNode& y) {
    if (x.is_segment() != y.is_segment()) return false;
    if (x.is_segment()) {
      return x.segment().base.same_as(y.segment().base) && x.segment().states == y.segment().states;
    }
    const General& a = x.general();
    const General& b = y.general();
    if (a.has_empty != b.has_empty || a.max_depth != b.max_depth) return false;
    return a.children.zip_equal(b.children, [](const LowerDepthMap& ma, const LowerDepthMap& mb) {
      return ma.zip_equal(mb, [](const LowerPtr& p, const LowerPtr& q) { return p.same_as(q); });
    });
  }
  absl::flat_hash_map<std::uint64_t, std::vector<LowerPtr>> table_;
};

}  // namespace detail

template <class A>
LeveledGSS<A> from_stacks(std::span<const std::pair<std::vector<std::uint32_t>, A>> pairs) {
  enum class Uni { None, One, Mixed };
  struct Entry {
    std::optional<A> acc;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kids;  // (state, entry), first occurrence order
    Uni uni = Uni::None;  // over the accumulators of the strict subtree
    std::optional<A> uni_acc;
    LowerPtr general;  // the node of a uniform entry that is not a link
    UpperPtr<A> upper;  // the branch of a mixed entry
  };
  std::vector<Entry> entries(1);
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> index;
  for (const auto& [stack, acc] : pairs) {
    std::uint32_t at = 0;
    for (std::size_t i = stack.size(); i-- > 0;) {
      auto next = static_cast<std::uint32_t>(entries.size());
      auto [it, fresh] = index.try_emplace(std::make_pair(at, stack[i]), next);
      if (fresh) {
        entries[at].kids.emplace_back(stack[i], next);
        entries.emplace_back();
      }
      at = it->second;
    }
    Entry& e = entries[at];
    e.acc = e.acc ? merge(*e.acc, acc) : acc;
  }

  detail::LowerInterner interner;
  LowerPtr bottom = interner.intern(new_bottom());
  auto offer = [](Entry& e, const A& a) {
    if (e.uni == Uni::Mixed) return;
    if (e.uni == Uni::None) {
      e.uni = Uni::One;
      e.uni_acc = a;
    } else if (!(*e.uni_acc == a)) {
      e.uni = Uni::Mixed;
      e.uni_acc.reset();
    }
  };
  auto is_link = [&](const Entry& e) { return !e.acc && e.kids.size() == 1; };
  // The node of the stacks below entry x, states already collected top first
  // prepended as one run.
  auto chain_from = [&](std::uint32_t x, std::vector<std::uint32_t> top_first) {
    while (is_link(entries[x])) {
      top_first.push_back(entries[x].kids[0].first);
      x = entries[x].kids[0].second;
    }
    const LowerPtr& floor = entries[x].general;
    if (top_first.empty()) return floor;
    std::vector<std::uint32_t> run(top_first.rbegin(), top_first.rend());
    return interner.intern(new_segment(DynStackVec::from_vec(std::move(run)), floor));
  };
  auto child_map = [&](const Entry& e) {
    LowerChildren children;
    for (auto [s, c] : e.kids) {
      LowerPtr n = chain_from(c, {});
      LowerDepthMap m;
      std::uint32_t d = n->max_depth();
      m.insert(d, std::move(n));
      children.insert(s, std::move(m));
    }
    return children;
  };
  // The lower node of an entry's non-empty stacks (its own end excluded).
  auto lower_without_end = [&](const Entry& e) {
    if (e.kids.size() == 1) return chain_from(e.kids[0].second, {e.kids[0].first});
    return interner.intern(new_lower_precanonicalized(child_map(e), false));
  };
  auto branch_of = [&](const Entry& e, std::optional<A> end_acc) {
    UpperChildren<A> children;
    for (auto [s, c] : e.kids) {
      const Entry& ce = entries[c];
      UpperDepthMap<A> items;
      if (ce.acc) items.insert(0, new_interface<A>(bottom, *ce.acc));
      if (!ce.kids.empty()) {
        UpperPtr<A> deeper = ce.uni == Uni::Mixed ? ce.upper : new_interface<A>(lower_without_end(ce), *ce.uni_acc);
        std::uint32_t d = deeper->max_depth();
        items.insert(d, std::move(deeper));
      }
      children.insert(s, std::move(items));
    }
    return new_branch<A>(std::move(children), std::move(end_acc));
  };

  for (std::size_t i = entries.size(); i-- > 1;) {
    Entry& e = entries[i];
    for (auto [s, c] : e.kids) {
      const Entry& ce = entries[c];
      if (ce.acc) offer(e, *ce.acc);
      if (!ce.kids.empty()) {
        if (ce.uni == Uni::Mixed) {
          e.uni = Uni::Mixed;
          e.uni_acc.reset();
        } else {
          offer(e, *ce.uni_acc);
        }
      }
    }
    if (e.uni == Uni::Mixed) {
      e.upper = branch_of(e, std::nullopt);
    } else if (!is_link(e)) {
      e.general = interner.intern(new_lower_precanonicalized(child_map(e), e.acc.has_value()));
    }
  }

  Entry& root = entries[0];
  for (auto [s, c] : root.kids) {
    const Entry& ce = entries[c];
    if (ce.acc) offer(root, *ce.acc);
    if (!ce.kids.empty()) {
      if (ce.uni == Uni::Mixed) {
        root.uni = Uni::Mixed;
        root.uni_acc.reset();
      } else {
        offer(root, *ce.uni_acc);
      }
    }
  }
  if (root.acc) offer(root, *root.acc);
  if (root.uni == Uni::None) return LeveledGSS<A>();
  if (root.uni == Uni::Mixed) return LeveledGSS<A>(branch_of(root, root.acc));
  LowerPtr lower = root.acc ? interner.intern(new_lower_precanonicalized(child_map(root), true)) : lower_without_end(root);
  return LeveledGSS<A>(new_interface<A>(std::move(lower), *root.uni_acc));
}

// One one-state stack per state; the states are ascending and distinct (not
// checked). One pass, one shared bottom, the map kept in its small form.
template <class A>
LeveledGSS<A> from_sorted_unique_single_value_stacks(std::span<const std::uint32_t> states, A acc) {
  if (states.empty()) return LeveledGSS<A>();
  if (states.size() == 1) return from_single_stack<A>({states[0]}, std::move(acc));
  LowerPtr bottom = new_bottom();
  LowerChildren children;
  for (std::uint32_t s : states) {
    LowerDepthMap m;
    m.insert(0, bottom);
    children.append_unchecked(s, std::move(m));
  }
  return LeveledGSS<A>(new_interface<A>(new_lower_precanonicalized(std::move(children), false), std::move(acc)));
}

namespace detail {

constexpr std::size_t kMaxSlices = 16;
constexpr std::size_t kMaxInternedSlicesNodes = 96;

using Slices = absl::InlinedVector<std::span<const std::uint32_t>, kMaxSlices>;

// Interns into a list of at most 96 nodes; nothing when it is full.
inline std::optional<LowerPtr> intern_bounded(absl::InlinedVector<LowerPtr, kMaxInternedSlicesNodes>& list,
                                              LowerPtr node) {
  for (const LowerPtr& n : list) {
    if (n.same_as(node) || lower_eq(n, node)) return n;
  }
  if (list.size() >= kMaxInternedSlicesNodes) return std::nullopt;
  list.push_back(node);
  return node;
}

// The node of the stacks of base with one slice on top, for each slice.
inline std::optional<LowerPtr> build_slices(const Slices& slices, const LowerPtr& base,
                                            absl::InlinedVector<LowerPtr, kMaxInternedSlicesNodes>& list) {
  std::size_t j = slices[0].size();
  for (const auto& s : slices) {
    std::size_t k = 0;
    while (k < j && k < s.size() && s[k] == slices[0][k]) ++k;
    j = k;
  }
  if (j > 0) {
    auto seg = intern_bounded(list, new_segment(DynStackVec::from_vec(std::vector<std::uint32_t>(
                                                    slices[0].begin(), slices[0].begin() + static_cast<std::ptrdiff_t>(j))),
                                                base));
    if (!seg) return std::nullopt;
    Slices rest;
    for (const auto& s : slices) rest.push_back(s.subspan(j));
    return build_slices(rest, *seg, list);
  }
  bool any_empty = false;
  absl::InlinedVector<std::pair<std::uint32_t, Slices>, kMaxSlices> groups;
  for (const auto& s : slices) {
    if (s.empty()) {
      any_empty = true;
      continue;
    }
    std::uint32_t top = s.back();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == top; });
    if (it == groups.end()) {
      groups.emplace_back(top, Slices());
      it = groups.end() - 1;
    }
    it->second.push_back(s.first(s.size() - 1));
  }
  if (groups.empty()) return base;
  LowerChildren children;
  for (const auto& [top, group] : groups) {
    auto c = build_slices(group, base, list);
    if (!c) return std::nullopt;
    std::uint32_t d = (*c)->max_depth();
    insert_lower_child_shared(children, top, d, std::move(*c));
  }
  auto node = intern_bounded(list, new_lower_precanonicalized(std::move(children), false));
  if (!node) return std::nullopt;
  if (any_empty) {
    node = intern_bounded(list, merge_lower(base, *node));
    if (!node) return std::nullopt;
  }
  return node;
}

}  // namespace detail

// A few short stacks, each given as a slice; nothing for no slice, more than
// 16, or a build that would intern a 97th distinct lower node.
template <class A>
std::optional<LeveledGSS<A>> from_small_stack_slices_shared_prefix(std::span<const std::span<const std::uint32_t>> slices,
                                                                   A acc) {
  if (slices.empty() || slices.size() > detail::kMaxSlices) return std::nullopt;
  absl::InlinedVector<LowerPtr, detail::kMaxInternedSlicesNodes> list;
  LowerPtr bottom = new_bottom();
  list.push_back(bottom);
  detail::Slices all(slices.begin(), slices.end());
  auto node = detail::build_slices(all, bottom, list);
  if (!node) return std::nullopt;
  return LeveledGSS<A>(new_interface<A>(std::move(*node), std::move(acc)));
}

// Every stack with state pushed on top. Shares the whole input: one new
// segment (joined onto a segment root's run) or one new branch.
template <class A>
LeveledGSS<A> push(const LeveledGSS<A>& gss, std::uint32_t state) {
  const UpperPtr<A>& r = gss.root();
  if (r->is_interface()) {
    const Interface<A>& i = r->interface();
    return LeveledGSS<A>(new_interface<A>(new_segment(DynStackVec::unit(state), i.lower), i.acc));
  }
  if (r->is_empty_gss()) return gss;
  UpperChildren<A> children;
  UpperDepthMap<A> m;
  m.insert(r->max_depth(), r);
  children.insert(state, std::move(m));
  return LeveledGSS<A>(new_branch<A>(std::move(children), std::nullopt));
}

// The accumulator every stack carries, or nothing (also for the empty GSS).
template <class A>
std::optional<A> uniform_accumulator(const LeveledGSS<A>& gss) {
  std::optional<A> candidate;
  bool agree = true;
  for_each_acc(gss, [&](const A& a) {
    if (!candidate) {
      candidate = a;
    } else if (!(a == *candidate)) {
      agree = false;
    }
  });
  if (!agree) return std::nullopt;
  return candidate;
}

// The same stacks all carrying acc; nothing unless the root is an Interface.
template <class A>
std::optional<LeveledGSS<A>> with_uniform_accumulator(const LeveledGSS<A>& gss, A acc) {
  if (!gss.root()->is_interface()) return std::nullopt;
  return LeveledGSS<A>(new_interface<A>(gss.root()->interface().lower, std::move(acc)));
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_BUILD_INSTANCES(PREFIX, A) \
  PREFIX template LeveledGSS<A> from_single_stack<A>(std::vector<std::uint32_t>, A); \
  PREFIX template LeveledGSS<A> from_stacks<A>(std::span<const std::pair<std::vector<std::uint32_t>, A>>); \
  PREFIX template LeveledGSS<A> from_sorted_unique_single_value_stacks<A>(std::span<const std::uint32_t>, A); \
  PREFIX template std::optional<LeveledGSS<A>> from_small_stack_slices_shared_prefix<A>(std::span<const std::span<const std::uint32_t>>, A); \
  PREFIX template LeveledGSS<A> push<A>(const LeveledGSS<A>&, std::uint32_t); \
  PREFIX template std::optional<A> uniform_accumulator<A>(const LeveledGSS<A>&); \
  PREFIX template std::optional<LeveledGSS<A>> with_uniform_accumulator<A>(const LeveledGSS<A>&, A);
KESTRIX_GSS_BUILD_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_BUILD_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
