// Bounded-code envelopes, oracle byte classes and the DFA language tests
// the bounded-code oracle is built on.
#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

Expr lit(const char* s) { return Expr::literal(s); }
Expr body_repeat(std::uint64_t min, std::optional<std::uint64_t> max) {
  return Expr::repeat(parse_regex("[a-z]|\\\\n", false), min, max);
}

TEST(BoundedCode, Envelopes) {
  struct Case {
    const char* name;
    Expr e;
    bool bounded;
  };
  const Case cases[] = {
      {"prefix_repeat_suffix", Expr::seq({lit("a"), lit("b"), body_repeat(2, 9), lit("c")}), true},
      {"repeat_first", Expr::seq({body_repeat(2, 9), lit("c")}), false},
      {"repeat_last", Expr::seq({lit("a"), body_repeat(2, 9)}), false},
      {"two_repeats", Expr::seq({lit("a"), body_repeat(2, 9), body_repeat(0, 3), lit("c")}), false},
      {"shared_repeat", Expr::seq({lit("\""), Expr::shared(body_repeat(0, 9)), lit("\"")}), true},
      {"max_below_min", Expr::seq({lit("a"), body_repeat(9, 2), lit("c")}), false},
      {"unbounded", Expr::seq({lit("a"), body_repeat(0, std::nullopt), lit("c")}), false},
  };
  for (const auto& c : cases) {
    const auto env = bounded_code_envelope(c.e);
    EXPECT_EQ(env.has_value(), c.bounded) << c.name;
  }
  const auto env = *bounded_code_envelope(cases[0].e);
  EXPECT_EQ(env.prefix, (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(env.suffix, (std::vector<std::uint8_t>{'c'}));
  EXPECT_EQ(env.min, 2u);
  EXPECT_EQ(env.max, 9u);
  const auto un = unbounded_code_envelope(cases[6].e);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->prefix, (std::vector<std::uint8_t>{'a'}));

  // A JSON string of bounded length as the FAST_BUILD schema lowering writes
  // it: any string intersected with the bounded one.
  const Expr any = Expr::seq({lit("\""), body_repeat(0, std::nullopt), lit("\"")});
  const Expr bounded = Expr::seq({lit("\""), body_repeat(0, 32767), lit("\"")});
  EXPECT_TRUE(expression_may_support_bounded_code_liveness_oracle(Expr::intersect(any, bounded)));
  EXPECT_FALSE(expression_may_support_bounded_code_liveness_oracle(Expr::intersect(bounded, bounded)));
  EXPECT_FALSE(expression_may_support_bounded_code_liveness_oracle(bounded));
  const Expr giant_other = parse_regex("\"x{0,5000}\"", false);
  EXPECT_FALSE(expression_may_support_bounded_code_liveness_oracle(Expr::intersect(bounded, giant_other)));
}

TEST(BoundedCode, ByteClasses) {
  DFA accept_all(1);
  accept_all.ensure_group_capacity(1);
  for (unsigned b = 0; b < 256; ++b) accept_all.add_transition(0, static_cast<std::uint8_t>(b), 0);
  const auto one = dfa_global_byte_classes(accept_all.states());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 256u);
  const DFA body = compile_expr_to_dfa(parse_regex("[a-c]", false));
  const auto classes = bounded_code_byte_classes(accept_all, body, {'a'}, {'b'});
  // {a}, {b}, {c} (the body's class without the literal bytes), the rest.
  std::size_t total = 0;
  for (const auto& c : classes) total += c.size();
  EXPECT_EQ(total, 256u);
  EXPECT_TRUE(std::is_sorted(classes.begin(), classes.end()));
  EXPECT_NE(std::find(classes.begin(), classes.end(), std::vector<std::uint8_t>{'a'}), classes.end());
  EXPECT_NE(std::find(classes.begin(), classes.end(), std::vector<std::uint8_t>{'b'}), classes.end());
  EXPECT_NE(std::find(classes.begin(), classes.end(), std::vector<std::uint8_t>{'c'}), classes.end());
  EXPECT_EQ(classes.size(), 4u);
}

TEST(BoundedCode, LanguageTests) {
  // A self-loop on a dead state only: finite; on a live state: infinite.
  const DFA dead_loop = testing::hand_dfa(1, {{{{'a', 1}, {'b', 2}}, {}, {}}, {{}, {}, {0}}, {{{'b', 2}}, {}, {}}});
  EXPECT_TRUE(dfa_language_is_finite(dead_loop.states()));
  const DFA live_loop = testing::hand_dfa(1, {{{{'a', 1}}, {}, {}}, {{{'a', 1}}, {}, {0}}});
  EXPECT_FALSE(dfa_language_is_finite(live_loop.states()));
  EXPECT_TRUE(dfa_language_is_finite({}));

  const DFA a_ab = compile_expr_to_dfa(parse_regex("a|ab", false));
  EXPECT_FALSE(dfa_language_is_prefix_free(a_ab.states(), exact_productive_states(a_ab)));
  const DFA ab_ac = compile_expr_to_dfa(parse_regex("ab|ac", false));
  EXPECT_TRUE(dfa_language_is_prefix_free(ab_ac.states(), exact_productive_states(ab_ac)));
  EXPECT_THROW(dfa_language_is_prefix_free(a_ab.states(), {}), base::Stop);
}

TEST(BoundedCode, CanonicalNumberingIsBreadthFirst) {
  // "abc" built with its states in reverse order: 3 -a-> 2 -b-> 1 -c-> 0,
  // start at 0 after a swap so state 0 is the start.
  const DFA reversed = testing::hand_dfa(1, {{{{'a', 3}}, {}, {}}, {{}, {}, {0}}, {{{'c', 1}}, {}, {}}, {{{'b', 2}}, {}, {}}});
  const DFA canon = canonicalize_bounded_code_oracle_dfa(reversed);
  ASSERT_EQ(canon.num_states(), 4u);
  EXPECT_EQ(canon.step(0, 'a'), 1u);
  EXPECT_EQ(canon.step(1, 'b'), 2u);
  EXPECT_EQ(canon.step(2, 'c'), 3u);
  EXPECT_TRUE(canon.states()[3].finalizers.contains(0));
  // Equal languages give identical DFAs.
  EXPECT_TRUE(canonicalize_bounded_code_oracle_dfa(compile_expr_to_dfa(parse_regex("abc", false))) == canon);
}

}  // namespace
}  // namespace kestrix::lexer
