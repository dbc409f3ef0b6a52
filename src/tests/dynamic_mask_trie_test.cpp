#include "kestrix/runtime/dynamic_mask_trie.h"

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/guards.h"

namespace kestrix::runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kNone = DynamicMaskTrie::kNoOp;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

vocab::VocabPrefixTree tree(std::vector<std::pair<std::size_t, std::string_view>> tokens) {
  std::vector<vocab::VocabPrefixTree::OwnedPair> pairs;
  for (auto [id, s] : tokens) pairs.emplace_back(id, b(s));
  return vocab::VocabPrefixTree::build_owned(std::move(pairs));
}

std::uint32_t meta(std::uint32_t flags, std::uint32_t depth, std::uint8_t byte) {
  return (flags << 24) | (depth << 8) | byte;
}

std::vector<std::uint32_t> metas(const DynamicMaskTrie& t) {
  std::vector<std::uint32_t> out;
  for (auto op : t.full_walk_ops) out.push_back(op.meta);
  return out;
}

TEST(DynamicMaskTrie, WorkedExampleAndFlatForm) {
  const auto src = tree({{1, "a"}, {2, "ab"}, {3, "b"}});
  const auto t = DynamicMaskTrie::from_vocab_prefix_tree(src.root());

  ASSERT_EQ(t.nodes.size(), 4u);
  EXPECT_EQ(t.nodes[0].token_id, std::nullopt);
  EXPECT_EQ(t.nodes[1].token_id, 1u);
  EXPECT_EQ(t.nodes[2].token_id, 2u);
  EXPECT_EQ(t.nodes[3].token_id, 3u);
  // The root's two edges first, then node 1's; labels in post-order.
  EXPECT_EQ(t.edges, (std::vector<DynamicMaskTrieEdge>{{1, 1, 1}, {2, 1, 3}, {0, 1, 2}}));
  EXPECT_EQ(t.edge_bytes, (Bytes{0x62, 0x61, 0x62}));
  EXPECT_EQ(t.walk_edges, (std::vector<DynamicMaskTrieWalkEdge>{{1, 1, 2, 1, 0}, {0, 2, 2, 1, 1}, {2, 3, 3, 1, 0}}));
  EXPECT_EQ(metas(t), (std::vector<std::uint32_t>{meta(0xF, 0, 0x61), meta(0xF, 1, 0x62), meta(0xF, 0, 0x62)}));
  EXPECT_EQ(t.full_walk_edge_op_starts, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(t.full_walk_op_edges, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(t.full_walk_token_nodes, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(t.subtree_tokens, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(t.full_walk_max_parent_depth, 1u);
  ASSERT_NE(t.full_walk_root_byte_op_starts, nullptr);
  for (std::size_t byte = 0; byte < 256; ++byte) {
    const std::uint32_t want = byte == 0x61 ? 0 : byte == 0x62 ? 2 : kNone;
    EXPECT_EQ((*t.full_walk_root_byte_op_starts)[byte], want) << byte;
  }

  // Node metadata: ranges nest, byte sets and lengths cover what lies below.
  struct Meta {
    std::uint32_t start, end, prefix, max_below;
    std::uint64_t bytes_w1, first_w1;
  };
  const std::uint64_t a = std::uint64_t{1} << (0x61 - 64), bb = std::uint64_t{1} << (0x62 - 64);
  const std::vector<Meta> want = {{0, 3, 0, 2, a | bb, a | bb}, {0, 2, 1, 1, bb, bb}, {1, 2, 2, 0, 0, 0}, {2, 3, 1, 0, 0, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& n = t.nodes[i];
    EXPECT_EQ(n.subtree_token_start, want[i].start) << i;
    EXPECT_EQ(n.subtree_token_end, want[i].end) << i;
    EXPECT_EQ(n.prefix_byte_len, want[i].prefix) << i;
    EXPECT_EQ(n.subtree_max_byte_len, want[i].max_below) << i;
    EXPECT_EQ(n.subtree_bytes[1], want[i].bytes_w1) << i;
    EXPECT_EQ(n.subtree_first_bytes[1], want[i].first_w1) << i;
  }
  EXPECT_EQ(t.children(1).size(), 1u);
}

TEST(DynamicMaskTrie, MultiByteLabelFlags) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::string_view>> tokens;
    std::vector<std::uint32_t> first_edge_flags;
  };
  const std::vector<Case> cases = {
      {"to a token node", {{0, "abc"}}, {0x3, 0x1, 0xD}},
      {"to a branching node", {{0, "abcx"}, {1, "abcy"}}, {0x3, 0x1, 0x5}},
      {"one byte to a token node", {{0, "a"}}, {0xF}},
  };
  for (const auto& c : cases) {
    const auto src = tree(c.tokens);
    const auto t = DynamicMaskTrie::from_vocab_prefix_tree(src.root());
    std::vector<std::uint32_t> flags;
    for (std::uint32_t k = t.full_walk_edge_op_starts[0]; k < t.full_walk_edge_op_starts[1]; ++k) {
      flags.push_back(t.full_walk_ops[k].flags());
    }
    EXPECT_EQ(flags, c.first_edge_flags) << c.name;
    EXPECT_EQ(t.full_walk_ops.size(), t.full_walk_op_edges.size()) << c.name;
  }
}

TEST(DynamicMaskTrie, RootOnlyTrees) {
  for (bool with_empty_token : {false, true}) {
    std::vector<std::pair<std::size_t, std::string_view>> tokens;
    if (with_empty_token) tokens.push_back({4, ""});
    const auto src = tree(tokens);
    const auto t = DynamicMaskTrie::from_vocab_prefix_tree(src.root());
    EXPECT_EQ(t.nodes.size(), 1u);
    EXPECT_TRUE(t.edges.empty() && t.walk_edges.empty() && t.full_walk_ops.empty());
    EXPECT_EQ(t.full_walk_edge_op_starts, (std::vector<std::uint32_t>{0}));
    ASSERT_NE(t.full_walk_root_byte_op_starts, nullptr);
    for (auto v : *t.full_walk_root_byte_op_starts) EXPECT_EQ(v, kNone);
    EXPECT_EQ(t.full_walk_max_parent_depth, 0u);
    EXPECT_EQ(t.nodes[0].subtree_token_end - t.nodes[0].subtree_token_start, with_empty_token ? 1u : 0u);
  }
}

TEST(DynamicMaskTrie, ParallelFlatteningEqualsSequential) {
  std::vector<std::pair<std::size_t, std::string_view>> tokens;
  const std::vector<std::string> words = {"a",  "ab",  "abc", "b",   "ba",  "c",  "cd",  "cde", "d",  "e",
                                          "ef", "efg", "f",   "g",   "gh",  "h",  "hij", "hik", "i",  "xyz",
                                          "x",  "zz",  "z",   "zzz", "zza", "q",  "qq",  "r"};
  for (std::size_t i = 0; i < words.size(); ++i) tokens.push_back({i, words[i]});
  const auto src = tree(tokens);
  const auto sequential = DynamicMaskTrie::from_vocab_prefix_tree_sequential(src.root());
  oneapi::tbb::task_arena arena(4);
  const auto parallel = arena.execute([&] { return DynamicMaskTrie::from_vocab_prefix_tree(src.root()); });
  EXPECT_GE(src.root().children.size(), 8u);
  EXPECT_EQ(parallel, sequential);
}

TEST(DynamicMaskTrie, DeepChainDoesNotRecurse) {
  // Every prefix of a long run of one byte is a token: the trie is as deep as
  // the vocabulary is large.
  std::vector<vocab::VocabPrefixTree::OwnedPair> pairs;
  for (std::size_t n = 1; n <= 3000; ++n) pairs.emplace_back(n, Bytes(n, 'a'));
  const auto src = vocab::VocabPrefixTree::build_owned(std::move(pairs));
  const auto t = DynamicMaskTrie::from_vocab_prefix_tree(src.root());
  EXPECT_EQ(t.nodes.size(), 3001u);
  EXPECT_EQ(t.full_walk_max_parent_depth, 2999u);
  EXPECT_EQ(t.nodes[0].subtree_max_byte_len, 3000u);
}

TEST(DynamicMaskTrie, PartitionedBuildersAgree) {
  const auto a = b("a"), ab = b("ab"), abd = b("abd"), bb = b("b"), empty = b(""), bad = Bytes{0xFF};
  const std::vector<PartitionedTokenRef> refs = {
      {0, 9, empty}, {1, 5, a}, {1, 6, ab}, {1, 8, abd}, {2, 7, empty}, {2, 3, bb}, {3, 4, bad},
  };
  const auto direct = DynamicMaskTrie::from_partitioned_token_refs(refs);
  const auto via_trees = DynamicMaskTrie::from_partitioned_token_refs_via_prefix_trees(refs);
  EXPECT_EQ(direct, via_trees);
  EXPECT_EQ(direct.nodes[0].token_id, 9u);
  EXPECT_EQ(direct.root_layout_classes, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(direct.root_layout_all_valid_utf8, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(direct.full_walk_root_byte_op_starts, nullptr);
  // Each group root is reached by one byteless op: 0x6, or 0xE with a token.
  std::vector<std::uint32_t> root_edge_flags;
  for (std::size_t i = 0; i < direct.walk_edges.size(); ++i) {
    if (direct.walk_edges[i].parent_depth == 0) {
      root_edge_flags.push_back(direct.full_walk_ops[direct.full_walk_edge_op_starts[i]].flags());
    }
  }
  EXPECT_EQ(root_edge_flags, (std::vector<std::uint32_t>{0x6, 0xE, 0x6}));
  EXPECT_EQ(direct.subtree_tokens, (std::vector<std::uint32_t>{9, 5, 6, 8, 7, 3, 4}));
}

TEST(DynamicMaskTrie, EmptyPartitionedSliceIsNotFinalised) {
  const auto t = DynamicMaskTrie::from_partitioned_token_refs({});
  EXPECT_EQ(t.nodes.size(), 1u);
  EXPECT_TRUE(t.full_walk_edge_op_starts.empty());
  EXPECT_EQ(t.full_walk_root_byte_op_starts, nullptr);
}

TEST(DynamicMaskTrie, CallerErrorsStop) {
  const auto x = b("x"), a = b("a");
  const std::vector<PartitionedTokenRef> unsorted = {{1, 0, x}, {1, 1, a}};
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const auto src = tree({{1, "a"}});
  const auto t = DynamicMaskTrie::from_vocab_prefix_tree(src.root());
  DynamicMaskTrie long_label;
  long_label.nodes.resize(2);
  long_label.nodes[0].child_len = 1;
  long_label.edges.push_back({0, 70000, 1});
  long_label.edge_bytes.assign(70000, 'a');
  const std::vector<Case> cases = {
      {"unsorted refs", [&] { DynamicMaskTrie::from_partitioned_token_refs(unsorted); },
       "partitioned trie references are not sorted by class and distinct bytes at 1"},
      {"node out of range", [&] { (void)t.children(7); }, "index out of range: trie node 7 of 2"},
      {"label too long", [&] { long_label.finalize_subtree_metadata(); },
       "dynamic mask trie radix edge exceeds u16 length"},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no stop";
    } catch (const base::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrix::runtime
