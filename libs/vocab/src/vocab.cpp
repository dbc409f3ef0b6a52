// Construction, lookups, equality and the debug form of Vocab.
//
// Construction sorts the (id, bytes) pairs by id with a stable sort so that,
// where an id occurs more than once, the pair that came last in the input is
// the last of its run and wins; the result is packed into one flat, id-sorted
// table. Costs O(n log n) in the pair count plus one pass over the bytes.
// Lookups are binary searches over the ids.
#include "kestrix/vocab/vocab.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace kestrix::vocab {

VocabEntries::VocabEntries(const std::vector<std::pair<TokenId, TokenBytes>>& pairs) {
  std::size_t total = 0;
  for (const auto& p : pairs) total += p.second.size();
  ids_.reserve(pairs.size());
  offsets_.reserve(pairs.size() + 1);
  bytes_.reserve(total);
  for (const auto& [id, bytes] : pairs) {
    ids_.push_back(id);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    offsets_.push_back(bytes_.size());
  }
}

std::optional<ByteView> VocabEntries::find(TokenId id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return at(static_cast<std::size_t>(it - ids_.begin())).bytes;
}

bool VocabEntries::contains(TokenId id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

bool operator==(const VocabEntries& a, const VocabEntries& b) {
  // Equal ids and equal byte strings in id order is exactly equal ids, equal
  // offsets and equal packed bytes.
  return a.ids_ == b.ids_ && a.offsets_ == b.offsets_ && a.bytes_ == b.bytes_;
}

namespace {

// Sorted by id; of several pairs with one id only the last in input order.
std::vector<Vocab::Pair> sorted_last_wins(std::vector<Vocab::Pair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Vocab::Pair> out;
  out.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    out.push_back(std::move(pairs[i]));
  }
  return out;
}

std::size_t longest_entry(const VocabEntries& entries) {
  std::size_t longest = 0;
  for (const auto& e : entries) longest = std::max(longest, e.bytes.size());
  return longest;
}

}  // namespace

Vocab::Vocab(std::shared_ptr<const VocabEntries> entries, std::shared_ptr<const std::vector<TokenId>> exact_only)
    : entries_(std::move(entries)),
      exact_only_token_ids_(std::move(exact_only)),
      compiler_cache_(std::make_shared<VocabCompilerCache>()),
      max_token_byte_len_(longest_entry(*entries_)) {}

Vocab::Vocab()
    : Vocab(std::make_shared<const VocabEntries>(), std::make_shared<const std::vector<TokenId>>()) {}

Vocab::Vocab(std::vector<Pair> pairs)
    : Vocab(std::make_shared<const VocabEntries>(sorted_last_wins(std::move(pairs))),
            std::make_shared<const std::vector<TokenId>>()) {}

Vocab Vocab::new_with_exact_token_ids(std::vector<Pair> pairs, std::span<const TokenId> exact_token_ids) {
  auto entries = std::make_shared<const VocabEntries>(sorted_last_wins(std::move(pairs)));
  std::vector<TokenId> exact;
  exact.reserve(exact_token_ids.size());
  for (TokenId id : exact_token_ids) {
    if (!entries->contains(id)) exact.push_back(id);
  }
  std::sort(exact.begin(), exact.end());
  exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
  return Vocab(std::move(entries), std::make_shared<const std::vector<TokenId>>(std::move(exact)));
}

bool Vocab::contains_exact_token_id(TokenId id) const {
  return entries_->contains(id) ||
         std::binary_search(exact_only_token_ids_->begin(), exact_only_token_ids_->end(), id);
}

namespace {
ExactTokenError absent(TokenId id) {
  return ExactTokenError{fmt::format("token ID {} is not present in this vocabulary", id)};
}
}  // namespace

base::Result<ExactToken, ExactTokenError> Vocab::token(TokenId id) const {
  if (!contains_exact_token_id(id)) return base::Err{absent(id)};
  return ExactToken(*this, id);
}

base::Result<ExactTokens, ExactTokenError> Vocab::tokens(std::vector<TokenId> ids) const {
  if (ids.empty()) {
    return base::Err{ExactTokenError{"exact-token binding must contain at least one token ID"}};
  }
  std::sort(ids.begin(), ids.end());
  // Every duplicate is reported before any id is looked up, so a repeated
  // absent id reads as the repetition it is.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1]) {
      return base::Err{ExactTokenError{fmt::format("exact-token binding contains duplicate token ID {}", ids[i])}};
    }
  }
  for (TokenId id : ids) {
    if (!contains_exact_token_id(id)) return base::Err{absent(id)};
  }
  return ExactTokens(std::move(ids), *this);
}

bool Vocab::same_model_vocab(const Vocab& other) const {
  if (entries_ != other.entries_ && !(*entries_ == *other.entries_)) return false;
  if (exact_only_token_ids_ != other.exact_only_token_ids_ &&
      *exact_only_token_ids_ != *other.exact_only_token_ids_) {
    return false;
  }
  return true;
}

std::string Vocab::debug() const {
  std::string out = "Vocab { entries: {";
  bool first = true;
  for (const auto& e : *entries_) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}: [{}]", e.id, fmt::join(e.bytes, ", "));
  }
  out += "}, exact_only_token_ids: {";
  out += fmt::format("{}", fmt::join(*exact_only_token_ids_, ", "));
  out += "} }";
  return out;
}

}  // namespace kestrix::vocab
