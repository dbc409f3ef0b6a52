// The admission queries: which terminals a set of stacks may advance on,
// and whether it is finished.
//
// What it computes: the admitted subset of a candidate set, and whether one
// terminal or some terminal of a set is admitted.
// When it applies: before a terminal is committed and while a mask is
// built; acceptance at the end of a constraint.
// Cost: on a RowPresenceExact table, one advance-row scan (or one action
// lookup per terminal) per top state, never below the tops; on an
// ExactSimulation table, the exact admission.
// What is tricky: the row shortcut is only as good as the table's promise,
// so the optional cross-check runs the exact admission too and stops on
// any difference, naming the terminal, the construction and the stacks.
#include <string>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/admission.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/concrete_paths.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::AdmissionPolicy;
using table::kEndOfInput;

namespace {

bool advance_rows_valid(const GLRTable& table) { return table.advance.size() == table.num_states; }

std::string set_text(const BitSet& s) {
  std::string out = "{";
  bool first = true;
  for (std::uint64_t i : s.iter_ones()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(i);
  }
  return out + "} of " + std::to_string(s.len());
}

std::string stacks_text(const Gss& gss) {
  auto stacks = lg::to_stacks(gss, kMaxConcreteStacks);
  if (!stacks) base::fail_internal_invariant("stack enumeration exceeded explicit limit");
  return concrete_stack_list_text(*stacks);
}

[[noreturn]] void row_presence_mismatch(std::string head, bool rows, bool exact) {
  base::fail_internal_invariant(std::move(head) + "\n  left: " + (rows ? "true" : "false") +
                                "\n  right: " + (exact ? "true" : "false"));
}

Gss closed(const GLRTable& table, const Gss& gss) {
  return table.control_terminals.empty() ? gss : control_closure(table, gss);
}

}  // namespace

bool assert_row_presence_exact_enabled() {
  static const bool enabled = env_flag_enabled("KESTRIX_ASSERT_ROW_PRESENCE_EXACT");
  return enabled;
}

BitSet stack_admissible_terminals(const GLRTable& table, const Gss& gss, const BitSet& candidates) {
  const Gss g = closed(table, gss);
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_admissible_terminals(table, g, candidates);
  }
  BitSet r(candidates.len());
  if (advance_rows_valid(table)) {
    for (std::uint32_t h : g.top_values()) {
      if (h >= table.advance.size()) continue;
      for (std::uint64_t i : table.advance[h].iter_ones()) {
        if (candidates.contains(i)) r.set(i);
      }
    }
  } else {
    const auto tops = g.top_values();
    for (std::uint64_t i : candidates.iter_ones()) {
      if (i > table.num_terminals) break;
      const std::uint32_t t = i == table.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(i);
      for (std::uint32_t w : tops) {
        if (w < table.action.size() && table.action[w].get(t) != nullptr) {
          r.set(i);
          break;
        }
      }
    }
  }
  if (assert_row_presence_exact_enabled()) {
    const BitSet e = exact_admission_admissible_terminals(table, g, candidates);
    if (!(r == e)) {
      base::fail_internal_invariant("RowPresenceExact admissible-set mismatch\n  left: " + set_text(r) +
                                    "\n  right: " + set_text(e));
    }
  }
  return r;
}

bool stack_may_advance_on_control_closed(const GLRTable& table, const Gss& gss, std::uint32_t terminal) {
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_may_advance_on_mode(table, gss, terminal, kAdmitAnyAdvance);
  }
  bool a = false;
  for (std::uint32_t v : gss.top_values()) {
    if (row_presence(table, v, terminal)) {
      a = true;
      break;
    }
  }
  if (assert_row_presence_exact_enabled()) {
    const bool e = exact_admission_may_advance_on_mode(table, gss, terminal, kAdmitAnyAdvance);
    if (e != a) {
      const std::string stacks = stacks_text(gss);
      row_presence_mismatch("RowPresenceExact mismatch for terminal " + std::to_string(terminal) +
                                ": construction=" + table::to_string(table.construction) + " stacks=" + stacks,
                            a, e);
    }
  }
  return a;
}

bool stack_may_advance_on_any_control_closed(const GLRTable& table, const Gss& gss, const BitSet& terminals) {
  if (table.admission_policy == AdmissionPolicy::ExactSimulation) {
    return exact_admission_may_advance_on_any(table, gss, terminals);
  }
  bool a = false;
  for (std::uint32_t v : gss.top_values()) {
    if (table.advance_row_intersects(v, terminals)) {
      a = true;
      break;
    }
  }
  if (assert_row_presence_exact_enabled()) {
    const bool e = exact_admission_may_advance_on_any(table, gss, terminals);
    if (e != a) {
      std::string members = "[";
      bool first = true;
      for (std::uint64_t i : terminals.iter_ones()) {
        if (!first) members += ", ";
        first = false;
        members += std::to_string(i);
      }
      members += "]";
      const std::string stacks = stacks_text(gss);
      row_presence_mismatch("RowPresenceExact mismatch for terminal set " + members +
                                ": construction=" + table::to_string(table.construction) + " stacks=" + stacks,
                            a, e);
    }
  }
  return a;
}

bool stack_may_advance_on(const GLRTable& table, const Gss& gss, std::uint32_t terminal) {
  return stack_may_advance_on_control_closed(table, closed(table, gss), terminal);
}

bool stack_may_advance_on_any(const GLRTable& table, const Gss& gss, const BitSet& terminals) {
  return stack_may_advance_on_any_control_closed(table, closed(table, gss), terminals);
}

bool stacks_finished(const GLRTable& table, const Gss& gss) {
  if (gss.is_empty()) return false;
  return stacks_finished_control_closed(table, closed(table, gss));
}

bool stacks_finished_control_closed(const GLRTable& table, const Gss& gss) {
  if (gss.is_empty()) return false;
  // A start symbol that derives the empty string has no accepting row of
  // its own: the untouched start stack [0] is finished by definition.
  if (table.embedded_start_nullable()) {
    const auto one = lg::to_stacks(gss, 1);
    if (one && one->size() == 1 && one->front().first == std::vector<std::uint32_t>{0}) return true;
  }
  return exact_admission_may_advance_on_mode(table, gss, kEndOfInput, kAdmitAcceptOnly);
}

}  // namespace kestrix::glr::parser
