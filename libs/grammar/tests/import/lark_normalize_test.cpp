#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/lark.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "tests/oracle.h"
#include "tests/support/env_guard.h"

namespace kestrix::grammar::lark {
namespace {

using G = GrammarExpr;
using grammar::testing::ScopedEnv;

NamedGrammar read_ok(const std::string& text) {
  auto r = parse_lark_to_named_uncompressed(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : NamedGrammar{};
}

std::string read_error(const std::string& text) {
  auto r = parse_lark_to_named_uncompressed(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

struct RuleView {
  std::string name;
  bool is_terminal;
  bool is_internal;
  friend bool operator==(const RuleView&, const RuleView&) = default;
};
std::ostream& operator<<(std::ostream& os, const RuleView& r) {
  return os << r.name << (r.is_terminal ? (r.is_internal ? " (internal terminal)" : " (terminal)") : "");
}

std::vector<RuleView> view(const NamedGrammar& g) {
  std::vector<RuleView> out;
  for (const auto& r : g.rules) out.push_back({r.name, r.is_terminal, r.is_terminal && r.is_internal});
  return out;
}

// A chain of `n` composite terminals T0..T{n-1}, each "a" then the next or a
// "b", ending in the leaf L; the rule s uses T0. The chain is right-linear,
// so a web of 32 or more composites compiles to one automaton.
std::string terminal_chain(std::size_t n) {
  std::string text = "s: T0\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string next = i + 1 < n ? fmt::format("T{}", i + 1) : "L";
    text += fmt::format("T{}: \"a\" {} | \"b\"\n", i, next);
  }
  text += "L: \"c\"\n";
  return text;
}

TEST(LarkNormalize, ErrorMessages) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"start: A\n", "unknown Lark rule reference A"},
      // Members of a sequence are visited from the last to the first.
      {"start: x Y\n", "unknown Lark rule reference Y"},
      {"start: A\nA: B\n", "terminal rule A references undefined rule B"},
      {"start: A\nA: b\nb: \"x\"\n", "terminal rule A references nonterminal b"},
      // The ignore terminal counts as a terminal.
      {"%ignore b\nstart: \"x\"\nb: \"y\"\n", "terminal rule __IGNORE references nonterminal b"},
      {"start: A\nA: B\nB: A\n", "cyclic Lark terminal definition involving A"},
      {"start: B\nB: \"x\" C\nC: \"y\" | B\n", "cyclic Lark terminal definition involving B"},
      {"start: X\nX: A\nA: B\nB: A\n", "cyclic Lark terminal definition involving A"},
      {"start: A\nA: \"x\" A?\n", "cyclic Lark terminal definition involving A"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.message) << row.text;
}

TEST(LarkNormalize, TerminalStartGetsAWrapper) {
  const NamedGrammar g = read_ok("NUMBER: /[0-9]+/\n");
  EXPECT_EQ(g.start, "start");
  EXPECT_EQ(view(g), (std::vector<RuleView>{{"start", true, false}, {"NUMBER", true, true}}));
  EXPECT_EQ(g.rules[0].expr, G::ref("NUMBER"));
}

TEST(LarkNormalize, MarksInternalTerminalsAndDropsUnusedOnes) {
  const NamedGrammar g = read_ok(
      "%ignore WS\n"
      "start: A b\n"
      "b: \"q\" | B\n"
      "A: B \"x\"\n"
      "B: \"y\"\n"
      "C: D\n"
      "D: \"z\"\n"
      "WS: SP\n"
      "SP: \" \"\n");
  EXPECT_EQ(view(g), (std::vector<RuleView>{{"start", false, false},
                                            {"b", false, false},
                                            {"A", true, false},
                                            {"B", true, false},
                                            {"WS", true, true},
                                            {"SP", true, true},
                                            {"__IGNORE", true, false}}));
}

TEST(LarkNormalize, LargeTerminalWebsCompileToOneAutomaton) {
  constexpr std::size_t kLen = 6;
  const std::string alphabet = "abc";
  for (std::size_t composites : {30u, 31u, 32u}) {
    SCOPED_TRACE(composites);
    const std::string text = terminal_chain(composites);
    auto plain = assemble_lark_named(text);
    ASSERT_TRUE(plain.ok());
    const grammar::testing::Lang expected = grammar::testing::NamedOracle(plain.value(), kLen).start();

    const NamedGrammar g = read_ok(text);
    // T0 reaches itself, the other composites and L.
    const bool compiled = composites + 1 > kMaxUncompiledTerminalWeb && composites >= kLeastCompositeTerminals;
    ASSERT_FALSE(g.rules.empty());
    const auto root = std::find_if(g.rules.begin(), g.rules.end(), [](const NamedRule& r) { return r.name == "T0"; });
    ASSERT_NE(root, g.rules.end());
    EXPECT_EQ(root->expr.kind() == G::Kind::LexerDfa, compiled);
    // The terminals only the compiled root reached are gone.
    EXPECT_EQ(g.rules.size(), compiled ? 2u : composites + 2);

    auto lowered = lower(g);
    ASSERT_TRUE(lowered.ok()) << lowered.error().message();
    EXPECT_EQ(grammar::testing::flat_language(lowered.value(), alphabet, kLen), expected);
  }
}

TEST(LarkNormalize, TerminalsAnotherRootReachesSurviveCompilation) {
  // T5 is a root of its own: it stays (not internal) and keeps what it
  // reaches, while T1..T4 go with the compiled web of T0.
  const std::string text = terminal_chain(32) + "u: T5\n";
  const NamedGrammar g = read_ok(text);
  std::vector<std::string> names;
  for (const auto& r : g.rules) names.push_back(r.name);
  std::vector<std::string> expected = {"s", "T0"};
  for (int i = 5; i < 32; ++i) expected.push_back(fmt::format("T{}", i));
  expected.push_back("L");
  expected.push_back("u");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(g.rules[1].expr.kind(), G::Kind::LexerDfa);
  EXPECT_FALSE(g.rules[2].is_internal);
  EXPECT_TRUE(g.rules[3].is_internal);
}

TEST(LarkNormalize, ProfileLineOnlyWhenARootCompiled) {
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", std::nullopt);
  ::testing::internal::CaptureStderr();
  read_ok(terminal_chain(31));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  read_ok(terminal_chain(32));
  const std::string line = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "[kestrix/profile][lark_terminal_graph] roots=1 compiled=1 dfa_states=";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  EXPECT_GT(std::stoul(line.substr(prefix.size())), 0u);
  EXPECT_EQ(line.back(), '\n');
}

TEST(LarkNormalize, HelpersWalkInTheirStatedOrder) {
  const G e = G::sequence({G::ref("a"), G::choice({G::ref("b"), G::ref("c")}),
                           G::subtract(G::ref("d"), G::ref("e")), G::ref("a")});
  EXPECT_EQ(lark_ref_names(e), (std::vector<std::string_view>{"a", "e", "d", "c", "b", "a"}));

  NamedGrammar g;
  g.start = "s";
  g.rules = {{"A", G::sequence({G::ref("B"), G::ref("C"), G::ref("B")}), true, false},
             {"B", G::ref("C"), true, false},
             {"C", G::literal("c"), true, false},
             {"D", G::ref("A"), true, false}};
  const auto index = LarkTerminalGraphIndex::build(g);
  EXPECT_EQ(index.terminal_refs.at("A"), (std::vector<std::string_view>{"B", "C"}));
  EXPECT_TRUE(index.terminal_refs.at("C").empty());
  EXPECT_EQ(reachable_lark_terminal_rules(index, "A"), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(reachable_lark_terminal_rules(index, "D"), (std::set<std::string>{"A", "B", "C", "D"}));
}

// 32 right-linear rules r0..r31: large enough for the whole-grammar
// compression that parse_lark_to_named applies.
std::string right_linear_rules() {
  std::string text = "start: r0\n";
  for (int i = 0; i < 32; ++i) text += fmt::format("r{}: \"a\" r{} | \"b\"\n", i, i + 1 < 32 ? i + 1 : 0);
  return text;
}

TEST(LarkEntry, RightLinearCompressionSwitch) {
  const std::string text = right_linear_rules();
  const auto compressed = [&] {
    auto r = parse_lark_to_named(text);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return false;
    for (const auto& rule : r.value().rules)
      if (rule.expr.kind() == G::Kind::ExprNFA) return true;
    return false;
  };
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true}, {"1", true}, {"yes", true}, {"disable", true},
      {"OFF", false},       {" no ", false}, {"", false},  {"false", false},
  };
  for (const auto& [value, on] : rows) {
    ScopedEnv env("KESTRIX_ENABLE_RIGHT_LINEAR_COMPRESSION", value);
    EXPECT_EQ(compressed(), on) << value.value_or("(unset)");
  }
}

TEST(LarkEntry, ErrorsPassThrough) {
  auto r = parse_lark_to_named("start: A\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unknown Lark rule reference A");
}

}  // namespace
}  // namespace kestrix::grammar::lark
