// Lowering of KEST scope trees: ignore terminals, lexer groups, flattening.
// Expected grammars are compared through the writer's text, which shows rule
// order, kinds, names and bodies at once.
#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/kest_lowering.h"
#include "kestrix/grammar/import/kest_writer.h"
#include "tests/oracle.h"

namespace kestrix::grammar::kest {
namespace {

using G = GrammarExpr;
using StrMap = std::map<std::string, std::string>;

NamedGrammar lower_ok(const std::string& text) {
  auto r = from_kest(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : NamedGrammar{};
}

std::string lower_error(const std::string& text) {
  auto r = from_kest(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

std::string lowered_text(const std::string& text) { return to_kest(lower_ok(text)); }

bool has_rule(const NamedGrammar& g, const std::string& name) {
  for (const auto& r : g.rules) {
    if (r.name == name) return true;
  }
  return false;
}

// An empty sub-grammar makes a text go through flattening.
constexpr const char* kAux = " g aux ::= { start z; nt z ::= eps; };";

TEST(KestIgnore, ValidationFailures) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"start s; ignore WS; nt s ::= 'a';", "ignore terminal 'WS' is not defined in grammar; definitions are scope-local"},
      {"start s; ignore WS; t WS ::= ' '; nt s ::= 'a' inner;"
       "g inner ::= { start x; ignore WS; nt x ::= 'b'; };",
       "ignore terminal 'WS' is not defined in grammar::inner; definitions are scope-local"},
      {"start s; ignore i; internal t i ::= 'x'; nt s ::= 'a';", "ignore 'i' in grammar must name a local emitting terminal"},
      {"start s; ignore s; nt s ::= 'a';", "ignore 's' in grammar must name a local emitting terminal"},
      {"start s; ignore T; t T ::= @token(5); nt s ::= 'a';", "a special LLM token terminal cannot be the ignore terminal"},
      {"start s; ignore WS; t WS ::= [ \\t]*; nt s ::= 'a';", "ignore terminal 'WS' in grammar must consume at least one byte"},
      {"start s; ignore WS; t WS ::= ' '; nt s ::= 'a' WS 'b';",
       "ignore terminal 'WS' is referenced explicitly by parser rule 's' in grammar; ignored terminals are implicit at "
       "grammar boundaries and between lexical atoms"},
      {"start s; ignore WS; t WS ::= ' ' Gone; nt s ::= 'a';",
       "unresolved Ref(Gone) in terminal body — not found in terminal rules"},
  };
  for (const auto& row : rows) EXPECT_EQ(lower_error(row.text), row.message) << row.text;

  auto bound = from_kest_with_external_terminals("kest 1; start s; ignore e; extern token e; nt s = 'a';", {{"e", {1}}});
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), "ignore 'e' in grammar must name a local emitting terminal");
  // A terminal body may use the ignore terminal.
  EXPECT_EQ(lower_ok("start s; ignore WS; t WS ::= ' '; t X ::= WS 'x'; nt s ::= X;").ignore_terminal,
            std::optional<std::string>("WS"));
}

TEST(KestIgnore, SharedLanguageKeepsOneGrammarWideIgnore) {
  struct Row {
    std::string inner;  // the sub-grammar's ignore declaration and terminal
    bool shared;
  } rows[] = {
      {"ignore WS; t WS ::= ' '+;", true},
      {"ignore SPACE; t SPACE ::= ' '+;", true},    // another name, the same expression
      {"ignore WS; t WS ::= [ ]+;", false},         // the same language, another expression
      {"", false},                                  // no ignore at all
  };
  for (const auto& row : rows) {
    const std::string text = "start s; ignore WS; t WS ::= ' '+; nt s ::= 'a' inner;"
                             "g inner ::= { start x; " + row.inner + " nt x ::= 'b'; };";
    const NamedGrammar g = lower_ok(text);
    EXPECT_EQ(g.ignore_terminal.has_value(), row.shared) << text;
    EXPECT_EQ(has_rule(g, "__kest_ignore_skip"), !row.shared) << text;  // the root is rewritten
    // The sub-grammar is rewritten only when it declares its own ignore.
    EXPECT_EQ(has_rule(g, "__kest_subgrammar_1___kest_ignore_skip"), !row.shared && !row.inner.empty()) << text;
  }
}

TEST(KestIgnore, RewrittenScopeWrapsLexicalAtoms) {
  EXPECT_EQ(lowered_text("start s; ignore WS; t WS ::= ' '; nt s ::= 'a' x 'a' aux; nt x ::= 'b';" +
                         std::string(kAux)),
            "start __kest_scope_entry;\n"
            "\n"
            "nt __kest_subgrammar_1_z ::= eps;\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_z;\n"
            "nt aux ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "t WS ::= \" \";\n"
            "nt s ::= __kest_ignored_atom x __kest_ignored_atom __kest_ignored_atom_1;\n"
            "nt x ::= __kest_ignored_atom_2;\n"
            "nt __kest_ignore_skip ::= eps | __kest_ignore_skip WS;\n"
            "nt __kest_ignored_atom ::= __kest_ignore_skip \"a\";\n"
            "nt __kest_ignored_atom_1 ::= __kest_ignore_skip aux;\n"
            "nt __kest_ignored_atom_2 ::= __kest_ignore_skip \"b\";\n"
            "nt __kest_scope_entry ::= s __kest_ignore_skip;\n");
}

TEST(KestIgnore, SetOperationsAndTerminalStart) {
  // An exclusion of lexical atoms is one atom; one over a nonterminal is
  // rebuilt around its rewritten operands. A terminal start gets wrapped.
  EXPECT_EQ(lowered_text("start T; ignore WS; t WS ::= ' '; t T ::= 'q'; nt s ::= ('a' - 'b') (y - 'c');"
                         "nt y ::= 'd';" + std::string(kAux)),
            "start __kest_scope_entry;\n"
            "\n"
            "nt __kest_subgrammar_1_z ::= eps;\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_z;\n"
            "nt aux ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "t WS ::= \" \";\n"
            "t T ::= \"q\";\n"
            "nt s ::= __kest_ignored_atom (y - __kest_ignored_atom_1);\n"
            "nt y ::= __kest_ignored_atom_2;\n"
            "nt __kest_ignore_skip ::= eps | __kest_ignore_skip WS;\n"
            "nt __kest_ignored_atom ::= __kest_ignore_skip (\"a\" - \"b\");\n"
            "nt __kest_ignored_atom_1 ::= __kest_ignore_skip \"c\";\n"
            "nt __kest_ignored_atom_2 ::= __kest_ignore_skip \"d\";\n"
            "nt __kest_ignored_atom_3 ::= __kest_ignore_skip T;\n"
            "nt __kest_scope_entry ::= __kest_ignored_atom_3 __kest_ignore_skip;\n");
}

TEST(KestIgnore, ScopeLocalIgnoreLanguage) {
  // The root ignores spaces, the sub-grammar ignores nothing: spaces may come
  // before and after each root atom (the sub-grammar counts as one), never
  // inside the sub-grammar.
  const NamedGrammar g = lower_ok("start s; ignore WS; t WS ::= ' '; nt s ::= 'a' inner 'b';"
                                  "g inner ::= { start x; nt x ::= 'c' 'd'; };");
  const testing::Lang lang = testing::NamedOracle(g, 8).start();
  for (const char* in : {"acdb", " acdb", "a cdb", "acd b", "acdb ", "  a  cdb"}) {
    EXPECT_TRUE(lang.contains(in)) << '"' << in << '"';
  }
  for (const char* out : {"ac db", "acb", " ", "acdbb"}) EXPECT_FALSE(lang.contains(out)) << '"' << out << '"';
}

TEST(KestLexerGroups, GroupMayNameOnlyLocalTerminals) {
  const char* members[] = {"X", "I", "aux"};
  for (const char* member : members) {
    const std::string text = std::string("start s; lexer group L ::= ") + member +
                             "; nt s ::= X I; nt X ::= 'x'; internal t I ::= 'i';" + kAux;
    EXPECT_EQ(lower_error(text), std::string("lexer group in grammar references non-local or non-emitting terminal '") +
                                     member + "'");
  }
  auto ext = from_kest_with_external_terminals(
      "kest 1; start s; extern token e; nt s = e; g aux = { start z; nt z = eps; };"
      "pragma kestrix { lexer group L = e; }",
      {{"e", {1}}});
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.error(), "lexer group in grammar references non-local or non-emitting terminal 'e'");
  // A single-scope text does not check its groups.
  EXPECT_EQ(lower_ok("start s; lexer group L ::= s; nt s ::= 'x';").terminal_lexer_partitions, (StrMap{{"s", "L"}}));
}

TEST(KestLexerGroups, PartitionNamesPerScope) {
  const NamedGrammar g = lower_ok(
      "start s; lexer group L ::= A; lexer group __kest_subgrammar_2_lexer_L ::= B;"
      "t A ::= 'a'; t B ::= 'b'; nt s ::= A B one two;"
      "g one ::= { start x; nt x ::= eps; };"
      "g two ::= { start y; lexer group L ::= C; t C ::= 'c'; nt y ::= C; };");
  EXPECT_EQ(g.terminal_lexer_partitions, (StrMap{{"A", "L"},
                                                 {"B", "__kest_subgrammar_2_lexer_L"},
                                                 {"__kest_subgrammar_2_C", "__kest_subgrammar_2_lexer_L_1"}}));
  EXPECT_FALSE(g.default_lexer_partition.has_value());
}

TEST(KestLexerGroups, CatchAllPromotesInlineAtoms) {
  EXPECT_EQ(lowered_text("start s; lexer group D ::= *; lexer group K ::= 'a'; t x ::= 'x';"
                         "nt s ::= 'a' [0-9] 'a' (('a' - 'b') x) ('a' - y); nt y ::= 'y';" +
                         std::string(kAux)),
            "start __kest_scope_entry;\n"
            "lexer group D ::= __kest_lexer_atom_1, __kest_lexer_atom_2, __kest_lexer_atom_3, x;\n"
            "lexer group K ::= __kest_lexer_atom;\n"
            "\n"
            "nt __kest_subgrammar_1_z ::= eps;\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_z;\n"
            "nt aux ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "t x ::= \"x\";\n"
            "nt s ::= __kest_lexer_atom __kest_lexer_atom_1 __kest_lexer_atom (__kest_lexer_atom_2 x) "
            "(__kest_lexer_atom - y);\n"
            "nt y ::= __kest_lexer_atom_3;\n"
            "t __kest_lexer_atom ::= \"a\";\n"
            "t __kest_lexer_atom_1 ::= [0-9];\n"
            "t __kest_lexer_atom_2 ::= \"a\" - \"b\";\n"
            "t __kest_lexer_atom_3 ::= \"y\";\n"
            "nt __kest_scope_entry ::= s;\n");
}

TEST(KestLexerGroups, OverlappingPartitionsMerge) {
  // Both sub-grammars put the same terminal language into their own group.
  const NamedGrammar same_language = lower_ok(
      "start s; nt s ::= one two;"
      "g one ::= { start x; lexer group G ::= WS; t WS ::= ' '+; nt x ::= WS; };"
      "g two ::= { start y; lexer group H ::= SP, T; t SP ::= ' '+; t T ::= 't'; nt y ::= SP T; };");
  EXPECT_EQ(same_language.terminal_lexer_partitions, (StrMap{{"__kest_subgrammar_1_WS", "__kest_subgrammar_1_lexer_G"},
                                                             {"__kest_subgrammar_2_SP", "__kest_subgrammar_1_lexer_G"},
                                                             {"__kest_subgrammar_2_T", "__kest_subgrammar_1_lexer_G"}}));
  // The same literal in two groups, and a terminal no group names.
  const NamedGrammar same_literal = lower_ok(
      "start s; lexer group R ::= ','; t Free ::= 'f'; nt s ::= ',' Free one;"
      "g one ::= { start x; lexer group A ::= ',', ';'; nt x ::= ',' ';'; };");
  EXPECT_EQ(same_literal.literal_lexer_partitions, (StrMap{{",", "R"}, {";", "R"}}));
  EXPECT_TRUE(same_literal.terminal_lexer_partitions.empty());
}

TEST(KestFlatten, EmissionOrderAndNames) {
  EXPECT_EQ(lowered_text("start s; nt s ::= inner; g inner ::= { start x; nt x ::= 'a'; };"),
            "start __kest_scope_entry;\n"
            "\n"
            "nt __kest_subgrammar_1_x ::= \"a\";\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_x;\n"
            "nt inner ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "nt s ::= inner;\n"
            "nt __kest_scope_entry ::= s;\n");
  // Pre-order scope ids: a nested sub-grammar is numbered before the next
  // sibling. A root name that takes a generated name pushes it to a suffix.
  EXPECT_EQ(lowered_text("start __kest_scope_entry; nt __kest_scope_entry ::= a b; nt __kest_subgrammar_3_x ::= eps;"
                         "g a ::= { start x; nt x ::= c; g c ::= { start x; nt x ::= eps; }; };"
                         "g b ::= { start x; nt x ::= eps; };"),
            "start __kest_scope_entry_1;\n"
            "\n"
            "nt __kest_subgrammar_2_x ::= eps;\n"
            "nt __kest_subgrammar_2___kest_scope_entry ::= __kest_subgrammar_2_x;\n"
            "nt __kest_subgrammar_1_c ::= __kest_subgrammar_2___kest_scope_entry;\n"
            "nt __kest_subgrammar_1_x ::= __kest_subgrammar_1_c;\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_x;\n"
            "nt a ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "nt __kest_subgrammar_3_x_1 ::= eps;\n"
            "nt __kest_subgrammar_3___kest_scope_entry ::= __kest_subgrammar_3_x_1;\n"
            "nt b ::= __kest_subgrammar_3___kest_scope_entry;\n"
            "nt __kest_scope_entry ::= a b;\n"
            "nt __kest_subgrammar_3_x ::= eps;\n"
            "nt __kest_scope_entry_1 ::= __kest_scope_entry;\n");
}

TEST(KestFlatten, Failures) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"start s; nt s ::= inner; nt r ::= 'r'; g inner ::= { start x; nt x ::= r; };",
       "definition 'r' is not visible in grammar::inner; definitions are scope-local"},
      // A fault inside a sub-grammar is reported before one in its parent.
      {"start s; nt s ::= inner gone; g inner ::= { start x; nt x ::= r; };",
       "definition 'r' is not visible in grammar::inner; definitions are scope-local"},
      {"start s; nt s ::= inner gone; g inner ::= { start x; nt x ::= 'a'; };",
       "definition 'gone' is not visible in grammar; definitions are scope-local"},
      // The root's own checks come before any sub-grammar.
      {"start s; nt s ::= 'a'; t s ::= 'b'; g inner ::= { start q; };", "definition 's' has conflicting kinds in grammar"},
  };
  for (const auto& row : rows) EXPECT_EQ(lower_error(row.text), row.message) << row.text;
}

TEST(KestFlatten, ExternGrammarPlaceholders) {
  auto root = parse_kest_scope("start s; nt s ::= G inner; extern grammar G;"
                               "g inner ::= { start x; nt x ::= G; extern grammar G; };");
  ASSERT_TRUE(root.ok());
  auto lowered = lower_parsed_grammar(*root, {{"G", 5}, {"inner::G", 9}});
  ASSERT_TRUE(lowered.ok()) << lowered.error();
  EXPECT_EQ(lowered->external_subgrammars,
            (std::vector<ExternalSubgrammarPlaceholder>{{"G", 5}, {"inner::G", 9}}));
  EXPECT_EQ(to_kest(lowered->grammar),
            "start __kest_scope_entry;\n"
            "\n"
            "t G ::= @token(5);\n"
            "t __kest_subgrammar_1_G ::= @token(9);\n"
            "nt __kest_subgrammar_1_x ::= __kest_subgrammar_1_G;\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_x;\n"
            "nt inner ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "nt s ::= G inner;\n"
            "nt __kest_scope_entry ::= s;\n");
  auto missing = lower_parsed_grammar(*root, {{"G", 5}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "external subgrammar 'inner::G' has no allocated placeholder token");
}

TEST(KestLower, SingleScopePassesThrough) {
  const NamedGrammar g = lower_ok("start s; lexer group D ::= *; lexer group L ::= @literals; nt s ::= 'a' T; t T ::= 'b';");
  EXPECT_EQ(g.start, "s");
  ASSERT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(g.rules[0].name, "s");
  EXPECT_EQ(g.rules[1].name, "T");
  EXPECT_EQ(g.default_lexer_partition, std::optional<std::string>("D"));
  EXPECT_EQ(g.literal_lexer_partitions, (StrMap{{"a", "L"}}));
  EXPECT_FALSE(has_rule(g, "__kest_scope_entry"));

  const NamedGrammar flat = lower_ok("start s; lexer group D ::= *; nt s ::= T; t T ::= 'b';" + std::string(kAux));
  EXPECT_EQ(flat.start, "__kest_scope_entry");
  EXPECT_FALSE(flat.default_lexer_partition.has_value());
  EXPECT_EQ(flat.terminal_lexer_partitions, (StrMap{{"T", "D"}}));
  EXPECT_EQ(flat.rules.front().name, "__kest_subgrammar_1_z");
}

}  // namespace
}  // namespace kestrix::grammar::kest
