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
// inputs are never changed and every untouched child is shared. The walk runs
// over an explicit task stack with a memo of node pairs, so merging is linear
// in the distinct pairs met and never recurses, whatever the depth.
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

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

// One pending merge of the explicit evaluation: the merges of child pairs it
// needs, in order, and what it has got back so far.
struct MergeTask {
  enum class Kind { SegSeg, GenGen, GenSeg };
  LowerPtr x;  // the pair as asked (memo key)
  LowerPtr y;
  Kind kind;
  LowerPtr a;  // GenSeg: the General node; otherwise x
  LowerPtr b;  // GenSeg: the segment; otherwise y
  DynStackVec run;        // SegSeg: the common top run, bottom first
  std::uint32_t top = 0;  // GenSeg: the segment's top state
  LowerPtr below;         // GenSeg: the node under it
  std::vector<std::pair<LowerPtr, LowerPtr>> needs;
  std::vector<LowerPtr> got;
};

// GenGen: the child pairs under equal (state, depth), in the order in which
// the union of the two child maps meets them.
void plan_children(const LowerChildren& a, const LowerChildren& b, std::vector<std::pair<LowerPtr, LowerPtr>>& needs) {
  if (a.same_large_root(b)) return;
  b.for_each([&](std::uint32_t state, const LowerDepthMap& mb) {
    const LowerDepthMap* ma = a.find(state);
    if (!ma) return;
    mb.for_each([&](std::uint32_t d, const LowerPtr& c) {
      if (const LowerPtr* e = ma->find(d)) needs.emplace_back(*e, c);
    });
  });
}

// The union of two child maps, the merged pairs taken from merged in plan
// order.
LowerChildren union_children(const LowerChildren& a, const LowerChildren& b, const std::vector<LowerPtr>& merged) {
  if (a.same_large_root(b)) return a;
  LowerChildren result = a;
  std::size_t next = 0;
  b.for_each([&](std::uint32_t state, const LowerDepthMap& mb) {
    const LowerDepthMap* existing = result.find(state);
    if (!existing) {
      result.insert(state, mb);
      return;
    }
    LowerDepthMap copy = *existing;
    mb.for_each([&](std::uint32_t d, const LowerPtr& c) {
      if (copy.find(d)) {
        copy.insert(d, merged[next++]);
      } else {
        copy.insert(d, c);
      }
    });
    result.insert(state, std::move(copy));
  });
  return result;
}

LowerPtr finish(MergeTask& t) {
  switch (t.kind) {
    case MergeTask::Kind::SegSeg: return new_segment(std::move(t.run), std::move(t.got[0]));
    case MergeTask::Kind::GenGen:
      return new_lower(union_children(t.a->general().children, t.b->general().children, t.got),
                       t.a->general().has_empty || t.b->general().has_empty);
    case MergeTask::Kind::GenSeg: {
      const General& g = t.a->general();
      LowerChildren children = g.children;
      std::uint32_t d = t.below->max_depth();
      if (const LowerDepthMap* inner = children.find(t.top)) {
        LowerDepthMap copy = *inner;
        copy.insert(d, t.got.empty() ? t.below : t.got[0]);
        children.insert(t.top, std::move(copy));
      } else {
        children.insert(t.top, single_depth(t.below));
      }
      return new_lower(std::move(children), g.has_empty);
    }
  }
  return t.a;
}

}  // namespace

// Evaluated over an explicit task stack with a memo of node pairs (which also
// holds both nodes, so no address is reused while the memo lives): merging
// structures of any depth never recurses, and a pair reached along several
// paths is merged once.
LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b) {
  if (a.same_as(b)) return a;
  struct Memo {
    LowerPtr x;
    LowerPtr y;
    LowerPtr result;
  };
  absl::flat_hash_map<std::pair<const LowerNode*, const LowerNode*>, Memo> memo;
  std::vector<MergeTask> tasks;
  // The result at once, or a pushed task that will produce it.
  auto start = [&](const LowerPtr& x, const LowerPtr& y) -> std::optional<LowerPtr> {
    if (x.same_as(y)) return x;
    if (auto it = memo.find(std::make_pair(x.get(), y.get())); it != memo.end()) return it->second.result;
    bool sx = x->is_segment();
    bool sy = y->is_segment();
    if (sx && sy) {
      const Segment& ga = x->segment();
      const Segment& gb = y->segment();
      if (ga.base.same_as(gb.base) && ga.states == gb.states) return x;
      std::size_t la = ga.states.size();
      std::size_t lb = gb.states.size();
      std::size_t k = 0;
      while (k < la && k < lb && ga.states[la - 1 - k] == gb.states[lb - 1 - k]) ++k;
      if (k == 0) {
        auto [ta, ra] = segment_top_step(x);
        auto [tb, rb] = segment_top_step(y);
        LowerChildren children;
        children.insert(ta, single_depth(std::move(ra)));
        children.insert(tb, single_depth(std::move(rb)));
        LowerPtr out = new_lower(std::move(children), false);
        memo.insert_or_assign(std::make_pair(x.get(), y.get()), Memo{x, y, out});
        return out;
      }
      MergeTask t{x, y, MergeTask::Kind::SegSeg, x, y, {}, 0, {}, {}, {}};
      t.run = DynStackVec::from_vec_as(
          ga.states.kind(),
          std::vector<std::uint32_t>(ga.states.begin() + static_cast<std::ptrdiff_t>(la - k), ga.states.end()));
      t.needs.emplace_back(below_top(x, k), below_top(y, k));
      tasks.push_back(std::move(t));
      return std::nullopt;
    }
    if (!sx && !sy) {
      MergeTask t{x, y, MergeTask::Kind::GenGen, x, y, {}, 0, {}, {}, {}};
      plan_children(x->general().children, y->general().children, t.needs);
      tasks.push_back(std::move(t));
      return std::nullopt;
    }
    const LowerPtr& g = sx ? y : x;
    const LowerPtr& s = sx ? x : y;
    auto [top, below] = segment_top_step(s);
    MergeTask t{x, y, MergeTask::Kind::GenSeg, g, s, {}, top, below, {}, {}};
    if (const LowerDepthMap* inner = g->general().children.find(top)) {
      if (const LowerPtr* e = inner->find(below->max_depth())) t.needs.emplace_back(*e, below);
    }
    tasks.push_back(std::move(t));
    return std::nullopt;
  };
  std::optional<LowerPtr> ret = start(a, b);
  while (!tasks.empty()) {
    MergeTask& t = tasks.back();
    if (ret) {
      t.got.push_back(std::move(*ret));
      ret.reset();
    }
    if (t.got.size() < t.needs.size()) {
      std::pair<LowerPtr, LowerPtr> next = t.needs[t.got.size()];
      ret = start(next.first, next.second);  // may push a task; t is not used after this
      continue;
    }
    LowerPtr out = finish(t);
    memo.insert_or_assign(std::make_pair(t.x.get(), t.y.get()), Memo{t.x, t.y, out});
    tasks.pop_back();
    ret = std::move(out);
  }
  return *ret;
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
