// Debug forms of the prefix tree. Nodes show their children only by edge
// label, so printing a node never walks the whole tree, and long byte strings
// are cut to their first ten bytes.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/vocab/prefix_tree.h"

namespace kestrix::vocab {
namespace {

// Decimal text of a 128-bit count (fmt prints __int128 only with its own
// build option).
std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

std::string format_bytes(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kShown = 10;
  const std::string text = base::utf8_lossy(bytes.first(std::min(bytes.size(), kShown)));
  if (bytes.size() <= kShown) return text;
  return fmt::format("{}...({} bytes)", text, bytes.size());
}

std::string VocabPrefixTreeNode::debug() const {
  std::string out = fmt::format("VocabPrefixTreeNode {{ token_id: {}, has_token: {}, prefix_length: {}, prefix: {}, "
                                "reachable_token_ids: {}, children: [",
                                token_id, has_token, prefix_length(), base::quote_debug(format_bytes(prefix)),
                                base::quote_debug(u128_to_string(reachable_token_ids.len()) + " items"));
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quote_debug(format_bytes(edge_label(i)));
  }
  out += "] }";
  return out;
}

std::string VocabPrefixTree::debug() const {
  return fmt::format("VocabPrefixTree {{ root: {}, max_token_id: {}, has_empty_string_token: {} }}", root_.debug(),
                     max_token_id_, has_empty_string_token_);
}

}  // namespace kestrix::vocab
