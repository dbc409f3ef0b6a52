// Canonical constructors of lower nodes.
//
// They keep the lower level canonical: every node stores its exact max depth;
// a node that is one linear step (one key, one child, no empty stack) is a
// segment, joined onto the run below when that is a segment too, so a linear
// stretch of any length is one node; equal children of one node share one
// pointer (new_lower's sharing pass). They never merge and never promote.
//
// Cost: new_lower's sharing pass buckets the kept children by depth and a
// hash of their own fields, so a node of k children costs O(k) hashing plus a
// structural comparison only between likely equals (pointer first); joining
// runs copies the two runs once (Plain) and is free for an empty side
// (Shared). Tricky: a run of no states over a base is the base itself, so no
// segment is ever empty whatever a caller passes.
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/lower.h"

namespace kestrix::glr::ds::leveled_gss {

LowerPtr new_segment(DynStackVec states, LowerPtr base) {
  // A run of no states over base stands for base's stacks: no segment is
  // ever built empty.
  if (states.empty()) return base;
  Segment s;
  if (base->is_segment()) {
    const Segment& below = base->segment();
    s.states = DynStackVec::try_append(below.states, states);
    s.base = below.base;
  } else {
    s.states = std::move(states);
    s.base = std::move(base);
  }
  const LowerPtr& floor = s.base;
  std::uint64_t floor_run = floor->is_segment() ? floor->segment().run_len : 0;
  s.run_len = s.states.size() + floor_run;
  s.max_depth = floor->max_depth() + static_cast<std::uint32_t>(s.states.size());
  return LowerPtr::make(std::move(s));
}

namespace {

std::uint32_t depth_over(const LowerChildren& children) {
  bool any = false;
  std::uint32_t deepest = 0;
  children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
    m.for_each([&](std::uint32_t, const LowerPtr& c) {
      any = true;
      deepest = std::max(deepest, c->max_depth());
    });
  });
  return any ? deepest + 1 : 0;
}

}  // namespace

LowerPtr new_lower_precanonicalized(LowerChildren children, bool has_empty) {
  if (!has_empty && children.size() == 1) {
    auto [state, inner] = children.only();
    if (inner->size() == 1) {
      LowerPtr child = *inner->only().second;
      return new_segment(DynStackVec::unit(state), std::move(child));
    }
  }
  General g;
  g.max_depth = depth_over(children);
  g.children = std::move(children);
  g.has_empty = has_empty;
  return LowerPtr::make(std::move(g));
}

LowerPtr new_lower(LowerChildren children, bool has_empty) {
  if (children.size() >= 2) {
    std::vector<std::pair<std::uint32_t, LowerDepthMap>> keys;
    children.for_each([&](std::uint32_t k, const LowerDepthMap& m) { keys.emplace_back(k, m); });
    // The children kept so far, bucketed by (depth, shape hash): equal nodes
    // share a bucket, so each child is compared only with its likely equals,
    // and a bucket keeps meeting order, so the first equal one wins.
    absl::flat_hash_map<std::pair<std::uint32_t, std::uint64_t>, absl::InlinedVector<LowerPtr, 1>> seen;
    for (auto& [k, inner] : keys) {
      bool changed = false;
      std::vector<std::pair<std::uint32_t, LowerPtr>> entries;
      inner.for_each([&](std::uint32_t d, const LowerPtr& c) { entries.emplace_back(d, c); });
      for (auto& [d, c] : entries) {
        auto& bucket = seen[std::make_pair(d, lower_shape_hash(*c))];
        bool found = false;
        for (const LowerPtr& sn : bucket) {
          if (sn.same_as(c)) {
            found = true;
            break;
          }
          if (lower_eq(sn, c)) {
            inner.insert(d, sn);
            changed = true;
            found = true;
            break;
          }
        }
        if (!found) bucket.push_back(c);
      }
      if (changed) children.insert(k, std::move(inner));
    }
  }
  return new_lower_precanonicalized(std::move(children), has_empty);
}

LowerPtr new_bottom() { return new_lower_precanonicalized(LowerChildren(), true); }

std::optional<std::pair<std::uint32_t, LowerPtr>> nonempty_deterministic_top_step(const LowerPtr& node) {
  if (node->is_segment()) {
    if (node->segment().states.empty()) return std::nullopt;
    return segment_top_step(node);
  }
  const General& g = node->general();
  if (g.has_empty || g.children.size() != 1) return std::nullopt;
  auto [state, inner] = g.children.only();
  if (inner->size() != 1) return std::nullopt;
  return std::make_pair(state, *inner->only().second);
}

SharedPrefix shared_nonempty_deterministic_prefix(const LowerPtr& a, const LowerPtr& b) {
  SharedPrefix out{{}, a, b};
  while (true) {
    // Within two segments the common run is found by comparing the runs
    // directly, without building a rest node per state.
    if (out.rest_a->is_segment() && out.rest_b->is_segment()) {
      const Segment& sa = out.rest_a->segment();
      const Segment& sb = out.rest_b->segment();
      std::size_t la = sa.states.size();
      std::size_t lb = sb.states.size();
      std::size_t k = 0;
      while (k < la && k < lb && sa.states[la - 1 - k] == sb.states[lb - 1 - k]) ++k;
      if (k == 0) return out;
      for (std::size_t i = 0; i < k; ++i) out.prefix.push_back(sa.states[la - 1 - i]);
      LowerPtr na = k == la ? sa.base : new_segment(sa.states.take(la - k), sa.base);
      LowerPtr nb = k == lb ? sb.base : new_segment(sb.states.take(lb - k), sb.base);
      out.rest_a = std::move(na);
      out.rest_b = std::move(nb);
      continue;
    }
    auto sa = nonempty_deterministic_top_step(out.rest_a);
    if (!sa) return out;
    auto sb = nonempty_deterministic_top_step(out.rest_b);
    if (!sb || sa->first != sb->first) return out;
    out.prefix.push_back(sa->first);
    out.rest_a = std::move(sa->second);
    out.rest_b = std::move(sb->second);
  }
}

}  // namespace kestrix::glr::ds::leveled_gss
