// The semantic trie: hash-consed sets of stacks (each read top first), named
// by 32-bit ids. Because every node is interned once, with its children
// sorted by state and free of duplicates, two ids of one trie are equal
// exactly when their sets are equal. Node 0 is the empty set.
//
// Ids are handed out wrapped in a SemanticKey that also carries the stamp of
// the trie that issued them (a process-unique number, renewed by clear). A
// key from another trie, or from before a clear, is refused with an error
// instead of being read: the id alone cannot tell, and reading it could
// reach another set or past the end of the node vector.
//
// Budgets bound the nodes, memo entries and union work; running out sets the
// sticky exhausted flag and the call gives key 0, which callers must then not
// trust (they test exhausted() after every call that can exhaust).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/result.h"

namespace kestrix::glr::ds::leveled_gss {

struct SemanticKey {
  std::uint64_t stamp = 0;
  std::uint32_t id = 0;
  bool operator==(const SemanticKey&) const = default;
};

struct SemanticTrieNode {
  bool contains_empty = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> children;  // (state, child id), ascending states, no id 0
  std::uint32_t height = 0;
};

class SemanticTrie {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  SemanticTrie() : SemanticTrie(kUnlimited, kUnlimited, kUnlimited) {}
  // A node budget of 0 is taken as 1 (node 0 always exists).
  SemanticTrie(std::size_t node_budget, std::size_t memo_budget, std::size_t union_budget);

  bool exhausted() const { return exhausted_; }
  std::size_t node_count() const { return nodes_.size(); }
  std::uint64_t stamp() const { return stamp_; }
  SemanticKey empty_key() const { return SemanticKey{stamp_, 0}; }

  // The id of a key of this trie, or the refusal.
  base::Result<std::uint32_t> check(SemanticKey key) const;
  SemanticKey wrap(std::uint32_t id) const { return SemanticKey{stamp_, id}; }

  // The node for (contains_empty, children); children with key 0 add nothing
  // and are dropped. A state given twice, or a foreign key, is refused.
  base::Result<SemanticKey> intern_node(bool contains_empty, std::vector<std::pair<std::uint32_t, SemanticKey>> children);
  // The key of the union of both sets; 0 once exhausted.
  base::Result<SemanticKey> union_ids(SemanticKey a, SemanticKey b);

  const SemanticTrieNode& node(std::uint32_t id) const { return nodes_[id]; }

 protected:
  // Unchecked forms over ids of this trie.
  std::uint32_t intern_raw(bool contains_empty, std::vector<std::pair<std::uint32_t, std::uint32_t>> children);
  std::uint32_t union_raw(std::uint32_t a, std::uint32_t b);
  void clear_trie();
  void reserve_trie(std::size_t n);
  void set_exhausted() { exhausted_ = true; }
  std::size_t memo_budget() const { return memo_budget_; }

 private:
  std::uint32_t union_uncached(std::uint32_t lo, std::uint32_t hi);
  static std::uint64_t content_hash(const SemanticTrieNode& n);

  std::vector<SemanticTrieNode> nodes_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 2>> node_index_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> union_memo_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> union_stack_;
  absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> union_seen_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> union_order_;
  std::size_t node_budget_;
  std::size_t memo_budget_;
  std::size_t union_budget_;
  bool exhausted_ = false;
  std::uint64_t stamp_;
};

}  // namespace kestrix::glr::ds::leveled_gss
