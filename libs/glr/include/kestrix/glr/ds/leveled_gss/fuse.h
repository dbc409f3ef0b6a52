// Fusing: within the top `limit` state levels, every state key gets one
// child instead of one child per depth (the children under a key are merged,
// whatever their depths). The stacks and accumulators do not change.
//
// Levels: a branch or General node spends one on its keys, a segment one per
// state of its run, an Interface none. Evaluation is memoised by (node
// identity, remaining limit) and runs over explicit frame stacks; unchanged
// subtrees come back by pointer, so the result shares everything below the
// fused levels. With limit 1 (every caller's) a quick test settles the common
// case of one child per top key without any table.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/glr/ds/leveled_gss/merge.h"

namespace kestrix::glr::ds::leveled_gss {

namespace detail {

// A remaining limit; kNoLimit never decreases.
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
inline std::int64_t minus(std::int64_t limit, std::int64_t k) { return limit == kNoLimit ? limit : limit - k; }

using LowerFuseMemo = absl::flat_hash_map<std::pair<const LowerNode*, std::int64_t>, LowerPtr>;
LowerPtr fuse_lower(const LowerPtr& root, std::int64_t limit, LowerFuseMemo& memo);

template <class Children>
bool has_several_depths(const Children& children) {
  return !children.all_of([](std::uint32_t, const auto& m) { return m.size() <= 1; });
}

template <class A>
UpperPtr<A> fuse_upper(const UpperPtr<A>& root, std::int64_t limit, LowerFuseMemo& lower_memo) {
  absl::flat_hash_map<std::pair<const UpperNode<A>*, std::int64_t>, UpperPtr<A>> memo;
  struct Frame {
    UpperPtr<A> node;
    std::int64_t limit;
    std::vector<std::pair<std::uint32_t, UpperPtr<A>>> kids;
    std::vector<UpperPtr<A>> done;
  };
  std::vector<Frame> frames;
  std::optional<UpperPtr<A>> ret;
  auto start = [&](const UpperPtr<A>& node, std::int64_t k) -> std::optional<UpperPtr<A>> {
    if (k <= 0) return node;
    if (auto it = memo.find(std::make_pair(node.get(), k)); it != memo.end()) return it->second;
    if (node->is_interface()) {
      const Interface<A>& i = node->interface();
      LowerPtr f = fuse_lower(i.lower, k, lower_memo);
      UpperPtr<A> out = f.same_as(i.lower) ? node : new_interface<A>(std::move(f), i.acc);
      memo.insert_or_assign(std::make_pair(node.get(), k), out);
      return out;
    }
    Frame fr{node, k, {}, {}};
    node->branch().children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { fr.kids.emplace_back(s, c); });
    });
    frames.push_back(std::move(fr));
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
      UpperPtr<A> kid = f.kids[f.done.size()].second;
      std::int64_t k = minus(f.limit, 1);
      ret = start(kid, k);  // may push a frame; f is not used after this
      continue;
    }
    const Branch<A>& b = f.node->branch();
    bool changed = false;
    for (std::size_t i = 0; i < f.kids.size(); ++i) changed = changed || !f.done[i].same_as(f.kids[i].second);
    UpperPtr<A> out = f.node;
    if (changed || has_several_depths(b.children)) {
      // Keys in first-occurrence order; the fold runs left to right.
      UpperChildren<A> children;
      std::size_t i = 0;
      while (i < f.kids.size()) {
        std::uint32_t s = f.kids[i].first;
        UpperPtr<A> m = f.done[i];
        for (++i; i < f.kids.size() && f.kids[i].first == s; ++i) m = merge_upper<A>(m, f.done[i]);
        UpperDepthMap<A> one;
        std::uint32_t d = m->max_depth();
        one.insert(d, std::move(m));
        children.insert(s, std::move(one));
      }
      out = try_promote<A>(new_branch<A>(std::move(children), b.empty_acc));
    }
    memo.insert_or_assign(std::make_pair(f.node.get(), f.limit), out);
    frames.pop_back();
    ret = std::move(out);
  }
  return *ret;
}

}  // namespace detail

// limit: nullopt for no limit; every caller passes 1.
template <class A>
LeveledGSS<A> fuse(const LeveledGSS<A>& gss, std::optional<std::int64_t> limit) {
  if (limit && *limit <= 0) return gss;
  const UpperPtr<A>& root = gss.root();
  if (limit && *limit == 1) {
    bool nothing = false;
    if (!root->is_interface()) {
      nothing = !detail::has_several_depths(root->branch().children);
    } else if (root->interface().lower->is_segment()) {
      nothing = true;
    } else {
      nothing = !detail::has_several_depths(root->interface().lower->general().children);
    }
    if (nothing) return gss;
  }
  detail::LowerFuseMemo lower_memo;
  UpperPtr<A> out = detail::fuse_upper<A>(root, limit ? *limit : detail::kNoLimit, lower_memo);
  if (out.same_as(root)) return gss;
  return LeveledGSS<A>(std::move(out));
}

// Instantiated for the library's accumulators once, in
// src/leveled_gss/instances_*.cpp; other units link to those instances.
#define KESTRIX_GSS_FUSE_INSTANCES(PREFIX, A) \
  PREFIX template UpperPtr<A> detail::fuse_upper<A>(const UpperPtr<A>&, std::int64_t, detail::LowerFuseMemo&); \
  PREFIX template LeveledGSS<A> fuse<A>(const LeveledGSS<A>&, std::optional<std::int64_t>);
KESTRIX_GSS_FUSE_INSTANCES(extern, accumulator::TerminalsDisallowed)
KESTRIX_GSS_FUSE_INSTANCES(extern, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
