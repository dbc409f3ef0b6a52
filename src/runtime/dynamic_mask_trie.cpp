// Building and finalising the dynamic-mask trie.
//
// What: the flat radix trie the dynamic mask walks read, from a vocabulary
// prefix tree or from class-partitioned sorted token references, plus the
// derived views (subtree metadata, walk edges, the one-byte operation stream
// and its start tables).
// When: once per vocabulary (and per slice or candidate sub-vocabulary);
// the result is immutable and shared.
// Cost: linear in nodes + label bytes. Every traversal uses an explicit stack:
// a vocabulary whose tokens nest deeply (a, aa, aaa, ...) gives a trie as deep
// as it has tokens, which must not exhaust the call stack.
// Tricky: node numbering is pre-order while labels are stored post-order, so
// the parallel splice and the partitioned builders must reproduce both orders
// exactly to give byte-identical tries.
#include "kestrix/runtime/dynamic_mask_trie.h"

#include <algorithm>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"

namespace kestrix::runtime {
namespace {

using Bytes256 = std::array<std::uint64_t, 4>;

void set_byte(Bytes256& set, std::uint8_t b) { set[b >> 6] |= std::uint64_t{1} << (b & 63); }
void or_into(Bytes256& into, const Bytes256& from) {
  for (std::size_t i = 0; i < 4; ++i) into[i] |= from[i];
}

std::uint32_t checked_u32(std::size_t v, const char* what) {
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    base::fail_internal_invariant(fmt::format("dynamic mask trie {} exceeds u32", what));
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t token_u32(std::size_t id) {
  if (id > std::numeric_limits<std::uint32_t>::max()) {
    base::fail_internal_invariant(fmt::format("dynamic mask trie token id {} exceeds u32", id));
  }
  return static_cast<std::uint32_t>(id);
}

// Sequential flattening of one prefix-tree node and its subtree, appended to
// `t` (which may already hold other nodes). Returns the id of the node.
std::uint32_t flatten_vocab_node(DynamicMaskTrie& t, const vocab::VocabPrefixTreeNode& top) {
  struct Frame {
    const vocab::VocabPrefixTreeNode* node;
    std::uint32_t id;
    std::uint32_t next_child;
  };
  auto open = [&t](const vocab::VocabPrefixTreeNode& n) {
    DynamicMaskTrieNode node;
    if (n.has_token) node.token_id = token_u32(n.token_id);
    const auto id = checked_u32(t.nodes.size(), "node count");
    if (!n.children.empty()) {
      node.first_child = checked_u32(t.edges.size(), "edge count");
      node.child_len = checked_u32(n.children.size(), "child count");
      t.edges.resize(t.edges.size() + n.children.size());
    }
    t.nodes.push_back(node);
    return Frame{&n, id, 0};
  };
  std::vector<Frame> stack;
  stack.push_back(open(top));
  const auto top_id = stack.back().id;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next_child < f.node->children.size()) {
      const auto& child = f.node->children[f.next_child];
      ++f.next_child;
      stack.push_back(open(child));
      continue;
    }
    const Frame done = f;
    stack.pop_back();
    if (stack.empty()) break;
    const Frame& parent = stack.back();
    const auto label = parent.node->edge_label(parent.next_child - 1);
    const auto start = checked_u32(t.edge_bytes.size(), "label byte count");
    t.edge_bytes.insert(t.edge_bytes.end(), label.begin(), label.end());
    const auto slot = t.nodes[parent.id].first_child + parent.next_child - 1;
    t.edges[slot] = DynamicMaskTrieEdge{start, checked_u32(label.size(), "label length"), done.id};
  }
  return top_id;
}

bool parallel_pool() { return oneapi::tbb::this_task_arena::max_concurrency() > 1; }

std::string bytes_set_debug(const Bytes256& s) {
  return fmt::format("[{:#x}, {:#x}, {:#x}, {:#x}]", s[0], s[1], s[2], s[3]);
}

}  // namespace

DynamicMaskTrie::DynamicMaskTrie() { nodes.emplace_back(); }

DynamicMaskTrie::DynamicMaskTrie(const DynamicMaskTrie& o)
    : nodes(o.nodes),
      edges(o.edges),
      edge_bytes(o.edge_bytes),
      subtree_tokens(o.subtree_tokens),
      walk_edges(o.walk_edges),
      full_walk_ops(o.full_walk_ops),
      full_walk_op_edges(o.full_walk_op_edges),
      full_walk_edge_op_starts(o.full_walk_edge_op_starts),
      full_walk_root_byte_op_starts(
          o.full_walk_root_byte_op_starts
              ? std::make_unique<std::array<std::uint32_t, 256>>(*o.full_walk_root_byte_op_starts)
              : nullptr),
      full_walk_token_nodes(o.full_walk_token_nodes),
      full_walk_max_parent_depth(o.full_walk_max_parent_depth),
      root_layout_classes(o.root_layout_classes),
      root_layout_all_valid_utf8(o.root_layout_all_valid_utf8) {}

DynamicMaskTrie& DynamicMaskTrie::operator=(const DynamicMaskTrie& o) {
  if (this != &o) *this = DynamicMaskTrie(o);
  return *this;
}

bool DynamicMaskTrie::operator==(const DynamicMaskTrie& o) const {
  const bool tables_equal =
      (full_walk_root_byte_op_starts == nullptr) == (o.full_walk_root_byte_op_starts == nullptr) &&
      (full_walk_root_byte_op_starts == nullptr ||
       *full_walk_root_byte_op_starts == *o.full_walk_root_byte_op_starts);
  return tables_equal && nodes == o.nodes && edges == o.edges && edge_bytes == o.edge_bytes &&
         subtree_tokens == o.subtree_tokens && walk_edges == o.walk_edges &&
         full_walk_ops == o.full_walk_ops && full_walk_op_edges == o.full_walk_op_edges &&
         full_walk_edge_op_starts == o.full_walk_edge_op_starts &&
         full_walk_token_nodes == o.full_walk_token_nodes &&
         full_walk_max_parent_depth == o.full_walk_max_parent_depth &&
         root_layout_classes == o.root_layout_classes &&
         root_layout_all_valid_utf8 == o.root_layout_all_valid_utf8;
}

std::span<const DynamicMaskTrieEdge> DynamicMaskTrie::children(std::uint32_t node) const {
  if (node >= nodes.size()) {
    base::fail_internal_invariant(
        fmt::format("index out of range: trie node {} of {}", node, nodes.size()));
  }
  const auto& n = nodes[node];
  if (std::uint64_t{n.first_child} + n.child_len > edges.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: edges {}..{} of {}", n.first_child,
                                              std::uint64_t{n.first_child} + n.child_len, edges.size()));
  }
  return std::span<const DynamicMaskTrieEdge>(edges).subspan(n.first_child, n.child_len);
}

std::span<const std::uint8_t> DynamicMaskTrie::label(const DynamicMaskTrieEdge& e) const {
  if (std::uint64_t{e.byte_start} + e.byte_len > edge_bytes.size()) {
    base::fail_internal_invariant(fmt::format("index out of range: label bytes {}..{} of {}",
                                              e.byte_start, std::uint64_t{e.byte_start} + e.byte_len,
                                              edge_bytes.size()));
  }
  return std::span<const std::uint8_t>(edge_bytes).subspan(e.byte_start, e.byte_len);
}

DynamicMaskTrie DynamicMaskTrie::from_vocab_prefix_tree_sequential(
    const vocab::VocabPrefixTreeNode& root) {
  DynamicMaskTrie t;
  t.nodes.clear();
  flatten_vocab_node(t, root);
  t.finalize_subtree_metadata();
  return t;
}

void DynamicMaskTrie::splice_child(std::uint32_t slot, const DynamicMaskTrie& child,
                                   std::span<const std::uint8_t> child_label) {
  const auto byte_shift = checked_u32(edge_bytes.size(), "label byte count");
  const auto node_shift = checked_u32(nodes.size(), "node count");
  const auto edge_shift = checked_u32(edges.size(), "edge count");
  edge_bytes.insert(edge_bytes.end(), child.edge_bytes.begin(), child.edge_bytes.end());
  for (DynamicMaskTrieNode n : child.nodes) {
    // Leaves keep first_child 0, exactly as the sequential flattening leaves them.
    if (n.child_len != 0) n.first_child += edge_shift;
    nodes.push_back(n);
  }
  for (DynamicMaskTrieEdge e : child.edges) {
    e.byte_start += byte_shift;
    e.child += node_shift;
    edges.push_back(e);
  }
  const auto label_start = checked_u32(edge_bytes.size(), "label byte count");
  edge_bytes.insert(edge_bytes.end(), child_label.begin(), child_label.end());
  edges[slot] =
      DynamicMaskTrieEdge{label_start, checked_u32(child_label.size(), "label length"), node_shift};
}

DynamicMaskTrie DynamicMaskTrie::from_vocab_prefix_tree(const vocab::VocabPrefixTreeNode& root) {
  const std::size_t k = root.children.size();
  if (k < 8 || !parallel_pool()) return from_vocab_prefix_tree_sequential(root);

  // Each root child is flattened alone (tasks write disjoint slots), then the
  // pieces are spliced in child order, so the schedule cannot show.
  std::vector<DynamicMaskTrie> pieces(k);
  oneapi::tbb::parallel_for(std::size_t{0}, k, [&](std::size_t i) {
    DynamicMaskTrie piece;
    piece.nodes.clear();
    flatten_vocab_node(piece, root.children[i]);
    pieces[i] = std::move(piece);
  });

  DynamicMaskTrie t;
  std::size_t node_total = 1, edge_total = k, byte_total = 0;
  for (std::size_t i = 0; i < k; ++i) {
    node_total += pieces[i].nodes.size();
    edge_total += pieces[i].edges.size();
    byte_total += pieces[i].edge_bytes.size() + root.edge_label(i).size();
  }
  t.nodes.reserve(node_total);
  t.edges.reserve(edge_total);
  t.edge_bytes.reserve(byte_total);
  DynamicMaskTrieNode& r = t.nodes[0];
  if (root.has_token) r.token_id = token_u32(root.token_id);
  r.first_child = 0;
  r.child_len = checked_u32(k, "child count");
  t.edges.resize(k);
  for (std::size_t i = 0; i < k; ++i) {
    t.splice_child(static_cast<std::uint32_t>(i), pieces[i], root.edge_label(i));
  }
  t.finalize_subtree_metadata();
  return t;
}

namespace {

void check_partitioned_order(std::span<const PartitionedTokenRef> refs) {
  for (std::size_t i = 1; i < refs.size(); ++i) {
    const auto& a = refs[i - 1];
    const auto& b = refs[i];
    if (a.class_id < b.class_id) continue;
    const bool bytes_ascending = std::lexicographical_compare(a.bytes.begin(), a.bytes.end(),
                                                              b.bytes.begin(), b.bytes.end());
    if (a.class_id > b.class_id || !bytes_ascending) {
      base::fail_internal_invariant(fmt::format(
          "partitioned trie references are not sorted by class and distinct bytes at {}", i));
    }
  }
}

struct Group {
  std::size_t start;
  std::size_t end;
};

// The groups of equal class after the root token (if any), and the root layout.
std::vector<Group> partition_groups(DynamicMaskTrie& t, std::span<const PartitionedTokenRef> refs,
                                    std::size_t first) {
  std::vector<Group> groups;
  for (std::size_t i = first; i < refs.size();) {
    std::size_t j = i + 1;
    while (j < refs.size() && refs[j].class_id == refs[i].class_id) ++j;
    groups.push_back({i, j});
    t.root_layout_classes.push_back(refs[i].class_id);
    bool utf8 = true;
    for (std::size_t x = i; x < j && utf8; ++x) {
      utf8 = base::is_valid_utf8(std::string_view(
          reinterpret_cast<const char*>(refs[x].bytes.data()), refs[x].bytes.size()));
    }
    t.root_layout_all_valid_utf8.push_back(utf8);
    i = j;
  }
  return groups;
}

}  // namespace

DynamicMaskTrie DynamicMaskTrie::from_partitioned_token_refs(std::span<const PartitionedTokenRef> refs) {
  DynamicMaskTrie t;
  if (refs.empty()) return t;
  check_partitioned_order(refs);
  std::size_t first = 0;
  if (refs[0].bytes.empty()) {
    t.nodes[0].token_id = static_cast<std::uint32_t>(refs[0].token_index);
    first = 1;
  }
  const auto groups = partition_groups(t, refs, first);
  std::size_t byte_total = 0;
  for (std::size_t i = first; i < refs.size(); ++i) byte_total += refs[i].bytes.size();
  t.nodes.reserve(2 * refs.size() + 1);
  t.edges.reserve(2 * refs.size());
  t.edge_bytes.reserve(byte_total);
  t.nodes[0].child_len = checked_u32(groups.size(), "child count");
  t.edges.resize(groups.size());

  struct Task {
    bool finish;
    std::size_t start, end;  // build: the range; finish: start is the range's first reference
    std::uint32_t depth, label_start, slot, child;
  };
  std::vector<Task> stack;
  stack.reserve(64);
  for (std::size_t g = groups.size(); g-- > 0;) {
    stack.push_back({false, groups[g].start, groups[g].end, 0, 0, static_cast<std::uint32_t>(g), 0});
  }
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    if (task.finish) {
      const auto bytes = refs[task.start].bytes.subspan(task.label_start, task.depth - task.label_start);
      const auto start = checked_u32(t.edge_bytes.size(), "label byte count");
      t.edge_bytes.insert(t.edge_bytes.end(), bytes.begin(), bytes.end());
      t.edges[task.slot] = {start, checked_u32(bytes.size(), "label length"), task.child};
      continue;
    }
    const auto id = checked_u32(t.nodes.size(), "node count");
    t.nodes.emplace_back();
    stack.push_back({true, task.start, task.end, task.depth, task.label_start, task.slot, id});
    std::size_t s = task.start;
    const std::size_t d = task.depth;
    if (refs[s].bytes.size() == d) {
      t.nodes[id].token_id = static_cast<std::uint32_t>(refs[s].token_index);
      ++s;
    }
    if (s == task.end) continue;
    std::vector<Group> runs;
    for (std::size_t i = s; i < task.end;) {
      std::size_t j = i + 1;
      while (j < task.end && refs[j].bytes[d] == refs[i].bytes[d]) ++j;
      runs.push_back({i, j});
      i = j;
    }
    const auto first_child = checked_u32(t.edges.size(), "edge count");
    t.nodes[id].first_child = first_child;
    t.nodes[id].child_len = checked_u32(runs.size(), "child count");
    t.edges.resize(t.edges.size() + runs.size());
    for (std::size_t r = runs.size(); r-- > 0;) {
      const auto& a = refs[runs[r].start].bytes;
      const auto& b = refs[runs[r].end - 1].bytes;
      std::size_t common = d + 1;
      const std::size_t limit = std::min(a.size(), b.size());
      while (common < limit && a[common] == b[common]) ++common;
      stack.push_back({false, runs[r].start, runs[r].end, checked_u32(common, "token byte length"),
                       static_cast<std::uint32_t>(d), first_child + static_cast<std::uint32_t>(r), 0});
    }
  }
  t.finalize_subtree_metadata();
  return t;
}

DynamicMaskTrie DynamicMaskTrie::from_partitioned_token_refs_via_prefix_trees(
    std::span<const PartitionedTokenRef> refs) {
  DynamicMaskTrie t;
  if (refs.empty()) return t;
  check_partitioned_order(refs);
  std::size_t first = 0;
  if (refs[0].bytes.empty()) {
    t.nodes[0].token_id = static_cast<std::uint32_t>(refs[0].token_index);
    first = 1;
  }
  const auto groups = partition_groups(t, refs, first);
  t.nodes[0].child_len = checked_u32(groups.size(), "child count");
  t.edges.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<vocab::VocabPrefixTree::BorrowedPair> pairs;
    for (std::size_t i = groups[g].start; i < groups[g].end; ++i) {
      pairs.emplace_back(static_cast<std::uint32_t>(refs[i].token_index), refs[i].bytes);
    }
    const auto tree = vocab::VocabPrefixTree::build_presorted(pairs);
    DynamicMaskTrie piece;
    piece.nodes.clear();
    flatten_vocab_node(piece, tree.root());
    t.splice_child(static_cast<std::uint32_t>(g), piece, {});
  }
  t.finalize_subtree_metadata();
  return t;
}

void DynamicMaskTrie::finalize_subtree_metadata() {
  subtree_tokens.clear();
  walk_edges.clear();
  full_walk_ops.clear();
  full_walk_op_edges.clear();
  full_walk_edge_op_starts.clear();
  full_walk_token_nodes.clear();
  full_walk_root_byte_op_starts.reset();
  full_walk_max_parent_depth = 0;

  for (const auto& e : edges) {
    if (e.byte_len > 0xFFFF) base::fail_internal_invariant("dynamic mask trie radix edge exceeds u16 length");
    if (std::uint64_t{e.byte_start} + e.byte_len > edge_bytes.size() || e.child >= nodes.size()) {
      base::fail_internal_invariant("index out of range: dynamic mask trie edge");
    }
  }
  for (const auto& n : nodes) {
    if (std::uint64_t{n.first_child} + n.child_len > edges.size()) {
      base::fail_internal_invariant("index out of range: dynamic mask trie node edges");
    }
  }

  if (!nodes.empty()) {
    // Subtree metadata, post-order over an explicit stack. The visit counter
    // also caps the work at one visit per node if a hand-filled trie shares a
    // child between parents.
    struct Frame {
      std::uint32_t node;
      std::uint32_t next;
    };
    std::vector<Frame> stack{{0, 0}};
    {
      auto& root = nodes[0];
      root.prefix_byte_len = 0;
      root.subtree_token_start = 0;
      root.subtree_bytes = {};
      root.subtree_first_bytes = {};
      root.subtree_max_byte_len = 0;
      if (root.token_id) subtree_tokens.push_back(*root.token_id);
    }
    std::size_t visits = 1;
    while (!stack.empty()) {
      Frame& f = stack.back();
      auto& node = nodes[f.node];
      if (f.next > 0) {
        // Fold in the child just finished.
        const auto& e = edges[node.first_child + f.next - 1];
        const auto& c = nodes[e.child];
        or_into(node.subtree_bytes, c.subtree_bytes);
        if (e.byte_len == 0) {
          or_into(node.subtree_first_bytes, c.subtree_first_bytes);
        } else {
          set_byte(node.subtree_first_bytes, edge_bytes[e.byte_start]);
        }
        const std::uint64_t below = std::uint64_t{e.byte_len} + c.subtree_max_byte_len;
        if (below > std::numeric_limits<std::uint32_t>::max()) {
          base::fail_internal_invariant("dynamic mask trie token byte length exceeds u32");
        }
        node.subtree_max_byte_len = std::max(node.subtree_max_byte_len, static_cast<std::uint32_t>(below));
      }
      if (f.next == node.child_len) {
        node.subtree_token_end = checked_u32(subtree_tokens.size(), "token count");
        stack.pop_back();
        continue;
      }
      const auto& e = edges[node.first_child + f.next];
      ++f.next;
      if (++visits > nodes.size()) base::fail_internal_invariant("dynamic mask trie is not a tree");
      for (std::uint32_t i = 0; i < e.byte_len; ++i) set_byte(node.subtree_bytes, edge_bytes[e.byte_start + i]);
      const std::uint64_t depth = std::uint64_t{node.prefix_byte_len} + e.byte_len;
      if (depth > std::numeric_limits<std::uint32_t>::max()) {
        base::fail_internal_invariant("dynamic mask trie token byte length exceeds u32");
      }
      auto& c = nodes[e.child];
      c.prefix_byte_len = static_cast<std::uint32_t>(depth);
      c.subtree_token_start = checked_u32(subtree_tokens.size(), "token count");
      c.subtree_bytes = {};
      c.subtree_first_bytes = {};
      c.subtree_max_byte_len = 0;
      if (c.token_id) subtree_tokens.push_back(*c.token_id);
      stack.push_back({e.child, 0});
    }

    // Walk edges in pre-order; each one's subtree_end is set when its child
    // is left.
    struct WalkFrame {
      std::uint32_t node;
      std::uint32_t next;
      std::uint32_t depth;
      std::uint32_t walk_index;  // the walk edge that led here (unused at the root)
    };
    std::vector<WalkFrame> wstack{{0, 0, 0, 0}};
    while (!wstack.empty()) {
      WalkFrame& f = wstack.back();
      const auto& node = nodes[f.node];
      if (f.next == node.child_len) {
        if (wstack.size() > 1) walk_edges[f.walk_index].subtree_end = checked_u32(walk_edges.size(), "walk edge count");
        wstack.pop_back();
        continue;
      }
      if (f.depth >= 0xFFFF) base::fail_internal_invariant("dynamic mask trie depth exceeds u16");
      const auto& e = edges[node.first_child + f.next];
      ++f.next;
      const auto index = checked_u32(walk_edges.size(), "walk edge count");
      walk_edges.push_back({e.byte_start, e.child, 0, static_cast<std::uint16_t>(e.byte_len),
                            static_cast<std::uint16_t>(f.depth)});
      full_walk_max_parent_depth = std::max(full_walk_max_parent_depth, static_cast<std::uint16_t>(f.depth));
      const auto depth = f.depth + 1;
      wstack.push_back({e.child, 0, depth, index});
    }
  }

  std::size_t op_total = 0;
  for (const auto& w : walk_edges) op_total += std::max<std::size_t>(w.byte_len, 1);
  full_walk_ops.reserve(op_total);
  full_walk_op_edges.reserve(op_total);
  full_walk_edge_op_starts.reserve(walk_edges.size() + 1);
  full_walk_token_nodes.reserve(walk_edges.size());
  using Op = DynamicMaskTrieFullWalkOp;
  auto push_op = [this](std::uint32_t flags, std::uint32_t depth, std::uint8_t byte, std::uint32_t edge) {
    full_walk_ops.push_back(Op{(flags << 24) | (depth << 8) | byte});
    full_walk_op_edges.push_back(edge);
  };
  for (std::uint32_t i = 0; i < walk_edges.size(); ++i) {
    const auto& w = walk_edges[i];
    full_walk_edge_op_starts.push_back(checked_u32(full_walk_ops.size(), "op count"));
    const std::uint32_t token = nodes[w.child].token_id ? Op::kToken : 0;
    if (w.byte_len == 0) {
      push_op(Op::kEdgeStart | Op::kEdgeEnd | token, w.parent_depth, 0, i);
    } else {
      for (std::uint32_t j = 0; j < w.byte_len; ++j) {
        std::uint32_t flags = Op::kByte;
        if (j == 0) flags |= Op::kEdgeStart;
        if (j + 1 == w.byte_len) flags |= Op::kEdgeEnd | token;
        push_op(flags, w.parent_depth, edge_bytes[w.byte_start + j], i);
      }
    }
    if (token != 0) full_walk_token_nodes.push_back(w.child);
  }
  full_walk_edge_op_starts.push_back(checked_u32(full_walk_ops.size(), "op count"));

  auto table = std::make_unique<std::array<std::uint32_t, 256>>();
  table->fill(kNoOp);
  for (std::size_t i = 0; i < walk_edges.size(); ++i) {
    const auto& w = walk_edges[i];
    if (w.parent_depth != 0) continue;
    if (w.byte_len == 0) return;
    auto& slot = (*table)[edge_bytes[w.byte_start]];
    if (slot != kNoOp) return;
    slot = full_walk_edge_op_starts[i];
  }
  full_walk_root_byte_op_starts = std::move(table);
}

std::string DynamicMaskTrieNode::debug() const {
  return fmt::format(
      "DynamicMaskTrieNode {{ token_id: {}, first_child: {}, child_len: {}, subtree_token_start: {}, "
      "subtree_token_end: {}, subtree_bytes: {}, subtree_first_bytes: {}, prefix_byte_len: {}, "
      "subtree_max_byte_len: {} }}",
      token_id ? fmt::format("Some({})", *token_id) : std::string("None"), first_child, child_len,
      subtree_token_start, subtree_token_end, bytes_set_debug(subtree_bytes),
      bytes_set_debug(subtree_first_bytes), prefix_byte_len, subtree_max_byte_len);
}

std::string DynamicMaskTrieEdge::debug() const {
  return fmt::format("DynamicMaskTrieEdge {{ byte_start: {}, byte_len: {}, child: {} }}", byte_start,
                     byte_len, child);
}

std::string DynamicMaskTrieWalkEdge::debug() const {
  return fmt::format(
      "DynamicMaskTrieWalkEdge {{ byte_start: {}, child: {}, subtree_end: {}, byte_len: {}, parent_depth: {} }}",
      byte_start, child, subtree_end, byte_len, parent_depth);
}

std::string DynamicMaskTrieFullWalkOp::debug() const {
  return fmt::format("DynamicMaskTrieFullWalkOp {{ meta: {} }}", meta);
}

std::string DynamicMaskTrie::debug() const {
  auto list = [](const auto& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      if constexpr (requires { v[i].debug(); }) {
        out += v[i].debug();
      } else {
        out += fmt::format("{}", static_cast<std::uint64_t>(v[i]));
      }
    }
    return out + "]";
  };
  std::string table = "None";
  if (full_walk_root_byte_op_starts) table = "Some(" + list(*full_walk_root_byte_op_starts) + ")";
  return fmt::format(
      "DynamicMaskTrie {{ nodes: {}, edges: {}, edge_bytes: {}, subtree_tokens: {}, walk_edges: {}, "
      "full_walk_ops: {}, full_walk_op_edges: {}, full_walk_edge_op_starts: {}, "
      "full_walk_root_byte_op_starts: {}, full_walk_token_nodes: {}, full_walk_max_parent_depth: {}, "
      "root_layout_classes: {}, root_layout_all_valid_utf8: {} }}",
      list(nodes), list(edges), list(edge_bytes), list(subtree_tokens), list(walk_edges),
      list(full_walk_ops), list(full_walk_op_edges), list(full_walk_edge_op_starts), table,
      list(full_walk_token_nodes), full_walk_max_parent_depth, list(root_layout_classes),
      list(root_layout_all_valid_utf8));
}

}  // namespace kestrix::runtime
