// The vocabulary in byte order: its distinct token strings sorted by bytes,
// the original ids behind each string, and a prefix trie whose token ids are
// the sorted positions. Possible-match analysis, the dynamic-mask vocabulary
// builders and several compile stages all start from this shape, and it
// costs a sort of the whole vocabulary, so it is built once per vocabulary:
// kept in the vocabulary's derived-data cache when the caller holds the
// Vocab, and in a small process-wide cache keyed by content when it holds
// only the token map. A cache hit is always verified against the token map,
// so two vocabularies never share an entry however their keys collide.
//
// The artifacts also carry once-cells for data derived from them (the
// run-time dynamic-mask vocabularies and the safe-string slice summaries);
// copies of one artifacts value share those cells.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/once_cell.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/vocab/prefix_tree.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::runtime {
struct DynamicMaskVocab;
}  // namespace kestrix::runtime

namespace kestrix::compiler {

struct OrderedVocab {
  // Distinct token strings in increasing byte order; position p is index p.
  std::vector<std::vector<std::uint8_t>> byte_strings;
  // Per position, the original ids with those bytes, ascending.
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> position_ids =
      std::make_shared<const std::vector<std::vector<std::uint32_t>>>();
  // Largest original id with bytes + 1; 0 without tokens.
  std::size_t original_len = 0;
};

// The ordered vocabulary of a token map (exact-only ids take no part; an
// empty string sorts first).
OrderedVocab build_ordered_vocab(const vocab::VocabEntries& entries);
// The prefix trie over positions (token id = position).
vocab::VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::vector<std::uint8_t>>& byte_strings);

template <class T>
using SharedCell = std::shared_ptr<base::OnceCell<T>>;

struct OrderedVocabTrieArtifacts {
  std::shared_ptr<const OrderedVocab> ordered_vocab;
  std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree;
  SharedCell<std::shared_ptr<const runtime::DynamicMaskVocab>> runtime_dynamic_vocab;
  SharedCell<std::shared_ptr<const runtime::DynamicMaskVocab>> runtime_dynamic_vocab_with_slices;
  SharedCell<ds::U8Set> safe_slice_token_bytes;
  SharedCell<std::uint16_t> master_max_safe_chars;

  // Artifacts with four fresh, empty cells.
  static OrderedVocabTrieArtifacts new_(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                        std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree);
};

enum class OrderedVocabCacheStatus : std::uint8_t { Disabled, Hit, Miss };
const char* ordered_vocab_cache_status_word(OrderedVocabCacheStatus status);

struct OrderedVocabCacheReport {
  std::chrono::nanoseconds probe{0};
  std::chrono::nanoseconds verify{0};
  std::chrono::nanoseconds ordered_vocab{0};
  std::chrono::nanoseconds vocab_prefix_tree{0};
  std::uint64_t cache_entries = 0;
  std::uint64_t capacity = 0;
  OrderedVocabCacheStatus status = OrderedVocabCacheStatus::Disabled;
};

struct OrderedVocabCacheEntry {
  std::shared_ptr<const std::vector<std::uint32_t>> position_of_id;  // original_len long, u32 max: no bytes
  OrderedVocabTrieArtifacts artifacts;
  std::uint64_t token_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t content_hash = 0;
  std::uint32_t largest_id = 0;
};

// The content key's hash: ids, byte lengths and bytes in id order.
std::uint64_t ordered_vocab_content_hash(const vocab::VocabEntries& entries);

// A bounded, least-recently-fetched-first list of entries behind one mutex.
// The mutex is held while scanning and verifying and while evicting and
// appending, never while building, so two threads missing on one content both
// build and both append.
class OrderedVocabCache {
 public:
  using HashFn = std::function<std::uint64_t(const vocab::VocabEntries&)>;
  explicit OrderedVocabCache(std::size_t capacity, HashFn hash = ordered_vocab_content_hash)
      : capacity_(capacity), hash_(std::move(hash)) {}

  // Caching must be in force (capacity not 0); the caller checks.
  std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheReport> fetch(const vocab::VocabEntries& entries);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  HashFn hash_;
  mutable std::mutex mutex_;
  std::deque<OrderedVocabCacheEntry> entries_;  // oldest first
};

// KESTRIX_PM_ORDERED_VOCAB_CACHE (on unless "0" or "false", trimmed, any
// case) and KESTRIX_PM_ORDERED_VOCAB_CACHE_CAPACITY (plain decimal, default
// 4), each read once per process.
bool ordered_vocab_cache_enabled();
std::size_t ordered_vocab_cache_capacity();
// The parsing rules of the two settings, for a value (nothing: unset).
bool parse_ordered_vocab_cache_switch(const std::optional<std::string>& value);
std::size_t parse_ordered_vocab_cache_capacity(const std::optional<std::string>& value);
OrderedVocabCache& ordered_vocab_cache();

// Process cache of a token map; builds with status Disabled when caching is
// not in force.
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheReport> get_ordered_vocab_trie_artifacts(
    const vocab::VocabEntries& entries);
// Through the vocabulary's derived-data cache.
std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheReport> get_ordered_vocab_trie_artifacts_for_vocab(
    const vocab::Vocab& vocab);
// Original ids of tokens with a proper prefix ending in one of `bytes`, from
// artifacts already fetched for the vocabulary (never built here); nothing
// when absent or over the budget.
std::optional<std::vector<std::uint32_t>> prepared_proper_prefix_byte_candidates(const vocab::Vocab& vocab,
                                                                                 const ds::U8Set& bytes);

}  // namespace kestrix::compiler
