// Interning of semantic trie nodes and the union of two interned sets.
//
// intern_node: sort and clean the child list, hash the content, look it up
// among the ids with that hash, append when new. O(children) per call plus
// the comparison with same-hash nodes.
//
// union_ids: the union of two sets is the node whose children are, state by
// state, the children of either side and the union of both where both have
// one. Pairs of ids are discovered over an explicit work stack (never the
// call stack), then interned children first: ordered by the larger height of
// the pair, which is strictly above the height of every child pair. Pairs are
// known by ids only and memoised, so the union of two large tries that share
// most sub-tries visits only the pairs where they differ. The scratch storage
// stays in the trie between calls.
#include "kestrix/glr/ds/leveled_gss/semantic_trie.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"

namespace kestrix::glr::ds::leveled_gss {

namespace {

// Stamps are process-unique, so a key can name the trie (and the clear
// generation) that issued it.
std::uint64_t fresh_stamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t saturating_succ(std::uint32_t h) { return h == std::numeric_limits<std::uint32_t>::max() ? h : h + 1; }

std::pair<std::uint32_t, std::uint32_t> ordered(std::uint32_t a, std::uint32_t b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

}  // namespace

SemanticTrie::SemanticTrie(std::size_t node_budget, std::size_t memo_budget, std::size_t union_budget)
    : node_budget_(node_budget == 0 ? 1 : node_budget),
      memo_budget_(memo_budget),
      union_budget_(union_budget),
      stamp_(fresh_stamp()) {
  clear_trie();
}

void SemanticTrie::clear_trie() {
  nodes_.clear();
  nodes_.push_back(SemanticTrieNode{});
  node_index_.clear();
  node_index_[content_hash(nodes_[0])].push_back(0);
  union_memo_.clear();
  union_stack_.clear();
  union_seen_.clear();
  union_order_.clear();
  exhausted_ = false;
  stamp_ = fresh_stamp();
}

void SemanticTrie::reserve_trie(std::size_t n) {
  nodes_.reserve(n);
  node_index_.reserve(n);
  union_memo_.reserve(n);
}

base::Result<std::uint32_t> SemanticTrie::check(SemanticKey key) const {
  if (key.stamp != stamp_) {
    return base::err("semantic key " + std::to_string(key.id) +
                     " was not issued by this interner, or was issued before its last clear");
  }
  if (key.id >= nodes_.size()) return base::err("semantic key " + std::to_string(key.id) + " is out of range");
  return key.id;
}

std::uint64_t SemanticTrie::content_hash(const SemanticTrieNode& n) {
  base::WordHasher h;
  h.add(n.contains_empty ? 1 : 0).add(n.children.size());
  for (auto [s, c] : n.children) h.add(s).add(c);
  h.add(n.height);
  return h.finish();
}

base::Result<SemanticKey> SemanticTrie::intern_node(bool contains_empty,
                                                    std::vector<std::pair<std::uint32_t, SemanticKey>> children) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> raw;
  raw.reserve(children.size());
  for (auto [s, k] : children) {
    auto id = check(k);
    if (!id.ok()) return base::err(id.error());
    raw.emplace_back(s, *id);
  }
  std::vector<std::uint32_t> states;
  states.reserve(raw.size());
  for (auto [s, c] : raw) states.push_back(s);
  std::sort(states.begin(), states.end());
  if (auto dup = std::adjacent_find(states.begin(), states.end()); dup != states.end()) {
    return base::err("semantic trie node lists state " + std::to_string(*dup) + " twice");
  }
  return wrap(intern_raw(contains_empty, std::move(raw)));
}

std::uint32_t SemanticTrie::intern_raw(bool contains_empty, std::vector<std::pair<std::uint32_t, std::uint32_t>> children) {
  std::erase_if(children, [](const auto& e) { return e.second == 0; });
  std::sort(children.begin(), children.end());
  SemanticTrieNode n;
  n.contains_empty = contains_empty;
  for (auto [s, c] : children) n.height = std::max(n.height, saturating_succ(nodes_[c].height));
  n.children = std::move(children);
  std::uint64_t h = content_hash(n);
  auto it = node_index_.find(h);
  if (it != node_index_.end()) {
    for (std::uint32_t id : it->second) {
      const SemanticTrieNode& o = nodes_[id];
      if (o.contains_empty == n.contains_empty && o.height == n.height && o.children == n.children) return id;
    }
  }
  if (nodes_.size() >= node_budget_) {
    exhausted_ = true;
    return 0;
  }
  if (nodes_.size() > std::numeric_limits<std::uint32_t>::max()) {
    base::fail_internal_invariant("semantic GSS trie exceeded u32 node IDs");
  }
  auto id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(std::move(n));
  node_index_[h].push_back(id);
  return id;
}

base::Result<SemanticKey> SemanticTrie::union_ids(SemanticKey a, SemanticKey b) {
  auto x = check(a);
  if (!x.ok()) return base::err(x.error());
  auto y = check(b);
  if (!y.ok()) return base::err(y.error());
  return wrap(union_raw(*x, *y));
}

std::uint32_t SemanticTrie::union_raw(std::uint32_t a, std::uint32_t b) {
  if (exhausted_) return 0;
  if (a == b || b == 0) return a;
  if (a == 0) return b;
  auto [lo, hi] = ordered(a, b);
  if (auto it = union_memo_.find(std::make_pair(lo, hi)); it != union_memo_.end()) return it->second;
  return union_uncached(lo, hi);
}

std::uint32_t SemanticTrie::union_uncached(std::uint32_t lo, std::uint32_t hi) {
  // The scratch is emptied on every exit so the next call starts clean.
  struct Reset {
    SemanticTrie& t;
    ~Reset() {
      t.union_stack_.clear();
      t.union_seen_.clear();
      t.union_order_.clear();
    }
  } reset{*this};
  union_stack_.emplace_back(lo, hi);
  while (!union_stack_.empty()) {
    auto [x, y] = union_stack_.back();
    union_stack_.pop_back();
    if (x == 0 || y == 0 || x == y) continue;
    if (union_memo_.contains(std::make_pair(x, y))) continue;
    if (!union_seen_.insert(std::make_pair(x, y)).second) continue;
    if (union_seen_.size() > union_budget_) {
      exhausted_ = true;
      return 0;
    }
    union_order_.emplace_back(x, y);
    const auto& cx = nodes_[x].children;
    const auto& cy = nodes_[y].children;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < cx.size() && j < cy.size()) {
      if (cx[i].first < cy[j].first) {
        ++i;
      } else if (cy[j].first < cx[i].first) {
        ++j;
      } else {
        std::uint32_t u = cx[i].second;
        std::uint32_t v = cy[j].second;
        if (u != v && !union_memo_.contains(ordered(u, v))) union_stack_.push_back(ordered(u, v));
        ++i;
        ++j;
      }
    }
  }
  auto larger_height = [&](const std::pair<std::uint32_t, std::uint32_t>& p) {
    return std::max(nodes_[p.first].height, nodes_[p.second].height);
  };
  std::stable_sort(union_order_.begin(), union_order_.end(),
                   [&](const auto& p, const auto& q) { return larger_height(p) < larger_height(q); });
  for (auto [x, y] : union_order_) {
    if (union_memo_.contains(std::make_pair(x, y))) continue;
    const auto& cx = nodes_[x].children;
    const auto& cy = nodes_[y].children;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    merged.reserve(cx.size() + cy.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < cx.size() || j < cy.size()) {
      if (j == cy.size() || (i < cx.size() && cx[i].first < cy[j].first)) {
        merged.push_back(cx[i++]);
      } else if (i == cx.size() || cy[j].first < cx[i].first) {
        merged.push_back(cy[j++]);
      } else {
        std::uint32_t u = cx[i].second;
        std::uint32_t v = cy[j].second;
        std::uint32_t w = u;
        if (u != v) {
          auto it = union_memo_.find(ordered(u, v));
          if (it == union_memo_.end()) base::fail_internal_invariant("semantic trie child union must be processed before its parent");
          w = it->second;
        }
        merged.emplace_back(cx[i].first, w);
        ++i;
        ++j;
      }
    }
    bool contains_empty = nodes_[x].contains_empty || nodes_[y].contains_empty;
    std::uint32_t id = intern_raw(contains_empty, std::move(merged));
    if (exhausted_) return 0;
    if (union_memo_.size() >= union_budget_) {
      exhausted_ = true;
      return 0;
    }
    union_memo_.emplace(std::make_pair(x, y), id);
  }
  auto it = union_memo_.find(std::make_pair(lo, hi));
  return it == union_memo_.end() ? 0 : it->second;
}

}  // namespace kestrix::glr::ds::leveled_gss
