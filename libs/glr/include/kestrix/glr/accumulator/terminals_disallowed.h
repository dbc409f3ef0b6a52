// TerminalsDisallowed: the set of (parser state, terminal) pairs that a
// parser stack may not see next. Most sets are tiny, so up to four pairs live
// in place (Empty, One, Few - sorted, no duplicates); larger sets share one
// immutable ordered map (Many), copied before any change.
//
// Canonical form: a value of at most four pairs is always in the inline form
// of its count, and no form keeps a state without terminals, so equality is
// plain set equality whatever the forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/arc.h"

namespace kestrix::glr::accumulator {

using StateTerminal = std::pair<std::uint32_t, std::uint32_t>;
using PairVec = absl::InlinedVector<StateTerminal, 4>;
using TerminalMap = std::map<std::uint32_t, std::set<std::uint32_t>>;

// One state's disallowed terminals, borrowed from a value.
class TerminalSetRef {
 public:
  static TerminalSetRef single(std::uint32_t t) { return TerminalSetRef(Kind::Single, t, {}, nullptr); }
  static TerminalSetRef pairs(std::span<const StateTerminal> run) { return TerminalSetRef(Kind::Pairs, 0, run, nullptr); }
  static TerminalSetRef set(const std::set<std::uint32_t>* s) { return TerminalSetRef(Kind::Set, 0, {}, s); }

  bool contains(std::uint32_t terminal) const;
  // The terminals in ascending order.
  std::vector<std::uint32_t> terminals() const;
  template <class F>
  void for_each(F&& f) const {
    switch (kind_) {
      case Kind::Single: f(single_); break;
      case Kind::Pairs: for (const auto& p : run_) f(p.second); break;
      case Kind::Set: for (std::uint32_t t : *set_) f(t); break;
    }
  }

 private:
  enum class Kind { Single, Pairs, Set };
  TerminalSetRef(Kind k, std::uint32_t s, std::span<const StateTerminal> r, const std::set<std::uint32_t>* set)
      : kind_(k), single_(s), run_(r), set_(set) {}
  Kind kind_;
  std::uint32_t single_;
  std::span<const StateTerminal> run_;
  const std::set<std::uint32_t>* set_;
};

class TerminalsDisallowed {
 public:
  enum class Form { Empty, One, Few, Many };

  TerminalsDisallowed() = default;

  Form form() const { return form_; }
  bool is_empty() const { return form_ == Form::Empty; }
  // The number of states with an entry (groups), not of pairs.
  std::size_t len() const;
  std::optional<TerminalSetRef> get(std::uint32_t state) const;
  // Visits (state, TerminalSetRef) in ascending state order.
  template <class F>
  void for_each_group(F&& f) const {
    switch (form_) {
      case Form::Empty: break;
      case Form::One: f(pairs_[0].first, TerminalSetRef::single(pairs_[0].second)); break;
      case Form::Few: {
        std::size_t i = 0;
        while (i < pairs_.size()) {
          std::size_t j = i;
          while (j < pairs_.size() && pairs_[j].first == pairs_[i].first) ++j;
          f(pairs_[i].first, TerminalSetRef::pairs(std::span<const StateTerminal>(pairs_.data() + i, j - i)));
          i = j;
        }
        break;
      }
      case Form::Many:
        for (const auto& [s, ts] : *many_) f(s, TerminalSetRef::set(&ts));
        break;
    }
  }
  // Every pair, ascending.
  std::vector<StateTerminal> pairs() const;

  TerminalsDisallowed with_insert(std::uint32_t state, std::uint32_t terminal) const;
  std::optional<TerminalsDisallowed> try_with_insert_inline(std::uint32_t state, std::uint32_t terminal) const;
  bool is_subset_of(const TerminalsDisallowed& other) const;
  std::optional<TerminalsDisallowed> try_merge_inline(const TerminalsDisallowed& other) const;
  static TerminalsDisallowed from_inline_pairs(PairVec pairs);
  std::optional<TerminalsDisallowed> try_remap_single_state_inline(std::uint32_t state,
                                                                  std::span<const std::uint32_t> targets) const;
  TerminalMap to_map() const;
  static TerminalsDisallowed from_map(TerminalMap map);

  bool operator==(const TerminalsDisallowed& other) const;
  std::size_t hash() const;

 private:
  // Pairs of an inline value as a sorted list; nothing for Many.
  std::optional<PairVec> inline_pairs() const;

  Form form_ = Form::Empty;
  PairVec pairs_;  // One and Few
  base::Arc<TerminalMap> many_;
};

TerminalsDisallowed merge(const TerminalsDisallowed& a, const TerminalsDisallowed& b);
inline bool subsumes(const TerminalsDisallowed& a, const TerminalsDisallowed& b) { return b.is_subset_of(a); }

}  // namespace kestrix::glr::accumulator

template <>
struct std::hash<kestrix::glr::accumulator::TerminalsDisallowed> {
  std::size_t operator()(const kestrix::glr::accumulator::TerminalsDisallowed& v) const { return v.hash(); }
};
