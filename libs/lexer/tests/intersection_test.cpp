#include "kestrix/lexer/automata/lexer/intersection.h"

#include <gtest/gtest.h>

#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::lexer {
namespace {

TEST(NfaIntersection, DecidesProductEmptiness) {
  struct Case {
    const char* a;
    const char* b;
    IntersectionOutcome expected;
  };
  const Case cases[] = {
      {"a[a-z]*", "b[a-z]*", IntersectionOutcome::Empty},
      {"[a-z]*q", "x[a-z]*", IntersectionOutcome::NonEmpty},
      {"(ab)*", "a(ba)*b", IntersectionOutcome::NonEmpty},
      {"(ab)*", "(ab)*a", IntersectionOutcome::Empty},
      {"", "a*", IntersectionOutcome::NonEmpty},
      {"[0-9]{3}", "[0-9]{4}", IntersectionOutcome::Empty},
      {"\\u00e9+", "[\\u00e8-\\u00ea]", IntersectionOutcome::NonEmpty},
  };
  for (const auto& tc : cases) {
    const NFA a = expr_to_nfa(parse_regex(tc.a, true));
    const NFA b = expr_to_nfa(parse_regex(tc.b, true));
    EXPECT_EQ(nfa_intersection_outcome(a, b, 100000).outcome, tc.expected) << tc.a << " & " << tc.b;
    EXPECT_EQ(nfa_intersection_outcome(b, a, 100000).outcome, tc.expected) << tc.b << " & " << tc.a;
    const DFA da = compile_single_expr_dfa(parse_regex(tc.a, true));
    const DFA db = compile_single_expr_dfa(parse_regex(tc.b, true));
    EXPECT_EQ(dfa_intersection_outcome(da, db, 100000).outcome, tc.expected) << "DFA " << tc.a << " & " << tc.b;
  }
}

TEST(NfaIntersection, BudgetBoundsTheSearch) {
  const NFA a = expr_to_nfa(parse_regex("[ab]{300}c", false));
  const NFA b = expr_to_nfa(parse_regex("[ab]{300}d", false));
  const auto small = nfa_intersection_outcome(a, b, 50);
  EXPECT_EQ(small.outcome, IntersectionOutcome::BudgetExceeded);
  EXPECT_EQ(small.spent, 50u);
  const auto large = nfa_intersection_outcome(a, b, 1000000);
  EXPECT_EQ(large.outcome, IntersectionOutcome::Empty);
  EXPECT_GT(large.spent, 300u);
  const DFA da = compile_single_expr_dfa(parse_regex("[ab]{300}c", false));
  const DFA db = compile_single_expr_dfa(parse_regex("[ab]{300}d", false));
  EXPECT_EQ(dfa_intersection_outcome(da, db, 50).outcome, IntersectionOutcome::BudgetExceeded);
  EXPECT_EQ(dfa_intersection_outcome(da, db, 1000000).outcome, IntersectionOutcome::Empty);
  // Same input, same work: the search order is fixed.
  EXPECT_EQ(nfa_intersection_outcome(a, b, 1000000).spent, large.spent);
}

}  // namespace
}  // namespace kestrix::lexer
