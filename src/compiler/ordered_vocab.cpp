// The byte-ordered vocabulary, its prefix trie, and the two caches that keep
// them.
//
// What it computes: a stable sort of (bytes, id) pairs into distinct strings
// with their id lists, the trie over the sorted strings, and cache lookups
// that return the artifacts built for the same content.
//
// When it applies: every compile and run-time setup that needs a vocabulary
// in byte order.
//
// What it costs: a miss sorts the vocabulary and builds the trie; a hit of
// the process cache costs one pass for the key (count, total bytes, largest
// id, content hash) and one verification pass over the token map; a hit of
// the vocabulary's own cache costs a lookup.
//
// What is tricky: a key match is never trusted alone. The hash is only a
// filter; the entry is verified id by id against the token map, so a
// collision builds a new entry instead of returning another vocabulary's
// shape. Entries keep their own artifacts and the caller of a miss gets a
// separate value with its own cells, so a cell filled through one fetch can
// only be seen by later fetches of the same content through the cache.
#include "kestrix/compiler/ordered_vocab.h"

#include <algorithm>
#include <cstring>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/text.h"

namespace kestrix::compiler {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kNoPosition = UINT32_MAX;

struct ContentKey {
  std::uint64_t token_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t largest_id = 0;
  std::uint64_t content_hash = 0;
};

ContentKey content_key(const vocab::VocabEntries& entries, const OrderedVocabCache::HashFn& hash) {
  ContentKey key;
  key.token_count = entries.size();
  for (const auto& e : entries) key.total_bytes += e.bytes.size();
  key.largest_id = entries.empty() ? 0 : entries.ids().back();
  key.content_hash = hash(entries);
  return key;
}

bool entry_matches(const OrderedVocabCacheEntry& entry, const vocab::VocabEntries& entries, const ContentKey& key) {
  const OrderedVocab& ov = *entry.artifacts.ordered_vocab;
  const auto& ids = *ov.position_ids;
  if (ids.size() != ov.byte_strings.size()) return false;
  std::uint64_t listed = 0;
  for (const auto& list : ids) listed += list.size();
  if (listed != key.token_count) return false;
  const std::size_t expected_len = entries.empty() ? 0 : std::size_t{key.largest_id} + 1;
  if (ov.original_len != expected_len || entry.position_of_id->size() != expected_len) return false;
  for (const auto& e : entries) {
    if (e.id >= entry.position_of_id->size()) return false;
    const std::uint32_t p = (*entry.position_of_id)[e.id];
    if (p >= ov.byte_strings.size()) return false;
    const auto& s = ov.byte_strings[p];
    if (s.size() != e.bytes.size() || !std::equal(s.begin(), s.end(), e.bytes.begin())) return false;
  }
  return true;
}

struct Built {
  std::shared_ptr<const OrderedVocab> ordered_vocab;
  std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree;
  std::chrono::nanoseconds ordered_vocab_time{0};
  std::chrono::nanoseconds prefix_tree_time{0};
};

Built build_both(const vocab::VocabEntries& entries) {
  Built b;
  auto t = Clock::now();
  b.ordered_vocab = std::make_shared<const OrderedVocab>(build_ordered_vocab(entries));
  b.ordered_vocab_time = Clock::now() - t;
  t = Clock::now();
  b.prefix_tree =
      std::make_shared<const vocab::VocabPrefixTree>(build_ordered_vocab_prefix_tree(b.ordered_vocab->byte_strings));
  b.prefix_tree_time = Clock::now() - t;
  return b;
}

bool caching_in_force() { return ordered_vocab_cache_enabled() && ordered_vocab_cache_capacity() != 0; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

OrderedVocab build_ordered_vocab(const vocab::VocabEntries& entries) {
  std::vector<std::pair<vocab::ByteView, std::uint32_t>> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.emplace_back(e.bytes, e.id);
  // Unsigned byte order (a proper prefix first), ties by id.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (std::ranges::lexicographical_compare(a.first, b.first)) return true;
    if (std::ranges::lexicographical_compare(b.first, a.first)) return false;
    return a.second < b.second;
  });
  OrderedVocab ov;
  auto ids = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    std::vector<std::uint32_t> run;
    while (j < sorted.size() && std::equal(sorted[j].first.begin(), sorted[j].first.end(), sorted[i].first.begin(),
                                           sorted[i].first.end())) {
      if (run.empty() || run.back() != sorted[j].second) run.push_back(sorted[j].second);
      ++j;
    }
    ov.byte_strings.emplace_back(sorted[i].first.begin(), sorted[i].first.end());
    ids->push_back(std::move(run));
    i = j;
  }
  ov.position_ids = std::move(ids);
  ov.original_len = entries.empty() ? 0 : std::size_t{entries.ids().back()} + 1;
  return ov;
}

vocab::VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::vector<std::uint8_t>>& byte_strings) {
  std::vector<vocab::VocabPrefixTree::BorrowedPair> pairs;
  pairs.reserve(byte_strings.size());
  for (std::size_t p = 0; p < byte_strings.size(); ++p) pairs.emplace_back(p, byte_strings[p]);
  return vocab::VocabPrefixTree::build_presorted(pairs);
}

OrderedVocabTrieArtifacts OrderedVocabTrieArtifacts::new_(std::shared_ptr<const OrderedVocab> ordered_vocab,
                                                          std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree) {
  OrderedVocabTrieArtifacts a;
  a.ordered_vocab = std::move(ordered_vocab);
  a.prefix_tree = std::move(prefix_tree);
  a.runtime_dynamic_vocab = std::make_shared<base::OnceCell<std::shared_ptr<const runtime::DynamicMaskVocab>>>();
  a.runtime_dynamic_vocab_with_slices =
      std::make_shared<base::OnceCell<std::shared_ptr<const runtime::DynamicMaskVocab>>>();
  a.safe_slice_token_bytes = std::make_shared<base::OnceCell<ds::U8Set>>();
  a.master_max_safe_chars = std::make_shared<base::OnceCell<std::uint16_t>>();
  return a;
}

const char* ordered_vocab_cache_status_word(OrderedVocabCacheStatus status) {
  switch (status) {
    case OrderedVocabCacheStatus::Disabled:
      return "disabled";
    case OrderedVocabCacheStatus::Hit:
      return "hit";
    case OrderedVocabCacheStatus::Miss:
      return "miss";
  }
  return "disabled";
}

std::uint64_t ordered_vocab_content_hash(const vocab::VocabEntries& entries) {
  base::WordHasher h;
  for (const auto& e : entries) {
    h.add(e.id);
    h.add(e.bytes.size());
    h.add_bytes(e.bytes);
  }
  return h.finish();
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheReport> OrderedVocabCache::fetch(
    const vocab::VocabEntries& entries) {
  const auto t0 = Clock::now();
  const ContentKey key = content_key(entries, hash_);
  OrderedVocabCacheReport report;
  report.capacity = capacity_;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->token_count != key.token_count || it->total_bytes != key.total_bytes ||
          it->largest_id != key.largest_id || it->content_hash != key.content_hash) {
        continue;
      }
      const auto tv = Clock::now();
      const bool ok = entry_matches(*it, entries, key);
      report.verify += Clock::now() - tv;
      if (!ok) continue;
      OrderedVocabCacheEntry hit = std::move(*it);
      entries_.erase(it);
      entries_.push_back(std::move(hit));
      report.cache_entries = entries_.size();
      report.status = OrderedVocabCacheStatus::Hit;
      report.probe = Clock::now() - t0;
      return {entries_.back().artifacts, report};
    }
  }
  Built built = build_both(entries);
  auto position_of_id = std::make_shared<std::vector<std::uint32_t>>(built.ordered_vocab->original_len, kNoPosition);
  const auto& ids = *built.ordered_vocab->position_ids;
  for (std::size_t p = 0; p < ids.size(); ++p) {
    for (std::uint32_t id : ids[p]) (*position_of_id)[id] = static_cast<std::uint32_t>(p);
  }
  OrderedVocabCacheEntry entry;
  entry.position_of_id = std::move(position_of_id);
  entry.artifacts = OrderedVocabTrieArtifacts::new_(built.ordered_vocab, built.prefix_tree);
  entry.token_count = key.token_count;
  entry.total_bytes = key.total_bytes;
  entry.content_hash = key.content_hash;
  entry.largest_id = key.largest_id;
  OrderedVocabTrieArtifacts mine = OrderedVocabTrieArtifacts::new_(built.ordered_vocab, built.prefix_tree);
  {
    std::lock_guard lock(mutex_);
    while (!entries_.empty() && entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(std::move(entry));
    report.cache_entries = entries_.size();
  }
  report.ordered_vocab = built.ordered_vocab_time;
  report.vocab_prefix_tree = built.prefix_tree_time;
  report.status = OrderedVocabCacheStatus::Miss;
  report.probe = Clock::now() - t0;
  return {std::move(mine), report};
}

std::size_t OrderedVocabCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool parse_ordered_vocab_cache_switch(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string word = base::ascii_lower(trim_ascii(*value));
  return !(word == "0" || word == "false");
}

std::size_t parse_ordered_vocab_cache_capacity(const std::optional<std::string>& value) {
  constexpr std::size_t kDefault = 4;
  if (!value) return kDefault;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    const std::size_t d = static_cast<std::size_t>(c - '0');
    if (n > (SIZE_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return n;
}

bool ordered_vocab_cache_enabled() {
  return base::env_once([] { return parse_ordered_vocab_cache_switch(base::env_get("KESTRIX_PM_ORDERED_VOCAB_CACHE")); });
}

std::size_t ordered_vocab_cache_capacity() {
  return base::env_once(
      [] { return parse_ordered_vocab_cache_capacity(base::env_get("KESTRIX_PM_ORDERED_VOCAB_CACHE_CAPACITY")); });
}

OrderedVocabCache& ordered_vocab_cache() {
  static OrderedVocabCache cache(ordered_vocab_cache_capacity());
  return cache;
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheReport> get_ordered_vocab_trie_artifacts(
    const vocab::VocabEntries& entries) {
  if (!caching_in_force()) {
    Built built = build_both(entries);
    OrderedVocabCacheReport report;
    report.ordered_vocab = built.ordered_vocab_time;
    report.vocab_prefix_tree = built.prefix_tree_time;
    report.capacity = ordered_vocab_cache_capacity();
    report.status = OrderedVocabCacheStatus::Disabled;
    return {OrderedVocabTrieArtifacts::new_(built.ordered_vocab, built.prefix_tree), report};
  }
  return ordered_vocab_cache().fetch(entries);
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheReport> get_ordered_vocab_trie_artifacts_for_vocab(
    const vocab::Vocab& vocab) {
  if (!caching_in_force()) return get_ordered_vocab_trie_artifacts(vocab.iter());
  const auto t0 = Clock::now();
  OrderedVocabCacheReport report;
  report.capacity = ordered_vocab_cache_capacity();
  report.cache_entries = 1;
  if (auto hit = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifacts>()) {
    report.status = OrderedVocabCacheStatus::Hit;
    report.probe = Clock::now() - t0;
    return {*hit, report};
  }
  Built built = build_both(vocab.iter());
  vocab.vocab_derived_cache_set_internal<OrderedVocabTrieArtifacts>(
      std::make_shared<const OrderedVocabTrieArtifacts>(OrderedVocabTrieArtifacts::new_(built.ordered_vocab, built.prefix_tree)));
  // Hand out the stored value, not the one just built: when another thread
  // stored first, its cells are the ones every later fetch shares.
  auto stored = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifacts>();
  if (!stored) base::fail_internal_invariant("vocabulary derived cache lost a stored item");
  report.ordered_vocab = built.ordered_vocab_time;
  report.vocab_prefix_tree = built.prefix_tree_time;
  report.status = OrderedVocabCacheStatus::Miss;
  report.probe = Clock::now() - t0;
  return {*stored, report};
}

std::optional<std::vector<std::uint32_t>> prepared_proper_prefix_byte_candidates(const vocab::Vocab& vocab,
                                                                                 const ds::U8Set& bytes) {
  if (!caching_in_force()) return std::nullopt;
  const auto artifacts = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifacts>();
  if (!artifacts) return std::nullopt;
  const std::size_t tokens = vocab.iter().size();
  const std::size_t budget = tokens >= 260 ? tokens / 4 : 64;
  auto positions = artifacts->prefix_tree->token_ids_with_proper_prefix_byte(bytes, budget);
  if (!positions) return std::nullopt;
  const auto& ids = *artifacts->ordered_vocab->position_ids;
  std::vector<std::uint32_t> out;
  for (std::size_t p : *positions) {
    if (p >= ids.size()) return std::nullopt;
    if (out.size() + ids[p].size() > budget) return std::nullopt;
    out.insert(out.end(), ids[p].begin(), ids[p].end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestrix::compiler
