#include "kestrix/vocab/prefix_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"

namespace kestrix::vocab {
namespace {

using Pairs = std::vector<VocabPrefixTree::OwnedPair>;

std::vector<std::uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(std::span<const std::uint8_t> v) { return std::string(v.begin(), v.end()); }

std::vector<std::size_t> ids(const UsizeRangeSet& s) {
  std::vector<std::size_t> out;
  s.for_each([&](std::size_t v) { out.push_back(v); });
  return out;
}

// "prefix(token)" per node, children in brackets: a compact picture of the
// whole tree for table-driven shape checks.
std::string shape(const VocabPrefixTreeNode& n) {
  std::string out = "'" + str(n.prefix) + "'";
  if (n.has_token) out += "#" + std::to_string(n.token_id);
  if (!n.children.empty()) {
    out += "[";
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) out += " ";
      out += shape(n.children[i]);
    }
    out += "]";
  }
  return out;
}

TEST(VocabPrefixTreeTest, EmptyInput) {
  VocabPrefixTree t = VocabPrefixTree::build_owned({});
  EXPECT_EQ(t.max_token_id(), 0u);
  EXPECT_FALSE(t.has_empty_string_token());
  EXPECT_TRUE(t.root().children.empty());
  EXPECT_FALSE(t.root().has_token);
  EXPECT_TRUE(t.root().reachable_token_ids.is_empty());
  EXPECT_TRUE(t.root().descendant_bytes.is_empty());
  EXPECT_EQ(t.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("a")), 0), std::nullopt);
  EXPECT_EQ(t.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("a")), 1), std::vector<std::size_t>{});
}

TEST(VocabPrefixTreeTest, BuildsTheCompressedTrie) {
  struct Case {
    const char* name;
    Pairs pairs;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {"empty string at the root", {{7, b("")}, {3, b("a")}}, "''#7['a'#3]"},
      {"branch without a token", {{1, b("ab")}, {2, b("ac")}}, "''['a'['ab'#1 'ac'#2]]"},
      {"token with one longer child", {{2, b("abc")}, {1, b("a")}}, "''['a'#1['abc'#2]]"},
      {"single long token", {{4, b("hello")}}, "''['hello'#4]"},
      {"only the empty string", {{5, b("")}}, "''#5"},
      {"children ordered by first byte",
       {{0, b("b")}, {1, b("ab")}, {2, b("abd")}, {3, b("abe")}, {4, b("c")}, {5, b("abdx")}},
       "''['ab'#1['abd'#2['abdx'#5] 'abe'#3] 'b'#0 'c'#4]"},
      {"bytes above 0x7f sort after ascii", {{0, {0xc3, 0xa9}}, {1, b("z")}, {2, {0xc3}}}, "''['z'#1 '\xc3'#2['\xc3\xa9'#0]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(VocabPrefixTree::build_owned(c.pairs).root()), c.shape);
  }
}

TEST(VocabPrefixTreeTest, RootFactsAndNodeSets) {
  VocabPrefixTree t = VocabPrefixTree::build_owned({{7, b("")}, {3, b("a")}});
  EXPECT_TRUE(t.has_empty_string_token());
  EXPECT_EQ(t.max_token_id(), 7u);
  EXPECT_EQ(t.root().token_id, 7u);
  EXPECT_EQ(ids(t.root().reachable_token_ids), (std::vector<std::size_t>{3, 7}));

  VocabPrefixTree u = VocabPrefixTree::build_owned({{10, b("abc")}, {11, b("abd")}, {2, b("x")}});
  const VocabPrefixTreeNode& ab = u.root().children[0];
  EXPECT_EQ(str(ab.prefix), "ab");
  EXPECT_EQ(ids(ab.reachable_token_ids), (std::vector<std::size_t>{10, 11}));
  EXPECT_EQ(ab.descendant_bytes, U8Set::from_bytes(std::string_view("cd")));
  EXPECT_EQ(u.root().descendant_bytes, U8Set::from_bytes(std::string_view("abcdx")));
  EXPECT_EQ(ids(u.root().reachable_token_ids), (std::vector<std::size_t>{2, 10, 11}));

  std::vector<std::string> labels;
  VocabPrefixTreeChildIter it(ab);
  while (auto item = it.next()) labels.push_back(str(item->first) + "->" + str(item->second->prefix));
  EXPECT_EQ(labels, (std::vector<std::string>{"c->abc", "d->abd"}));
}

TEST(VocabPrefixTreeTest, DuplicateByteStringsKeepTheFirstInputPair) {
  VocabPrefixTree t = VocabPrefixTree::build_owned({{4, b("q")}, {9, b("ab")}, {2, b("ab")}, {6, b("ab")}});
  EXPECT_EQ(shape(t.root()), "''['ab'#9 'q'#4]");
  EXPECT_EQ(ids(t.root().reachable_token_ids), (std::vector<std::size_t>{4, 9}));
  // The dropped pairs leave no trace.
  EXPECT_EQ(t.max_token_id(), 9u);
  EXPECT_EQ(VocabPrefixTree::build_owned({{1, b("")}, {8, b("")}}).max_token_id(), 1u);
}

TEST(VocabPrefixTreeTest, PresortedRefusesUnsortedOrRepeatedInput) {
  const std::vector<std::uint8_t> a = b("a"), c = b("c");
  const std::vector<std::vector<VocabPrefixTree::BorrowedPair>> bad = {
      {{0, c}, {1, a}},
      {{0, a}, {1, a}},
  };
  for (const auto& pairs : bad) {
    auto r = base::catch_internal_invariant([&] { return VocabPrefixTree::build_presorted(pairs).max_token_id(); });
    EXPECT_FALSE(r.ok());
  }
}

TEST(VocabPrefixTreeTest, ProperPrefixByteQuery) {
  VocabPrefixTree t = VocabPrefixTree::build_owned({{1, b("ab")}, {2, b("b")}, {3, b("xb")}});
  struct Case {
    std::string set;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"b", {}},  // b is the last byte of every token
      {"a", {1}},
      {"x", {3}},
      {"ax", {1, 3}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    U8Set set = U8Set::from_bytes(b(c.set));
    EXPECT_EQ(t.token_ids_with_proper_prefix_byte(set, 1000), c.expected);
  }
  // Ids come in collection order, each subtree ascending, not sorted overall.
  VocabPrefixTree u = VocabPrefixTree::build_owned({{5, b("ab")}, {1, b("cdx")}, {2, b("cdy")}});
  EXPECT_EQ(u.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("ad")), 1000), (std::vector<std::size_t>{5, 1, 2}));
  // The empty set needs no work at all.
  EXPECT_EQ(t.token_ids_with_proper_prefix_byte(U8Set{}, 0), std::vector<std::size_t>{});
}

TEST(VocabPrefixTreeTest, ProperPrefixByteQueryBudget) {
  VocabPrefixTree t = VocabPrefixTree::build_owned({{1, b("ab")}, {2, b("b")}, {3, b("xb")}});
  // Root popped (1), three children examined (3), one id collected (1).
  EXPECT_EQ(t.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("a")), 5), std::vector<std::size_t>{1});
  EXPECT_EQ(t.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("a")), 4), std::nullopt);

  // A skipped own token is not charged: the a-subtree holds a, ab, ac; with
  // {a} the node a's own token is left out, so 1 + 1 + 2 units.
  VocabPrefixTree u = VocabPrefixTree::build_owned({{0, b("a")}, {1, b("ab")}, {2, b("ac")}});
  EXPECT_EQ(u.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("a")), 4), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(u.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("a")), 3), std::nullopt);

  // A deeper hit: root (1) + child a examined (1) + node a popped (1) + its two
  // children examined (2) + one id (1) = 6.
  VocabPrefixTree v = VocabPrefixTree::build_owned({{0, b("ab")}, {1, b("acd")}});
  EXPECT_EQ(v.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("c")), 6), std::vector<std::size_t>{1});
  EXPECT_EQ(v.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("c")), 5), std::nullopt);
  // A subtree whose bytes miss the set is never entered: with {z} only the
  // root is popped and rejected.
  EXPECT_EQ(v.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("z")), 1), std::vector<std::size_t>{});
}

// Every token with a byte of the set before its last byte, by brute force.
std::set<std::size_t> brute_force(const Pairs& pairs, const U8Set& set) {
  std::set<std::size_t> out;
  for (const auto& [id, bytes] : pairs) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (set.contains(bytes[i])) {
        out.insert(id);
        break;
      }
    }
  }
  return out;
}

// Structural invariants of a compressed trie, checked on every node.
void check_node(const VocabPrefixTreeNode& n, bool is_root) {
  if (!is_root && !n.has_token) {
    EXPECT_GE(n.children.size(), 2u) << str(n.prefix);
  }
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    ASSERT_FALSE(n.edge_label(i).empty());
    EXPECT_TRUE(std::equal(n.prefix.begin(), n.prefix.end(), n.children[i].prefix.begin()));
    if (i > 0) {
      EXPECT_LT(n.edge_label(i - 1)[0], n.edge_label(i)[0]);
    }
    check_node(n.children[i], false);
  }
}

TEST(VocabPrefixTreeTest, MatchesBruteForceOnGeneratedVocabularies) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 40; ++round) {
    Pairs pairs;
    std::set<std::vector<std::uint8_t>> seen;
    const std::size_t n = 1 + next(60);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> bytes(next(6));
      for (auto& x : bytes) x = static_cast<std::uint8_t>('a' + next(4));
      if (!seen.insert(bytes).second) continue;
      // Distinct ids in an order unrelated to the bytes (389 is a unit mod 997).
      pairs.emplace_back(pairs.size() * 389 % 997, bytes);
    }
    VocabPrefixTree t = VocabPrefixTree::build_owned(pairs);
    check_node(t.root(), true);
    std::set<std::size_t> all;
    for (const auto& p : pairs) all.insert(p.first);
    auto root_ids = ids(t.root().reachable_token_ids);
    EXPECT_EQ(std::set<std::size_t>(root_ids.begin(), root_ids.end()), all);
    for (int q = 0; q < 4; ++q) {
      U8Set set;
      for (int k = 0; k < 4; ++k) {
        if (next(2)) set.insert(static_cast<std::uint8_t>('a' + k));
      }
      auto got = t.token_ids_with_proper_prefix_byte(set, 1 << 20);
      ASSERT_TRUE(got.has_value());
      std::sort(got->begin(), got->end());
      const std::set<std::size_t> expected = brute_force(pairs, set);
      EXPECT_EQ(*got, std::vector<std::size_t>(expected.begin(), expected.end()));
    }
  }
}

TEST(VocabPrefixTreeTest, DebugForms) {
  VocabPrefixTree t = VocabPrefixTree::build_owned({{3, b("a")}, {4, b("ab")}, {5, b("abcdefghijkl")}});
  const VocabPrefixTreeNode& a = t.root().children[0];
  EXPECT_EQ(a.debug(),
            "VocabPrefixTreeNode { token_id: 3, has_token: true, prefix_length: 1, prefix: \"a\", "
            "reachable_token_ids: \"3 items\", children: [\"b\"] }");
  const VocabPrefixTreeNode& long_node = a.children[0].children[0];
  EXPECT_EQ(long_node.debug(),
            "VocabPrefixTreeNode { token_id: 5, has_token: true, prefix_length: 12, "
            "prefix: \"abcdefghij...(12 bytes)\", reachable_token_ids: \"1 items\", children: [] }");
  EXPECT_EQ(a.children[0].debug(),
            "VocabPrefixTreeNode { token_id: 4, has_token: true, prefix_length: 2, prefix: \"ab\", "
            "reachable_token_ids: \"2 items\", children: [\"cdefghijkl\"] }");
  EXPECT_EQ(t.debug(),
            "VocabPrefixTree { root: VocabPrefixTreeNode { token_id: 0, has_token: false, prefix_length: 0, "
            "prefix: \"\", reachable_token_ids: \"3 items\", children: [\"a\"] }, max_token_id: 5, "
            "has_empty_string_token: false }");
  EXPECT_EQ(format_bytes(std::vector<std::uint8_t>{0x61, 0xff}), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace kestrix::vocab
