// Test helpers for GSS values: a plain model (stack -> accumulator pairs) and
// a checker of the canonical form.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::glr::ds::leveled_gss::testing {

using accumulator::StateTerminal;
using accumulator::TerminalsDisallowed;
using TD = TerminalsDisallowed;
using Gss = LeveledGSS<TD>;
using Stack = std::vector<std::uint32_t>;
using AccSet = std::set<StateTerminal>;
// The plain model: each stack, bottom first, with the set of its pairs.
using Model = std::map<Stack, AccSet>;

inline TD td(const std::vector<StateTerminal>& pairs) {
  TD t;
  for (auto [s, x] : pairs) t = t.with_insert(s, x);
  return t;
}
inline AccSet acc_set(const TD& t) {
  auto p = t.pairs();
  return AccSet(p.begin(), p.end());
}

// The GSS's stacks; a stack reached along several paths carries the union of
// its paths' accumulators.
inline Model model_of(const Gss& g) {
  Model m;
  auto stacks = to_stacks(g, 1u << 22);
  EXPECT_TRUE(stacks.has_value());
  for (auto& [s, a] : *stacks) {
    AccSet add = acc_set(a);
    m[s].insert(add.begin(), add.end());
  }
  return m;
}

inline Model model_from_pairs(const std::vector<std::pair<Stack, TD>>& pairs) {
  Model m;
  for (const auto& [s, a] : pairs) {
    AccSet add = acc_set(a);
    m[s].insert(add.begin(), add.end());
  }
  return m;
}

inline Model model_union(Model a, const Model& b) {
  for (const auto& [s, acc] : b) a[s].insert(acc.begin(), acc.end());
  return a;
}

// Checks the invariants every builder restores; returns the first violation
// found, or "" when there is none. promoted: also require that no branch
// could have been promoted.
template <class A>
std::string canonical_violation(const LeveledGSS<A>& g, bool promoted) {
  absl::flat_hash_set<const void*> seen;
  std::vector<const UpperNode<A>*> uppers{g.root().get()};
  std::vector<const LowerNode*> lowers;
  while (!uppers.empty()) {
    const UpperNode<A>* u = uppers.back();
    uppers.pop_back();
    if (!seen.insert(u).second) continue;
    if (u->is_interface()) {
      lowers.push_back(u->interface().lower.get());
      continue;
    }
    const Branch<A>& b = u->branch();
    std::uint32_t deepest = 0;
    bool any = false;
    bool all_interfaces = true;
    std::set<std::size_t> accs;
    std::vector<A> distinct;
    auto note = [&](const A& a) {
      for (const A& d : distinct) {
        if (d == a) return;
      }
      distinct.push_back(a);
    };
    if (b.empty_acc) note(*b.empty_acc);
    std::string bad;
    b.children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
      if (m.empty()) bad = "branch key without children";
      m.for_each([&](std::uint32_t d, const UpperPtr<A>& c) {
        if (c->max_depth() != d) bad = "upper child filed under a wrong depth";
        any = true;
        deepest = std::max(deepest, c->max_depth());
        if (c->is_interface()) {
          note(c->interface().acc);
        } else {
          all_interfaces = false;
        }
        uppers.push_back(c.get());
      });
    });
    if (!bad.empty()) return bad;
    if (b.max_depth != (any ? deepest + 1 : 0)) return "branch max_depth is not exact";
    bool is_empty_gss = !any && !b.empty_acc;
    if (promoted && !is_empty_gss && all_interfaces && distinct.size() == 1) return "branch left unpromoted";
  }
  while (!lowers.empty()) {
    const LowerNode* n = lowers.back();
    lowers.pop_back();
    if (!seen.insert(n).second) continue;
    if (n->is_segment()) {
      const Segment& s = n->segment();
      if (s.states.empty()) return "empty segment";
      if (s.base->is_segment()) return "segment over a segment";
      if (s.run_len != s.states.size()) return "segment run_len is not exact";
      if (s.max_depth != s.base->max_depth() + s.states.size()) return "segment max_depth is not exact";
      lowers.push_back(s.base.get());
      continue;
    }
    const General& gn = n->general();
    std::uint32_t deepest = 0;
    bool any = false;
    std::string bad;
    std::vector<LowerPtr> kept;
    gn.children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
      if (m.empty()) bad = "lower key without children";
      m.for_each([&](std::uint32_t d, const LowerPtr& c) {
        if (c->max_depth() != d) bad = "lower child filed under a wrong depth";
        any = true;
        deepest = std::max(deepest, c->max_depth());
        for (const LowerPtr& k : kept) {
          if (!k.same_as(c) && k->max_depth() == d && lower_eq(k, c)) bad = "equal children not shared";
        }
        kept.push_back(c);
        lowers.push_back(c.get());
      });
    });
    if (!bad.empty()) return bad;
    if (gn.max_depth != (any ? deepest + 1 : 0)) return "lower max_depth is not exact";
    if (!gn.has_empty && gn.children.size() == 1 && gn.children.only().second->size() == 1) {
      return "linear General node instead of a segment";
    }
  }
  return "";
}

}  // namespace kestrix::glr::ds::leveled_gss::testing
