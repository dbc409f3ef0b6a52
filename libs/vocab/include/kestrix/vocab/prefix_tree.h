// VocabPrefixTree: the compressed byte trie over a set of token byte strings.
//
// Every node below the root stands for a prefix at which the tokens below it
// branch or at which a token ends; the bytes between a node and its child are
// the child's edge label (never empty). Each node knows every token id in its
// subtree and every byte on the edges below it, so walks can skip or collect
// whole subtrees without entering them. Ids are plain usize values chosen by
// the caller (token ids, or positions in a byte-ordered list). The tree owns
// all its bytes and is immutable once built; any number of threads may read
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/ds/u8set.h"
#include "kestrix/vocab/usize_range_set.h"

namespace kestrix::vocab {

using ds::U8Set;

struct VocabPrefixTreeNode {
  // The whole byte string from the root to this node; empty for the root.
  std::vector<std::uint8_t> prefix;
  // Ordered by the first byte of their edge labels; no two share it.
  std::vector<VocabPrefixTreeNode> children;
  // The ids of every token in the subtree, this node's own included.
  UsizeRangeSet reachable_token_ids;
  // Every byte value on an edge label anywhere below this node.
  U8Set descendant_bytes;
  // The id of the token whose bytes equal prefix; 0 when there is none.
  std::size_t token_id = 0;
  bool has_token = false;

  std::size_t prefix_length() const { return prefix.size(); }
  // The edge label of child index i: its prefix past this node's prefix.
  std::span<const std::uint8_t> edge_label(std::size_t i) const {
    return std::span<const std::uint8_t>(children[i].prefix).subspan(prefix.size());
  }

  // VocabPrefixTreeNode { token_id: .., has_token: .., prefix_length: ..,
  // prefix: "..", reachable_token_ids: "N items", children: ["..", ..] }
  std::string debug() const;
};

// Yields (edge label, child) for each child of a node, in child order.
class VocabPrefixTreeChildIter {
 public:
  explicit VocabPrefixTreeChildIter(const VocabPrefixTreeNode& node) : node_(&node) {}

  using Item = std::pair<std::span<const std::uint8_t>, const VocabPrefixTreeNode*>;
  // The next (edge label, child), or nothing when every child was yielded.
  std::optional<Item> next() {
    if (index_ == node_->children.size()) return std::nullopt;
    Item item{node_->edge_label(index_), &node_->children[index_]};
    ++index_;
    return item;
  }

 private:
  const VocabPrefixTreeNode* node_;
  std::size_t index_ = 0;
};

class VocabPrefixTree {
 public:
  using OwnedPair = std::pair<std::size_t, std::vector<std::uint8_t>>;
  using BorrowedPair = std::pair<std::size_t, std::span<const std::uint8_t>>;

  // Builds from pairs in any order. Where several pairs have the same byte
  // string, the one that came first in the input keeps its id.
  static VocabPrefixTree build_owned(std::vector<OwnedPair> pairs);
  // Builds from pairs sorted by byte string with pairwise distinct byte
  // strings; a violated precondition is an internal-invariant failure.
  static VocabPrefixTree build_presorted(std::span<const BorrowedPair> pairs);

  // The ids of every token that has a byte of `bytes` at a position other than
  // its last (a proper prefix of the token ends in one of the bytes), or
  // nothing when the work would exceed `budget`: one unit per node popped, one
  // per child examined and one per id collected. Never a partial list. The
  // ids come in collection order (depth first, most recently pushed node
  // first), each collected subtree ascending.
  std::optional<std::vector<std::size_t>> token_ids_with_proper_prefix_byte(const U8Set& bytes,
                                                                          std::size_t budget) const;

  const VocabPrefixTreeNode& root() const { return root_; }
  // The largest id among all input pairs; 0 when there were none.
  std::size_t max_token_id() const { return max_token_id_; }
  // An input pair had an empty byte string; its id is the root's token.
  bool has_empty_string_token() const { return has_empty_string_token_; }

  // VocabPrefixTree { root: .., max_token_id: .., has_empty_string_token: .. }
  std::string debug() const;

 private:
  VocabPrefixTreeNode root_;
  std::size_t max_token_id_ = 0;
  bool has_empty_string_token_ = false;
};

// The byte display of the debug forms: the first ten bytes decoded as UTF-8
// (invalid sequences replaced); longer strings as "{}...({} bytes)".
std::string format_bytes(std::span<const std::uint8_t> bytes);

}  // namespace kestrix::vocab
