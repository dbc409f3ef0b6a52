// Parser stacks and constraints for the advance and admission tests: small
// grammars built with a chosen table construction, stacks reached by
// advancing from the start stack, and lexer states reached by stepping the
// tokenizer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/glr/parser/advance.h"
#include "runtime/commit/parser_advance.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::testing {

using glr::table::AdmissionPolicy;
using glr::table::GlrTableConstruction;

// The grammar of grammar_table, built with `construction`, with the
// unconditional rows the run time reads; `policy`, when given, overrides the
// table's admission policy (an ExactSimulation reading of any table is still
// exact, only slower).
inline glr::table::GLRTable grammar_table_with(const std::vector<std::string>& productions,
                                               const std::vector<std::string>& terminals,
                                               GlrTableConstruction construction,
                                               std::optional<AdmissionPolicy> policy = std::nullopt) {
  const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(grammar_def(productions, terminals));
  auto table = glr::table::GLRTable::build_with_default_construction(g, construction);
  table.rebuild_unconditional_advance_rows();
  if (policy) table.admission_policy = *policy;
  return table;
}

// A constraint holding only a table (and a tokenizer of one regex per
// terminal, so end-state questions can be asked).
inline std::shared_ptr<Constraint> table_constraint(glr::table::GLRTable table,
                                                    const std::vector<std::string>& patterns) {
  auto c = std::make_shared<Constraint>();
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(regex_tokenizer(patterns));
  c->table.table = std::move(table);
  return c;
}

inline Gss start_stacks() {
  return glr::ds::leveled_gss::from_single_stack<glr::accumulator::TerminalsDisallowed>(
      {0}, glr::accumulator::TerminalsDisallowed());
}

// The stacks after the terminals, advanced one by one from the start;
// empty once a terminal is refused.
inline Gss stacks_after(const Constraint& c, const std::vector<std::uint32_t>& terminals) {
  Gss g = start_stacks();
  for (std::uint32_t t : terminals) g = commit::advance_parser_stacks(c, g, t);
  return g;
}

// The lexer state after `bytes` from the reset state.
inline std::uint32_t lexer_state_after(const Constraint& c, const std::string& bytes) {
  std::uint32_t s = 0;
  for (unsigned char b : bytes) {
    const auto next = c.tokenizer->step(s, b);
    EXPECT_TRUE(next.has_value()) << "no transition on " << bytes;
    s = next.value_or(0);
  }
  return s;
}

}  // namespace kestrix::runtime::testing
