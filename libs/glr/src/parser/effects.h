// Earlier names of the stack-effect operations, kept for callers that still
// use them; the operations themselves are declared in the parser header.
#pragma once

#include <vector>

#include "kestrix/glr/parser/advance.h"

namespace kestrix::glr::parser::detail {

inline Gss apply_stack_shifts(const Gss& gss, const std::vector<table::StackShift>& effects) {
  return parser::apply_stack_shifts(gss, effects);
}
inline Gss apply_replace_shifts(const Gss& gss, const std::vector<std::uint32_t>& targets) {
  return parser::apply_replace_shifts(gss, targets);
}
inline Gss apply_guarded_stack_shifts(const Gss& gss, const std::vector<table::GuardedStackShift>& effects) {
  return parser::apply_guarded_stack_shifts(gss, effects, nullptr);
}

}  // namespace kestrix::glr::parser::detail
