#pragma once
// A cache of analysis DFAs shared by several engine calls over one tokenizer
// view. The owner creates it empty and hands it to every call that should
// share DFAs; entries are only ever added, and a caller keeps its DFA even
// when the cache is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kestrix/base/once_cell.h"
#include "kestrix/terminal_dwa/equivalence_analysis/analysis_dfa.h"

namespace kestrix::terminal_dwa::equivalence {

// What decides an analysis DFA of a view: the observed groups, the
// normalised disallowed-follow rows and the group universe. The view itself
// is part of the key through its shared table (held, so its address can
// never be reused by another table while the key lives), its state count and
// its start, so a cache handed views it was not made for still answers right.
struct AnalysisDfaCacheKey {
  std::vector<std::uint64_t> group_mask;
  std::vector<std::uint64_t> disallowed_words;  // group_count rows, row-major words
  std::size_t group_count = 0;
  std::size_t group_universe = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> table;
  std::size_t num_states = 0;
  std::size_t start = 0;

  static AnalysisDfaCacheKey for_analysis_view(const TokenizerView& view,
                                               const std::optional<std::vector<bool>>& group_filter,
                                               const DisallowedFollows& disallowed);
  friend bool operator==(const AnalysisDfaCacheKey&, const AnalysisDfaCacheKey&) = default;
};

struct AnalysisDfaCacheKeyHash {
  std::size_t operator()(const AnalysisDfaCacheKey& key) const;
};

class SharedVocabAnalysisDfaCache {
 public:
  using Builder = std::function<std::shared_ptr<const Dfa>()>;

  // The DFA of `key`, built by `build` on a miss. Concurrent calls with equal
  // keys build once; the others wait (isolated, so a waiting worker never
  // takes work that needs the same cell). A build that fails leaves nothing
  // behind: the entry is removed and the error passes through.
  std::shared_ptr<const Dfa> get_or_build(const AnalysisDfaCacheKey& key, const Builder& build);

  std::size_t size() const;
  // Number of DFAs built through this cache.
  std::size_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  using Cell = base::OnceCell<std::shared_ptr<const Dfa>>;
  mutable std::mutex mutex_;
  std::unordered_map<AnalysisDfaCacheKey, std::shared_ptr<Cell>, AnalysisDfaCacheKeyHash> entries_;
  std::atomic<std::size_t> builds_{0};
};

}  // namespace kestrix::terminal_dwa::equivalence
