// Fusing over the lower level: within the remaining limit, the children under
// each state key of a General node are fused and then merged into one; a
// segment spends one level per state of its run. Memoised by (node identity,
// remaining limit) and evaluated over an explicit frame stack.
#include "kestrix/glr/ds/leveled_gss/fuse.h"

namespace kestrix::glr::ds::leveled_gss::detail {

LowerPtr fuse_lower(const LowerPtr& root, std::int64_t limit, LowerFuseMemo& memo) {
  struct Frame {
    LowerPtr node;
    std::int64_t limit;
    std::int64_t child_limit;
    std::vector<std::pair<std::uint32_t, LowerPtr>> kids;
    std::vector<LowerPtr> done;
  };
  std::vector<Frame> frames;
  std::optional<LowerPtr> ret;
  auto start = [&](const LowerPtr& node, std::int64_t k) -> std::optional<LowerPtr> {
    if (k <= 0) return node;
    if (auto it = memo.find(std::make_pair(node.get(), k)); it != memo.end()) return it->second;
    Frame f{node, k, 0, {}, {}};
    if (node->is_segment()) {
      const Segment& s = node->segment();
      f.child_limit = minus(k, static_cast<std::int64_t>(s.states.size()));
      f.kids.emplace_back(0, s.base);
    } else {
      f.child_limit = minus(k, 1);
      node->general().children.for_each([&](std::uint32_t st, const LowerDepthMap& m) {
        m.for_each([&](std::uint32_t, const LowerPtr& c) { f.kids.emplace_back(st, c); });
      });
    }
    frames.push_back(std::move(f));
    return std::nullopt;
  };
  ret = start(root, limit);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (ret) {
      f.done.push_back(std::move(*ret));
      ret.reset();
    }
    if (f.done.size() < f.kids.size()) {
      LowerPtr kid = f.kids[f.done.size()].second;
      std::int64_t k = f.child_limit;
      ret = start(kid, k);  // may push a frame; f is not used after this
      continue;
    }
    LowerPtr out = f.node;
    if (f.node->is_segment()) {
      if (!f.done[0].same_as(f.kids[0].second)) out = new_segment(f.node->segment().states, f.done[0]);
    } else {
      bool changed = false;
      for (std::size_t i = 0; i < f.kids.size(); ++i) changed = changed || !f.done[i].same_as(f.kids[i].second);
      if (changed || has_several_depths(f.node->general().children)) {
        LowerChildren children;
        std::size_t i = 0;
        while (i < f.kids.size()) {
          std::uint32_t s = f.kids[i].first;
          LowerPtr m = f.done[i];
          for (++i; i < f.kids.size() && f.kids[i].first == s; ++i) m = merge_lower(m, f.done[i]);
          LowerDepthMap one;
          std::uint32_t d = m->max_depth();
          one.insert(d, std::move(m));
          children.insert(s, std::move(one));
        }
        out = new_lower(std::move(children), f.node->general().has_empty);
      }
    }
    memo.insert_or_assign(std::make_pair(f.node.get(), f.limit), out);
    frames.pop_back();
    ret = std::move(out);
  }
  return *ret;
}

}  // namespace kestrix::glr::ds::leveled_gss::detail
