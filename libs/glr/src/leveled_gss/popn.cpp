// Popping by count over the lower level: pop(node, remaining) with a memo of
// (node identity, remaining), evaluated over an explicit frame stack.
//
// A segment is consumed whole (continue at its base with remaining - len) or
// cut (a shorter run over the same base). A General node pops one state under
// each key and merges what its children give; its own empty stack is too
// short and vanishes. Children that give no stacks add nothing.
#include "kestrix/base/env.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"

namespace kestrix::glr::ds::leveled_gss {

bool partial_segment_pop_enabled() {
  static const bool kEnabled = !base::env_present("KESTRIX_DISABLE_PARTIAL_SEGMENT_POP");
  return kEnabled;
}

namespace detail {

LowerPtr popn_lower(const LowerPtr& root, std::size_t n, LowerPopMemo& memo) {
  struct Frame {
    LowerPtr node;
    std::size_t n;
    std::size_t child_n;
    std::vector<LowerPtr> kids;
    std::size_t next = 0;
    std::optional<LowerPtr> acc;
  };
  std::vector<Frame> frames;
  std::optional<LowerPtr> ret;
  auto start = [&](const LowerPtr& node, std::size_t k) -> std::optional<LowerPtr> {
    if (k == 0) return node;
    if (auto it = memo.find(std::make_pair(node.get(), k)); it != memo.end()) return it->second;
    if (node->is_segment()) {
      const Segment& s = node->segment();
      std::size_t len = s.states.size();
      if (k < len) {
        LowerPtr out = new_segment(s.states.take(len - k), segment_next(node));
        memo.insert_or_assign(std::make_pair(node.get(), k), out);
        return out;
      }
      frames.push_back(Frame{node, k, k - len, {s.base}, 0, std::nullopt});
      return std::nullopt;
    }
    Frame f{node, k, k - 1, {}, 0, std::nullopt};
    node->general().children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
      m.for_each([&](std::uint32_t, const LowerPtr& c) { f.kids.push_back(c); });
    });
    frames.push_back(std::move(f));
    return std::nullopt;
  };
  ret = start(root, n);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (ret) {
      if (!holds_no_stacks(*ret)) f.acc = f.acc ? merge_lower(*f.acc, *ret) : *ret;
      ret.reset();
    }
    if (f.next < f.kids.size()) {
      LowerPtr kid = f.kids[f.next++];
      std::size_t k = f.child_n;
      ret = start(kid, k);  // may push a frame; f is not used after this
      continue;
    }
    LowerPtr out = f.acc ? *f.acc : new_lower_precanonicalized(LowerChildren(), false);
    memo.insert_or_assign(std::make_pair(f.node.get(), f.n), out);
    frames.pop_back();
    ret = std::move(out);
  }
  return *ret;
}

}  // namespace detail
}  // namespace kestrix::glr::ds::leveled_gss
