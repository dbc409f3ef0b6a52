// Building walk branch sets: deduplicating pushes and the normal form.
//
// What it computes: the set of branches at one trie position, kept in first-
// insertion order without duplicates, with three unguarded branches on one
// parser node folded into the compact `Triple`.
//
// Cost: a push scans the list (a handful of branches; comparisons look at the
// two ids before any memory list). Triples and lists up to four branches
// allocate nothing.
//
// Tricky: the normal form must be applied after every change, because the
// walk interns many-states by value and a Triple and a list of the same
// three branches are different values.
#include "runtime/dynamic_mask/walk_branch.h"

#include <utility>

namespace kestrix::runtime::dynamic_mask {

FullWalkBranches FullWalkManyState::expanded() const {
  if (const auto* t = triple()) {
    FullWalkBranches out;
    for (std::uint32_t lexer : t->lexers) out.push_back(FullWalkBranch{lexer, t->parser, std::nullopt});
    return out;
  }
  return *branches();
}

void full_walk_push_unique(FullWalkBranches& list, FullWalkBranch branch) {
  for (const FullWalkBranch& b : list) {
    if (b == branch) return;
  }
  list.push_back(std::move(branch));
}

FullWalkManyState full_walk_many_state_from_branches(FullWalkBranches list) {
  if (list.size() == 3 && list[0].unguarded() && list[1].unguarded() && list[2].unguarded() &&
      list[0].parser == list[1].parser && list[1].parser == list[2].parser) {
    return FullWalkManyState{FullWalkTriple{{list[0].lexer, list[1].lexer, list[2].lexer}, list[0].parser}};
  }
  return FullWalkManyState{std::move(list)};
}

void full_walk_many_state_push_branch(std::optional<FullWalkManyState>& slot, FullWalkBranch branch) {
  if (!slot) {
    FullWalkBranches one;
    one.push_back(std::move(branch));
    slot = FullWalkManyState{std::move(one)};
    return;
  }
  FullWalkBranches list;
  if (const auto* t = slot->triple()) {
    for (std::uint32_t lexer : t->lexers) full_walk_push_unique(list, FullWalkBranch{lexer, t->parser, std::nullopt});
  } else {
    list = std::move(std::get<FullWalkBranches>(slot->value));
  }
  full_walk_push_unique(list, std::move(branch));
  slot = full_walk_many_state_from_branches(std::move(list));
}

}  // namespace kestrix::runtime::dynamic_mask
