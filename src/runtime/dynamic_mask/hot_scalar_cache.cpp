// The hot scalar cache's interning and the per-thread persist store.
//
// The store is a short list searched linearly: it holds one entry per
// (tokenizer, generation) a thread walked with persistence on, and entries
// whose tokenizer has died are dropped on every put, which bounds it by the
// live tokenizers times the generations still being walked.
#include "runtime/dynamic_mask/hot_scalar_cache.h"

#include <algorithm>

namespace kestrix::runtime::dynamic_mask {

std::optional<std::uint8_t> FullWalkHotScalarCache::intern(std::uint32_t state) {
  if (const auto it = index.find(state); it != index.end()) return it->second;
  if (states.size() >= kMaxHotIds) return std::nullopt;
  const auto id = static_cast<std::uint8_t>(states.size());
  index.emplace(state, id);
  states.push_back(state);
  Row row;
  row.fill(kNotComputed);
  rows.push_back(row);
  return id;
}

namespace {

struct StoreEntry {
  HotPersistKey key;
  FullWalkHotScalarCache cache;
};

std::vector<StoreEntry>& thread_store() {
  thread_local std::vector<StoreEntry> store;
  return store;
}

bool same_key(const HotPersistKey& a, const HotPersistKey& b) {
  if (a.generation != b.generation) return false;
  if (a.tokenizer.expired() || b.tokenizer.expired()) return false;
  // Same control block: the same tokenizer object, never a later one at the
  // same address.
  return !a.tokenizer.owner_before(b.tokenizer) && !b.tokenizer.owner_before(a.tokenizer);
}

}  // namespace

std::optional<FullWalkHotScalarCache> take_persisted_hot_cache(const HotPersistKey& key) {
  auto& store = thread_store();
  for (auto it = store.begin(); it != store.end(); ++it) {
    if (same_key(it->key, key)) {
      FullWalkHotScalarCache out = std::move(it->cache);
      store.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

void put_persisted_hot_cache(const HotPersistKey& key, FullWalkHotScalarCache cache) {
  auto& store = thread_store();
  std::erase_if(store, [&](const StoreEntry& e) { return e.key.tokenizer.expired() || same_key(e.key, key); });
  if (key.tokenizer.expired()) return;
  store.push_back(StoreEntry{key, std::move(cache)});
}

std::size_t persisted_hot_cache_count() { return thread_store().size(); }

}  // namespace kestrix::runtime::dynamic_mask
