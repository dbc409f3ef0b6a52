// The GLR step's dispatch and its entry points.
//
// The cheapest complete answers come first: a single top state whose action
// is a shift, a replace shift or a stack effect is answered with one push,
// pop or effect application; a reduction on a single top tries the
// fan-out collapse. Otherwise the pure-frontier rewrite, then the
// deterministic walk over the one stack, then the pure frontier again on the
// point the walk reached, and last the wave-by-wave general advance, which
// finishes the step from there. Every path gives the complete successor or
// declines without touching the GSS. The closure under control terminals
// wraps the dispatch on the entry points that promise closed results.
#include <cstdlib>
#include <limits>
#include <string>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/parser/self_checks.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/switches.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::Action;

bool stack_effect_to_stacks_fallback_disabled() {
  return base::env_once([] { return env_flag_enabled("KESTRIX_DISABLE_STACK_EFFECT_TO_STACKS_FALLBACK"); });
}

bool guarded_stack_to_stacks_fallback_disabled() {
  return base::env_once([] { return env_flag_enabled("KESTRIX_DISABLE_GUARDED_STACK_TO_STACKS_FALLBACK"); });
}

std::uint64_t reduction_turn_limit(const GLRTable& table, std::uint64_t depth) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  const std::uint64_t states = table.num_states;
  const std::uint64_t a = std::min(kCap, depth + states + 1);
  const std::uint64_t b = std::min(kCap, states + 1);
  // a, b <= 2^40: the product cannot wrap before the cap is applied.
  const std::uint64_t product = (a > kCap / b) ? kCap : a * b;
  return std::min(kCap, product + 1024);
}

void fail_reductions_did_not_settle(std::uint32_t terminal) {
  base::fail_compilation_resource_limit("parser reductions did not settle on terminal " + std::to_string(terminal));
}

const table::GuardedShiftCellIndex* guarded_shift_cell(const GLRTable& table, std::uint32_t state,
                                                       std::uint32_t terminal) {
  if (state >= table.guarded_shift_index.size()) return nullptr;
  const auto& row = table.guarded_shift_index[state];
  if (row.empty()) return nullptr;
  auto it = row.find(terminal);
  return it == row.end() ? nullptr : &it->second;
}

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
          return apply_replace_shifts(std::move(gss), *a->as<table::act::ReplaceShifts>()->states);
        case Action::Kind::StackShifts:
          return apply_stack_shifts(std::move(gss), a->as<table::act::StackShifts>()->effects);
        case Action::Kind::GuardedStackShifts:
          return apply_guarded_stack_shifts(std::move(gss), a->as<table::act::GuardedStackShifts>()->effects,
                                            guarded_shift_cell(table, *s, terminal));
        case Action::Kind::Reduce:
          if (auto r = try_collapse_small_reduce_fanout(table, gss, terminal)) return std::move(*r);
          break;
        default:
          break;
      }
    }
  }
  if (auto r = advance_pure_frontier_shifts(table.action, gss, terminal)) return std::move(*r);
  if (advance_deterministically(table, gss, terminal)) return gss;
  if (auto r = advance_pure_frontier_shifts(table.action, gss, terminal)) return std::move(*r);
  return advance_nondeterministically(table, std::move(gss), terminal);
}

Gss advance_stacks_with_control_closure(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  if (table.control_terminals.empty()) return advance_stacks_core(table, std::move(gss), terminal);
  Gss closed = control_closure(table, gss);
  return control_closure(table, advance_stacks_core(table, std::move(closed), terminal));
}

Gss advance_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal) {
  Gss r = advance_stacks_with_control_closure(table, gss, terminal);
  if (table.control_terminals.empty()) run_advance_self_checks(advance_assertion_flags(), table, gss, terminal, r);
  return r;
}

Gss advance_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  if (!table.control_terminals.empty()) return advance_stacks_with_control_closure(table, std::move(gss), terminal);
  const std::uint8_t flags = advance_assertion_flags();
  if (flags == 0) return advance_stacks_core(table, std::move(gss), terminal);
  // The checks need the input: keep a second handle on it.
  const Gss input = gss;
  Gss r = advance_stacks_core(table, std::move(gss), terminal);
  run_advance_self_checks(flags, table, input, terminal, r);
  return r;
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
