#include "kestrix/json_schema/lowerer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "kestrix/base/guards.h"
#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::json_schema {
namespace {

using lexer::Expr;
using Ends = std::vector<std::size_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Expr lit(const char* s) { return Expr::literal(s); }
Expr cls(const char* bytes) { return Expr::u8class(ds::U8Set::from_bytes(std::string_view(bytes))); }
Expr dfa_of(const Expr& e) { return Expr::dfa(std::make_shared<const lexer::DFA>(lexer::compile_single_expr_dfa(e))); }
Expr nothing() { return Expr::choice({}); }

TEST(ExprByteLen, MaximumByVariant) {
  struct Case {
    const char* what;
    Expr expr;
    std::optional<std::uint64_t> max;
  };
  const Case cases[] = {
      {"unbounded class repeat", Expr::repeat(cls("a"), 0, std::nullopt), std::nullopt},
      {"unbounded repeat of epsilon", Expr::repeat(Expr::epsilon(), 0, std::nullopt), 0},
      {"ab{2,3}", Expr::repeat(lit("ab"), 2, 3), 6},
      {"dfa & abc", Expr::intersect(dfa_of(lit("x")), lit("abc")), 3},
      {"abc & dfa", Expr::intersect(lit("abc"), dfa_of(lit("x"))), 3},
      {"empty choice", nothing(), 0},
      {"seq with dfa", Expr::seq({lit("a"), dfa_of(lit("x"))}), std::nullopt},
      {"dfa{0,0}", Expr::repeat(dfa_of(lit("x")), 0, 0), std::nullopt},
      {"choice", Expr::choice({lit("a"), lit("bcd")}), 3},
      {"exclude reads the first", Expr::exclude(lit("ab"), lit("abcdef")), 2},
      {"shared", Expr::shared(lit("abcd")), 4},
      {"empty seq", Expr::seq({}), 0},
      {"product past 64 bits", Expr::repeat(lit("ab"), 0, kMax), std::nullopt},
      {"sum past 64 bits",
       Expr::seq({Expr::repeat(cls("a"), 0, kMax), Expr::repeat(cls("a"), 0, kMax)}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_max_byte_len(c.expr), c.max) << c.what;
}

TEST(ExprByteLen, MinimumByVariant) {
  struct Case {
    const char* what;
    Expr expr;
    std::uint64_t min;
  };
  const Case cases[] = {
      {"ab{3,}", Expr::repeat(lit("ab"), 3, std::nullopt), 6},
      {"a | bcd", Expr::choice({lit("a"), lit("bcd")}), 1},
      {"ab & abc", Expr::intersect(lit("ab"), lit("abc")), 3},
      {"dfa accepting nothing", dfa_of(nothing()), 0},
      {"dfa of abc|de", dfa_of(Expr::choice({lit("abc"), lit("de")})), 2},
      {"product overflows", Expr::repeat(lit("ab"), kMax, std::nullopt), kMax},
      {"sum saturates", Expr::seq({Expr::repeat(lit("ab"), kMax, std::nullopt), lit("c")}), kMax},
      {"empty choice", nothing(), 0},
      {"exclude reads the first", Expr::exclude(lit("abc"), lit("a")), 3},
      {"shared", Expr::shared(Expr::seq({lit("a"), cls("xy")})), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_min_byte_len(c.expr), c.min) << c.what;
}

TEST(ExprMatchEnds, ProbesShortInputs) {
  const Expr a_or_ab = Expr::choice({lit("a"), lit("ab")});
  struct Case {
    const char* what;
    Expr expr;
    const char* input;
    std::size_t start;
    std::optional<Ends> ends;
  };
  const Case cases[] = {
      {"a*", Expr::repeat(cls("a"), 0, std::nullopt), "aaa", 0, Ends{0, 1, 2, 3}},
      {"a{2,}", Expr::repeat(cls("a"), 2, std::nullopt), "aaa", 0, Ends{2, 3}},
      {"a{1,2} from 1", Expr::repeat(cls("a"), 1, 2), "aaaa", 1, Ends{2, 3}},
      {"epsilon* has no answer", Expr::repeat(Expr::epsilon(), 0, std::nullopt), "aaa", 0, std::nullopt},
      {"a | ab", a_or_ab, "abc", 0, Ends{1, 2}},
      {"(a | ab) - a", Expr::exclude(a_or_ab, lit("a")), "abc", 0, Ends{2}},
      {"(a | ab) & ab", Expr::intersect(a_or_ab, lit("ab")), "abc", 0, Ends{2}},
      {"x then dfa, on y", Expr::seq({lit("x"), dfa_of(lit("q"))}), "y", 0, Ends{}},
      {"x then dfa, on x", Expr::seq({lit("x"), dfa_of(lit("q"))}), "x", 0, std::nullopt},
      {"literal past the end", lit("abcd"), "abc", 0, Ends{}},
      {"epsilon at the end", Expr::epsilon(), "ab", 2, Ends{2}},
      {"class at the end", cls("ab"), "ab", 2, Ends{}},
      {"start past the end", lit("a"), "ab", 5, Ends{}},
      {"empty choice", nothing(), "ab", 0, Ends{}},
      {"empty seq", Expr::seq({}), "ab", 1, Ends{1}},
      {"shared seq", Expr::shared(Expr::seq({lit("a"), Expr::repeat(cls("b"), 0, 1)})), "abb", 0, Ends{1, 2}},
      {"a{0,0}", Expr::repeat(cls("a"), 0, 0), "aa", 0, Ends{0}},
      {"a{3} on aa", Expr::repeat(cls("a"), 3, 3), "aa", 0, Ends{}},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_match_ends_small(c.expr, c.input, c.start), c.ends) << c.what;
}

// A repeat whose body can match the empty string runs to its fixed point
// instead of counting out a huge maximum; the answer is the one the full
// count would give.
TEST(ExprMatchEnds, EmptyCapableRepeatStopsAtItsFixedPoint) {
  const Expr a_opt = Expr::repeat(cls("a"), 0, 1);
  struct Case {
    const char* what;
    Expr expr;
    const char* input;
    std::optional<Ends> ends;
  };
  const Case cases[] = {
      {"(a?){0,max}", Expr::repeat(a_opt, 0, kMax), "aab", Ends{0, 1, 2}},
      {"(a?){5,max}", Expr::repeat(a_opt, 5, kMax), "aab", Ends{0, 1, 2}},
      {"(a?){2,2}", Expr::repeat(a_opt, 2, 2), "aaa", Ends{0, 1, 2}},
      {"(a?){1,1}", Expr::repeat(a_opt, 1, 1), "aaa", Ends{0, 1}},
      {"(a?|bb){1,max}", Expr::repeat(Expr::choice({a_opt, lit("bb")}), 1, kMax), "abba", Ends{0, 1, 3, 4}},
      {"(a?){max,max} still reaches its minimum", Expr::repeat(a_opt, kMax, kMax), "a", Ends{0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_match_ends_small(c.expr, c.input, 0), c.ends) << c.what;
}

TEST(ExprMeasures, DeepNestingStopsWithTheResourceLimit) {
  Expr e = lit("a");
  for (int i = 0; i < 2000; ++i) e = Expr::seq({std::move(e), Expr::epsilon()});
  auto r = base::catch_compilation_resource_limit([&] { return expr_min_byte_len(e); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "resource limit exceeded: terminal expression nests deeper than 1024 levels");
}

}  // namespace
}  // namespace kestrix::json_schema
