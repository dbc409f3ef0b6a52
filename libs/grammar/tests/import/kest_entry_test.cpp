#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/kest_writer.h"

namespace kestrix::grammar::kest {
namespace {

using G = GrammarExpr;
using Ids = std::vector<std::uint32_t>;

template <class T>
std::string error_of(const base::Result<T>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error();
}

// A chain of sub-grammars "a" nesting `depth` scopes below the root; the
// innermost scope holds `innermost` (declarations and a start).
std::string nested_text(std::size_t depth, const std::string& innermost) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "start x; nt x ::= a; g a ::= { ";
  text += innermost;
  for (std::size_t i = 0; i < depth; ++i) text += " };";
  return text;
}

std::string qualified(std::size_t depth, const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "a::";
  return out + name;
}

NamedGrammar child_grammar() {
  NamedGrammar g;
  g.rules.push_back(NamedRule{"Y", G::literal("y"), true, false});
  g.start = "Y";
  return g;
}

TEST(KestEntry, FromKestReadsBothForms) {
  auto legacy = from_kest("start s; nt s ::= 'a';");
  auto v1 = from_kest("kest 1; start s; nt s = 'a';");
  ASSERT_TRUE(legacy.ok() && v1.ok());
  EXPECT_EQ(to_kest(*legacy), to_kest(*v1));
  // Reader failures pass through unchanged.
  EXPECT_EQ(error_of(from_kest("kest 2; start s;")),
            "unsupported or malformed KEST version header: kest 2; only kest 1; is supported");
}

TEST(KestEntry, ExactTokenBindingFailures) {
  const std::string inner = "kest 1; start s; nt s = inner; g inner = { start x; extern token x; };";
  const std::string two = "kest 1; start s; nt s = 'a';";
  struct Row {
    std::string text;
    std::vector<ExactTokenBinding> bindings;
    std::string message;
  } rows[] = {
      {"kest 1; start s; extern token t; nt s = t;", {},
       "KEST declares external terminal \"t\", but no exact-token binding was supplied"},
      {inner, {}, "KEST declares external terminal \"inner::x\", but no exact-token binding was supplied"},
      {inner, {{"x", {1}}}, "exact-token binding was supplied for unknown external terminal \"x\""},
      {two, {{"b", {1}}, {"a", {2}}}, "exact-token binding was supplied for unknown external terminal \"a\""},
      {two, {{"a", {1}}, {"a", {2}}}, "external terminal binding \"a\" was supplied more than once"},
      {two, {{"a", {}}}, "external terminal binding \"a\" must contain at least one token ID"},
      {two, {{"a", {3, 3}}}, "external terminal binding \"a\" contains a duplicate token ID"},
      {"kest 1; start s; extern token t; extern token t; nt s = t;", {{"t", {1}}},
       "external terminal \"t\" is declared more than once"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(from_kest_with_external_terminals(row.text, row.bindings)), row.message) << row.text;
  }
}

TEST(KestEntry, ExactTokenIdsAreSorted) {
  auto g = from_kest_with_external_terminals(
      "kest 1; start s; nt s = inner; g inner = { start x; extern token x; };", {{"inner::x", {7, 3}}});
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(to_kest(*g),
            "start __kest_scope_entry;\n"
            "\n"
            "nt __kest_subgrammar_1_x ::= @token(3) | @token(7);\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_x;\n"
            "nt inner ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "nt s ::= inner;\n"
            "nt __kest_scope_entry ::= s;\n");
}

TEST(KestEntry, ExternGrammarsNeedTheirOwnEntryPoint) {
  EXPECT_EQ(error_of(from_kest("start s; nt s ::= a; g a ::= { start x; nt x ::= b; g b ::= { start y; nt y ::= G;"
                               "extern grammar G; }; };")),
            "external subgrammars require from_kest_with_external_subgrammars and explicit bindings");
}

TEST(KestEntry, PlaceholderIds) {
  const std::string three = "start s; nt s ::= A B C; extern grammar A; extern grammar B; extern grammar C;";
  const std::string one = "start s; nt s ::= A; extern grammar A;";
  const std::string two = "start s; nt s ::= A B; extern grammar A; extern grammar B;";
  const std::uint32_t max = 4294967295u;
  struct Row {
    std::string text;
    std::uint32_t first;
    Ids reserved;
    std::vector<ExternalSubgrammarPlaceholder> placeholders;
  } rows[] = {
      {three, 10, {13, 10, 11}, {{"A", 12}, {"B", 14}, {"C", 15}}},
      {one, max, {}, {{"A", max}}},
      {"start s; nt s ::= 'a';", 0, {1, 2}, {}},
      // Ids the text uses itself are reserved too.
      {"start s; nt s ::= @token(12) A; extern grammar A;", 12, {}, {{"A", 13}}},
      {"start s; nt s ::= inner; g inner ::= { start x; nt x ::= G; extern grammar G; };", 0, {},
       {{"inner::G", 0}}},
  };
  for (const auto& row : rows) {
    auto r = from_kest_with_bindings_and_external_subgrammars(row.text, row.first, row.reserved, {});
    ASSERT_TRUE(r.ok()) << row.text << ": " << r.error();
    EXPECT_EQ(r->external_subgrammars, row.placeholders) << row.text;
  }
  auto bound = from_kest_with_bindings_and_external_subgrammars(
      "kest 1; start s; extern token t; extern grammar A; nt s = t A;", 20, Ids{}, {{"t", {21, 20}}});
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(bound->external_subgrammars, (std::vector<ExternalSubgrammarPlaceholder>{{"A", 22}}));

  EXPECT_EQ(error_of(from_kest_with_bindings_and_external_subgrammars(two, max, Ids{}, {})),
            "no token ID is available for another external subgrammar placeholder");
  EXPECT_EQ(error_of(from_kest_with_bindings_and_external_subgrammars(one, max - 1, Ids{max - 1, max}, {})),
            "no token ID is available for an external subgrammar placeholder");
}

TEST(KestEntry, NextFreeTokenId) {
  const std::set<std::uint32_t> reserved{3, 4, 6};
  EXPECT_EQ(next_free_token_id(reserved, 3).value(), 5u);
  EXPECT_EQ(next_free_token_id(reserved, 6).value(), 7u);
  EXPECT_EQ(next_free_token_id(reserved, 0).value(), 0u);
}

TEST(KestEntry, InlineSubgrammarBindings) {
  const std::string text = "start s; nt s ::= G inner; extern grammar G;"
                           "g inner ::= { start x; nt x ::= H; extern grammar H; };";
  auto g = from_kest_with_named_subgrammars_and_external_terminals(
      text, {{"inner::H", child_grammar()}, {"G", child_grammar()}}, {});
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(to_kest(*g),
            "start __kest_scope_entry;\n"
            "\n"
            "t __kest_subgrammar_1_Y ::= \"y\";\n"
            "nt __kest_subgrammar_1___kest_scope_entry ::= __kest_subgrammar_1_Y;\n"
            "nt G ::= __kest_subgrammar_1___kest_scope_entry;\n"
            "t __kest_subgrammar_3_Y ::= \"y\";\n"
            "nt __kest_subgrammar_3___kest_scope_entry ::= __kest_subgrammar_3_Y;\n"
            "nt __kest_subgrammar_2_H ::= __kest_subgrammar_3___kest_scope_entry;\n"
            "nt __kest_subgrammar_2_x ::= __kest_subgrammar_2_H;\n"
            "nt __kest_subgrammar_2___kest_scope_entry ::= __kest_subgrammar_2_x;\n"
            "nt inner ::= __kest_subgrammar_2___kest_scope_entry;\n"
            "nt s ::= G inner;\n"
            "nt __kest_scope_entry ::= s;\n");

  using Bindings = std::vector<NamedSubgrammarBinding>;
  struct Row {
    Bindings bindings;
    std::string message;
  } rows[] = {
      {{{"G", child_grammar()}, {"G", child_grammar()}}, "inline subgrammar binding \"G\" was supplied more than once"},
      {{{"G", child_grammar()}}, "external subgrammar \"inner::H\" has no inline binding"},
      {{{"G", child_grammar()}, {"inner::H", child_grammar()}, {"Z", child_grammar()}, {"K", child_grammar()}},
       "inline subgrammar binding \"K\" did not match any external grammar occurrence"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(from_kest_with_named_subgrammars_and_external_terminals(text, row.bindings, {})), row.message);
  }
}

TEST(KestEntry, InlineSubgrammarDepthLimit) {
  const std::string extern_decl = "start x; nt x ::= E; extern grammar E;";
  const auto bind_at = [&](std::size_t depth) {
    return from_kest_with_named_subgrammars_and_external_terminals(
        nested_text(depth, extern_decl), {{qualified(depth, "E"), child_grammar()}}, {});
  };
  // The bound grammar enters one level below its declaration.
  auto at63 = bind_at(63);
  EXPECT_TRUE(at63.ok()) << at63.error();
  EXPECT_EQ(error_of(bind_at(64)), "inline subgrammar nesting exceeded the maximum supported depth");
  // A tree that nests too deep by itself fails the same way.
  EXPECT_TRUE(from_kest_with_named_subgrammars_and_external_terminals(
                  nested_text(64, "start x; nt x ::= eps;"), {}, {}).ok());
  EXPECT_EQ(error_of(from_kest_with_named_subgrammars_and_external_terminals(nested_text(65, "start x; nt x ::= eps;"),
                                                                            {}, {})),
            "inline subgrammar nesting exceeded the maximum supported depth");
}

TEST(KestEntry, BoundGrammarDepthIsChecked) {
  // A caller's grammar enters the lowering's recursive walks like text does,
  // so it gets the same depth bound instead of exhausting the stack.
  G deep = G::literal("y");
  for (int i = 0; i < 2000; ++i) deep = G::group(std::move(deep));
  NamedGrammar child = child_grammar();
  child.rules.push_back(NamedRule{"D", std::move(deep), true, false});
  EXPECT_EQ(error_of(from_kest_with_named_subgrammars_and_external_terminals("start s; nt s ::= G; extern grammar G;",
                                                                            {{"G", child}}, {})),
            "grammar expression nesting exceeds 512 levels in rule D");
}

TEST(KestEntry, ExternalDeclarations) {
  auto d = external_declarations(
      "kest 1; start s; nt s = a inner H c; extern token a;"
      "g inner = { start x; extern token b; extern grammar G; nt x = b G; };"
      "extern grammar H; extern token c;");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->external_terminals, (std::vector<std::string>{"a", "c", "inner::b"}));
  EXPECT_EQ(d->external_subgrammars, (std::vector<std::string>{"inner::G", "H"}));
  EXPECT_EQ(error_of(external_declarations(
                "kest 1; start s; nt s = inner; g inner = { start x; nt x = 'a'; extern token x; };")),
            "duplicate definition 'x' in grammar::inner");
}

TEST(KestEntry, SpecialTokenIds) {
  EXPECT_EQ(special_token_ids("start s; nt s ::= @token(5) (@token(2) | @token(5))*;").value(), (Ids{2, 5}));
  EXPECT_EQ(special_token_ids("kest 1; start s; extern token t; nt s = t;").value(), Ids{});
}

}  // namespace
}  // namespace kestrix::grammar::kest
