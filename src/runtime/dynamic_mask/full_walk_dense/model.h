// The value types of the dense walk: prune guards, branches, many-branch
// states and their cursors, the per-depth cursor stack, the interning memo
// of many-branch states, identity byte classes and the projection-union
// memos.
//
// A branch is (guard, lexer state, parser node). The guard lists the
// (lexer state, terminal) runs that must not complete their terminal again:
// a branch born by completing t while t could still grow remembers where t
// could have gone on; if that run completes t later, the longer match wins
// and the branch is dropped.
//
// Everything here belongs to one walk on one thread. The memo and the
// identity cache are bounded (1,024 states, 64 lexer states) so that a
// pathological walk cannot grow them without limit; what is not held is
// simply carried by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

inline constexpr std::uint32_t kNowhere = 0xFFFFFFFFu;

// ----- guards and branches -----

struct GuardPair {
  std::uint32_t state = 0;
  std::uint32_t terminal = 0;
  bool operator==(const GuardPair&) const = default;
};
// Empty means inactive: a guard left without pairs is inactive.
using FullWalkPruneGuard = absl::InlinedVector<GuardPair, 2>;

struct FullWalkBranch {
  FullWalkPruneGuard guard;
  std::uint32_t lexer_state = 0;
  std::uint32_t parser_node = 0;

  bool plain() const { return guard.empty(); }
  // Equal lexer states and nodes, and equal guards pair by pair in order.
  bool operator==(const FullWalkBranch&) const = default;
};
using FullWalkBranches = absl::InlinedVector<FullWalkBranch, 4>;

// Appends `b` unless an equal branch is present: the only way branches
// enter a list, so no list holds two equal branches.
inline void full_walk_push_unique(FullWalkBranches& list, FullWalkBranch b) {
  for (const FullWalkBranch& x : list) {
    if (x == b) return;
  }
  list.push_back(std::move(b));
}

// The guard of a branch born by completing `terminal` at `state`: `guard`
// plus (state, terminal) when the terminal can still grow from the state.
// `futures` is what `state` can still complete.
inline FullWalkPruneGuard full_walk_remember_terminal_match_futures(const FullWalkPruneGuard& guard,
                                                                    const ds::BitSet& futures, std::uint32_t state,
                                                                    std::uint32_t terminal) {
  if (!futures.contains(terminal)) return guard;
  FullWalkPruneGuard out = guard;
  const GuardPair p{state, terminal};
  for (const GuardPair& x : out) {
    if (x == p) return out;
  }
  out.push_back(p);
  return out;
}
inline FullWalkPruneGuard full_walk_remember_terminal_match(const FullWalkPruneGuard& guard,
                                                            const lexer::Tokenizer& tok, std::uint32_t state,
                                                            std::uint32_t terminal) {
  return full_walk_remember_terminal_match_futures(guard, tok.possible_future_terminals(state), state, terminal);
}

// ----- many-branch states -----

// Exactly three plain branches on one parser node, stepped without a list.
struct FullWalkThree {
  std::array<std::uint32_t, 3> states{};
  std::uint32_t parser_node = 0;
  bool operator==(const FullWalkThree&) const = default;
};

struct FullWalkManyState {
  std::variant<FullWalkBranches, FullWalkThree> value;

  const FullWalkThree* three() const { return std::get_if<FullWalkThree>(&value); }
  const FullWalkBranches* branches() const { return std::get_if<FullWalkBranches>(&value); }
  // The state as a list (a copy for the compact form).
  FullWalkBranches expanded() const {
    if (const FullWalkThree* t = three()) {
      FullWalkBranches out;
      for (std::uint32_t s : t->states) out.push_back(FullWalkBranch{{}, s, t->parser_node});
      return out;
    }
    return *branches();
  }
  std::size_t branch_count() const { return three() ? 3 : branches()->size(); }
  bool operator==(const FullWalkManyState&) const = default;
};

// Three plain branches on one node become the compact form; any other list
// stays a list.
inline FullWalkManyState full_walk_many_state_from_branches(FullWalkBranches list) {
  if (list.size() == 3 && list[0].plain() && list[1].plain() && list[2].plain() &&
      list[0].parser_node == list[1].parser_node && list[0].parser_node == list[2].parser_node) {
    return FullWalkManyState{
        FullWalkThree{{list[0].lexer_state, list[1].lexer_state, list[2].lexer_state}, list[0].parser_node}};
  }
  return FullWalkManyState{std::move(list)};
}

// A many-branch state by value, or the id of a state held in the memo.
struct FullWalkManyCursor {
  static constexpr std::uint32_t kNotHeld = 0xFFFFFFFFu;
  std::uint32_t held = kNotHeld;  // a u16 memo id when held
  FullWalkManyState state;        // meaningful when not held

  bool is_held() const { return held != kNotHeld; }
};

// The interning memo of many-branch states: equal states get one id, so a
// walk can recognise a state it met before. Lookups compare whole states.
class FullWalkManyTransitionMemo {
 public:
  static constexpr std::uint16_t kUnknown = 0xFFFF;
  static constexpr std::size_t kMaxBranches = 8;
  static constexpr std::size_t kMaxGuardPairs = 4;

  explicit FullWalkManyTransitionMemo(std::size_t capacity = 0) : capacity_(capacity) {}
  void set_capacity(std::size_t capacity) { capacity_ = capacity; }
  std::size_t capacity() const { return capacity_; }

  // The held cursor of `state`, or the state itself when it is not held:
  // capacity 0, more than 8 branches, a guard of more than 4 pairs, or a
  // full memo.
  FullWalkManyCursor hold(FullWalkManyState state);

  const FullWalkManyState& state(std::uint32_t id) const { return states_[id]; }
  std::size_t size() const { return states_.size(); }
  std::array<std::uint16_t, 256>& transitions(std::uint32_t id) { return transitions_[id]; }
  ds::U8Set& identity_bytes(std::uint32_t id) { return identity_bytes_[id]; }

  static std::uint64_t hash(const FullWalkManyState& state);

 private:
  std::size_t capacity_ = 0;
  std::vector<FullWalkManyState> states_;
  std::vector<std::array<std::uint16_t, 256>> transitions_;
  std::vector<ds::U8Set> identity_bytes_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint16_t, 2>> index_;
};

// The state a cursor stands for.
inline const FullWalkManyState& cursor_state(const FullWalkManyTransitionMemo& memo, const FullWalkManyCursor& c) {
  return c.is_held() ? memo.state(c.held) : c.state;
}

// Optional cursors by trie depth; slots are never removed.
class FullWalkManyStack {
 public:
  void save(std::size_t depth, const FullWalkManyCursor& cursor) {
    if (slots_.size() <= depth) slots_.resize(depth + 1);
    if (slots_[depth]) {
      FullWalkManyCursor& dst = *slots_[depth];
      dst.held = cursor.held;
      if (!cursor.is_held()) dst.state = cursor.state;  // reuses the list's storage
    } else {
      slots_[depth] = cursor;
    }
  }
  const std::optional<FullWalkManyCursor>* at(std::size_t depth) const {
    return depth < slots_.size() ? &slots_[depth] : nullptr;
  }

 private:
  std::vector<std::optional<FullWalkManyCursor>> slots_;
};

// ----- identity byte classes -----

// The bytes that leave lexer state s in place: `identity` (entry s) and
// `finalizing_identity` (entry s with the finalizing bit: s completes its
// terminals again).
struct FullWalkIdentityByteClasses {
  ds::U8Set identity;
  ds::U8Set finalizing_identity;
  bool operator==(const FullWalkIdentityByteClasses&) const = default;
};

// Classes of at most 64 lexer states per walk; a stored answer (absent
// included) is kept.
class FullWalkIdentityProofCache {
 public:
  static constexpr std::size_t kMaxStates = 64;
  template <class T>
  std::optional<FullWalkIdentityByteClasses> get(const T& table, std::uint32_t state) {
    if (auto it = map_.find(state); it != map_.end()) return it->second;
    if (map_.size() >= kMaxStates) return std::nullopt;
    const auto classes = table.proven_identity_byte_classes(state);
    map_.emplace(state, classes);
    return classes;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uint32_t, std::optional<FullWalkIdentityByteClasses>> map_;
};

// ----- projection unions -----

struct PairUnionMemo {
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> map;
};
struct TripleUnionMemo {
  absl::flat_hash_map<std::array<std::uint32_t, 3>, std::optional<std::uint32_t>> map;
};

// The lexer state whose projection is the union of the two (or three)
// states', when the vocabulary has one; asked once per walk and set.
std::optional<std::uint32_t> full_walk_projection_union_two(const DynamicMaskVocab& vocab, PairUnionMemo& memo,
                                                            std::uint32_t a, std::uint32_t b);
std::optional<std::uint32_t> full_walk_projection_union_three(const DynamicMaskVocab& vocab, TripleUnionMemo& memo,
                                                              std::uint32_t a, std::uint32_t b, std::uint32_t c);

// ----- sole live terminal -----

// The one terminal t when the members of `matched` followed by those of
// `future` are all t (and there is at least one); none otherwise.
std::optional<std::uint32_t> bitset_sole_live_terminal(const ds::BitSet& matched, const ds::BitSet& future);
// The same over the state's matched terminals and possible futures.
std::optional<std::uint32_t> physical_sole_live_terminal(const lexer::Tokenizer& tok, std::uint32_t state);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
