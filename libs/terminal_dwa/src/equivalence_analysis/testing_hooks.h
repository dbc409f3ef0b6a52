#pragma once
// Hooks that only tests set: they make the engine's shortcuts wrong on
// purpose so that tests can show its self-checks catch the fault.

#include <cstdint>

namespace kestrix::terminal_dwa::equivalence::testing_hooks {

// The factorisation groups tokens on signature & mask; all-ones (the default)
// is the real behaviour, 0 makes every token of a first-byte class collide.
void set_factor_signature_mask(std::uint64_t mask);
std::uint64_t factor_signature_mask();

}  // namespace kestrix::terminal_dwa::equivalence::testing_hooks
