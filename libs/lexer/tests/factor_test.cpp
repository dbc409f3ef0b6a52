#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr_oracle.h"
#include "nfa_builder.h"
#include "kestrix/lexer/automata/lexer/synth/state_volume.h"
#include "kestrix/lexer/compile/factor.h"
#include "kestrix/lexer/compile/repeat_shape.h"

namespace kestrix::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::literal(s); }
Expr cls(char a, char b) { return Expr::u8class(U8Set::from_range(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b))); }
Expr rep(Expr e, std::uint64_t min, std::optional<std::uint64_t> max) { return Expr::repeat(std::move(e), min, max); }
Expr seq(std::vector<Expr> xs) { return Expr::seq(std::move(xs)); }
Expr alt(std::vector<Expr> xs) { return Expr::choice(std::move(xs)); }
Expr empty_lang() { return Expr::u8class(U8Set::empty()); }

void expect_same_language(const Expr& a, const Expr& b, std::string_view alphabet, std::size_t max_len) {
  for (const std::string& s : testing::all_strings(max_len, alphabet)) {
    ASSERT_EQ(testing::matches(a, s), testing::matches(b, s)) << "on \"" << s << "\"\n" << a.debug() << "\n" << b.debug();
  }
}

struct FactorCase {
  const char* name;
  Expr input;
  Expr expected;
  const char* alphabet;
  std::size_t max_len;
};

TEST(Factor, RewritesToTheExpectedShapeAndKeepsTheLanguage) {
  std::vector<Expr> lits63, lits64;
  for (int i = 0; i < 64; ++i) {
    std::string s = "k" + std::to_string(i);
    if (i < 63) lits63.push_back(lit(s));
    lits64.push_back(lit(s));
  }
  std::vector<Expr> rest63;
  for (int i = 0; i < 63; ++i) rest63.push_back(lit(std::to_string(i)));
  const Expr b = lit("q");
  const Expr digits = cls('0', '9');
  const Expr xz = cls('x', 'z');
  const FactorCase cases[] = {
      {"common first byte", alt({lit("a"), lit("ab"), lit("ac")}),
       seq({lit("a"), alt({Expr::epsilon(), lit("b"), lit("c")})}), "abc", 3},
      {"63 literals lose their common byte", alt(lits63), seq({lit("k"), alt(rest63)}), "k0", 2},
      {"64 literals stay whole", alt(lits64), alt(lits64), "k0", 2},
      {"common exclusions merge", alt({Expr::exclude(cls('a', 'c'), b), Expr::exclude(cls('p', 'r'), b), lit("z")}),
       alt({Expr::exclude(alt({cls('a', 'c'), cls('p', 'r')}), b), lit("z")}), "aqrz", 2},
      {"partial common first part", alt({seq({lit("a"), digits}), seq({lit("a"), xz}), lit("d")}),
       alt({seq({lit("a"), alt({digits, xz})}), lit("d")}), "a0xd", 3},
      {"partial common last part", alt({seq({digits, lit("a")}), seq({xz, lit("a")}), lit("d")}),
       alt({seq({alt({digits, xz}), lit("a")}), lit("d")}), "a0xd", 3},
      {"literals are single parts", alt({lit("ab"), lit("ac"), lit("d")}), alt({lit("ab"), lit("ac"), lit("d")}),
       "abcd", 2},
      {"sequences flatten and drop epsilon", seq({lit("a"), seq({Expr::epsilon(), lit("b")}), Expr::epsilon()}),
       seq({lit("a"), lit("b")}), "ab", 3},
      {"unit class repeats intersect", Expr::intersect(rep(cls('a', 'z'), 2, 10), rep(alt({cls('a', 'f'), digits}), 5, 20)),
       rep(Expr::u8class(U8Set::from_range('a', 'f')), 5, 10), "a0g", 6},
      {"disjoint counts give nothing", Expr::intersect(rep(cls('a', 'z'), 5, 6), rep(digits, 1, 3)), empty_lang(),
       "a0", 6},
      {"disjoint bytes with zero minimum give epsilon", Expr::intersect(rep(cls('a', 'z'), 0, 3), rep(digits, 0, 3)),
       Expr::epsilon(), "a0", 3},
      {"same-body large repeats", Expr::intersect(rep(lit("ab"), 1, 5000), rep(lit("ab"), 3, 10000)),
       rep(lit("ab"), 3, 5000), "ab", 8},
      {"both minima zero stay an intersection", Expr::intersect(rep(lit("ab"), 0, 5000), rep(lit("ab"), 0, 10000)),
       Expr::intersect(rep(lit("ab"), 0, 5000), rep(lit("ab"), 0, 10000)), "ab", 6},
      {"delimited small bound",
       Expr::intersect(seq({lit("ab"), rep(lit("x"), 0, 100), lit("c")}), seq({lit("ab"), rep(lit("x"), 3, 5000), lit("c")})),
       seq({lit("ab"), rep(lit("x"), 3, 100), lit("c")}), "abxc", 7},
      {"delimited large bound, zero minimum",
       Expr::intersect(seq({lit("ab"), rep(lit("x"), 0, 5000), lit("c")}), seq({lit("ab"), rep(lit("x"), 0, 9000), lit("c")})),
       seq({lit("ab"), rep(lit("x"), 0, 5000), lit("c")}), "abxc", 7},
      {"delimited large bound with a minimum stays",
       Expr::intersect(seq({lit("ab"), rep(lit("x"), 1, 5000), lit("c")}), seq({lit("ab"), rep(lit("x"), 2, 9000), lit("c")})),
       Expr::intersect(seq({lit("ab"), rep(lit("x"), 1, 5000), lit("c")}), seq({lit("ab"), rep(lit("x"), 2, 9000), lit("c")})),
       "abxc", 6},
      {"different suffixes give nothing",
       Expr::intersect(seq({lit("ab"), rep(lit("x"), 0, 5000), lit("c")}), seq({lit("ab"), rep(lit("x"), 0, 9000), lit("d")})),
       empty_lang(), "abxcd", 5},
      {"a suffix that restarts the body blocks the rewrite",
       Expr::intersect(seq({rep(lit("x"), 0, 5000), lit("x")}), seq({rep(lit("x"), 0, 9000), lit("x")})),
       Expr::intersect(seq({rep(lit("x"), 0, 5000), lit("x")}), seq({rep(lit("x"), 0, 9000), lit("x")})), "x", 5},
      {"a shared node without cache is inlined", Expr::shared(alt({lit("ab"), lit("ac")})),
       seq({lit("a"), alt({lit("b"), lit("c")})}), "abc", 3},
  };
  for (const FactorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Expr factored = factor_regex_expr(c.input);
    EXPECT_EQ(factored, c.expected) << factored.debug();
    expect_same_language(c.input, factored, c.alphabet, c.max_len);
  }
}

TEST(Factor, SharedCacheReplacesKnownNodesOnly) {
  const Expr inner = Expr::shared(alt({lit("ab"), lit("ac")}));
  const auto* key = inner.as<expr::Shared>()->node.get();
  const Expr cached = Expr::shared(factor_regex_expr(inner));
  SharedFactorCache cache{{key, cached}};
  const Expr other = Expr::shared(alt({lit("xy"), lit("xz")}));
  const Expr input = seq({inner, other});

  const Expr out = factor_regex_expr_with_shared_cache(input, cache);
  const auto* parts = out.as<expr::Seq>();
  ASSERT_NE(parts, nullptr);
  // The known node is the very cached node; the unknown one is inlined (and
  // its factored sequence flattened into the outer one).
  ASSERT_EQ(parts->items.size(), 3u);
  ASSERT_NE(parts->items[0].as<expr::Shared>(), nullptr);
  EXPECT_EQ(parts->items[0].as<expr::Shared>()->node.get(), cached.as<expr::Shared>()->node.get());
  EXPECT_EQ(parts->items[1], lit("x"));
  EXPECT_EQ(parts->items[2], alt({lit("y"), lit("z")}));
  // An empty cache inlines everything.
  EXPECT_EQ(factor_regex_expr_with_shared_cache(input, {}), factor_regex_expr(input));
}

TEST(RepeatShape, LargeBoundedRepeatIsFoundEverywhereButInDfaLeaves) {
  const Expr big = rep(lit("x"), 0, 4096);
  const struct {
    Expr e;
    bool large;
  } cases[] = {
      {rep(lit("x"), 0, 4095), false},
      {big, true},
      {rep(seq({lit("a"), big}), 0, 3), true},
      {Expr::exclude(lit("a"), big), true},
      {alt({lit("a"), big}), true},
      {Expr::shared(big), true},
      {rep(lit("x"), 0, std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_contains_large_bounded_repeat(c.e), c.large) << c.e.debug();
}

TEST(RepeatShape, ExactUnitByteLanguage) {
  EXPECT_EQ(exact_unit_byte_language(alt({lit("x"), cls('y', 'z')})), U8Set::from_range('x', 'z'));
  EXPECT_EQ(exact_unit_byte_language(lit("xy")), std::nullopt);
  EXPECT_EQ(exact_unit_byte_language(Expr::intersect(cls('a', 'm'), cls('k', 'z'))), U8Set::from_range('k', 'm'));
  EXPECT_EQ(exact_unit_byte_language(rep(lit("x"), 1, 1)), std::nullopt);
}

TEST(RepeatShape, BaseDfaNeedsANonNullablePrefixFreeBody) {
  EXPECT_TRUE(cached_direct_bounded_repeat_base_dfa_unconditionally(lit("ab")).has_value());
  EXPECT_FALSE(cached_direct_bounded_repeat_base_dfa_unconditionally(rep(lit("a"), 0, 1)).has_value());
  EXPECT_FALSE(cached_direct_bounded_repeat_base_dfa_unconditionally(alt({lit("a"), lit("ab")})).has_value());
}

TEST(StateVolume, FollowsTheVariantRulesAndSaturates) {
  const auto v = [](const Expr& e) { return static_cast<std::uint64_t>(estimated_synthesis_state_volume(e)); };
  EXPECT_EQ(v(lit("abc")), 4u);
  EXPECT_EQ(v(cls('a', 'z')), 2u);
  EXPECT_EQ(v(Expr::epsilon()), 1u);
  EXPECT_EQ(v(seq({lit("ab"), cls('a', 'b')})), 1u + 3u + 2u);
  EXPECT_EQ(v(alt({})), 1u);
  EXPECT_EQ(v(Expr::intersect(lit("ab"), cls('a', 'b'))), 6u);
  EXPECT_EQ(v(rep(cls('a', 'z'), 0, 9)), 2u * 10u + 1u);
  EXPECT_EQ(v(rep(cls('a', 'z'), 3, std::nullopt)), 2u * 2u + 1u);
  // A chain of 60 nested repeats of maximum 2^40 overflows 128 bits.
  Expr deep = lit("a");
  for (int i = 0; i < 60; ++i) deep = rep(std::move(deep), 0, std::uint64_t{1} << 40);
  EXPECT_EQ(estimated_synthesis_state_volume(deep), ~static_cast<u128>(0));
  // A shared node reached twice counts twice (memoised, not deduplicated).
  const Expr shared = Expr::shared(lit("abc"));
  EXPECT_EQ(v(seq({shared, shared})), 9u);
}

}  // namespace
}  // namespace kestrix::lexer
