// Parser state map operations.
//
// Lookups are two binary searches (lower and upper bound); the range between
// them is every entry with the key, which is more than one only while a
// writer that appends in sorted order has not yet normalised. Insertion and
// removal shift in place, which for a few dozen entries beats any tree.
#include "kestrix/runtime/state/parser_state_map.h"

#include <algorithm>

#include "kestrix/glr/ds/leveled_gss/merge.h"

namespace kestrix::runtime {

Gss merge_gss(const Gss& incoming, const Gss& present) {
  return glr::ds::leveled_gss::merge(incoming, present);
}

std::pair<std::size_t, std::size_t> ParserStateMap::range(std::uint32_t state) const {
  const auto lo = std::lower_bound(entries_.begin(), entries_.end(), state,
                                   [](const Entry& e, std::uint32_t k) { return e.first < k; });
  const auto hi =
      std::upper_bound(lo, entries_.end(), state, [](std::uint32_t k, const Entry& e) { return k < e.first; });
  return {static_cast<std::size_t>(lo - entries_.begin()), static_cast<std::size_t>(hi - entries_.begin())};
}

void ParserStateMap::merge_insert(std::uint32_t state, Gss gss) {
  auto [lo, hi] = range(state);
  for (std::size_t i = lo; i < hi; ++i) gss = merge_gss(gss, entries_[i].second);
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(lo);
  if (hi > lo) {
    first->second = std::move(gss);
    entries_.erase(first + 1, entries_.begin() + static_cast<std::ptrdiff_t>(hi));
  } else {
    entries_.insert(first, Entry{state, std::move(gss)});
  }
}

std::optional<Gss> ParserStateMap::insert(std::uint32_t state, Gss gss) {
  auto [lo, hi] = range(state);
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(lo);
  if (lo == hi) {
    entries_.insert(first, Entry{state, std::move(gss)});
    return std::nullopt;
  }
  Gss old = std::exchange(first->second, std::move(gss));
  for (std::size_t i = lo + 1; i < hi; ++i) old = merge_gss(old, entries_[i].second);
  entries_.erase(first + 1, entries_.begin() + static_cast<std::ptrdiff_t>(hi));
  return old;
}

void ParserStateMap::normalize_duplicate_keys() {
  bool dup = false;
  for (std::size_t i = 1; i < entries_.size() && !dup; ++i) dup = entries_[i - 1].first == entries_[i].first;
  if (!dup) return;
  Entries old = std::move(entries_);
  entries_.clear();
  for (auto& [k, g] : old) merge_insert(k, std::move(g));
}

std::span<const ParserStateMap::Entry> ParserStateMap::values_for(std::uint32_t state) const {
  auto [lo, hi] = range(state);
  return {entries_.data() + lo, hi - lo};
}

std::string ParserStateMap::debug() const {
  std::string s = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(entries_[i].first) + ": " + entries_[i].second.debug();
  }
  return s + "}";
}

}  // namespace kestrix::runtime
