// The records of a walk's live readings: a branch (lexer coordinate, parser
// node, prune guard), the guard's pending longest-match memories, and the
// set of branches at one trie position (`FullWalkManyState`) with its normal
// form. The same records serve every transition-table kind of the walk; the
// lexer coordinate is an opaque u32 whose meaning the table gives.
//
// Normal form: exactly three unguarded branches on one parser node are kept
// as `Triple`, which the stepping code advances without a list; every other
// set is a `Branches` list in first-insertion order without duplicates.
// Many-states are compared and hashed structurally (the variant included),
// so the walk can intern them by value only because this form is canonical.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include "runtime/dynamic_mask/lexer_services.h"

namespace kestrix::runtime::dynamic_mask {

template <class H>
H AbslHashValue(H h, const VirtualResidualDirectCoordinate& c) {
  return H::combine(std::move(h), static_cast<std::uint8_t>(c.phase), c.position_or_count, c.body_state, c.row,
                    c.runtime);
}

// A terminal's residual coordinate: physical lexer state, terminal, and the
// state of that terminal's own residual automaton (the tokenizer's type).
using TerminalResidualDirectCoordinate = lexer::TerminalResidualDirectCoordinate;

// One pending check: the run that already produced `terminal` and would
// prune the branch by producing it again, longer.
struct FullWalkPruneMemory {
  struct TerminalMatch {
    std::uint32_t state = 0;  // lexer coordinate in the table's id space
    std::uint32_t terminal = 0;
    friend bool operator==(const TerminalMatch&, const TerminalMatch&) = default;
  };
  struct DirectCoordinate {
    VirtualResidualDirectCoordinate coordinate;
    std::uint32_t terminal = 0;
    friend bool operator==(const DirectCoordinate&, const DirectCoordinate&) = default;
  };
  struct TerminalResidual {
    TerminalResidualDirectCoordinate coordinate;
    std::uint32_t terminal = 0;
    friend bool operator==(const TerminalResidual&, const TerminalResidual&) = default;
  };
  std::variant<TerminalMatch, DirectCoordinate, TerminalResidual> value;

  friend bool operator==(const FullWalkPruneMemory&, const FullWalkPruneMemory&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FullWalkPruneMemory& m) {
    h = H::combine(std::move(h), m.value.index());
    if (const auto* t = std::get_if<TerminalMatch>(&m.value)) return H::combine(std::move(h), t->state, t->terminal);
    if (const auto* d = std::get_if<DirectCoordinate>(&m.value)) {
      return H::combine(std::move(h), d->coordinate, d->terminal);
    }
    const auto& r = std::get<TerminalResidual>(m.value);
    return H::combine(std::move(h), r.coordinate, r.terminal);
  }
};

// Absent, or a non-empty list in insertion order: every routine that filters
// memories turns an emptied list into absent.
using FullWalkPruneMemories = absl::InlinedVector<FullWalkPruneMemory, 2>;
using FullWalkPruneGuard = std::optional<FullWalkPruneMemories>;

// A guard from a list: absent when the list is empty.
inline FullWalkPruneGuard guard_from(FullWalkPruneMemories memories) {
  if (memories.empty()) return std::nullopt;
  return FullWalkPruneGuard(std::move(memories));
}

struct FullWalkBranch {
  std::uint32_t lexer = 0;
  std::uint32_t parser = 0;
  FullWalkPruneGuard guard;

  bool unguarded() const { return !guard.has_value(); }
  // The two ids first; memories only when both are equal. Memories compare
  // in order: the same entries in another order make another branch.
  friend bool operator==(const FullWalkBranch& a, const FullWalkBranch& b) {
    if (a.lexer != b.lexer || a.parser != b.parser) return false;
    if (a.guard.has_value() != b.guard.has_value()) return false;
    return !a.guard.has_value() || *a.guard == *b.guard;
  }
  template <class H>
  friend H AbslHashValue(H h, const FullWalkBranch& b) {
    h = H::combine(std::move(h), b.lexer, b.parser, b.guard.has_value());
    if (!b.guard) return h;
    h = H::combine(std::move(h), b.guard->size());
    for (const auto& m : *b.guard) h = H::combine(std::move(h), m);
    return h;
  }
};

using FullWalkBranches = absl::InlinedVector<FullWalkBranch, 4>;

struct FullWalkTriple {
  std::array<std::uint32_t, 3> lexers{};  // pairwise distinct, in branch order
  std::uint32_t parser = 0;
  friend bool operator==(const FullWalkTriple&, const FullWalkTriple&) = default;
};

struct FullWalkManyState {
  std::variant<FullWalkBranches, FullWalkTriple> value;

  bool is_triple() const { return std::holds_alternative<FullWalkTriple>(value); }
  const FullWalkBranches* branches() const { return std::get_if<FullWalkBranches>(&value); }
  const FullWalkTriple* triple() const { return std::get_if<FullWalkTriple>(&value); }
  // The branches this state stands for, in order (a Triple's three unguarded ones).
  FullWalkBranches expanded() const;

  friend bool operator==(const FullWalkManyState&, const FullWalkManyState&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FullWalkManyState& s) {
    h = H::combine(std::move(h), s.value.index());
    if (const auto* t = s.triple()) return H::combine(std::move(h), t->lexers[0], t->lexers[1], t->lexers[2], t->parser);
    const auto& list = *s.branches();
    h = H::combine(std::move(h), list.size());
    for (const auto& b : list) h = H::combine(std::move(h), b);
    return h;
  }
};

// Appends `branch` unless an equal branch is already listed.
void full_walk_push_unique(FullWalkBranches& list, FullWalkBranch branch);
// Adds one branch to a slot (absent: no branch yet) and leaves it in normal form.
void full_walk_many_state_push_branch(std::optional<FullWalkManyState>& slot, FullWalkBranch branch);
// The normal form of a finished list.
FullWalkManyState full_walk_many_state_from_branches(FullWalkBranches list);

}  // namespace kestrix::runtime::dynamic_mask
