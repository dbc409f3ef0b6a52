// The parser's process-wide switches, each read once on first use by the
// parser's boolean rule (env_flag_enabled) and never again.
#pragma once

#include <cstdint>

namespace kestrix::glr::parser {

// Stack-shift application skips its single-explicit-stack method.
bool stack_effect_to_stacks_fallback_disabled();
// Guarded stack-shift application skips its single-explicit-stack method.
bool guarded_stack_to_stacks_fallback_disabled();
// The self-check flags are read in the self-check header
// (advance_assertion_flags).

}  // namespace kestrix::glr::parser
