// Merging of lower nodes: one canonical node for the union of two stack sets.
//
// Children under equal (top state, depth) are merged; children of different
// depth stay side by side. Two segments with a common top run keep that run
// as one segment over the merge of what lies below it: the common run is
// found by comparing the two runs from the top in one pass, so merging two
// long stacks that share most of their states costs one comparison per state
// and one rebuilt node, not one node per state.
//
// Every result is built by new_lower / new_segment, so it is canonical. The
// inputs are never changed and every untouched child is shared.
#include <vector>

#include "kestrix/glr/ds/leveled_gss/lower.h"

namespace kestrix::glr::ds::leveled_gss {

namespace {

// The segment without its top k states (0 < k <= run length).
LowerPtr below_top(const LowerPtr& seg, std::size_t k) {
  const Segment& s = seg->segment();
  std::size_t len = s.states.size();
  if (k == len) return s.base;
  if (k == 1) return segment_rest_arc(seg);
  return new_segment(s.states.take(len - k), s.base);
}

LowerDepthMap single_depth(LowerPtr node) {
  LowerDepthMap m;
  std::uint32_t d = node->max_depth();
  m.insert(d, std::move(node));
  return m;
}

LowerPtr merge_segments(const LowerPtr& a, const LowerPtr& b) {
  const Segment& sa = a->segment();
  const Segment& sb = b->segment();
  if (sa.base.same_as(sb.base) && sa.states == sb.states) return a;
  std::size_t la = sa.states.size();
  std::size_t lb = sb.states.size();
  std::size_t k = 0;
  while (k < la && k < lb && sa.states[la - 1 - k] == sb.states[lb - 1 - k]) ++k;
  if (k == 0) {
    auto [ta, ra] = segment_top_step(a);
    auto [tb, rb] = segment_top_step(b);
    LowerChildren children;
    children.insert(ta, single_depth(std::move(ra)));
    children.insert(tb, single_depth(std::move(rb)));
    return new_lower(std::move(children), false);
  }
  LowerPtr merged = merge_lower(below_top(a, k), below_top(b, k));
  std::vector<std::uint32_t> run(sa.states.begin() + (la - k), sa.states.end());
  return new_segment(DynStackVec::from_vec_as(sa.states.kind(), std::move(run)), std::move(merged));
}

LowerPtr merge_general_segment(const LowerPtr& g, const LowerPtr& s) {
  auto [t, r] = segment_top_step(s);
  LowerChildren children = g->general().children;
  std::uint32_t d = r->max_depth();
  if (const LowerDepthMap* inner = children.find(t)) {
    LowerDepthMap copy = *inner;
    if (const LowerPtr* existing = copy.find(d)) {
      LowerPtr m = merge_lower(*existing, r);
      copy.insert(d, std::move(m));
    } else {
      copy.insert(d, std::move(r));
    }
    children.insert(t, std::move(copy));
  } else {
    children.insert(t, single_depth(std::move(r)));
  }
  return new_lower(std::move(children), g->general().has_empty);
}

}  // namespace

LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b) {
  if (a.same_as(b)) return a;
  bool sa = a->is_segment();
  bool sb = b->is_segment();
  if (sa && sb) return merge_segments(a, b);
  if (!sa && !sb) {
    LowerChildren children = merge_children(a->general().children, b->general().children);
    return new_lower(std::move(children), a->general().has_empty || b->general().has_empty);
  }
  return sa ? merge_general_segment(b, a) : merge_general_segment(a, b);
}

LowerChildren merge_children(const LowerChildren& a, const LowerChildren& b) {
  if (a.same_large_root(b)) return a;
  LowerChildren result = a;
  b.for_each([&](std::uint32_t state, const LowerDepthMap& mb) {
    const LowerDepthMap* existing = result.find(state);
    if (!existing) {
      result.insert(state, mb);
      return;
    }
    LowerDepthMap copy = *existing;
    mb.for_each([&](std::uint32_t d, const LowerPtr& c) {
      if (const LowerPtr* e = copy.find(d)) {
        LowerPtr m = merge_lower(*e, c);
        copy.insert(d, std::move(m));
      } else {
        copy.insert(d, c);
      }
    });
    result.insert(state, std::move(copy));
  });
  return result;
}

std::optional<LowerPtr> find_equal_lower_child(const LowerChildren& children, std::uint32_t depth,
                                               const LowerPtr& candidate) {
  std::optional<LowerPtr> found;
  children.all_of([&](std::uint32_t, const LowerDepthMap& m) {
    const LowerPtr* c = m.find(depth);
    if (c && (c->same_as(candidate) || lower_eq(*c, candidate))) {
      found = *c;
      return false;
    }
    return true;
  });
  return found;
}

void insert_lower_child_shared(LowerChildren& children, std::uint32_t state, std::uint32_t depth, LowerPtr child) {
  LowerPtr shared = child;
  if (auto f = find_equal_lower_child(children, depth, child)) shared = std::move(*f);
  const LowerDepthMap* inner = children.find(state);
  if (!inner) {
    LowerDepthMap m;
    m.insert(depth, std::move(shared));
    children.insert(state, std::move(m));
    return;
  }
  LowerDepthMap copy = *inner;
  if (const LowerPtr* existing = copy.find(depth)) {
    LowerPtr merged = merge_lower(*existing, shared);
    std::uint32_t md = merged->max_depth();
    if (auto f = find_equal_lower_child(children, md, merged)) merged = std::move(*f);
    copy.insert(depth, std::move(merged));
  } else {
    copy.insert(depth, std::move(shared));
  }
  children.insert(state, std::move(copy));
}

}  // namespace kestrix::glr::ds::leveled_gss
