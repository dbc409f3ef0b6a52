// Hostile and malformed KEST text: nothing crashes, deep nesting is handled
// within the stack, and whatever is accepted dumps to text that reads back.
#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/kest_writer.h"

namespace kestrix::grammar::kest {
namespace {

// Two parentheses and four tree levels per step.
std::string deep_expr(int steps) {
  if (steps == 0) return "'a'";
  return "('a' | ('b' " + deep_expr(steps - 1) + ")* - 'c')";
}

// Every reading road on one text; accepted text must dump to text that reads
// back and dumps the same way again.
void exercise(const std::string& text) {
  (void)external_declarations(text);
  (void)special_token_ids(text);
  (void)from_kest_with_bindings_and_external_subgrammars(text, 1000, std::vector<std::uint32_t>{1001}, {});
  auto g = from_kest(text);
  if (!g.ok()) return;
  const std::string dumped = to_kest(*g);
  auto back = from_kest(dumped);
  ASSERT_TRUE(back.ok()) << text << "\n---\n" << dumped << "\n---\n" << back.error();
  EXPECT_EQ(to_kest(*back), dumped) << text;
}

TEST(KestHostile, DeepNestingThroughEveryRewrite) {
  // Flattened (a sub-grammar), with a scope-local ignore and a catch-all
  // group, so every rewriting pass walks the deep body.
  const std::string text = "start s; ignore WS; lexer group D ::= *; t WS ::= ' '; nt s ::= " + deep_expr(95) +
                           " inner; g inner ::= { start x; nt x ::= " + deep_expr(90) + "; };";
  auto g = from_kest(text);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_GT(g->rules.size(), 10u);
  // The dump parenthesises more than the text did, so it may pass the
  // reader's depth limit; it must then fail cleanly.
  auto back = from_kest(to_kest(*g));
  if (!back.ok()) {
    EXPECT_EQ(back.error(), "KEST nesting is deeper than 200 levels");
  }
  (void)external_declarations(text);
  (void)from_kest_with_bindings_and_external_subgrammars(text, 0, std::vector<std::uint32_t>{}, {});
  auto too_deep = from_kest("start s; nt s ::= " + deep_expr(110) + ";");
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), "KEST nesting is deeper than 200 levels");
}

TEST(KestHostile, MutatedTextsNeverCrash) {
  const std::string corpus[] = {
      "start s; ignore WS; lexer group K ::= T, 'x', @literals; lexer group R ::= *; t WS ::= ' '+; t T ::= 't';"
      "nt s ::= 'x' T (a - 'b' 'c') | ',' ~ ( T? a* ); nt a ::= ('a' & [a-z]) - 'q'; g inner ::= { start y;"
      "ignore W; t W ::= '\\t'; nt y ::= 'y'{2,3} W2; t W2 ::= /w+/; };",
      "start s; fa s ::= { start p; accept q; p -- T --> q; q --> p; }; t T ::= fa { start 0; accept 1;"
      "0 -- 'a' | 'b' --> 1; }; extern grammar E; g h ::= { start z; nt z ::= E2; extern grammar E2; };",
      "kest 1; start s; extern token e; nt s = e inner; g inner = { start x; nt x = 'x' - 'y'; "
      "pragma kestrix { lexer group G = *; } };",
  };
  const std::string inserts = "(){};-'&|~*?@\"";
  for (const auto& base : corpus) {
    exercise(base);
    for (std::size_t i = 0; i < base.size(); ++i) {
      exercise(base.substr(0, i));
      exercise(base.substr(0, i) + base.substr(i + 1));
      exercise(base.substr(0, i) + inserts[i % inserts.size()] + base.substr(i));
    }
  }
}

}  // namespace
}  // namespace kestrix::grammar::kest
