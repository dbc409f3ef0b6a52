// Builds a vocabulary and its prefix tree from a real byte-level BPE
// vocabulary (one line per token: base64 of the bytes, a space, the id).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/vocab/prefix_tree.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::vocab {
namespace {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::vector<Vocab::Pair>> load_pairs(std::string* why) {
  const char* root = std::getenv("KESTRIX_SHARED_DATA");
  if (root == nullptr) {
    *why = "KESTRIX_SHARED_DATA is not set";
    return std::nullopt;
  }
  const std::filesystem::path path = std::filesystem::path(root) / "vocab" / "cl100k_base.tiktoken";
  std::ifstream in(path);
  if (!in) {
    *why = "no vocabulary file at " + path.string();
    return std::nullopt;
  }
  std::vector<Vocab::Pair> pairs;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto bytes = base64_decode(std::string_view(line).substr(0, space));
    if (!bytes) continue;
    pairs.emplace_back(static_cast<TokenId>(std::stoul(line.substr(space + 1))), std::move(*bytes));
  }
  return pairs;
}

TEST(RealVocabTest, BuildsVocabAndPrefixTree) {
  std::string why;
  auto pairs = load_pairs(&why);
  if (!pairs) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  ASSERT_EQ(pairs->size(), 100256u);

  std::vector<VocabPrefixTree::OwnedPair> tree_pairs;
  tree_pairs.reserve(pairs->size());
  for (const auto& [id, bytes] : *pairs) tree_pairs.emplace_back(id, bytes);

  const std::vector<TokenId> specials{100257, 100276};
  Vocab v = Vocab::new_with_exact_token_ids(std::move(*pairs), specials);
  EXPECT_EQ(v.max_token_id(), 100255u);
  EXPECT_EQ(v.iter().size(), 100256u);
  ASSERT_TRUE(v.get(0).has_value());
  EXPECT_EQ(std::string(v.get(0)->begin(), v.get(0)->end()), "!");
  EXPECT_EQ(v.relevant_bytes()->size(), 256u);  // byte-level: every byte is a token
  EXPECT_TRUE(v.tokens({100276, 0, 100257}).ok());
  EXPECT_EQ(v.tokens({100258}).error().message, "token ID 100258 is not present in this vocabulary");

  VocabPrefixTree tree = VocabPrefixTree::build_owned(std::move(tree_pairs));
  EXPECT_EQ(tree.max_token_id(), 100255u);
  EXPECT_EQ(tree.root().children.size(), 256u);
  EXPECT_TRUE(tree.root().reachable_token_ids.len() == 100256);
  EXPECT_EQ(tree.root().reachable_token_ids.ranges().size(), 1u);  // ids are contiguous

  // Tokens with a newline before their last byte, against a direct count.
  std::size_t expected = 0;
  for (const auto& e : v.iter()) {
    for (std::size_t i = 0; i + 1 < e.bytes.size(); ++i) {
      if (e.bytes[i] == '\n') {
        ++expected;
        break;
      }
    }
  }
  auto hits = tree.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("\n")), 1 << 24);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), expected);
  EXPECT_EQ(tree.token_ids_with_proper_prefix_byte(U8Set::from_bytes(std::string_view("\n")), 100), std::nullopt);
}

}  // namespace
}  // namespace kestrix::vocab
