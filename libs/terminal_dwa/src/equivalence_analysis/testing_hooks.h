#pragma once
// Hooks that only tests set: they make the engine's shortcuts wrong on
// purpose so that tests can show its self-checks catch the fault.

#include <cstdint>

namespace kestrix::terminal_dwa::equivalence::testing_hooks {

// The factorisation groups tokens on signature & mask; all-ones (the default)
// is the real behaviour, 0 makes every token of a first-byte class collide.
void set_factor_signature_mask(std::uint64_t mask);
std::uint64_t factor_signature_mask();

// Overrides of two read-once switches (-1: follow the environment): the
// shared per-depth suffix hashing without follow restrictions, and the
// sparse finisher of dirty signatures. Every variant gives the same values.
void set_walk_variants(int dense_suffix_dag, int sparse_dirty_finish);
int forced_dense_suffix_dag();
int forced_sparse_dirty_finish();

}  // namespace kestrix::terminal_dwa::equivalence::testing_hooks
