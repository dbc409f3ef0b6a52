// DynamicMaskTrie: the vocabulary byte trie in the flat, index-based form the
// dynamic mask walks read.
//
// A radix trie: nodes exist for the root, every token end and every branching
// point; an edge carries one or more label bytes (only below the root of a
// partitioned trie may a label be empty). Three derived views sit beside the
// nodes and edges: per-node subtree metadata, the walk edges (every edge in
// depth-first pre-order with the index where its subtree ends) and the
// full-walk operation stream (the whole trie as one sequence of one-byte
// steps) with its start tables. Immutable once built; shared by reference.
//
// Layout guarantees every builder here keeps:
//   - nodes are numbered in depth-first pre-order with children in edge
//     order, so walk edge i leads to node i + 1;
//   - a node's edges are allocated together when it is numbered, children
//     ascending by label;
//   - labels are stored in post-order: an edge's label is appended after all
//     labels below it;
//   - `subtree_tokens` lists a node's own token and then its children's
//     ranges, so ranges nest.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/vocab/prefix_tree.h"

namespace kestrix::runtime {

struct DynamicMaskTrieNode {
  std::optional<std::uint32_t> token_id;
  std::uint32_t first_child = 0;
  std::uint32_t child_len = 0;
  std::uint32_t subtree_token_start = 0;
  std::uint32_t subtree_token_end = 0;
  // Byte b is bit b % 64 of word b / 64.
  std::array<std::uint64_t, 4> subtree_bytes{};
  std::array<std::uint64_t, 4> subtree_first_bytes{};
  std::uint32_t prefix_byte_len = 0;
  std::uint32_t subtree_max_byte_len = 0;

  bool operator==(const DynamicMaskTrieNode&) const = default;
  std::string debug() const;
};

struct DynamicMaskTrieEdge {
  std::uint32_t byte_start = 0;
  std::uint32_t byte_len = 0;
  std::uint32_t child = 0;

  bool operator==(const DynamicMaskTrieEdge&) const = default;
  std::string debug() const;
};

struct DynamicMaskTrieWalkEdge {
  std::uint32_t byte_start = 0;
  std::uint32_t child = 0;
  // One past the last walk edge inside the child's subtree.
  std::uint32_t subtree_end = 0;
  std::uint16_t byte_len = 0;
  // Depth in edges of the edge's parent node; the root has depth 0.
  std::uint16_t parent_depth = 0;

  bool operator==(const DynamicMaskTrieWalkEdge&) const = default;
  std::string debug() const;
};

// meta: bits 0-7 the byte, 8-23 the walk edge's parent depth, 24-27 flags.
struct DynamicMaskTrieFullWalkOp {
  static constexpr std::uint32_t kByte = 0x1;       // consumes its byte
  static constexpr std::uint32_t kEdgeStart = 0x2;  // first op of its edge
  static constexpr std::uint32_t kEdgeEnd = 0x4;    // afterwards the walk stands on the child
  static constexpr std::uint32_t kToken = 0x8;      // that child carries a token

  std::uint32_t meta = 0;

  std::uint8_t byte() const { return static_cast<std::uint8_t>(meta & 0xFF); }
  std::uint16_t parent_depth() const { return static_cast<std::uint16_t>((meta >> 8) & 0xFFFF); }
  std::uint32_t flags() const { return (meta >> 24) & 0xF; }

  bool operator==(const DynamicMaskTrieFullWalkOp&) const = default;
  std::string debug() const;
};

// One token of a partitioned build: the class of its root group, the token
// index (kept as its low 32 bits) and its bytes.
struct PartitionedTokenRef {
  std::uint16_t class_id = 0;
  std::uint64_t token_index = 0;
  std::span<const std::uint8_t> bytes;
};

class DynamicMaskTrie {
 public:
  static constexpr std::uint32_t kNoOp = std::numeric_limits<std::uint32_t>::max();

  std::vector<DynamicMaskTrieNode> nodes;
  std::vector<DynamicMaskTrieEdge> edges;
  std::vector<std::uint8_t> edge_bytes;
  std::vector<std::uint32_t> subtree_tokens;
  std::vector<DynamicMaskTrieWalkEdge> walk_edges;
  std::vector<DynamicMaskTrieFullWalkOp> full_walk_ops;
  std::vector<std::uint32_t> full_walk_op_edges;
  std::vector<std::uint32_t> full_walk_edge_op_starts;
  std::unique_ptr<std::array<std::uint32_t, 256>> full_walk_root_byte_op_starts;
  std::vector<std::uint32_t> full_walk_token_nodes;
  std::uint16_t full_walk_max_parent_depth = 0;
  std::vector<std::uint16_t> root_layout_classes;
  std::vector<bool> root_layout_all_valid_utf8;

  // One root node with every field zero and nothing else.
  DynamicMaskTrie();
  DynamicMaskTrie(const DynamicMaskTrie& other);
  DynamicMaskTrie& operator=(const DynamicMaskTrie& other);
  DynamicMaskTrie(DynamicMaskTrie&&) noexcept = default;
  DynamicMaskTrie& operator=(DynamicMaskTrie&&) noexcept = default;
  bool operator==(const DynamicMaskTrie& other) const;

  // Flattens a prefix tree and finalises it. With a multi-threaded pool and
  // at least 8 root children, the root's subtrees are flattened in parallel
  // and spliced in child order; the result equals the sequential one.
  static DynamicMaskTrie from_vocab_prefix_tree(const vocab::VocabPrefixTreeNode& root);
  // The same, always sequential (the reference the parallel path must match).
  static DynamicMaskTrie from_vocab_prefix_tree_sequential(const vocab::VocabPrefixTreeNode& root);
  // Builds a trie whose root has one empty-labelled child per run of equal
  // class. `refs` must be sorted by class, then by bytes, with no two equal
  // byte strings within a class (else an internal-invariant failure).
  static DynamicMaskTrie from_partitioned_token_refs(std::span<const PartitionedTokenRef> refs);
  // The group subtrees through prefix trees instead of the direct stack
  // builder; equal output.
  static DynamicMaskTrie from_partitioned_token_refs_via_prefix_trees(
      std::span<const PartitionedTokenRef> refs);

  // Recomputes every derived field from nodes (token_id, first_child,
  // child_len), edges and edge_bytes. May be run again.
  void finalize_subtree_metadata();

  // The child edges of `node`; an id outside `nodes` is an index-out-of-range stop.
  std::span<const DynamicMaskTrieEdge> children(std::uint32_t node) const;
  // The label bytes of an edge.
  std::span<const std::uint8_t> label(const DynamicMaskTrieEdge& edge) const;

  std::string debug() const;

 private:
  // Appends `child` (a finalised trie) under the root edge slot `slot`,
  // with `label` as its edge label.
  void splice_child(std::uint32_t slot, const DynamicMaskTrie& child,
                    std::span<const std::uint8_t> label);
};

}  // namespace kestrix::runtime
