// Closure of a GSS under the table's control terminals: control terminals
// stand for no input, so every stack reachable by steps on them belongs to
// the configuration too.
//
// Each pass advances the whole current GSS on every control terminal (in
// ascending order) and merges the results in; the fixpoint is detected by
// structural equality of canonical GSSes. A table whose control steps keep
// producing new stacks (a cycle that deepens them) would never settle, so
// the number of changing passes is bounded by num_states * |controls| + 2,
// saturating, and exceeding it fails through the resource limit.
#include <limits>
#include <string>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"

namespace kestrix::glr::parser {

namespace {

std::uint64_t pass_limit(const GLRTable& table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t states = table.num_states;
  const std::uint64_t controls = table.control_terminals.size();
  std::uint64_t product = kMax;
  if (controls == 0 || states <= kMax / controls) product = states * controls;
  return product > kMax - 2 ? kMax : product + 2;
}

std::string control_set_text(const GLRTable& table) {
  std::string s = "{";
  bool first = true;
  for (std::uint32_t c : table.control_terminals) {
    if (!first) s += ", ";
    first = false;
    s += std::to_string(c);
  }
  return s + "}";
}

}  // namespace

Gss control_closure(const GLRTable& table, const Gss& gss) {
  if (table.control_terminals.empty() || gss.is_empty()) return gss;
  const std::uint64_t limit = pass_limit(table);
  Gss current = gss;
  std::uint64_t changes = 0;
  while (true) {
    Gss step;
    for (std::uint32_t c : table.control_terminals) merge_into(step, advance_stacks_core(table, current, c));
    if (step.is_empty()) return current;
    Gss merged = current.is_empty() ? step : Gss(ds::leveled_gss::merge_upper(current.root(), step.root()));
    if (merged == current) return current;
    current = std::move(merged);
    if (++changes == limit) {
      base::fail_compilation_resource_limit("linker control closure did not converge: states=" +
                                            std::to_string(table.num_states) +
                                            " controls=" + control_set_text(table));
    }
  }
}

Gss close_control_stacks(const GLRTable& table, const Gss& gss) { return control_closure(table, gss); }

}  // namespace kestrix::glr::parser
