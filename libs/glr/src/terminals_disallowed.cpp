// TerminalsDisallowed: inline set algebra on small sorted lists, and the
// shared map for larger sets.
//
// Every inline path (insert, merge, remap) works on a list of at most four
// pairs searched by bisection and gives up - returns nothing - as soon as a
// fifth pair would be needed; the general paths then go through an owned map.
// Merging tries the two subset tests first so that merging a set with a
// subset of itself builds nothing and shares the larger operand's map.
#include "kestrix/glr/accumulator/terminals_disallowed.h"

#include <algorithm>

#include "kestrix/base/hash.h"

namespace kestrix::glr::accumulator {

namespace {

// Inserts p into a sorted list of at most four pairs; false when it would
// need a fifth. A pair already present is kept once.
bool insert_sorted(PairVec& list, StateTerminal p) {
  auto it = std::lower_bound(list.begin(), list.end(), p);
  if (it != list.end() && *it == p) return true;
  if (list.size() >= 4) return false;
  list.insert(it, p);
  return true;
}

}  // namespace

bool TerminalSetRef::contains(std::uint32_t terminal) const {
  switch (kind_) {
    case Kind::Single: return single_ == terminal;
    case Kind::Pairs:
      for (const auto& p : run_) {
        if (p.second == terminal) return true;
      }
      return false;
    case Kind::Set: return set_->count(terminal) != 0;
  }
  return false;
}

std::vector<std::uint32_t> TerminalSetRef::terminals() const {
  std::vector<std::uint32_t> out;
  for_each([&](std::uint32_t t) { out.push_back(t); });
  return out;
}

std::size_t TerminalsDisallowed::len() const {
  switch (form_) {
    case Form::Empty: return 0;
    case Form::One: return 1;
    case Form::Few: {
      std::size_t n = 1;
      for (std::size_t i = 1; i < pairs_.size(); ++i) n += pairs_[i].first != pairs_[i - 1].first;
      return n;
    }
    case Form::Many: return many_->size();
  }
  return 0;
}

std::optional<TerminalSetRef> TerminalsDisallowed::get(std::uint32_t state) const {
  switch (form_) {
    case Form::Empty: return std::nullopt;
    case Form::One:
      if (pairs_[0].first == state) return TerminalSetRef::single(pairs_[0].second);
      return std::nullopt;
    case Form::Few: {
      std::size_t i = 0;
      while (i < pairs_.size() && pairs_[i].first != state) ++i;
      if (i == pairs_.size()) return std::nullopt;
      std::size_t j = i;
      while (j < pairs_.size() && pairs_[j].first == state) ++j;
      return TerminalSetRef::pairs(std::span<const StateTerminal>(pairs_.data() + i, j - i));
    }
    case Form::Many: {
      auto it = many_->find(state);
      if (it == many_->end()) return std::nullopt;
      return TerminalSetRef::set(&it->second);
    }
  }
  return std::nullopt;
}

std::vector<StateTerminal> TerminalsDisallowed::pairs() const {
  std::vector<StateTerminal> out;
  for_each_group([&](std::uint32_t s, TerminalSetRef ts) { ts.for_each([&](std::uint32_t t) { out.emplace_back(s, t); }); });
  return out;
}

std::optional<PairVec> TerminalsDisallowed::inline_pairs() const {
  if (form_ == Form::Many) return std::nullopt;
  return pairs_;
}

TerminalsDisallowed TerminalsDisallowed::from_inline_pairs(PairVec pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  TerminalsDisallowed r;
  r.form_ = pairs.empty() ? Form::Empty : pairs.size() == 1 ? Form::One : Form::Few;
  r.pairs_ = std::move(pairs);
  return r;
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_with_insert_inline(std::uint32_t state,
                                                                               std::uint32_t terminal) const {
  std::optional<PairVec> list = inline_pairs();
  if (!list) return std::nullopt;
  if (!insert_sorted(*list, {state, terminal})) return std::nullopt;
  return from_inline_pairs(std::move(*list));
}

TerminalsDisallowed TerminalsDisallowed::with_insert(std::uint32_t state, std::uint32_t terminal) const {
  if (auto r = try_with_insert_inline(state, terminal)) return std::move(*r);
  TerminalMap map = to_map();
  map[state].insert(terminal);
  return from_map(std::move(map));
}

bool TerminalsDisallowed::is_subset_of(const TerminalsDisallowed& other) const {
  if (form_ == Form::Empty) return true;
  if (form_ == Form::Many && other.form_ == Form::Many && many_.same_as(other.many_)) return true;
  bool ok = true;
  for_each_group([&](std::uint32_t s, TerminalSetRef ts) {
    if (!ok) return;
    std::optional<TerminalSetRef> theirs = other.get(s);
    if (!theirs) {
      ok = false;
      return;
    }
    ts.for_each([&](std::uint32_t t) { ok = ok && theirs->contains(t); });
  });
  return ok;
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_merge_inline(const TerminalsDisallowed& other) const {
  std::optional<PairVec> list = inline_pairs();
  if (!list || other.form_ == Form::Many) return std::nullopt;
  for (const StateTerminal& p : other.pairs_) {
    if (!insert_sorted(*list, p)) return std::nullopt;
  }
  return from_inline_pairs(std::move(*list));
}

std::optional<TerminalsDisallowed> TerminalsDisallowed::try_remap_single_state_inline(
    std::uint32_t state, std::span<const std::uint32_t> targets) const {
  if (form_ == Form::Many) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 4> terminals;
  for (const StateTerminal& p : pairs_) {
    if (p.first == state) terminals.push_back(p.second);
  }
  if (targets.empty() || terminals.empty()) return TerminalsDisallowed();
  PairVec list;
  for (std::uint32_t target : targets) {
    for (std::uint32_t t : terminals) {
      if (!insert_sorted(list, {target, t})) return std::nullopt;
    }
  }
  return from_inline_pairs(std::move(list));
}

TerminalMap TerminalsDisallowed::to_map() const {
  if (form_ == Form::Many) return *many_;
  TerminalMap map;
  for (const StateTerminal& p : pairs_) map[p.first].insert(p.second);
  return map;
}

TerminalsDisallowed TerminalsDisallowed::from_map(TerminalMap map) {
  std::size_t count = 0;
  for (auto it = map.begin(); it != map.end();) {
    // No group without terminals survives, in any form: equality stays
    // set equality.
    if (it->second.empty()) {
      it = map.erase(it);
    } else {
      count += it->second.size();
      ++it;
    }
  }
  if (count > 4) {
    TerminalsDisallowed r;
    r.form_ = Form::Many;
    r.many_ = base::Arc<TerminalMap>::make(std::move(map));
    return r;
  }
  PairVec list;
  for (const auto& [s, ts] : map) {
    for (std::uint32_t t : ts) list.emplace_back(s, t);
  }
  return from_inline_pairs(std::move(list));
}

bool TerminalsDisallowed::operator==(const TerminalsDisallowed& other) const {
  if (form_ == Form::Many && other.form_ == Form::Many && many_.same_as(other.many_)) return true;
  return is_subset_of(other) && other.is_subset_of(*this);
}

std::size_t TerminalsDisallowed::hash() const {
  base::WordHasher h;
  for_each_group([&](std::uint32_t s, TerminalSetRef ts) {
    h.add(s);
    std::uint64_t n = 0;
    ts.for_each([&](std::uint32_t t) {
      h.add(t);
      ++n;
    });
    h.add(n);
  });
  h.add(len());
  return static_cast<std::size_t>(h.finish());
}

TerminalsDisallowed merge(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.is_subset_of(b)) return b;
  if (b.is_subset_of(a)) return a;
  if (auto r = a.try_merge_inline(b)) return std::move(*r);
  TerminalMap map = a.to_map();
  b.for_each_group([&](std::uint32_t s, TerminalSetRef ts) {
    auto& set = map[s];
    ts.for_each([&](std::uint32_t t) { set.insert(t); });
  });
  return TerminalsDisallowed::from_map(std::move(map));
}

}  // namespace kestrix::glr::accumulator
