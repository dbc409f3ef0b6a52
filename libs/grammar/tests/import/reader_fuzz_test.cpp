// Hostile text never escapes the Lark and EBNF readers as anything but an
// error value: random grammars (a fixed seed, so every run is the same)
// and the deepest nesting the readers accept go through reading and lowering
// without an exception, a sanitizer report or a stack overflow.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix/grammar/import/ebnf.h"
#include "kestrix/grammar/import/lark.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"

namespace kestrix::grammar {
namespace {

std::string soup(std::mt19937& rng, const std::vector<std::string>& pieces, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(1, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (std::size_t n = count(rng); n > 0; --n) out += pieces[pick(rng)];
  return out;
}

// Random rule bodies for a fixed set of names, with now and then a stray
// piece of text anywhere, so that most texts get past the reader into the
// normalisation and the lowering while the rest probe the error paths.
struct SoupGrammar {
  std::vector<std::string> names;
  std::vector<std::string> nonterminal_pieces;
  std::vector<std::string> terminal_pieces;
  std::vector<std::string> junk;
  std::string separator;
};

std::string soup_grammar(std::mt19937& rng, const SoupGrammar& shape) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> junk(0, shape.junk.size() - 1);
  std::string text;
  for (const auto& name : shape.names) {
    const bool terminal = name.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
    text += name + shape.separator + soup(rng, terminal ? shape.terminal_pieces : shape.nonterminal_pieces, 6) + "\n";
    if (percent(rng) < 10) text += shape.junk[junk(rng)];
  }
  return text;
}

TEST(ReaderFuzz, LarkSoupGivesValuesNotExceptions) {
  const std::vector<std::string> shared = {"\"x\" ", "'y' ", "\"\" ", "/[a-c]+/ ", "/(b)?/ ", "\"a\"..\"c\" ",
                                           "(\"x\" | 'y')", "[\"z\" \"x\"]", " | ", "*", "+", "?", " ~ 2", " ~ 1..3",
                                           ". ", " -> al ", "@token(3) ", "\n| ", "\"\\u00e9\" "};
  SoupGrammar shape{{"start", "a", "A", "B", "b"}, shared, shared,
                    {"%ignore A\n", "%ignore b\n", "%import common.WS\n", "?", "!", "$", "-", ",", "\"\\x4", "\n",
                     "x: /(/\n"},
                    ": "};
  for (const char* name : {"a ", "b ", "A ", "B ", "start "}) shape.nonterminal_pieces.push_back(name);
  // B may not reference A, so most terminal webs are free of cycles.
  shape.terminal_pieces.push_back("B ");
  std::mt19937 rng(20261216);
  std::size_t read = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = soup_grammar(rng, shape);
    EXPECT_NO_THROW({
      auto g = lark::parse_lark_to_named(text);
      if (g.ok()) {
        ++read;
        (void)lower(g.value());
      }
    }) << text;
  }
  // The soup must reach past the reader, or it would not exercise lowering.
  EXPECT_GT(read, 100u);
}

TEST(ReaderFuzz, EbnfSoupGivesValuesNotExceptions) {
  const std::vector<std::string> pieces = {"expr ", "A ", "b ", " | ", "(", ")", "'x' ", "\"y\" ", "[a-c] ",
                                           "[^\\]] ", "*", "+", "?", ". ", "@token(9) ", "'\\u00e9' "};
  SoupGrammar shape{{"expr", "b", "A"}, pieces, pieces,
                    {"=", ";", "'\\x4", "# c\n", "::", "\n", "| ", "@token("}, " ::= "};
  std::mt19937 rng(1216);
  std::size_t read = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = soup_grammar(rng, shape);
    EXPECT_NO_THROW({
      auto g = ebnf::parse_ebnf_to_named(text);
      if (g.ok()) {
        ++read;
        (void)lower(g.value());
      }
    }) << text;
  }
  EXPECT_GT(read, 100u);
}

TEST(ReaderFuzz, DeepestAcceptedNestingLowersOrIsRefusedCleanly) {
  // Every level adds a choice, a sequence and a quantifier to the tree, so
  // the tree is deeper than the lowering accepts: it must say so, not crash.
  std::string lark_text = "start: ";
  std::string ebnf_text = "start ::= ";
  for (std::size_t i = 0; i < lark::kMaxLarkNestingDepth; ++i) {
    lark_text += i % 2 == 0 ? "[\"a\" | \"b\" " : "(\"a\" | \"b\" ";
    ebnf_text += "('a' | 'b' ";
  }
  lark_text += "\"c\"";
  ebnf_text += "'c'";
  for (std::size_t i = lark::kMaxLarkNestingDepth; i > 0; --i) {
    lark_text += (i - 1) % 2 == 0 ? "]" : ")*";
    ebnf_text += ")*";
  }
  auto lark_named = lark::parse_lark_to_named(lark_text);
  ASSERT_TRUE(lark_named.ok()) << lark_named.error();
  auto ebnf_named = ebnf::parse_ebnf_to_named(ebnf_text);
  ASSERT_TRUE(ebnf_named.ok()) << ebnf_named.error();
  for (const NamedGrammar* g : {&lark_named.value(), &ebnf_named.value()}) {
    auto lowered = lower(*g);
    ASSERT_FALSE(lowered.ok());
    EXPECT_EQ(lowered.error().message(), "grammar expression nesting exceeds 512 levels in rule start");
  }
}

}  // namespace
}  // namespace kestrix::grammar

namespace kestrix::grammar {
namespace {

TEST(ReaderFuzz, LongTerminalChainsStayWithinTheStack) {
  // One chain in tail position (compiled into one automaton) and one with
  // the reference first (left as terminal rules); both thousands long.
  for (bool tail : {true, false}) {
    std::string text = "s: T0\n";
    for (int i = 0; i < 3000; ++i) {
      const std::string next = "T" + std::to_string(i + 1);
      text += "T" + std::to_string(i) + ": " + (tail ? "\"a\" " + next + " | \"b\"" : next + " \"a\" | \"b\"") + "\n";
    }
    text += "T3000: \"c\"\n";
    EXPECT_NO_THROW({
      auto g = lark::parse_lark_to_named(text);
      ASSERT_TRUE(g.ok()) << g.error();
      EXPECT_EQ(g.value().rules.size() == 2, tail);
      // The compiled chain lowers; the other one resolves terminal
      // references deeper than the lowering allows and is refused.
      auto lowered = lower(g.value());
      EXPECT_EQ(lowered.ok(), tail);
      if (!lowered.ok()) {
        EXPECT_EQ(lowered.error().message(), "grammar nesting exceeds 2000 levels while lowering");
      }
    }) << tail;
  }
}

}  // namespace
}  // namespace kestrix::grammar

namespace kestrix::grammar {
namespace {

// Counts up to the largest the reader takes reach the lowering, which builds
// repeats in bounded space instead of unrolling them.
TEST(ReaderFuzz, HugeRepeatCountsLowerInBoundedSpace) {
  for (const char* text : {"start: \"x\" ~ 18446744073709551615\n",
                           "start: X\nX: \"x\" ~ 4000000000..18446744073709551615\n",
                           "start: (\"x\" ~ 100000) ~ 100000\n"}) {
    EXPECT_NO_THROW({
      auto g = lark::parse_lark_to_named(text);
      ASSERT_TRUE(g.ok()) << g.error();
      auto lowered = lower(g.value());
      EXPECT_TRUE(lowered.ok()) << lowered.error().message();
    }) << text;
  }
}

}  // namespace
}  // namespace kestrix::grammar
