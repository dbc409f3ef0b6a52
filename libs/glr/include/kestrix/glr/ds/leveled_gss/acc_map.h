// Accumulator maps: every accumulator of a GSS through a caller's function,
// the stacks themselves untouched.
//
//   apply                        A -> B for every stack; branches promoted.
//   apply_and_prune              A -> optional B; stacks whose accumulator
//                                gets nothing leave; branches promoted.
//   apply_and_prune_no_promote   A -> optional A; no promotion, and every
//                                upper node whose subtree did not change is
//                                the input's own (the root too, when nothing
//                                changed) - the commit engine's hot form.
//
// The function runs once per distinct accumulator value (memo), in a
// depth-first pre-order of the upper level: a branch's empty-stack
// accumulator before its children. Lower nodes are never visited: a kept
// Interface points to the input's own lower node. The upper level is walked
// over an explicit frame stack, so its depth never reaches the call stack.
//
// Pruning can lower a child's depth onto a sibling's key; the two are then
// united with merge_upper, so every surviving stack stays and each key keeps
// one child per depth.
#pragma once

#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/leveled_gss/merge.h"

namespace kestrix::glr::ds::leveled_gss {

namespace detail {

enum class AccMapMode { Apply, Prune, PruneNoPromote };

// The image of each distinct accumulator, computed once.
template <class A, class B, class F>
class PruneMemo {
 public:
  explicit PruneMemo(F& f) : f_(f) {}
  std::optional<B> operator()(const A& acc) {
    for (const auto& [src, image] : seen_) {
      if (src == acc) return image;
    }
    std::optional<B> r = f_(acc);
    seen_.emplace_back(acc, r);
    return r;
  }

 private:
  F& f_;
  absl::InlinedVector<std::pair<A, std::optional<B>>, 4> seen_;
};

template <class A, class B, class F>
class ApplyMemo {
 public:
  explicit ApplyMemo(F& f) : f_(f) {}
  std::optional<B> operator()(const A& acc) {
    if (auto it = seen_.find(acc); it != seen_.end()) return it->second;
    B r = f_(acc);
    seen_.emplace(acc, r);
    return r;
  }

 private:
  F& f_;
  std::unordered_map<A, B> seen_;
};

// Files c2 under its depth in m2; a child already there is united with it.
template <class B>
void place_child(UpperDepthMap<B>& m2, UpperPtr<B> c2) {
  std::uint32_t d = c2->max_depth();
  if (const UpperPtr<B>* earlier = m2.find(d)) {
    UpperPtr<B> united = merge_upper<B>(*earlier, c2);
    m2.insert(d, std::move(united));
  } else {
    m2.insert(d, std::move(c2));
  }
}

// The transform of one upper node and everything below it; nothing when all
// its stacks are pruned. For PruneNoPromote, B is A and unchanged subtrees
// come back as the input's own nodes.
template <AccMapMode kMode, class A, class B, class Memo>
std::optional<UpperPtr<B>> transform_upper(const UpperPtr<A>& root, Memo& memo) {
  struct Frame {
    UpperPtr<A> node;
    std::optional<B> e;
    bool unchanged;
    std::vector<std::pair<std::uint32_t, UpperPtr<A>>> kids;
    std::vector<std::optional<UpperPtr<B>>> done;
  };
  std::vector<Frame> frames;
  // The result at once (for an Interface), or a pushed frame. The outer
  // optional is "ready", the inner one "kept".
  auto start = [&](const UpperPtr<A>& node) -> std::optional<std::optional<UpperPtr<B>>> {
    if (node->is_interface()) {
      const Interface<A>& i = node->interface();
      std::optional<B> r = memo(i.acc);
      if (!r) return std::optional<UpperPtr<B>>();
      if constexpr (kMode == AccMapMode::PruneNoPromote) {
        if (*r == i.acc) return std::optional<UpperPtr<B>>(node);
      }
      return std::optional<UpperPtr<B>>(new_interface<B>(i.lower, std::move(*r)));
    }
    const Branch<A>& b = node->branch();
    Frame f{node, std::nullopt, true, {}, {}};
    if (b.empty_acc) {
      f.e = memo(*b.empty_acc);
      if constexpr (kMode == AccMapMode::PruneNoPromote) f.unchanged = f.e && *f.e == *b.empty_acc;
    }
    b.children.for_each([&](std::uint32_t s, const UpperDepthMap<A>& m) {
      m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { f.kids.emplace_back(s, c); });
    });
    frames.push_back(std::move(f));
    return std::nullopt;
  };
  auto ret = start(root);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (ret) {
      f.done.push_back(std::move(*ret));
      ret.reset();
    }
    if (f.done.size() < f.kids.size()) {
      UpperPtr<A> kid = f.kids[f.done.size()].second;
      ret = start(kid);  // may push a frame; f is not used after this
      continue;
    }
    std::optional<UpperPtr<B>> out;
    bool any_kept = f.e.has_value();
    for (const auto& d : f.done) any_kept = any_kept || d.has_value();
    if (!any_kept) {
      // Every stack of the node is pruned (or it had none).
      frames.pop_back();
      ret = std::move(out);
      continue;
    }
    bool unchanged = f.unchanged;
    for (std::size_t i = 0; i < f.kids.size() && unchanged; ++i) {
      if constexpr (kMode == AccMapMode::PruneNoPromote) {
        unchanged = f.done[i] && f.done[i]->same_as(f.kids[i].second);
      } else {
        unchanged = false;
      }
    }
    if constexpr (kMode == AccMapMode::PruneNoPromote) {
      if (unchanged) out = f.node;
    }
    if (!out) {
      UpperChildren<B> children;
      std::size_t i = 0;
      while (i < f.kids.size()) {
        std::uint32_t s = f.kids[i].first;
        UpperDepthMap<B> m2;
        for (; i < f.kids.size() && f.kids[i].first == s; ++i) {
          if (f.done[i]) place_child<B>(m2, std::move(*f.done[i]));
        }
        if (!m2.empty()) children.insert(s, std::move(m2));
      }
      if (!children.empty() || f.e) {
        UpperPtr<B> built = new_branch<B>(std::move(children), std::move(f.e));
        out = kMode == AccMapMode::PruneNoPromote ? built : try_promote<B>(built);
      }
    }
    frames.pop_back();
    ret = std::move(out);
  }
  return std::move(*ret);
}

}  // namespace detail

// Every stack with the image f(acc) : A -> B of its accumulator.
template <class B, class A, class F>
LeveledGSS<B> apply(const LeveledGSS<A>& gss, F&& f) {
  detail::ApplyMemo<A, B, std::remove_reference_t<F>> memo(f);
  auto out = detail::transform_upper<detail::AccMapMode::Apply, A, B>(gss.root(), memo);
  return out ? LeveledGSS<B>(std::move(*out)) : LeveledGSS<B>();
}

// Every stack whose f(acc) : A -> optional B gives a value, carrying it.
template <class B, class A, class F>
LeveledGSS<B> apply_and_prune(const LeveledGSS<A>& gss, F&& f) {
  const UpperPtr<A>& root = gss.root();
  if (root->is_interface()) {
    std::optional<B> r = f(root->interface().acc);
    if (!r) return LeveledGSS<B>();
    return LeveledGSS<B>(new_interface<B>(root->interface().lower, std::move(*r)));
  }
  detail::PruneMemo<A, B, std::remove_reference_t<F>> memo(f);
  auto out = detail::transform_upper<detail::AccMapMode::Prune, A, B>(root, memo);
  return out ? LeveledGSS<B>(std::move(*out)) : LeveledGSS<B>();
}

// As apply_and_prune within one accumulator type, without promotion; the
// input's own root when nothing changed.
template <class A, class F>
LeveledGSS<A> apply_and_prune_no_promote(const LeveledGSS<A>& gss, F&& f) {
  const UpperPtr<A>& root = gss.root();
  if (root->is_interface()) {
    std::optional<A> r = f(root->interface().acc);
    if (!r) return LeveledGSS<A>();
    if (*r == root->interface().acc) return gss;
    return LeveledGSS<A>(new_interface<A>(root->interface().lower, std::move(*r)));
  }
  detail::PruneMemo<A, A, std::remove_reference_t<F>> memo(f);
  auto out = detail::transform_upper<detail::AccMapMode::PruneNoPromote, A, A>(root, memo);
  if (!out) return LeveledGSS<A>();
  if (out->same_as(root)) return gss;
  return LeveledGSS<A>(std::move(*out));
}

}  // namespace kestrix::glr::ds::leveled_gss
