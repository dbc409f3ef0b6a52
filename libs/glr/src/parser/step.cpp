// The GLR step's dispatch and its entry points.
//
// A single top state whose action is a plain shift or a stack effect is
// answered directly, with one push or pop; anything else goes to the
// deterministic walk over the one stack, and where that stops, to the
// wave-by-wave general advance, which finishes the step from the point the
// walk reached. The closure under control terminals wraps the dispatch on
// the entry points that promise closed results.
#include <cstdlib>
#include <string>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/text.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/effects.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::Action;

Gss advance_stacks_core(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  if (gss.is_empty()) return gss;
  if (auto s = lg::single_exclusive_top_value(gss); s && *s < table.action.size()) {
    if (const Action* a = table.action[*s].get(terminal)) {
      switch (a->kind()) {
        case Action::Kind::Shift: {
          const auto* sh = a->as<table::act::Shift>();
          return lg::push(sh->replace ? lg::popn(gss, 1) : gss, sh->target);
        }
        case Action::Kind::ReplaceShifts:
          return detail::apply_replace_shifts(gss, *a->as<table::act::ReplaceShifts>()->states);
        case Action::Kind::StackShifts:
          return detail::apply_stack_shifts(gss, a->as<table::act::StackShifts>()->effects);
        case Action::Kind::GuardedStackShifts:
          return detail::apply_guarded_stack_shifts(gss, a->as<table::act::GuardedStackShifts>()->effects);
        default:
          break;
      }
    }
  }
  if (advance_deterministically(table, gss, terminal)) return gss;
  return advance_nondeterministically(table, std::move(gss), terminal);
}

Gss advance_stacks_with_control_closure(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  if (table.control_terminals.empty()) return advance_stacks_core(table, std::move(gss), terminal);
  Gss closed = control_closure(table, gss);
  return control_closure(table, advance_stacks_core(table, std::move(closed), terminal));
}

Gss advance_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal) {
  return advance_stacks_with_control_closure(table, gss, terminal);
}

Gss advance_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  return advance_stacks_with_control_closure(table, std::move(gss), terminal);
}

Gss advance_control_closed_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal) {
  return advance_control_closed_stacks_owned(table, gss, terminal);
}

Gss advance_control_closed_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  Gss r = advance_stacks_core(table, std::move(gss), terminal);
  if (table.control_terminals.empty()) return r;
  return control_closure(table, r);
}

void merge_into(Gss& acc, Gss other) {
  if (other.is_empty()) return;
  if (acc.is_empty()) {
    acc = std::move(other);
    return;
  }
  acc = Gss(lg::merge_upper(acc.root(), other.root()));
}

Gss push_states(Gss gss, std::span<const std::uint32_t> states) {
  for (std::uint32_t s : states) gss = lg::push(gss, s);
  return gss;
}

bool env_flag_enabled(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return false;
  std::string_view v(raw);
  if (!base::is_valid_utf8(v)) return false;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

}  // namespace kestrix::glr::parser
