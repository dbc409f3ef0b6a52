// Stack effects applied to a whole GSS: grouped pops followed by pushes.
#pragma once

#include <vector>

#include "kestrix/glr/parser/advance.h"

namespace kestrix::glr::parser::detail {

// Union over the effects of: pop `pop` states, then push `pushes` in order.
Gss apply_stack_shifts(const Gss& gss, const std::vector<table::StackShift>& effects);
// Union over the targets of: pop the top state, push the target.
Gss apply_replace_shifts(const Gss& gss, const std::vector<std::uint32_t>& targets);
// The effects whose guards admit a stack, stack by stack. A guard (pop,
// states) admits a stack whose state `pop` places below the top lies in
// states.
Gss apply_guarded_stack_shifts(const Gss& gss, const std::vector<table::GuardedStackShift>& effects);

}  // namespace kestrix::glr::parser::detail
