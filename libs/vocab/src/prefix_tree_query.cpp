// token_ids_with_proper_prefix_byte: the ids of tokens that contain a byte of
// a set somewhere before their last byte.
//
// A depth-first walk from the root. Subtrees whose descendant bytes miss the
// set are never entered. When a child's edge label holds a byte of the set,
// every token below the child has that byte with at least one byte after it,
// except the child's own token when the byte is the label's last; the whole
// subtree is then collected from its id set without walking it.
//
// The work is budgeted so callers can give up on vocabularies where the
// candidate set is large: one unit per node popped, one per child examined,
// one per id collected. The budget is checked before the ids are gathered,
// so running out costs no allocation and never yields a partial list; the
// result is allocated once with its exact size. The count of a subtree is a
// 128-bit value (ids are arbitrary usize values); a count past 64 bits can
// never fit a budget and gives up too.
#include <limits>

#include "kestrix/vocab/prefix_tree.h"

namespace kestrix::vocab {

std::optional<std::vector<std::size_t>> VocabPrefixTree::token_ids_with_proper_prefix_byte(const U8Set& bytes,
                                                                                       std::size_t budget) const {
  if (bytes.is_empty()) return std::vector<std::size_t>{};

  struct Collected {
    const VocabPrefixTreeNode* node;
    bool skip_own_token;
  };
  std::vector<const VocabPrefixTreeNode*> stack{&root_};
  std::vector<Collected> collected;
  std::size_t total = 0;

  while (!stack.empty()) {
    if (budget == 0) return std::nullopt;
    --budget;
    const VocabPrefixTreeNode* node = stack.back();
    stack.pop_back();
    if (!node->descendant_bytes.intersects(bytes)) continue;

    for (std::size_t i = 0; i < node->children.size(); ++i) {
      if (budget == 0) return std::nullopt;
      --budget;
      const VocabPrefixTreeNode& child = node->children[i];
      const std::span<const std::uint8_t> label = node->edge_label(i);
      std::size_t found = label.size();
      for (std::size_t k = 0; k < label.size(); ++k) {
        if (bytes.contains(label[k])) {
          found = k;
          break;
        }
      }
      if (found == label.size()) {
        if (child.descendant_bytes.intersects(bytes)) stack.push_back(&child);
        continue;
      }
      const bool skip = found + 1 == label.size() && child.has_token;
      u128 count = child.reachable_token_ids.len();
      if (skip) count -= 1;
      if (count > std::numeric_limits<std::uint64_t>::max() || count > budget) return std::nullopt;
      const std::size_t c = static_cast<std::size_t>(count);
      budget -= c;
      total += c;
      if (c > 0) collected.push_back({&child, skip});
    }
  }

  std::vector<std::size_t> out;
  out.reserve(total);
  for (const Collected& item : collected) {
    const bool skip = item.skip_own_token;
    const std::size_t own = item.node->token_id;
    item.node->reachable_token_ids.for_each([&](std::size_t id) {
      if (!(skip && id == own)) out.push_back(id);
    });
  }
  return out;
}

}  // namespace kestrix::vocab
