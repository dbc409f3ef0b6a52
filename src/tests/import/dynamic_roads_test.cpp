#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/import/dynamic_roads.h"
#include "kestrix/runtime/dynamic_constraint.h"
#include "tests/import/import_test_support.h"

namespace kestrix::import {
namespace {

using glr::table::GlrTableConstruction;
using grammar::GrammarExpr;
using grammar::NamedGrammar;
using runtime::DynamicConstraint;
using testing::nonterminal;
using testing::ScopedEnv;
using testing::terminal;

// Every single byte, id = byte value.
vocab::Vocab byte_vocab() {
  std::vector<vocab::Vocab::Pair> pairs;
  for (std::uint32_t b = 0; b < 256; ++b) pairs.emplace_back(b, vocab::TokenBytes{static_cast<std::uint8_t>(b)});
  return vocab::Vocab(std::move(pairs));
}

bool allows(const runtime::DynamicConstraintState& s, std::uint32_t token) {
  std::vector<std::uint32_t> mask(s.mask_len());
  s.fill_mask(mask);
  return token / 32 < mask.size() && (mask[token / 32] >> (token % 32) & 1u);
}

// Commits every token (each must be allowed by the mask first) and answers
// whether the sequence then accepts.
bool decodes(const DynamicConstraint& dc, const std::vector<std::uint32_t>& tokens) {
  auto s = dc.start();
  for (std::uint32_t t : tokens) {
    if (!allows(s, t)) {
      ADD_FAILURE() << "mask refuses token " << t;
      return false;
    }
    if (!s.commit_token(t).ok()) {
      ADD_FAILURE() << "commit refuses token " << t;
      return false;
    }
  }
  return s.is_accepting();
}

std::vector<std::uint32_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

Reader fixed_reader(NamedGrammar g) {
  return [g](std::string_view) -> base::Fallible<NamedGrammar> { return g; };
}

GrammarExpr automaton_over(GrammarExpr symbol) {
  grammar::ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, std::move(symbol), end);
  b.nfa.states[end].is_accepting = true;
  grammar::ExprNFA nfa = std::move(b).build();
  nfa.emit_direct = true;
  return GrammarExpr::expr_nfa(std::move(nfa));
}

const char* kList = R"(
start: item ("," item)*
item: WORD | NUMBER
WORD: /[a-z]+/
NUMBER: /[0-9]+/
)";

TEST(CompileDynamicFromSource, LarkGrammarDecodesBySampleCommits) {
  const auto v = byte_vocab();
  auto dc = compile_dynamic_from_source(kList, v, GlrTableConstruction::ExperimentalCoreMerged, parse_lark_to_named,
                                        nullptr, {});
  ASSERT_TRUE(dc.ok()) << dc.error().display();
  ASSERT_EQ(dc->alternative_count(), 1u);
  EXPECT_TRUE(decodes(*dc, bytes_of("ab,12,c")));
  EXPECT_FALSE(decodes(*dc, bytes_of("ab,")));
  auto s = dc->start();
  EXPECT_FALSE(allows(s, ','));
  EXPECT_FALSE(s.commit_token(',').ok());
}

TEST(CompileDynamicFromSource, EndTokensMustCloseTheOutput) {
  const auto v = byte_vocab();
  auto dc = compile_dynamic_from_source(kList, v, GlrTableConstruction::ExperimentalCoreMerged, parse_lark_to_named,
                                        nullptr, {300, 299});
  ASSERT_TRUE(dc.ok()) << dc.error().display();
  EXPECT_FALSE(decodes(*dc, bytes_of("ab")));
  auto with_end = bytes_of("ab");
  with_end.push_back(299);
  EXPECT_TRUE(decodes(*dc, with_end));
  with_end.back() = 300;
  EXPECT_TRUE(decodes(*dc, with_end));
}

TEST(CompileDynamicFromSource, SplitAlternativesCompileAndJoin) {
  // s: "<" R ">" | t   t: "[" R "]"   R: an embedded region over WORD.
  // (An alternative that is a bare reference to the region would become a
  // grammar with only a direct-regular automaton, which the LR table build
  // cannot take yet.)
  NamedGrammar g;
  g.rules.push_back(nonterminal(
      "s", GrammarExpr::choice({GrammarExpr::sequence({GrammarExpr::literal("<"), GrammarExpr::ref("R"),
                                                       GrammarExpr::literal(">")}),
                                GrammarExpr::ref("t")})));
  g.rules.push_back(nonterminal(
      "t", GrammarExpr::sequence({GrammarExpr::literal("["), GrammarExpr::ref("R"), GrammarExpr::literal("]")})));
  g.rules.push_back(nonterminal("R", automaton_over(GrammarExpr::ref("WORD"))));
  g.rules.push_back(terminal("WORD", GrammarExpr::pattern("[a-z]+")));
  g.start = "s";
  const auto v = byte_vocab();
  auto dc = compile_dynamic_from_source("", v, GlrTableConstruction::ExperimentalCoreMerged, fixed_reader(g), nullptr,
                                        {});
  ASSERT_TRUE(dc.ok()) << dc.error().display();
  EXPECT_EQ(dc->alternative_count(), 2u);
  EXPECT_TRUE(decodes(*dc, bytes_of("<abc>")));
  EXPECT_TRUE(decodes(*dc, bytes_of("[abc]")));
  EXPECT_FALSE(decodes(*dc, bytes_of("[abc")));
  auto s = dc->start();
  EXPECT_TRUE(allows(s, '<') && allows(s, '['));
  EXPECT_FALSE(allows(s, 'a'));
}

TEST(CompileDynamicFromSource, Failures) {
  // The second alternative cannot be lowered (its region names no rule).
  NamedGrammar second_fails;
  second_fails.rules.push_back(nonterminal("s", GrammarExpr::choice({GrammarExpr::ref("A"), GrammarExpr::ref("R")})));
  second_fails.rules.push_back(nonterminal("R", automaton_over(GrammarExpr::ref("nowhere"))));
  second_fails.rules.push_back(terminal("A", GrammarExpr::literal("a")));
  second_fails.start = "s";
  auto split = dynamic_named_alternatives_from_named(second_fails, nullptr, {});
  ASSERT_TRUE(split.ok());
  ASSERT_EQ(split->size(), 2u);
  ASSERT_TRUE(grammar::lower((*split)[0]).ok());
  auto second_lowering = grammar::lower((*split)[1]);
  ASSERT_FALSE(second_lowering.ok());

  struct Case {
    std::string label;
    std::string source;
    Reader reader;
    base::Error error;
  };
  const std::vector<Case> cases = {
      {"second alternative fails to lower", "", fixed_reader(second_fails),
       base::Error::grammar_parse(second_lowering.error().message())},
      {"reader failure", "start: (", parse_lark_to_named,
       parse_lark_to_named("start: (").error()},
      {"invalid JSON", "{", parse_json_schema_to_named_dynamic, parse_json_schema_to_named_dynamic("{").error()},
  };
  const auto v = byte_vocab();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), base::ErrorKind::GrammarParse);
    auto r = compile_dynamic_from_source(c.source, v, GlrTableConstruction::ExperimentalCoreMerged, c.reader, nullptr,
                                         {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CompileDynamicFromSource, JsonSchemaWithItsTransform) {
  const auto v = byte_vocab();
  const Transform prepare = prepare_json_schema_named;
  auto dc = compile_dynamic_from_source(R"({"type": "array", "items": {"type": "boolean"}})", v,
                                        GlrTableConstruction::ExperimentalCoreMerged,
                                        parse_json_schema_to_named_dynamic, &prepare, {});
  ASSERT_TRUE(dc.ok()) << dc.error().display();
  EXPECT_TRUE(decodes(*dc, bytes_of("[true, false]")));
  EXPECT_FALSE(decodes(*dc, bytes_of("[true, ")));
}

TEST(CompileDynamicFromSource, DynamicTopLine) {
  ScopedEnv top("KESTRIX_PROFILE_DYNAMIC_TOP", "1");
  ::testing::internal::CaptureStderr();
  auto dc = compile_dynamic_from_source(kList, byte_vocab(), GlrTableConstruction::ExperimentalCoreMerged,
                                        parse_lark_to_named, nullptr, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dc.ok()) << dc.error().display();
  const auto lines = testing::lines_starting_with(err, "[kestrix/profile][dynamic_top] ");
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\S+ import_ms=\d+\.\d{3} ast_lower_ms=\d+\.\d{3} )"
                                                    R"(compile_ms=\d+\.\d{3} wrap_ms=\d+\.\d{3} total_ms=\d+\.\d{3})")))
      << lines[0];
}

TEST(DynamicKestRoad, BindingsAndExternGrammarPlaceholders) {
  const auto v = byte_vocab();
  // An exact-token binding decodes through its token id.
  auto bound = dynamic_constraint_from_kest_grammar_with_subgrammars_and_bindings(
      "kest 1; start s; nt s = X 'a'; extern token X;", v, {{"X", {7}}});
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  EXPECT_TRUE(decodes(*bound, {7, 'a'}));
  EXPECT_TRUE(bound->alternative(0).late_grammar_slots.empty());

  // An extern grammar becomes a late-grammar slot on the terminal of its
  // placeholder token, the first id past the vocabulary.
  auto slotted = dynamic_constraint_from_kest_grammar_with_subgrammars_and_bindings(
      "kest 1; start s; nt s = 'a' G; extern grammar G;", v, {});
  ASSERT_TRUE(slotted.ok()) << slotted.error().display();
  const auto& c = slotted->alternative(0);
  ASSERT_EQ(c.late_grammar_slots.size(), 1u);
  EXPECT_EQ(c.late_grammar_slots[0].name, "G");
  std::vector<std::uint32_t> linker_terminals;
  for (const auto& st : c.special_token_terminals)
    if (st.token_id == 256) linker_terminals.push_back(st.terminal_id);
  EXPECT_EQ(linker_terminals, std::vector<std::uint32_t>{c.late_grammar_slots[0].terminal_id});
}

TEST(DynamicKestRoad, ReaderFailuresAreGrammarParse) {
  const auto v = byte_vocab();
  struct Case {
    std::string label;
    std::string source;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> bindings;
  };
  const std::vector<Case> cases = {
      {"syntax", "start s; nt s ::= (;", {}},
      {"unbound extern token", "kest 1; start s; nt s = X; extern token X;", {}},
      {"nested 100000 deep", "start s; nt s ::= " + std::string(100000, '(') + "'a'" + std::string(100000, ')') + ";",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<grammar::kest::ExactTokenBinding> exact;
    for (const auto& [name, ids] : c.bindings) exact.push_back({name, ids});
    auto reader = grammar::kest::from_kest_with_bindings_and_external_subgrammars(c.source, 256, {}, exact);
    ASSERT_FALSE(reader.ok());
    auto r = dynamic_constraint_from_kest_grammar_with_subgrammars_and_bindings(c.source, v, c.bindings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), base::Error::grammar_parse(reader.error()));
  }
}

}  // namespace
}  // namespace kestrix::import
