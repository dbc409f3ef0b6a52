#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/kest_scope.h"

namespace kestrix::grammar::kest {
namespace {

using G = GrammarExpr;

ParsedKestScope parse_ok(const std::string& text) {
  auto r = parse_kest_scope(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ParsedKestScope{};
}

// Resolves every scope of the tree, as listing extern declarations does.
std::string resolve_error(const std::string& text) {
  const auto scope = parse_ok(text);
  auto r = validate_scope_for_v1_format(scope, "grammar");
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

TEST(KestScope, SymbolKindFailures) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"start a; nt a ::= x; t a ::= 'y';", "definition 'a' has conflicting kinds in grammar"},
      {"start a; t a ::= 'y'; internal t a ::= 'z';", "definition 'a' has conflicting kinds in grammar"},
      {"kest 1; start a; nt a = x; extern token a;", "duplicate definition 'a' in grammar"},
      {"kest 1; start a; extern token a; extern token a;", "duplicate definition 'a' in grammar"},
      {"start a; nt a ::= x; g a ::= { start z; nt z ::= eps; };",
       "subgrammar 'a' conflicts with another definition in grammar"},
      {"kest 1; start a; nt a = e; extern token e; extern grammar e;",
       "subgrammar 'e' conflicts with another definition in grammar"},
      {"kest 1; start s; extern token e; nt s = w; t w = 'x' e;",
       "external terminal 'e' cannot be referenced from terminal body 'w' in grammar"},
      {"kest 1; start s; extern token e; nt s = w; internal t w = ('x' | e)*;",
       "external terminal 'e' cannot be referenced from terminal body 'w' in grammar"},
      {"start s; nt x ::= inner; g inner ::= { start s; nt s ::= 'a'; };",
       "start 's' is not defined in grammar; definitions are scope-local"},
      {"start s; nt s ::= inner; g inner ::= { start s; nt q ::= 'a'; };",
       "start 's' is not defined in grammar::inner; definitions are scope-local"},
      {"start s; nt s ::= inner; g inner ::= { start x; nt x ::= d; g d ::= { start y; nt z ::= eps; }; };",
       "start 'y' is not defined in grammar::inner::d; definitions are scope-local"},
      {"start i; internal t i ::= 'x';", "start 'i' in grammar is an internal terminal"},
  };
  for (const auto& row : rows) EXPECT_EQ(resolve_error(row.text), row.message) << row.text;
}

TEST(KestScope, AcceptedDeclarations) {
  const char* texts[] = {
      "start a; nt a ::= x; nt a ::= y;",                          // same name, same kind
      "kest 1; start s; extern token e; nt s = e 'x';",            // parser rules may use extern tokens
      "kest 1; start e; extern token e;",                          // start on an extern token
      "start g1; g g1 ::= { start z; nt z ::= eps; };",            // start on a sub-grammar
      "start T; t T ::= 'x';",                                     // start on a terminal
  };
  for (const char* text : texts) {
    const auto scope = parse_ok(text);
    auto kinds = scope_symbol_kinds(scope, "grammar");
    EXPECT_TRUE(kinds.ok()) << text << ": " << (kinds.ok() ? "" : kinds.error());
  }
  const auto scope = parse_ok("start a; nt a ::= x; nt a ::= y;");
  const auto kinds = scope_symbol_kinds(scope, "grammar");
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds->size(), 1u);
  EXPECT_EQ(named_grammar_for_scope(scope).rules.size(), 2u);
}

TEST(KestScope, ViewExpandsLiteralsOverParserRulesOnly) {
  const auto scope = parse_ok(
      "start s; lexer group L ::= 'a', @literals; lexer group K ::= T, \"z\"; lexer group D ::= *;"
      "nt s ::= 'a' 'b' | ('c' - 'd') | T; t T ::= 'e'; g sub ::= { start q; nt q ::= 'f'; };");
  const NamedGrammar view = named_grammar_for_scope(scope);
  const std::map<std::string, std::string> literals{{"a", "L"}, {"b", "L"}, {"z", "K"}};
  EXPECT_EQ(view.literal_lexer_partitions, literals);
  EXPECT_EQ(view.terminal_lexer_partitions, (std::map<std::string, std::string>{{"T", "K"}}));
  EXPECT_EQ(view.default_lexer_partition, std::optional<std::string>("D"));
  EXPECT_EQ(view.start, "s");
  EXPECT_EQ(view.rules.size(), 2u);  // the sub-grammar's rules stay in its own scope
}

TEST(KestScope, ExternTokenRules) {
  const std::vector<ParsedExternalTerminal> externs{{"one", {9}}, {"two", {3, 7}}};
  const auto rules = external_terminal_rules(externs);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "one");
  EXPECT_EQ(rules[0].expr, G::special_token(9));
  EXPECT_FALSE(rules[0].is_terminal);
  EXPECT_EQ(rules[1].expr, G::choice({G::special_token(3), G::special_token(7)}));

  auto scope = parse_ok("kest 1; start s; extern token x; nt s = x;");
  scope.external_terminals[0].token_ids = {4};
  const auto view = named_grammar_for_scope(scope);
  ASSERT_EQ(view.rules.size(), 2u);
  EXPECT_EQ(view.rules[1].name, "x");
  EXPECT_EQ(view.rules[1].expr, G::special_token(4));
}

TEST(KestScope, FreshLocalNames) {
  NamePool names{"x", "x_1", "x_3"};
  EXPECT_EQ(fresh_local_name(names, "x"), "x_2");
  EXPECT_EQ(fresh_local_name(names, "x"), "x_4");
  EXPECT_EQ(fresh_local_name(names, "y"), "y");
  EXPECT_EQ(fresh_local_name(names, "y"), "y_1");
  EXPECT_TRUE(names.contains("x_2") && names.contains("y_1"));
  // A name taken after suffixes were handed out is still skipped.
  names.insert("x_5");
  EXPECT_EQ(fresh_local_name(names, "x"), "x_6");
  EXPECT_FALSE(names.insert("x_6"));
}

TEST(KestScope, ContainsRefLooksEverywhere) {
  const auto scope = parse_ok(
      "start s; nt s ::= ',' ~ ( a b? ); nt t ::= (x - y)+ & z; fa f ::= { start 0; accept 1; 0 -- q --> 1; };");
  EXPECT_TRUE(grammar_expr_contains_ref(scope.rules[0].expr, "b"));
  EXPECT_FALSE(grammar_expr_contains_ref(scope.rules[0].expr, "s"));
  EXPECT_TRUE(grammar_expr_contains_ref(scope.rules[1].expr, "y"));
  EXPECT_TRUE(grammar_expr_contains_ref(scope.rules[1].expr, "z"));
  EXPECT_TRUE(grammar_expr_contains_ref(scope.rules[2].expr, "q"));
  EXPECT_FALSE(grammar_expr_contains_ref(G::literal("q"), "q"));
}

TEST(KestScope, RewriteRefs) {
  const RenameMap renames{{"a", "A"}, {"q", "Q"}};
  auto bad = rewrite_scope_refs(G::choice({G::ref("a"), G::ref("b")}), renames, "grammar::inner");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "definition 'b' is not visible in grammar::inner; definitions are scope-local");

  EXPECT_EQ(rewrite_scope_refs(G::epsilon(), {}, "grammar").value(), G::epsilon());
  EXPECT_EQ(rewrite_scope_refs(G::literal("b"), {}, "grammar").value(), G::literal("b"));

  const auto scope = parse_ok(
      "start s; nt s ::= (a - 'x') ',' ~+ ( a{2,} ); fa f ::= { start p; accept r; p -- q --> r; };");
  const auto renamed = rewrite_scope_refs(scope.rules[0].expr, renames, "grammar");
  ASSERT_TRUE(renamed.ok());
  const auto again = parse_ok("start s; nt s ::= (A - 'x') ',' ~+ ( A{2,} );");
  EXPECT_EQ(renamed.value(), again.rules[0].expr);

  const auto fa = rewrite_scope_refs(scope.rules[1].expr, renames, "grammar");
  ASSERT_TRUE(fa.ok());
  const auto* nfa = fa->as<gx::Automaton>();
  ASSERT_NE(nfa, nullptr);
  EXPECT_EQ(nfa->nfa->symbols, std::vector<G>{G::ref("Q")});
  EXPECT_FALSE(nfa->nfa->state_names.has_value());
  EXPECT_EQ(nfa->nfa->nfa, scope.rules[1].expr.as<gx::Automaton>()->nfa->nfa);
}

}  // namespace
}  // namespace kestrix::grammar::kest
