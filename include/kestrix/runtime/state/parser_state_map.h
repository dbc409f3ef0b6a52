// ParserStateMap: for each lexer state the text so far can end in, the
// parser stacks reached with it, as one graph-structured stack. An empty map
// is the rejected state.
//
// Entries are kept sorted by lexer state, one entry per state, 64 of them
// inline so that the common handful never allocates on the commit and mask
// paths. GSS values are shared immutable graphs: the map replaces or merges
// handles and never changes a graph in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/parser/advance.h"

namespace kestrix::runtime {

using Gss = glr::parser::Gss;

class ParserStateMap {
 public:
  using Entry = std::pair<std::uint32_t, Gss>;
  static constexpr std::size_t kInline = 64;
  using Entries = absl::InlinedVector<Entry, kInline>;

  ParserStateMap() = default;
  // A map over entries the caller already sorted (repeated keys allowed
  // until normalize_duplicate_keys).
  static ParserStateMap from_sorted_entries(Entries entries) {
    ParserStateMap m;
    m.entries_ = std::move(entries);
    return m;
  }

  // The incoming GSS merged with everything the map held under `state`.
  void merge_insert(std::uint32_t state, Gss gss);
  // Makes gss the state's value; returns the merge of what it held before.
  std::optional<Gss> insert(std::uint32_t state, Gss gss);
  // One entry per lexer state again, merging neighbours with equal keys; a
  // map without neighbouring duplicates is left untouched.
  void normalize_duplicate_keys();
  template <class P>
  void retain(P&& keep) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (keep(entries_[i].first, entries_[i].second)) {
        if (out != i) entries_[out] = std::move(entries_[i]);
        ++out;
      }
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
  }

  // The entries with this lexer state, in map order.
  std::span<const Entry> values_for(std::uint32_t state) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entries& entries() const { return entries_; }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }
  // Whether the entries sit in the inline storage (for the growth tests).
  bool is_inline() const { return entries_.capacity() == kInline; }
  Entries& entries_mut() { return entries_; }

  // "{s: LeveledGSS { .. }, ...}" in map order.
  std::string debug() const;

 private:
  std::pair<std::size_t, std::size_t> range(std::uint32_t state) const;
  Entries entries_;
};

// The merge every map operation uses: the incoming GSS first; an empty side
// yields the other unchanged.
Gss merge_gss(const Gss& incoming, const Gss& present);

}  // namespace kestrix::runtime
