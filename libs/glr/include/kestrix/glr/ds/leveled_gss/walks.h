// Read-only walks over a GSS: accumulators, concrete stacks, top states and
// single paths.
//
// Every walk runs over an explicit work list, never the call stack, so a GSS
// of any depth is safe. Orders follow storage order (insertion order of small
// maps, ascending keys of large ones); callers needing another order sort.
//
// for_each_acc enters each distinct upper node once (a visited set by node
// address), so its cost is linear in the upper nodes. The stack enumeration
// has no visited set: it reports one stack per path, bounded by a stack count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/upper.h"

namespace kestrix::glr::ds::leveled_gss {

// Calls visit(const A&) once per accumulator stored in a distinct upper node,
// depth first in pre-order: a branch's empty-stack accumulator before its
// children. Lower nodes are never entered.
template <class A, class F>
void for_each_acc(const LeveledGSS<A>& gss, F&& visit) {
  absl::flat_hash_set<const UpperNode<A>*> visited;
  std::vector<const UpperNode<A>*> work{gss.root().get()};
  std::vector<const UpperNode<A>*> kids;
  while (!work.empty()) {
    const UpperNode<A>* n = work.back();
    work.pop_back();
    if (!visited.insert(n).second) continue;
    if (n->is_interface()) {
      visit(n->interface().acc);
      continue;
    }
    const Branch<A>& b = n->branch();
    if (b.empty_acc) visit(*b.empty_acc);
    kids.clear();
    b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { kids.push_back(c.get()); });
    });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back(*it);
  }
}

// True when pred(const A&) holds for every accumulator met; stops at the
// first failure. No visited set: a shared node is tested once per path.
template <class A, class P>
bool all_accs_satisfy(const LeveledGSS<A>& gss, P&& pred) {
  std::vector<const UpperNode<A>*> work{gss.root().get()};
  std::vector<const UpperNode<A>*> kids;
  while (!work.empty()) {
    const UpperNode<A>* n = work.back();
    work.pop_back();
    if (n->is_interface()) {
      if (!pred(n->interface().acc)) return false;
      continue;
    }
    const Branch<A>& b = n->branch();
    if (b.empty_acc && !pred(*b.empty_acc)) return false;
    kids.clear();
    b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { kids.push_back(c.get()); });
    });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back(*it);
  }
  return true;
}

using PathBuffer = absl::InlinedVector<std::uint32_t, 64>;

// Calls visit(const PathBuffer& top_first, const A& acc) per stack (per path),
// depth first in pre-order. Returns true when every stack was visited; false
// as soon as a (limit + 1)-th stack is reached, after exactly limit visits.
template <class A, class F>
bool for_each_stack_top_first_bounded(const LeveledGSS<A>& gss, std::size_t limit, F&& visit) {
  struct Task {
    const UpperNode<A>* upper;  // or null for a lower task
    const LowerNode* lower;
    const A* acc;
    std::size_t keep;  // buffer length to restore before the step
    std::optional<std::uint32_t> state;  // pushed before visiting the node
  };
  PathBuffer buffer;
  std::size_t count = 0;
  std::vector<Task> work;
  work.push_back(Task{gss.root().get(), nullptr, nullptr, 0, std::nullopt});
  std::vector<Task> kids;
  auto end_step = [&](const A& acc) {
    if (count >= limit) return false;
    ++count;
    visit(static_cast<const PathBuffer&>(buffer), acc);
    return true;
  };
  while (!work.empty()) {
    Task t = work.back();
    work.pop_back();
    buffer.resize(t.keep);
    if (t.state) buffer.push_back(*t.state);
    kids.clear();
    if (t.upper) {
      if (t.upper->is_interface()) {
        const Interface<A>& i = t.upper->interface();
        kids.push_back(Task{nullptr, i.lower.get(), &i.acc, buffer.size(), std::nullopt});
      } else {
        const Branch<A>& b = t.upper->branch();
        if (b.empty_acc && !end_step(*b.empty_acc)) return false;
        b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& m) {
          m.for_each([&](std::uint32_t, const UpperPtr<A>& c) {
            kids.push_back(Task{c.get(), nullptr, nullptr, buffer.size(), s});
          });
        });
      }
    } else if (t.lower->is_segment()) {
      const Segment& seg = t.lower->segment();
      for (std::size_t i = seg.states.size(); i-- > 0;) buffer.push_back(seg.states[i]);
      kids.push_back(Task{nullptr, seg.base.get(), t.acc, buffer.size(), std::nullopt});
    } else {
      const General& g = t.lower->general();
      if (g.has_empty && !end_step(*t.acc)) return false;
      g.children.for_each([&](std::uint32_t s, const LowerDepthMap& m) {
        m.for_each([&](std::uint32_t, const LowerPtr& c) {
          kids.push_back(Task{nullptr, c.get(), t.acc, buffer.size(), s});
        });
      });
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back(*it);
  }
  return true;
}

// Every stack as (states bottom first, accumulator), in visit order, while
// there are at most limit of them.
template <class A>
std::optional<std::vector<std::pair<std::vector<std::uint32_t>, A>>> to_stacks(const LeveledGSS<A>& gss,
                                                                              std::size_t limit) {
  std::vector<std::pair<std::vector<std::uint32_t>, A>> out;
  bool all = for_each_stack_top_first_bounded(gss, limit, [&](const PathBuffer& top_first, const A& acc) {
    out.emplace_back(std::vector<std::uint32_t>(top_first.rbegin(), top_first.rend()), acc);
  });
  if (!all) return std::nullopt;
  return out;
}

// The top state when every stack is non-empty and all share it.
template <class A>
std::optional<std::uint32_t> single_exclusive_top_value(const LeveledGSS<A>& gss) {
  const UpperPtr<A>& r = gss.root();
  if (!r->is_interface()) {
    const Branch<A>& b = r->branch();
    if (b.empty_acc || b.children.size() != 1) return std::nullopt;
    return b.children.only().first;
  }
  const LowerPtr& l = r->interface().lower;
  if (l->is_segment()) return segment_top_value(l);
  const General& g = l->general();
  if (g.has_empty || g.children.size() != 1) return std::nullopt;
  return g.children.only().first;
}

// The top state when the GSS has exactly one, the empty stack aside.
template <class A>
std::optional<std::uint32_t> single_top_value(const LeveledGSS<A>& gss) {
  return single_child_key<A>(gss.root());
}

// The floor (bottom node) of the only stack under an Interface root.
template <class A>
std::optional<LowerPtr> single_path_terminal_floor(const LeveledGSS<A>& gss) {
  const UpperPtr<A>& r = gss.root();
  if (!r->is_interface()) return std::nullopt;
  const LowerNode* n = r->interface().lower.get();
  const LowerPtr* holder = &r->interface().lower;
  while (true) {
    if (n->is_segment()) {
      holder = &n->segment().base;
      n = holder->get();
      continue;
    }
    const General& g = n->general();
    if (g.has_empty) {
      if (!g.children.empty()) return std::nullopt;
      return *holder;
    }
    if (g.children.size() != 1) return std::nullopt;
    const LowerDepthMap* inner = g.children.only().second;
    if (inner->size() != 1) return std::nullopt;
    holder = inner->only().second;
    n = holder->get();
  }
}

// The only stack, top first, with its accumulator; nothing unless the GSS
// holds exactly one stack.
template <class A, std::size_t N = 16>
std::optional<std::pair<absl::InlinedVector<std::uint32_t, N>, A>> single_path_top_first_and_acc(
    const LeveledGSS<A>& gss) {
  absl::InlinedVector<std::uint32_t, N> out;
  const UpperNode<A>* u = gss.root().get();
  while (!u->is_interface()) {
    const Branch<A>& b = u->branch();
    if (b.empty_acc || b.children.size() != 1) return std::nullopt;
    auto [s, inner] = b.children.only();
    if (inner->size() != 1) return std::nullopt;
    out.push_back(s);
    u = inner->only().second->get();
  }
  const LowerNode* n = u->interface().lower.get();
  while (true) {
    if (n->is_segment()) {
      const Segment& seg = n->segment();
      for (std::size_t i = seg.states.size(); i-- > 0;) out.push_back(seg.states[i]);
      n = seg.base.get();
      continue;
    }
    const General& g = n->general();
    if (g.has_empty) {
      if (!g.children.empty()) return std::nullopt;
      return std::make_pair(std::move(out), u->interface().acc);
    }
    if (g.children.size() != 1) return std::nullopt;
    auto [s, inner] = g.children.only();
    if (inner->size() != 1) return std::nullopt;
    out.push_back(s);
    n = inner->only().second->get();
  }
}

// Calls visit(std::size_t length) per stack (per path), in the order of
// for_each_stack_top_first_bounded, with the same bound and result.
template <class A, class F>
bool for_each_stack_len_bounded(const LeveledGSS<A>& gss, std::size_t limit, F&& visit) {
  struct Task {
    const UpperNode<A>* upper;  // or null for a lower task
    const LowerNode* lower;
    std::size_t length;
  };
  std::size_t count = 0;
  std::vector<Task> work{Task{gss.root().get(), nullptr, 0}};
  std::vector<Task> kids;
  auto end_step = [&](std::size_t length) {
    if (count >= limit) return false;
    ++count;
    visit(length);
    return true;
  };
  while (!work.empty()) {
    Task t = work.back();
    work.pop_back();
    kids.clear();
    if (t.upper) {
      if (t.upper->is_interface()) {
        kids.push_back(Task{nullptr, t.upper->interface().lower.get(), t.length});
      } else {
        const Branch<A>& b = t.upper->branch();
        if (b.empty_acc && !end_step(t.length)) return false;
        b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
          m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { kids.push_back(Task{c.get(), nullptr, t.length + 1}); });
        });
      }
    } else {
      const LowerNode* n = t.lower;
      std::size_t length = t.length;
      while (n->is_segment()) {
        length += n->segment().states.size();
        n = n->segment().base.get();
      }
      const General& g = n->general();
      if (g.has_empty && !end_step(length)) return false;
      g.children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
        m.for_each([&](std::uint32_t, const LowerPtr& c) { kids.push_back(Task{nullptr, c.get(), length + 1}); });
      });
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back(*it);
  }
  return true;
}

// min(a + b, cap), the sum saturating instead of wrapping.
inline std::size_t capped_add(std::size_t a, std::size_t b, std::size_t cap) {
  std::size_t sum = a + b < a ? static_cast<std::size_t>(-1) : a + b;
  return sum < cap ? sum : cap;
}

namespace detail {

// The capped number of stacks below a lower node; each distinct node is
// counted once (memo), evaluated over an explicit frame stack. A segment has
// the count of its base.
inline std::size_t count_lower(const LowerNode* root, std::size_t limit,
                               absl::flat_hash_map<const LowerNode*, std::size_t>& memo) {
  struct Frame {
    const LowerNode* node;
    std::vector<const LowerNode*> kids;
    std::size_t next;
    std::size_t sum;
  };
  std::vector<Frame> frames;
  auto start = [&](const LowerNode* n) -> std::optional<std::size_t> {
    while (n->is_segment()) n = n->segment().base.get();
    if (auto it = memo.find(n); it != memo.end()) return it->second;
    const General& g = n->general();
    Frame f{n, {}, 0, capped_add(0, g.has_empty ? 1 : 0, limit)};
    g.children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
      m.for_each([&](std::uint32_t, const LowerPtr& c) { f.kids.push_back(c.get()); });
    });
    if (f.kids.empty() || f.sum == limit) {
      memo.insert_or_assign(n, f.sum);
      return f.sum;
    }
    frames.push_back(std::move(f));
    return std::nullopt;
  };
  std::optional<std::size_t> ret = start(root);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (ret) {
      f.sum = capped_add(f.sum, *ret, limit);
      ret.reset();
    }
    if (f.sum < limit && f.next < f.kids.size()) {
      const LowerNode* kid = f.kids[f.next++];
      ret = start(kid);  // may push a frame; f is not used after this
      continue;
    }
    memo.insert_or_assign(f.node, f.sum);
    ret = f.sum;
    frames.pop_back();
  }
  return *ret;
}

}  // namespace detail

// min(number of stacks, limit), counted per path; the work grows with the
// distinct nodes met before the limit, not with the number of paths.
template <class A>
std::size_t path_count_at_most(const LeveledGSS<A>& gss, std::size_t limit) {
  if (limit == 0 || gss.is_empty()) return 0;
  absl::flat_hash_map<const LowerNode*, std::size_t> lower_memo;
  absl::flat_hash_map<const UpperNode<A>*, std::size_t> upper_memo;
  struct Frame {
    const UpperNode<A>* node;
    std::vector<const UpperNode<A>*> kids;
    std::size_t next;
    std::size_t sum;
  };
  std::vector<Frame> frames;
  auto start = [&](const UpperNode<A>* n) -> std::optional<std::size_t> {
    if (auto it = upper_memo.find(n); it != upper_memo.end()) return it->second;
    if (n->is_interface()) {
      std::size_t c = detail::count_lower(n->interface().lower.get(), limit, lower_memo);
      upper_memo.insert_or_assign(n, c);
      return c;
    }
    const Branch<A>& b = n->branch();
    Frame f{n, {}, 0, capped_add(0, b.empty_acc ? 1 : 0, limit)};
    b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { f.kids.push_back(c.get()); });
    });
    if (f.kids.empty() || f.sum == limit) {
      upper_memo.insert_or_assign(n, f.sum);
      return f.sum;
    }
    frames.push_back(std::move(f));
    return std::nullopt;
  };
  std::optional<std::size_t> ret = start(gss.root().get());
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (ret) {
      f.sum = capped_add(f.sum, *ret, limit);
      ret.reset();
    }
    if (f.sum < limit && f.next < f.kids.size()) {
      const UpperNode<A>* kid = f.kids[f.next++];
      ret = start(kid);  // may push a frame; f is not used after this
      continue;
    }
    upper_memo.insert_or_assign(f.node, f.sum);
    ret = f.sum;
    frames.pop_back();
  }
  return *ret;
}

// min(number of distinct nodes, limit): every upper node, then every lower
// node (a segment counts once, whatever its run), each counted once.
template <class A>
std::size_t node_count_at_most(const LeveledGSS<A>& gss, std::size_t limit) {
  if (limit == 0 || gss.is_empty()) return 0;
  absl::flat_hash_set<const void*> seen;
  std::size_t count = 0;
  std::vector<const UpperNode<A>*> uppers{gss.root().get()};
  std::vector<const LowerNode*> lowers;
  while (!uppers.empty()) {
    const UpperNode<A>* u = uppers.back();
    uppers.pop_back();
    if (!seen.insert(u).second) continue;
    if (++count == limit) return limit;
    if (u->is_interface()) {
      lowers.push_back(u->interface().lower.get());
      continue;
    }
    u->branch().children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { uppers.push_back(c.get()); });
    });
  }
  while (!lowers.empty()) {
    const LowerNode* n = lowers.back();
    lowers.pop_back();
    if (!seen.insert(n).second) continue;
    if (++count == limit) return limit;
    if (n->is_segment()) {
      lowers.push_back(n->segment().base.get());
      continue;
    }
    n->general().children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
      m.for_each([&](std::uint32_t, const LowerPtr& c) { lowers.push_back(c.get()); });
    });
  }
  return count;
}

// Calls visit(state) once per top state, in map order; the empty stack has
// none.
template <class A, class F>
void for_each_top_value(const LeveledGSS<A>& gss, F&& visit) {
  for (std::uint32_t s : children_keys<A>(gss.root())) visit(s);
}

// The accumulator of the only stack under an Interface root.
template <class A>
std::optional<A> single_path_acc(const LeveledGSS<A>& gss) {
  if (!single_path_terminal_floor(gss)) return std::nullopt;
  return gss.root()->interface().acc;
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_WALKS_INSTANCES(PREFIX, A) \
  PREFIX template std::optional<std::vector<std::pair<std::vector<std::uint32_t>, A>>> to_stacks<A>(const LeveledGSS<A>&, std::size_t); \
  PREFIX template std::optional<std::uint32_t> single_exclusive_top_value<A>(const LeveledGSS<A>&); \
  PREFIX template std::optional<std::uint32_t> single_top_value<A>(const LeveledGSS<A>&); \
  PREFIX template std::optional<LowerPtr> single_path_terminal_floor<A>(const LeveledGSS<A>&); \
  PREFIX template std::size_t path_count_at_most<A>(const LeveledGSS<A>&, std::size_t); \
  PREFIX template std::size_t node_count_at_most<A>(const LeveledGSS<A>&, std::size_t); \
  PREFIX template std::optional<A> single_path_acc<A>(const LeveledGSS<A>&);
KESTRIX_GSS_WALKS_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_WALKS_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
