// The dense walk's memos: interning of many-branch states, projection
// unions and the sole-live-terminal tests.
#include "runtime/dynamic_mask/full_walk_dense/model.h"

#include <algorithm>

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace {

// A multiply-rotate mix; lookups compare whole states, so collisions only
// cost a compare.
struct Mix {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  void add(std::uint64_t v) {
    h ^= v;
    h *= 0xBF58476D1CE4E5B9ull;
    h = (h << 31) | (h >> 33);
  }
};

}  // namespace

std::uint64_t FullWalkManyTransitionMemo::hash(const FullWalkManyState& state) {
  Mix m;
  if (const FullWalkThree* t = state.three()) {
    m.add(3);
    for (std::uint32_t s : t->states) m.add(s);
    m.add(t->parser_node);
    return m.h;
  }
  const FullWalkBranches& list = *state.branches();
  m.add(0x100 + list.size());
  for (const FullWalkBranch& b : list) {
    m.add(b.lexer_state);
    m.add(b.parser_node);
    m.add(b.plain() ? 0 : 1);
    if (!b.plain()) {
      m.add(b.guard.size());
      for (const GuardPair& p : b.guard) m.add((std::uint64_t{p.state} << 32) | p.terminal);
    }
  }
  return m.h;
}

FullWalkManyCursor FullWalkManyTransitionMemo::hold(FullWalkManyState state) {
  const auto by_value = [&] { return FullWalkManyCursor{FullWalkManyCursor::kNotHeld, std::move(state)}; };
  if (capacity_ == 0) return by_value();
  if (const FullWalkBranches* list = state.branches()) {
    if (list->size() > kMaxBranches) return by_value();
    for (const FullWalkBranch& b : *list) {
      if (b.guard.size() > kMaxGuardPairs) return by_value();
    }
  }
  const std::uint64_t h = hash(state);
  auto& ids = index_[h];
  for (const std::uint16_t id : ids) {
    if (states_[id] == state) return FullWalkManyCursor{id, {}};
  }
  if (states_.size() >= capacity_) {
    if (ids.empty()) index_.erase(h);
    return by_value();
  }
  const auto id = static_cast<std::uint16_t>(states_.size());
  states_.push_back(std::move(state));
  std::array<std::uint16_t, 256> row;
  row.fill(kUnknown);
  transitions_.push_back(row);
  identity_bytes_.emplace_back();
  ids.push_back(id);
  return FullWalkManyCursor{id, {}};
}

std::optional<std::uint32_t> full_walk_projection_union_two(const DynamicMaskVocab& vocab, PairUnionMemo& memo,
                                                            std::uint32_t a, std::uint32_t b) {
  const std::pair<std::uint32_t, std::uint32_t> key{std::min(a, b), std::max(a, b)};
  if (auto it = memo.map.find(key); it != memo.map.end()) return it->second;
  const std::array<std::uint32_t, 2> list{key.first, key.second};
  const auto answer = vocab.mask_projection_state_for_projection_states(list);
  memo.map.emplace(key, answer);
  return answer;
}

std::optional<std::uint32_t> full_walk_projection_union_three(const DynamicMaskVocab& vocab, TripleUnionMemo& memo,
                                                              std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::array<std::uint32_t, 3> key{a, b, c};
  std::sort(key.begin(), key.end());
  if (auto it = memo.map.find(key); it != memo.map.end()) return it->second;
  const auto answer = vocab.mask_projection_state_for_projection_states(key);
  memo.map.emplace(key, answer);
  return answer;
}

namespace {

struct Sole {
  std::optional<std::uint32_t> t;
  bool mixed = false;
  void see(std::uint32_t x) {
    if (!t) {
      t = x;
    } else if (*t != x) {
      mixed = true;
    }
  }
  std::optional<std::uint32_t> answer() const { return mixed ? std::nullopt : t; }
};

}  // namespace

std::optional<std::uint32_t> bitset_sole_live_terminal(const ds::BitSet& matched, const ds::BitSet& future) {
  Sole s;
  for (const auto x : matched.iter()) s.see(static_cast<std::uint32_t>(x));
  for (const auto x : future.iter()) s.see(static_cast<std::uint32_t>(x));
  return s.answer();
}

std::optional<std::uint32_t> physical_sole_live_terminal(const lexer::Tokenizer& tok, std::uint32_t state) {
  Sole s;
  for (const std::uint32_t x : tok.matched_terminals_slice(state)) s.see(x);
  for (const auto x : tok.possible_future_terminals(state).iter()) s.see(static_cast<std::uint32_t>(x));
  return s.answer();
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
