#include "kestrix/terminal_dwa/equivalence_analysis/dfa_cache.h"

#include <utility>

namespace kestrix::terminal_dwa::equivalence {

AnalysisDfaCacheKey AnalysisDfaCacheKey::for_analysis_view(const TokenizerView& view,
                                                           const std::optional<std::vector<bool>>& group_filter,
                                                           const DisallowedFollows& disallowed) {
  AnalysisDfaCacheKey key;
  key.group_count = dfa_num_groups(view.states);
  key.group_universe = group_filter ? group_filter->size() : key.group_count;
  key.group_mask.assign((key.group_universe + 63) / 64, 0);
  for (std::size_t g = 0; g < key.group_universe; ++g) {
    if (!group_filter || (*group_filter)[g]) key.group_mask[g / 64] |= std::uint64_t{1} << (g % 64);
  }
  for (const auto& row : normalize_disallowed_follows(key.group_count, disallowed)) {
    const auto words = row.words();
    key.disallowed_words.insert(key.disallowed_words.end(), words.begin(), words.end());
  }
  key.table = view.flat_trans;
  key.num_states = view.num_states();
  key.start = view.start;
  return key;
}

std::size_t AnalysisDfaCacheKeyHash::operator()(const AnalysisDfaCacheKey& key) const {
  std::vector<std::uint64_t> words = {key.group_count, key.group_universe, key.num_states, key.start,
                                      reinterpret_cast<std::uintptr_t>(key.table.get())};
  words.insert(words.end(), key.group_mask.begin(), key.group_mask.end());
  words.insert(words.end(), key.disallowed_words.begin(), key.disallowed_words.end());
  return static_cast<std::size_t>(hashing::word_hash(words));
}

std::shared_ptr<const Dfa> SharedVocabAnalysisDfaCache::get_or_build(const AnalysisDfaCacheKey& key,
                                                                     const Builder& build) {
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  try {
    return cell->get_or_init([&] {
      builds_.fetch_add(1, std::memory_order_relaxed);
      return build();
    });
  } catch (...) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == cell && cell->get() == nullptr) entries_.erase(it);
    throw;
  }
}

std::size_t SharedVocabAnalysisDfaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kestrix::terminal_dwa::equivalence
