// Building the compressed vocabulary byte trie from (id, bytes) pairs.
//
// build_presorted takes pairs sorted by byte string with distinct strings.
// Within any run of pairs that share their first d bytes, the pairs whose
// byte d is b are consecutive (a group); the group's node sits at the common
// prefix of its first and last strings (sorting makes that the common prefix
// of the whole group), it holds a token when the first string ends there, and
// the rest of the group becomes its children at that depth. This yields the
// compressed trie: below the root every tokenless node branches.
//
// The recursion over groups is run on an explicit stack of open nodes, so a
// vocabulary with long chains of nested tokens (a, aa, aaa, ...) cannot
// overflow the thread's stack. When a node's last group is done its id set
// and descendant bytes are folded from its children and it moves into its
// parent. Cost: O(n log n + total bytes) for the groups (found by binary
// search), plus the range-set unions, whose total size is the sum of token
// depths.
//
// build_owned establishes the precondition: it sorts by byte string and keeps
// one pair per string. Which id survives among equal strings is a choice;
// this builder keeps the first pair in input order, so the tree never depends
// on the sort's treatment of ties.
#include <algorithm>
#include <numeric>

#include "kestrix/base/guards.h"
#include "kestrix/vocab/prefix_tree.h"

namespace kestrix::vocab {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool bytes_less(Bytes a, Bytes b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

// Folds a finished node's children into its id set and descendant bytes.
void finish_node(VocabPrefixTreeNode& node) {
  std::vector<const UsizeRangeSet*> sets;
  sets.reserve(node.children.size() + 1);
  UsizeRangeSet own;
  if (node.has_token) {
    own.insert(node.token_id);
    sets.push_back(&own);
  }
  U8Set below;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    sets.push_back(&node.children[i].reachable_token_ids);
    below |= U8Set::from_bytes(node.edge_label(i));
    below |= node.children[i].descendant_bytes;
  }
  node.reachable_token_ids = UsizeRangeSet::union_of(sets);
  node.descendant_bytes = below;
}

struct OpenNode {
  VocabPrefixTreeNode node;
  std::size_t next;   // first pair of the next group to build
  std::size_t end;    // one past the last pair below this node
  std::size_t depth;  // every pair in [next, end) is longer than depth
};

}  // namespace

VocabPrefixTree VocabPrefixTree::build_presorted(std::span<const BorrowedPair> pairs) {
  VocabPrefixTree tree;
  if (pairs.empty()) return tree;
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (!bytes_less(pairs[i - 1].second, pairs[i].second)) {
      base::fail_internal_invariant("vocabulary prefix tree input is not sorted by byte string with distinct strings");
    }
  }
  for (const auto& p : pairs) tree.max_token_id_ = std::max(tree.max_token_id_, p.first);

  std::vector<OpenNode> stack;
  stack.push_back(OpenNode{VocabPrefixTreeNode{}, 0, pairs.size(), 0});
  if (pairs[0].second.empty()) {
    stack[0].node.token_id = pairs[0].first;
    stack[0].node.has_token = true;
    stack[0].next = 1;
    tree.has_empty_string_token_ = true;
  }

  while (true) {
    OpenNode& top = stack.back();
    if (top.next == top.end) {
      finish_node(top.node);
      VocabPrefixTreeNode done = std::move(top.node);
      stack.pop_back();
      if (stack.empty()) {
        tree.root_ = std::move(done);
        break;
      }
      stack.back().node.children.push_back(std::move(done));
      continue;
    }
    const std::size_t d = top.depth;
    const std::size_t first = top.next;
    const std::uint8_t b = pairs[first].second[d];
    // Byte d ascends over [next, end): all these pairs share their first d
    // bytes and are sorted.
    const auto group_end_it = std::partition_point(
        pairs.begin() + static_cast<std::ptrdiff_t>(first), pairs.begin() + static_cast<std::ptrdiff_t>(top.end),
        [&](const BorrowedPair& p) { return p.second[d] == b; });
    const std::size_t group_end = static_cast<std::size_t>(group_end_it - pairs.begin());
    Bytes first_bytes = pairs[first].second;
    Bytes last_bytes = pairs[group_end - 1].second;
    std::size_t common = d + 1;
    const std::size_t limit = std::min(first_bytes.size(), last_bytes.size());
    while (common < limit && first_bytes[common] == last_bytes[common]) ++common;

    OpenNode child{VocabPrefixTreeNode{}, first, group_end, common};
    child.node.prefix.assign(first_bytes.begin(), first_bytes.begin() + static_cast<std::ptrdiff_t>(common));
    if (first_bytes.size() == common) {
      child.node.token_id = pairs[first].first;
      child.node.has_token = true;
      child.next = first + 1;
    }
    top.next = group_end;
    stack.push_back(std::move(child));  // invalidates top
  }
  return tree;
}

VocabPrefixTree VocabPrefixTree::build_owned(std::vector<OwnedPair> pairs) {
  // Sort positions by byte string; among equal strings the earliest input
  // pair sorts first and is the one kept.
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return bytes_less(pairs[a].second, pairs[b].second); });
  std::vector<BorrowedPair> views;
  views.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& p = pairs[order[i]];
    if (!views.empty() && std::ranges::equal(views.back().second, Bytes(p.second))) continue;
    views.emplace_back(p.first, Bytes(p.second));
  }
  // Dropped duplicates leave no trace, not even in max_token_id.
  return build_presorted(views);
}

}  // namespace kestrix::vocab
