// Self-checks of the GLR step: every step compared with slower definitions
// of the same result. They are off unless switched on from the environment,
// and the tests call them directly as an oracle.
#pragma once

#include <cstdint>

#include "kestrix/glr/parser/advance.h"

namespace kestrix::glr::parser {

// Bit values of advance_assertion_flags().
inline constexpr std::uint8_t kAssertAdvanceDistributivity = 1;
inline constexpr std::uint8_t kAssertAdvanceFastPathEquivalence = 2;

// Read once per process: KESTRIX_ASSERT_ADVANCE_DISTRIBUTIVITY gives 1,
// KESTRIX_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE gives 2 (boolean rule of
// env_flag_enabled); the value is their bitwise or.
std::uint8_t advance_assertion_flags();

// The step's result must equal running the LR automaton on each explicit
// stack of the input, one action at a time. A difference (or more than 4096
// stacks anywhere) fails as a broken invariant.
void assert_advance_matches_concrete_reference(const GLRTable& table, const Gss& input, std::uint32_t terminal,
                                               const Gss& result);

// The step must distribute over the union of stacks: the result equals the
// union of stepping each input stack alone.
void assert_advance_distributes_over_concrete_paths(const GLRTable& table, const Gss& input, std::uint32_t terminal,
                                                    const Gss& result);

// The step's hook: runs the checks that `flags` selects (the reference check
// first), and nothing for a table with control terminals. The step calls it
// with advance_assertion_flags() after computing its result; when the flags
// are 0 it costs one test.
void run_advance_self_checks(std::uint8_t flags, const GLRTable& table, const Gss& input, std::uint32_t terminal,
                             const Gss& result);

}  // namespace kestrix::glr::parser
