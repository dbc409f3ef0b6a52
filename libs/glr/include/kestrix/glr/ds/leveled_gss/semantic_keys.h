// Semantic keys of GSS values: every set of stacks held in a LeveledGSS gets
// the id of its semantic trie node, which depends only on the stacks (read
// top first), never on node shapes or accumulators. Two GSS values with the
// same stacks get the same key from one interner, whatever their shapes
// (children of one state split by height, a segment against a chain of
// one-child General nodes, shared or unshared nodes).
//
// Keying walks the GSS once: nodes already keyed (memo by node identity,
// holding a reference so the address cannot be reused) are one lookup each;
// the rest are discovered over an explicit stack and keyed in ascending
// (height, level) order, so every child precedes its parent and no input
// drives recursion. A single short stack is keyed without walking nodes.
//
// gss_from_key rebuilds a GSS from a key, one lower node per trie node
// reached (a one-child node fused into its child's segment), children before
// parents over an explicit stack; rebuilt nodes are cached per id and shared
// by every GSS rebuilt until clear, and the rebuilt root is recorded, so
// keying it again is a memo hit.
//
// Single-threaded: an interner belongs to one walker, commit or query.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/ds/leveled_gss/semantic_trie.h"

namespace kestrix::glr::ds::leveled_gss {

template <class A>
class GssSemanticKeyInterner : public SemanticTrie {
 public:
  GssSemanticKeyInterner() = default;
  static GssSemanticKeyInterner with_budget(std::size_t node_budget, std::size_t memo_budget, std::size_t union_budget) {
    return GssSemanticKeyInterner(node_budget, memo_budget, union_budget);
  }
  static GssSemanticKeyInterner with_capacity(std::size_t n) {
    GssSemanticKeyInterner t;
    t.reserve_trie(n);
    t.lower_ids_.reserve(n);
    t.upper_ids_.reserve(n);
    t.lower_cache_.reserve(n);
    return t;
  }

  // Back to node 0 alone with the same budgets; keys issued before are
  // refused from now on.
  void clear() {
    clear_trie();
    lower_ids_.clear();
    upper_ids_.clear();
    lower_cache_.clear();
  }

  // The key of the GSS's stack set; key 0 once exhausted.
  SemanticKey key(const LeveledGSS<A>& gss) {
    if (exhausted()) return empty_key();
    const UpperPtr<A>& root = gss.root();
    if (auto it = upper_ids_.find(root.get()); it != upper_ids_.end()) return wrap(it->second.second);
    if (root->max_depth() <= kSingleStackBound) {
      if (auto single = try_single_stack_bounded(gss, kSingleStackBound)) {
        std::uint32_t id = intern_raw(true, {});
        for (std::uint32_t s : single->states) id = intern_raw(false, {{s, id}});
        if (exhausted()) return empty_key();
        if (!record_room()) return empty_key();
        upper_ids_.emplace(root.get(), std::make_pair(root, id));
        return wrap(id);
      }
    }
    return wrap(key_iterative(root));
  }

  // A GSS holding exactly the stacks of the key, each carrying acc.
  base::Result<LeveledGSS<A>> gss_from_key(SemanticKey key, A acc) {
    auto id = check(key);
    if (!id.ok()) return base::err(id.error());
    if (*id == 0) return LeveledGSS<A>();
    UpperPtr<A> root = new_interface<A>(build(*id), std::move(acc));
    upper_ids_.insert_or_assign(root.get(), std::make_pair(root, *id));
    return LeveledGSS<A>(std::move(root));
  }

 private:
  static constexpr std::size_t kSingleStackBound = 64;

  GssSemanticKeyInterner(std::size_t n, std::size_t m, std::size_t u) : SemanticTrie(n, m, u) {}

  std::size_t memo_size() const {
    std::size_t s = lower_ids_.size() + upper_ids_.size();
    return s < lower_ids_.size() ? kUnlimited : s;
  }
  // Whether one more memo entry fits; sets exhausted when not.
  bool record_room() {
    if (memo_size() < memo_budget()) return true;
    set_exhausted();
    return false;
  }

  struct Pending {
    UpperPtr<A> upper;  // or null for a lower node
    LowerPtr lower;
    std::uint32_t height;
    int level;  // 0 lower, 1 upper
  };

  std::uint32_t lower_id(const LowerNode* n, const char* missing) const {
    auto it = lower_ids_.find(n);
    if (it == lower_ids_.end()) base::fail_internal_invariant(missing);
    return it->second.second;
  }
  std::uint32_t upper_id(const UpperNode<A>* n) const {
    auto it = upper_ids_.find(n);
    if (it == upper_ids_.end()) base::fail_internal_invariant("semantic trie Branch child must precede parent");
    return it->second.second;
  }

  // Per state, the union of the children's ids; then the node.
  template <class Children, class IdOf>
  std::uint32_t key_children(const Children& children, bool contains_empty, IdOf&& id_of) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    entries.reserve(children.size());
    bool ok = children.all_of([&](std::uint32_t s, const auto& inner) {
      std::uint32_t v = 0;
      bool inner_ok = inner.all_of([&](std::uint32_t, const auto& c) {
        v = union_raw(v, id_of(c));
        return !exhausted();
      });
      if (!inner_ok) return false;
      entries.emplace_back(s, v);
      return true;
    });
    if (!ok) return 0;
    return intern_raw(contains_empty, std::move(entries));
  }

  std::uint32_t key_iterative(const UpperPtr<A>& root) {
    std::vector<Pending> pending;
    absl::flat_hash_set<const void*> seen_upper;
    absl::flat_hash_set<const void*> seen_lower;
    std::vector<Pending> work;
    work.push_back(Pending{root, LowerPtr(), 0, 1});
    auto over_budget = [&] {
      std::size_t s = memo_size();
      for (std::size_t add : {seen_upper.size(), seen_lower.size()}) s = s + add < s ? kUnlimited : s + add;
      return s > memo_budget();
    };
    while (!work.empty()) {
      Pending p = std::move(work.back());
      work.pop_back();
      if (p.upper) {
        const UpperNode<A>* u = p.upper.get();
        if (upper_ids_.contains(u) || !seen_upper.insert(u).second) continue;
        if (over_budget()) {
          set_exhausted();
          return 0;
        }
        if (u->is_interface()) {
          work.push_back(Pending{UpperPtr<A>(), u->interface().lower, 0, 0});
        } else {
          u->branch().children.for_each([&](std::uint32_t, const UpperDepthMap<A>& m) {
            m.for_each([&](std::uint32_t, const UpperPtr<A>& c) { work.push_back(Pending{c, LowerPtr(), 0, 1}); });
          });
        }
        p.height = u->max_depth();
        pending.push_back(std::move(p));
        continue;
      }
      const LowerNode* l = p.lower.get();
      if (lower_ids_.contains(l) || !seen_lower.insert(l).second) continue;
      if (over_budget()) {
        set_exhausted();
        return 0;
      }
      if (l->is_segment()) {
        work.push_back(Pending{UpperPtr<A>(), l->segment().base, 0, 0});
      } else {
        l->general().children.for_each([&](std::uint32_t, const LowerDepthMap& m) {
          m.for_each([&](std::uint32_t, const LowerPtr& c) { work.push_back(Pending{UpperPtr<A>(), c, 0, 0}); });
        });
      }
      p.height = l->max_depth();
      pending.push_back(std::move(p));
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      return a.height != b.height ? a.height < b.height : a.level < b.level;
    });
    for (const Pending& p : pending) {
      if (exhausted()) return 0;
      std::uint32_t id;
      if (p.upper) {
        const UpperNode<A>* u = p.upper.get();
        if (u->is_interface()) {
          id = lower_id(u->interface().lower.get(), "semantic trie Interface lower node must precede parent");
        } else {
          const Branch<A>& b = u->branch();
          id = key_children(b.children, b.empty_acc.has_value(), [&](const UpperPtr<A>& c) { return upper_id(c.get()); });
        }
        if (exhausted() || !record_room()) return 0;
        upper_ids_.emplace(u, std::make_pair(p.upper, id));
        continue;
      }
      const LowerNode* l = p.lower.get();
      if (l->is_segment()) {
        const Segment& s = l->segment();
        id = lower_id(s.base.get(), "semantic trie Segment child must precede parent");
        for (std::uint32_t state : s.states) {
          id = intern_raw(false, {{state, id}});
          if (exhausted()) return 0;
        }
      } else {
        const General& g = l->general();
        id = key_children(g.children, g.has_empty, [&](const LowerPtr& c) {
          return lower_id(c.get(), "semantic trie General child must precede parent");
        });
      }
      if (exhausted() || !record_room()) return 0;
      lower_ids_.emplace(l, std::make_pair(p.lower, id));
    }
    auto it = upper_ids_.find(root.get());
    return it == upper_ids_.end() ? 0 : it->second.second;
  }

  bool is_linear(std::uint32_t x) const {
    const SemanticTrieNode& n = node(x);
    return !n.contains_empty && n.children.size() == 1;
  }
  // The first node at or below x that is not a one-child link.
  std::uint32_t chain_end(std::uint32_t x) const {
    while (is_linear(x)) x = node(x).children[0].second;
    return x;
  }

  // The lower node of trie node id, children first over an explicit stack.
  // A chain of one-child nodes becomes one segment built in one piece
  // (joining state by state would copy the run once per state).
  LowerPtr build(std::uint32_t id) {
    std::vector<std::pair<std::uint32_t, bool>> work{{id, false}};
    while (!work.empty()) {
      auto [x, expanded] = work.back();
      work.pop_back();
      if (lower_cache_.contains(x)) continue;
      const SemanticTrieNode& n = node(x);
      if (!expanded) {
        work.emplace_back(x, true);
        if (is_linear(x)) {
          work.emplace_back(chain_end(x), false);
        } else {
          for (auto [s, c] : n.children) {
            if (!lower_cache_.contains(c)) work.emplace_back(c, false);
          }
        }
        continue;
      }
      if (is_linear(x)) {
        std::vector<std::uint32_t> top_first;
        std::uint32_t y = x;
        while (is_linear(y)) {
          top_first.push_back(node(y).children[0].first);
          y = node(y).children[0].second;
        }
        std::vector<std::uint32_t> run(top_first.rbegin(), top_first.rend());
        lower_cache_.emplace(x, new_segment(DynStackVec::from_vec(std::move(run)), lower_cache_.at(y)));
        continue;
      }
      LowerChildren children;
      for (auto [s, c] : n.children) {
        const LowerPtr& child = lower_cache_.at(c);
        insert_lower_child_shared(children, s, child->max_depth(), child);
      }
      lower_cache_.emplace(x, new_lower(std::move(children), n.contains_empty));
    }
    return lower_cache_.at(id);
  }

  absl::flat_hash_map<const LowerNode*, std::pair<LowerPtr, std::uint32_t>> lower_ids_;
  absl::flat_hash_map<const UpperNode<A>*, std::pair<UpperPtr<A>, std::uint32_t>> upper_ids_;
  absl::flat_hash_map<std::uint32_t, LowerPtr> lower_cache_;
};

}  // namespace kestrix::glr::ds::leveled_gss
