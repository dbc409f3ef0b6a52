// The dynamic mask result cache: capacity, probation, first-in first-out
// replacement and the lookups.
//
// What: stores finished masks under their state keys in a ring of slots and
// answers later requests with an equal key.
// When: after every dynamic mask walk (store) and before it (lookup).
// Cost: one lock per operation; a store does one mask scan for the probation
// rule and, on a new payload, one for the form choice. The content hash and
// the capacity are computed before the lock is taken.
// Tricky: the capacity depends on the mask length of each call, so a ring
// written at one length may be read at another; slot indices beyond the
// current capacity stay valid entries until the ring wraps over them. A hit
// is decided by the caller's predicate on the whole key, never by the hash.
#include <algorithm>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {
namespace {

constexpr std::string_view kBudgetVar = "KESTRIX_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB";
constexpr std::size_t kDefaultBudgetMib = 32;
constexpr std::size_t kMaxBudgetMib = 64;

bool dense_only_payloads() {
  return base::env_once([] { return base::env_present("KESTRIX_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY"); });
}

}  // namespace

std::size_t dynamic_mask_cache_budget_mib_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultBudgetMib;
  const auto v = base::parse_u64(*text);
  if (!v || *v == 0 || *v > kMaxBudgetMib) return kDefaultBudgetMib;
  return static_cast<std::size_t>(*v);
}

std::size_t dynamic_mask_cache_budget_mib() {
  return base::env_once([] {
    const char* raw = std::getenv(std::string(kBudgetVar).c_str());
    return dynamic_mask_cache_budget_mib_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  });
}

std::size_t dynamic_mask_cache_capacity(std::size_t budget_mib, std::size_t mask_words,
                                        std::optional<std::size_t> entry_cap) {
  const std::size_t divisor = std::max<std::size_t>(4 * mask_words, 1);
  std::size_t c = std::max(budget_mib * 1048576 / divisor, DynamicMaskCache::kMinEntries);
  if (entry_cap) c = std::min(c, *entry_cap);
  return std::min(c, DynamicMaskCache::kMaxEntries);
}

void DynamicMaskCache::store(DynamicMaskStateKey key, std::uint64_t key_hash, std::span<const std::uint32_t> words,
                             bool fast, std::size_t capacity, std::uint64_t content_hash,
                             std::span<const std::uint32_t> baseline, bool dense_only) {
  auto make_payload = [&] {
    auto p = values.get(content_hash, words, baseline);
    if (!p) {
      p = dynamic_mask_cache_payload(words, baseline, dense_only);
      values.insert(content_hash, words.size(), p);
    }
    return p;
  };
  if (const auto it = by_hash.find(key_hash); it != by_hash.end()) {
    for (const std::size_t slot : it->second) {
      if (slot >= entries.size() || !entries[slot]) continue;
      auto& entry = *entries[slot];
      if (entry.state != key) continue;
      if (!entry.mask) entry.mask = make_payload();
      return;
    }
  }

  std::shared_ptr<const DynamicMaskCachePayload> payload = values.get(content_hash, words, baseline);
  if (!payload) {
    bool probation = false;
    if (fast) {
      std::size_t nonzero = 0, differ = 0;
      for (std::size_t i = 0; i < words.size(); ++i) {
        nonzero += words[i] != 0;
        differ += words[i] != (i < baseline.size() ? baseline[i] : 0);
        if (nonzero >= kProbationWords && differ >= kProbationWords) {
          probation = true;
          break;
        }
      }
    }
    if (!probation) {
      payload = dynamic_mask_cache_payload(words, baseline, dense_only);
      values.insert(content_hash, words.size(), payload);
    }
  }

  DynamicMaskCacheEntry fresh{key_hash, std::move(key), std::move(payload)};
  std::size_t slot;
  if (entries.size() < capacity) {
    slot = entries.size();
    entries.emplace_back(std::move(fresh));
  } else {
    slot = next_slot % capacity;
    next_slot = slot + 1 == capacity ? 0 : slot + 1;
    if (entries[slot]) {
      const auto old_hash = entries[slot]->hash;
      if (auto list = by_hash.find(old_hash); list != by_hash.end()) {
        auto& v = list->second;
        if (auto pos = std::find(v.begin(), v.end(), slot); pos != v.end()) {
          *pos = v.back();
          v.pop_back();
        }
        if (v.empty()) by_hash.erase(list);
      }
    }
    entries[slot] = std::move(fresh);
  }
  by_hash[key_hash].push_back(slot);
  if (entries.size() == capacity && next_slot >= capacity) next_slot = 0;
}

bool DynamicMaskCache::has(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches) const {
  const auto it = by_hash.find(key_hash);
  if (it == by_hash.end()) return false;
  for (std::size_t i = it->second.size(); i-- > 0;) {
    const std::size_t slot = it->second[i];
    if (slot >= entries.size() || !entries[slot]) continue;
    if (entries[slot]->mask && matches(entries[slot]->state)) return true;
  }
  return false;
}

bool DynamicMaskCache::copy(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches,
                            std::span<std::uint32_t> out, std::span<const std::uint32_t> baseline) const {
  const auto it = by_hash.find(key_hash);
  if (it == by_hash.end()) return false;
  for (std::size_t i = it->second.size(); i-- > 0;) {
    const std::size_t slot = it->second[i];
    if (slot >= entries.size() || !entries[slot]) continue;
    const auto& entry = *entries[slot];
    if (!matches(entry.state)) continue;
    if (!entry.mask) return false;
    return entry.mask->copy_into(out, baseline);
  }
  return false;
}

DynamicMaskVocab DynamicMaskVocab::with_mask_cache_entry_cap(std::size_t cap) && {
  {
    std::lock_guard lock(mask_cache->mutex);
    if (!mask_cache->value.entries.empty()) base::fail_internal_invariant("assertion failed: cache.entries.is_empty()");
    mask_cache->value.entry_cap = cap == 0 ? 1 : std::min(cap, DynamicMaskCache::kMaxEntries);
  }
  return std::move(*this);
}

void DynamicMaskVocab::cache_mask(DynamicMaskStateKey key, std::uint64_t key_hash, std::span<const std::uint32_t> words,
                                  bool fast) const {
  const std::size_t budget = dynamic_mask_cache_budget_mib();
  const bool dense_only = dense_only_payloads();
  const std::uint64_t content_hash = dynamic_mask_content_hash(words);
  std::lock_guard lock(mask_cache->mutex);
  auto& cache = mask_cache->value;
  const std::size_t capacity = dynamic_mask_cache_capacity(budget, words.size(), cache.entry_cap);
  cache.store(std::move(key), key_hash, words, fast, capacity, content_hash, *all_original_token_words, dense_only);
}

bool DynamicMaskVocab::has_cached_mask_with_predicate(std::uint64_t key_hash,
                                                      const DynamicMaskStatePredicate& matches) const {
  std::lock_guard lock(mask_cache->mutex);
  return mask_cache->value.has(key_hash, matches);
}

bool DynamicMaskVocab::copy_cached_mask_with_predicate(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches,
                                                       std::span<std::uint32_t> out) const {
  std::lock_guard lock(mask_cache->mutex);
  return mask_cache->value.copy(key_hash, matches, out, *all_original_token_words);
}

}  // namespace kestrix::runtime
