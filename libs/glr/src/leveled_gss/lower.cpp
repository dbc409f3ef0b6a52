// Lower nodes: accessors, structural equality and iterative destruction.
//
// Equality walks both structures in step over an explicit work list of node
// pairs, each pair expanded once (a memo of pairs met), so equal DAGs with
// heavy sharing compare in time linear in their distinct pairs and a chain of
// any depth never recurses. The answer is the conjunction of every local
// comparison, so the order of the work list does not matter.
//
// Destruction: releasing a node may release a long chain below it. The
// destructor moves the node's child pointers into a local list and, for each
// one it holds alone, detaches that node's children in turn before letting it
// go; the nodes then die childless, one level deep.
#include "kestrix/glr/ds/leveled_gss/lower.h"

#include <vector>

#include <absl/container/flat_hash_set.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/stop.h"

namespace kestrix::glr::ds::leveled_gss {

void LowerNode::detach_children(absl::InlinedVector<LowerPtr, 8>& out) {
  if (auto* s = std::get_if<Segment>(&v)) {
    if (s->base) out.push_back(std::move(s->base));
    if (LowerPtr r = s->rest.take()) out.push_back(std::move(r));
    return;
  }
  General& g = std::get<General>(v);
  if (g.children.empty()) return;
  g.children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
    m.for_each([&](std::uint32_t, const LowerPtr& c) { out.push_back(c); });
  });
  g.children = LowerChildren();
}

LowerNode::~LowerNode() {
  absl::InlinedVector<LowerPtr, 8> pending;
  detach_children(pending);
  while (!pending.empty()) {
    LowerPtr p = std::move(pending.back());
    pending.pop_back();
    if (LowerNode* n = p.get_mut()) n->detach_children(pending);
  }
}

std::uint32_t segment_top_value(const LowerPtr& node) {
  if (!node->is_segment()) base::stop("segment_top_value called on General");
  const Segment& s = node->segment();
  if (s.states.empty()) base::fail_internal_invariant("empty segment");
  return s.states.top();
}

const LowerPtr& segment_next(const LowerPtr& node) {
  if (!node->is_segment()) base::stop("segment_next called on General");
  return node->segment().base;
}

namespace {
LowerPtr build_rest(const Segment& s) {
  Segment r;
  r.states = s.states.take(s.states.size() - 1);
  r.base = s.base;
  r.run_len = s.run_len - 1;
  r.max_depth = s.max_depth - 1;
  return LowerPtr::make(std::move(r));
}
}  // namespace

const LowerPtr& segment_rest_arc(const LowerPtr& node) {
  if (!node->is_segment()) base::stop("segment_rest_arc called on General");
  const Segment& s = node->segment();
  // The cell is the one lazily filled field of a built node.
  auto& cell = const_cast<RestCell&>(s.rest);
  return cell.get_or_init([&] { return build_rest(s); });
}

std::pair<std::uint32_t, LowerPtr> segment_top_step(const LowerPtr& node) {
  std::uint32_t top = segment_top_value(node);
  const Segment& s = node->segment();
  if (s.states.size() == 1) return {top, s.base};
  return {top, segment_rest_arc(node)};
}

LowerChildren lower_children(const LowerPtr& node) {
  if (!node->is_segment()) return node->general().children;
  auto [top, below] = segment_top_step(node);
  LowerChildren out;
  LowerDepthMap m;
  std::uint32_t d = below->max_depth();
  m.insert(d, std::move(below));
  out.insert(top, std::move(m));
  return out;
}

bool lower_children_contains_key(const LowerPtr& node, std::uint32_t state) {
  if (node->is_segment()) return segment_top_value(node) == state;
  return node->general().children.contains(state);
}

std::size_t lower_key_count(const LowerPtr& node) {
  return node->is_segment() ? 1 : node->general().children.size();
}

LowerParts into_parts(LowerPtr node) {
  if (!node->is_segment()) {
    if (LowerNode* n = node.get_mut()) {
      General& g = std::get<General>(n->v);
      return LowerParts{std::move(g.children), g.has_empty, g.max_depth};
    }
    const General& g = node->general();
    return LowerParts{g.children, g.has_empty, g.max_depth};
  }
  const Segment& s = node->segment();
  std::uint32_t top = segment_top_value(node);
  LowerPtr below = s.states.size() == 1 ? s.base : build_rest(s);
  LowerChildren out;
  LowerDepthMap m;
  std::uint32_t d = below->max_depth();
  m.insert(d, std::move(below));
  out.insert(top, std::move(m));
  return LowerParts{std::move(out), false, s.max_depth};
}

namespace {

// The comparison of one pair by its own fields, children aside: most unequal
// pairs differ here, before any work list is allocated.
bool locally_equal(const LowerNode& x, const LowerNode& y) {
  if (x.is_segment() != y.is_segment()) return false;
  if (x.is_segment()) {
    const Segment& sx = x.segment();
    const Segment& sy = y.segment();
    return sx.max_depth == sy.max_depth && sx.run_len == sy.run_len && sx.states == sy.states;
  }
  const General& gx = x.general();
  const General& gy = y.general();
  if (gx.has_empty != gy.has_empty || gx.max_depth != gy.max_depth) return false;
  return gx.children.zip_equal(gy.children, [](const LowerDepthMap& mx, const LowerDepthMap& my) {
    return mx.zip_equal(my, [](const LowerPtr&, const LowerPtr&) { return true; });
  });
}

}  // namespace

std::uint64_t lower_shape_hash(const LowerNode& n) {
  base::WordHasher h;
  if (n.is_segment()) {
    const Segment& s = n.segment();
    h.add(1).add(s.max_depth).add(s.run_len);
    for (std::uint32_t x : s.states) h.add(x);
    return h.finish();
  }
  const General& g = n.general();
  h.add(2).add(g.max_depth).add(g.has_empty).add(g.children.size());
  g.children.for_each([&](std::uint32_t k, const LowerDepthMap& m) {
    h.add(k);
    m.for_each([&](std::uint32_t d, const LowerPtr&) { h.add(d); });
  });
  return h.finish();
}

bool lower_eq(const LowerPtr& a, const LowerPtr& b) {
  if (a.same_as(b)) return true;
  if (!locally_equal(*a, *b)) return false;
  if (a->is_segment() && a->segment().base.same_as(b->segment().base)) return true;
  std::vector<std::pair<const LowerNode*, const LowerNode*>> work;
  absl::flat_hash_set<std::pair<const LowerNode*, const LowerNode*>> seen;
  auto push = [&](const LowerPtr& x, const LowerPtr& y) {
    if (x.same_as(y)) return;
    if (seen.insert({x.get(), y.get()}).second) work.emplace_back(x.get(), y.get());
  };
  push(a, b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->is_segment() != y->is_segment()) return false;
    if (x->is_segment()) {
      const Segment& sx = x->segment();
      const Segment& sy = y->segment();
      if (sx.max_depth != sy.max_depth || sx.run_len != sy.run_len || !(sx.states == sy.states)) return false;
      push(sx.base, sy.base);
      continue;
    }
    const General& gx = x->general();
    const General& gy = y->general();
    if (gx.has_empty != gy.has_empty || gx.max_depth != gy.max_depth) return false;
    bool same_shape = gx.children.zip_equal(gy.children, [&](const LowerDepthMap& mx, const LowerDepthMap& my) {
      return mx.zip_equal(my, [&](const LowerPtr& cx, const LowerPtr& cy) {
        push(cx, cy);
        return true;
      });
    });
    if (!same_shape) return false;
  }
  return true;
}

}  // namespace kestrix::glr::ds::leveled_gss
