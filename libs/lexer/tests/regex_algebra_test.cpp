#include "kestrix/lexer/automata/lexer/regex_algebra.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr_oracle.h"
#include "kestrix/base/text.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::lexer {
namespace {

// Every string of up to five bytes over a small alphabet that includes a
// byte outside ASCII and a line feed.
std::vector<std::string> short_strings() {
  const std::string alphabet = {'a', 'b', '\n', '\xff'};
  std::vector<std::string> out{""};
  std::size_t begin = 0;
  for (int len = 1; len <= 5; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

ByteClassDfa compile(const std::string& pattern, AlgebraBudget& budget) {
  auto expr = parse_term_pattern(pattern, false);
  EXPECT_TRUE(expr.ok()) << pattern;
  auto dfa = expr_byte_dfa(expr.value(), budget);
  EXPECT_TRUE(dfa.ok()) << pattern << ": " << (dfa.ok() ? "" : dfa.error());
  return dfa.value();
}

TEST(RegexAlgebra, BooleanOperationsAgreeWithBruteForce) {
  const std::vector<std::string> patterns = {
      "a+b*", "(?:ab)*", "[^a]*", "a|\\n\\xff", "", "[\\x00-\\xFF]*", "(?:a|b){2,3}", "b[^b]*b", "[ab]+",
  };
  const auto strings = short_strings();
  for (const auto& pa : patterns) {
    for (const auto& pb : patterns) {
      AlgebraBudget budget;
      const ByteClassDfa a = compile(pa, budget);
      const ByteClassDfa b = compile(pb, budget);
      const Expr ea = parse_regex(pa, false);
      const Expr eb = parse_regex(pb, false);
      const ByteClassDfa both = intersect(a, b, budget).value();
      const ByteClassDfa either = unite(a, b, budget).value();
      const ByteClassDfa not_a = complement(a);
      bool subset = true;
      bool meet = false;
      for (const auto& s : strings) {
        const bool ma = testing::matches(ea, s);
        const bool mb = testing::matches(eb, s);
        ASSERT_EQ(a.accepts(s), ma) << pa << " on " << base::quote_debug(s);
        ASSERT_EQ(not_a.accepts(s), !ma) << "not " << pa;
        ASSERT_EQ(both.accepts(s), ma && mb) << pa << " and " << pb;
        ASSERT_EQ(either.accepts(s), ma || mb) << pa << " or " << pb;
        subset = subset && (!ma || mb);
        meet = meet || (ma && mb);
      }
      // Every pattern here shows a difference within five bytes if it has one.
      EXPECT_EQ(is_subset_language(a, b, budget).value(), subset) << pa << " <= " << pb;
      EXPECT_EQ(is_empty_language(both), !meet) << pa << " and " << pb;
    }
  }
}

TEST(RegexAlgebra, EqualLanguagesMinimiseToEqualAutomata) {
  const std::pair<const char*, const char*> cases[] = {
      {"a|b", "[ab]"},
      {"(?:a*)*", "a*"},
      {"(?:ab|ac)", "a[bc]"},
      {"[\\x00-\\xFF]*", "(?s:.)*"},
  };
  for (const auto& [x, y] : cases) {
    AlgebraBudget budget;
    EXPECT_EQ(compile(x, budget), compile(y, budget)) << x << " vs " << y;
  }
  // Double complement and product with everything give the minimal form back.
  AlgebraBudget budget;
  const ByteClassDfa a = compile("a+b*", budget);
  EXPECT_EQ(minimize_byte_dfa(complement(complement(a))), a);
  EXPECT_EQ(minimize_byte_dfa(intersect(a, ByteClassDfa::everything(), budget).value()), a);
}

TEST(RegexAlgebra, TermsCombinePatterns) {
  struct Case {
    RegexTerm term;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  const auto p = RegexTerm::pattern_text;
  const Case cases[] = {
      {RegexTerm::all_of({p("[a-z]+"), RegexTerm::negation(p("a+"))}), {"ab", "b"}, {"aa", "a", ""}},
      {RegexTerm::any_of({p("a"), p("b+")}), {"a", "bb"}, {"ab", ""}},
      {RegexTerm::all_of({}), {"", "\xff\xfe"}, {}},
      {RegexTerm::any_of({}), {}, {"", "a"}},
      {RegexTerm::negation(p("(?s:.)*")), {}, {"", "\n", "\xff"}},
  };
  for (const auto& tc : cases) {
    AlgebraBudget budget;
    auto dfa = compile_regex_term(tc.term, false, budget);
    ASSERT_TRUE(dfa.ok()) << dfa.error();
    for (const auto& s : tc.accepted) EXPECT_TRUE(dfa->accepts(s)) << base::quote_debug(s);
    for (const auto& s : tc.rejected) EXPECT_FALSE(dfa->accepts(s)) << base::quote_debug(s);
  }
}

TEST(RegexAlgebra, BadPatternsAndBudgetsGiveMessages) {
  const std::pair<const char*, const char*> bad[] = {
      {"(", "unterminated '(' group in regex"},
      {"(?i:a)", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
  };
  for (const auto& [pattern, message] : bad) {
    auto r = parse_term_pattern(pattern, false);
    ASSERT_FALSE(r.ok()) << pattern;
    EXPECT_EQ(r.error(), message);
  }
  // The dot-all group is read inside a class as literal text, not rewritten.
  auto in_class = parse_term_pattern("[(?s:]", false);
  ASSERT_TRUE(in_class.ok());
  AlgebraBudget budget;
  const ByteClassDfa cls = expr_byte_dfa(in_class.value(), budget).value();
  EXPECT_TRUE(cls.accepts("s"));
  EXPECT_TRUE(cls.accepts("("));
  EXPECT_FALSE(cls.accepts("x"));

  AlgebraBudget small{10};
  const ByteClassDfa words = compile("[a-z]+[0-9]+x", budget);
  auto product = intersect(words, complement(words), small);
  ASSERT_FALSE(product.ok());
  EXPECT_EQ(product.error(), "regex work limit of 10 exceeded");
  AlgebraBudget tiny{3};
  auto term = compile_regex_term(RegexTerm::pattern_text("[a-z]{3}[0-9]{3}"), false, tiny);
  ASSERT_FALSE(term.ok());
  EXPECT_EQ(term.error(), "regex work limit of 3 exceeded");
  // Nesting beyond the cap is refused before any recursion deeper than it.
  RegexTerm deep = RegexTerm::pattern_text("a");
  for (std::size_t i = 0; i < kMaxRegexGroupDepth + 2; ++i) deep = RegexTerm::negation(std::move(deep));
  AlgebraBudget big;
  auto nested = compile_regex_term(deep, false, big);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "regex term nesting exceeds 128 levels");
}

TEST(RegexAlgebra, CompletesLexerDfasWithEpsilonEdges) {
  // 0 -eps-> 1 -a-> 2 (final), 0 -b-> 2: the language is {a, b}.
  DFA d(3);
  d.ensure_group_capacity(1);
  d.add_epsilon_transition(0, 1);
  d.add_transition(1, 'a', 2);
  d.add_transition(0, 'b', 2);
  BitSet fin(1);
  fin.set(0);
  d.overwrite_state_metadata(2, fin, BitSet(1));
  AlgebraBudget budget;
  const ByteClassDfa c = complete_byte_dfa(d, 0, budget).value();
  EXPECT_TRUE(c.accepts("a"));
  EXPECT_TRUE(c.accepts("b"));
  EXPECT_FALSE(c.accepts(""));
  EXPECT_FALSE(c.accepts("ab"));
  EXPECT_FALSE(c.accepts("c"));
  // Group 1 is not carried anywhere: the empty language.
  EXPECT_TRUE(is_empty_language(complete_byte_dfa(d, 1, budget).value()));
}

}  // namespace
}  // namespace kestrix::lexer
