// The derived-data cache's locked map, and relevant_bytes, its first user.
//
// Every operation holds the mutex for one map lookup or insertion only; items
// are computed outside it by the callers. A std::mutex is never left poisoned
// by a thread that unwound, so there is no "always miss" mode to handle.
#include "kestrix/vocab/vocab_compiler_cache.h"

#include <array>

#include "kestrix/vocab/vocab.h"

namespace kestrix::vocab {

std::shared_ptr<const void> VocabCompilerCache::get_erased(std::type_index key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  return it->second;
}

void VocabCompilerCache::set_erased(std::type_index key, std::shared_ptr<const void> item) {
  if (!item) return;
  std::shared_ptr<const void> dropped;  // released after the lock, in case its destructor is heavy
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = items_.try_emplace(key);
    if (inserted) {
      it->second = std::move(item);
    } else {
      dropped = std::move(item);
    }
  }
}

std::size_t VocabCompilerCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::shared_ptr<const std::vector<std::uint8_t>> Vocab::relevant_bytes() const {
  if (auto hit = vocab_derived_cache_get_internal<VocabRelevantBytes>()) return hit->bytes;
  std::array<bool, 256> seen{};
  for (const auto& e : *entries_) {
    for (std::uint8_t b : e.bytes) seen[b] = true;
  }
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    if (seen[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  vocab_derived_cache_set_internal<VocabRelevantBytes>(std::make_shared<const VocabRelevantBytes>(VocabRelevantBytes{shared}));
  return shared;
}

}  // namespace kestrix::vocab
