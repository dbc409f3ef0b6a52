// Suffix universe of a token list (see common_atom_suffix.h).
//
// Cost: one sort of the tokens by reversed bytes (parallel, a total order so
// the result never depends on scheduling) and one linear walk: consecutive
// tokens in that order share exactly their common suffix, whose ids are
// reused; every longer suffix is new.
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom_suffix.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include <oneapi/tbb/parallel_sort.h>

namespace kestrix::terminal_dwa::equivalence {

CommonAtomSuffixUniverse CommonAtomSuffixUniverse::build(std::span<const std::string_view> tokens) {
  const std::size_t n = tokens.size();
  CommonAtomSuffixUniverse u;
  u.offsets.resize(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) u.offsets[i + 1] = u.offsets[i] + tokens[i].size() + 1;
  u.suffix_ids.assign(u.offsets[n], 0);
  u.representatives.emplace_back(0, n == 0 ? 0 : tokens[0].size());
  u.lengths.push_back(0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto reversed_less = [&](std::size_t a, std::size_t b) {
    const std::string_view x = tokens[a], y = tokens[b];
    std::size_t i = x.size(), j = y.size();
    while (i > 0 && j > 0) {
      const auto cx = static_cast<unsigned char>(x[--i]), cy = static_cast<unsigned char>(y[--j]);
      if (cx != cy) return cx < cy;
    }
    if (i != j) return i < j;  // the one that ran out is a proper suffix
    return a < b;
  };
  oneapi::tbb::parallel_sort(order.begin(), order.end(), reversed_less);
  std::vector<std::uint32_t> prev = {0}, cur;
  std::size_t previous = n;
  for (auto i : order) {
    const std::string_view t = tokens[i];
    const std::size_t L = t.size();
    std::size_t m = 0;
    if (previous != n) {
      const std::string_view p = tokens[previous];
      while (m < L && m < p.size() && t[L - 1 - m] == p[p.size() - 1 - m]) ++m;
    }
    u.suffix_ids[u.offsets[i] + L] = 0;
    cur.assign(1, 0);
    for (std::size_t j = 1; j <= L; ++j) {
      std::uint32_t id;
      if (j <= m) {
        id = prev[j];
      } else {
        id = static_cast<std::uint32_t>(u.representatives.size());
        u.representatives.emplace_back(i, L - j);
        u.lengths.push_back(j);
      }
      cur.push_back(id);
      u.suffix_ids[u.offsets[i] + L - j] = id;
    }
    prev.swap(cur);
    previous = i;
  }
  return u;
}

PreparedCommonAtomSuffixIndex PreparedCommonAtomSuffixIndex::build(std::vector<std::string> tokens) {
  PreparedCommonAtomSuffixIndex index;
  index.tokens = std::move(tokens);
  const std::vector<std::string_view> views(index.tokens.begin(), index.tokens.end());
  index.universe = CommonAtomSuffixUniverse::build(views);
  const std::size_t longest = *std::max_element(index.universe.lengths.begin(), index.universe.lengths.end());
  index.ids_by_length.resize(longest + 1);
  for (std::size_t id = 0; id < index.universe.lengths.size(); ++id) {
    index.ids_by_length[index.universe.lengths[id]].push_back(static_cast<std::uint32_t>(id));
  }
  return index;
}

void prepare_vocab_suffix_index(const vocab::Vocab& vocab) {
  if (vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) return;
  std::vector<std::string> tokens;
  for (const auto& entry : vocab.iter()) {
    tokens.emplace_back(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
  }
  vocab.vocab_derived_cache_set_internal(
      std::make_shared<const PreparedCommonAtomSuffixIndex>(PreparedCommonAtomSuffixIndex::build(std::move(tokens))));
}

void inherit_vocab_suffix_index(const vocab::Vocab& parent, const vocab::Vocab& child, std::vector<std::size_t> positions) {
  if (auto index = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) {
    child.vocab_derived_cache_set_internal(
        std::make_shared<const PreparedCommonAtomSuffixView>(PreparedCommonAtomSuffixView{index, std::move(positions)}));
    return;
  }
  if (auto view = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) {
    for (auto& p : positions) {
      if (p >= view->positions.size()) throw std::out_of_range("inherited position outside the parent's view");
      p = view->positions[p];
    }
    child.vocab_derived_cache_set_internal(std::make_shared<const PreparedCommonAtomSuffixView>(
        PreparedCommonAtomSuffixView{view->index, std::move(positions)}));
  }
}

}  // namespace kestrix::terminal_dwa::equivalence
