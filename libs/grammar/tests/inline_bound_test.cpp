#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/inline_single_use.h"
#include "kestrix/grammar/reduction_bound.h"
#include "kestrix/grammar/terminal_passes.h"
#include "support/env_guard.h"
#include "support/flat_recognizer.h"

namespace kestrix::grammar {
namespace {

using testing::flat_grammar;
using testing::brute_language;
using testing::N;
using testing::ScopedEnv;
using testing::T;

// Terminals a..g as ids 0..6.
GrammarDef letters(std::vector<Rule> rules) {
  return flat_grammar({"a", "b", "c", "d", "e", "f", "g"}, std::move(rules));
}

void pre(GrammarDef& g, std::set<std::uint32_t> protected_set = {}) {
  inline_single_use_nonterminals(g, protected_set, g.start);
}

TEST(InlineSingleUse, CandidateConditions) {
  struct Row {
    const char* what;
    std::vector<Rule> rules;
    std::vector<Rule> want;
  } rows[] = {
      {"two rules are never inlined", {Rule{0, {T(0), N(1)}}, Rule{1, {T(1)}}, Rule{1, {T(2)}}},
       {Rule{0, {T(0), N(1)}}, Rule{1, {T(1)}}, Rule{1, {T(2)}}}},
      {"length one is inlined at every use", {Rule{0, {N(1), N(1)}}, Rule{1, {T(1)}}}, {Rule{0, {T(1), T(1)}}}},
      {"unused stays", {Rule{0, {T(0)}}, Rule{1, {T(1), T(2)}}}, {Rule{0, {T(0)}}, Rule{1, {T(1), T(2)}}}},
      {"empty right side stays", {Rule{0, {T(0), N(1)}}, Rule{1, {}}}, {Rule{0, {T(0), N(1)}}, Rule{1, {}}}},
      {"mutual single use is a cycle", {Rule{0, {T(2)}}, Rule{1, {T(0), N(2)}}, Rule{2, {T(1), N(1)}}},
       {Rule{0, {T(2)}}, Rule{1, {T(0), N(2)}}, Rule{2, {T(1), N(1)}}}},
      {"leading pair", {Rule{0, {N(1)}}, Rule{1, {N(2), T(2)}}, Rule{2, {N(1), T(0)}}, Rule{2, {T(1)}}},
       {Rule{0, {N(1)}}, Rule{1, {N(2), T(2)}}, Rule{2, {N(1), T(0)}}, Rule{2, {T(1)}}}},
      {"chain in one rewrite", {Rule{0, {T(3), N(1)}}, Rule{1, {N(2), T(0)}}, Rule{2, {N(3), T(1)}}, Rule{3, {T(2)}}},
       {Rule{0, {T(3), T(2), T(1), T(0)}}}},
      {"a unit used twice in front of a chain keeps its name; the chain lands in its rule",
       {Rule{0, {N(1), T(2), N(1)}}, Rule{1, {N(2)}}, Rule{2, {T(0), N(3)}}, Rule{3, {T(1)}}},
       {Rule{0, {N(1), T(2), N(1)}}, Rule{1, {T(0), T(1)}}}},
      {"a unit used twice in front of a unit is inlined at both uses",
       {Rule{0, {N(1), T(2), N(1)}}, Rule{1, {N(2)}}, Rule{2, {N(3)}}, Rule{3, {T(1)}}},
       {Rule{0, {T(1), T(2), T(1)}}}},
      {"a chain of units each also used elsewhere resolves to its end at every use",
       {Rule{0, {N(1), T(2), N(2), T(3), N(3)}}, Rule{1, {N(2)}}, Rule{2, {N(3)}}, Rule{3, {N(4)}}, Rule{4, {T(0)}},
        Rule{4, {T(1)}}},
       {Rule{0, {N(4), T(2), N(4), T(3), N(4)}}, Rule{4, {T(0)}}, Rule{4, {T(1)}}}},
  };
  for (auto& row : rows) {
    for (const char* disable : {static_cast<const char*>(nullptr), ""}) {
      ScopedEnv env("KESTRIX_DISABLE_INLINE_CANDIDATE_SCC", disable ? std::optional<std::string>(disable) : std::nullopt);
      ScopedEnv validate("KESTRIX_VALIDATE_INLINE_CANDIDATE_SCC", "");
      GrammarDef g = letters(row.rules);
      const auto before = brute_language(g, "abcd", 4);
      pre(g);
      EXPECT_EQ(g.rules, row.want) << row.what;
      EXPECT_EQ(brute_language(g, "abcd", 4), before) << row.what;
    }
  }
}

// Generated grammars hold chains as long as the document (an object with
// many members): the whole chain lands in its head's rule in one rewrite.
TEST(InlineSingleUse, LongChainCollapsesIntoOneRule) {
  constexpr std::uint32_t kLinks = 50000;
  std::vector<Rule> rules;
  for (std::uint32_t i = 0; i < kLinks; ++i) rules.push_back(Rule{i, {T(i % 2), N(i + 1)}});
  rules.push_back(Rule{kLinks, {T(2)}});
  GrammarDef g = letters(std::move(rules));
  pre(g);
  ASSERT_EQ(g.rules.size(), 1u);
  EXPECT_EQ(g.rules[0].lhs, 0u);
  ASSERT_EQ(g.rules[0].rhs.size(), kLinks + 1);
  EXPECT_EQ(g.rules[0].rhs[kLinks - 1], T((kLinks - 1) % 2));
  EXPECT_EQ(g.rules[0].rhs[kLinks], T(2));
}

// A unit rule used at many places in front of a long single-use chain (an
// object with many optional members lowers to such shapes): copying the
// chain to every use would grow the grammar with uses times length.
TEST(InlineSingleUse, SharedUnitInFrontOfAChainStaysLinear) {
  constexpr std::uint32_t kUses = 2000, kLinks = 2000;
  std::vector<Rule> rules;
  Rule user{0, {}};
  for (std::uint32_t i = 0; i < kUses; ++i) user.rhs.push_back(N(1));
  rules.push_back(user);
  rules.push_back(Rule{1, {N(2)}});
  for (std::uint32_t i = 0; i < kLinks; ++i) rules.push_back(Rule{2 + i, {T(i % 2), N(3 + i)}});
  rules.push_back(Rule{2 + kLinks, {T(2)}});
  GrammarDef g = letters(std::move(rules));
  pre(g);
  std::size_t symbols = 0;
  for (const Rule& r : g.rules) symbols += r.rhs.size();
  EXPECT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(symbols, kUses + kLinks + 1);
}

TEST(InlineSingleUse, CyclicCandidatesPrunedAlikeByBothMethods) {
  // 1 -> 2 -> 3 -> 1 is a cycle; 4 -> 5 is not; 6 -> 6 cannot be a candidate
  // but the pruning must still handle a self edge.
  InlineCandidates c = {{1, {0, {N(2)}}}, {2, {1, {T(0), N(3)}}}, {3, {2, {N(1), T(1)}}},
                        {4, {3, {N(5), T(0)}}}, {5, {4, {T(1)}}}, {6, {5, {T(0), N(6)}}}};
  InlineCandidates by_scc = c, by_reach = c;
  remove_cyclic_inline_candidates_by_scc(by_scc);
  remove_cyclic_inline_candidates_by_reachability(by_reach);
  EXPECT_EQ(by_scc, by_reach);
  std::vector<std::uint32_t> left;
  for (const auto& [id, def] : by_scc) left.push_back(id);
  EXPECT_EQ(left, (std::vector<std::uint32_t>{4, 5}));
}

TEST(InlineSingleUse, ProtectedSetHonouredOnlyWhenSwitchedOff) {
  for (auto [value, inlined] : {std::pair<std::optional<std::string>, bool>{std::nullopt, true},
                                {"0", false}, {"off", false}, {" YES ", true}}) {
    ScopedEnv env("KESTRIX_INLINE_PROTECTED_NONTERMINALS", value);
    GrammarDef g = letters({Rule{0, {T(0), N(1)}}, Rule{1, {T(1), T(2)}}});
    pre(g, {0, 1});
    EXPECT_EQ(g.rules.size(), inlined ? 1u : 2u) << value.value_or("<unset>");
  }
}

TEST(InlineSingleUse, StartIsNeverInlined) {
  GrammarDef g = letters({Rule{1, {T(0), N(0)}}, Rule{0, {T(1)}}});
  g.start = 0;
  pre(g);
  EXPECT_EQ(g.rules.size(), 2u);
}

TEST(InlinePostBound, InlinesOnlyWithinTheBound) {
  // 3 (length 2, single use) into a rule of length 2: result 3 fits L = 3.
  GrammarDef g = letters({Rule{0, {T(0), N(3)}}, Rule{3, {T(1), T(2)}}});
  EXPECT_TRUE(inline_post_bound_single_use_nonterminals(g, {}, 3, 0));
  EXPECT_EQ(g.rules, (std::vector<Rule>{Rule{0, {T(0), T(1), T(2)}}}));
  // Into a rule of length 3 it would give 4.
  g = letters({Rule{0, {T(0), T(3), N(3)}}, Rule{3, {T(1), T(2)}}});
  EXPECT_FALSE(inline_post_bound_single_use_nonterminals(g, {}, 3, 0));
  EXPECT_EQ(g.rules.size(), 2u);
  // Length one used twice: only the pre-bound pass takes it.
  g = letters({Rule{0, {N(1), N(1)}}, Rule{1, {T(1)}}});
  EXPECT_FALSE(inline_post_bound_single_use_nonterminals(g, {}, 5, 0));
}

// Strings near the words a grammar is about: each word, its prefixes, and
// each word with one symbol dropped or doubled.
std::set<std::string> near(const std::vector<std::string>& words) {
  std::set<std::string> out;
  for (const auto& w : words)
    for (std::size_t i = 0; i <= w.size(); ++i) {
      out.insert(w.substr(0, i));
      if (i < w.size()) {
        out.insert(w.substr(0, i) + w.substr(i + 1));
        out.insert(w.substr(0, i + 1) + w.substr(i));
      }
    }
  return out;
}

TEST(ReductionBound, SplitsIntoLeftNestedPrefixes) {
  struct Row {
    const char* what;
    std::size_t len;
    Rule rule;
    std::vector<Rule> want;
    std::map<std::uint32_t, std::string> names;
  } rows[] = {
      {"seven at 3", 3, Rule{0, {T(0), T(1), T(2), T(3), T(4), T(5), T(6)}},
       {Rule{1, {T(0), T(1), T(2)}}, Rule{2, {N(1), T(3), T(4)}}, Rule{0, {N(2), T(5), T(6)}}},
       {{0, "expr"}, {1, "expr__prefix_1"}, {2, "expr__prefix_2"}}},
      {"four at 3", 3, Rule{0, {T(0), T(1), T(2), T(3)}}, {Rule{1, {T(0), T(1), T(2)}}, Rule{0, {N(1), T(3)}}},
       {{0, "expr"}, {1, "expr__prefix_1"}}},
      {"left recursive at 2", 2, Rule{4, {N(4), T(1), T(2), T(3)}},
       {Rule{4, {N(4), N(5)}}, Rule{6, {T(1), T(2)}}, Rule{5, {N(6), T(3)}}},
       {{0, "expr"}, {5, "N4__tail"}, {6, "N4__prefix_1"}}},
      {"left recursive tail fits", 5, Rule{4, {N(4), T(1), T(2), T(3), T(4), T(5)}},
       {Rule{4, {N(4), N(5)}}, Rule{5, {T(1), T(2), T(3), T(4), T(5)}}}, {{0, "expr"}, {5, "N4__tail"}}},
  };
  for (auto& row : rows) {
    GrammarDef g = letters({row.rule});
    g.nonterminal_names = {{0, "expr"}};
    g.start = row.rule.lhs;
    const GrammarDef before = g;
    EXPECT_TRUE(bound_runtime_reduction_length(g, row.len)) << row.what;
    EXPECT_EQ(g.rules, row.want) << row.what;
    EXPECT_EQ(g.nonterminal_names, row.names) << row.what;
    // With a base case a left-recursive rule's language is not empty.
    GrammarDef based = before, split = g;
    based.rules.push_back(Rule{g.start, {T(0)}});
    split.rules.push_back(Rule{g.start, {T(0)}});
    for (const auto& s : near({"abcdefg", "abcd", "abcdbcd", "abcdef", "abcdefbcdef"}))
      EXPECT_EQ(testing::brute_accepts(split, s), testing::brute_accepts(based, s)) << row.what << " on " << s;
  }
}

TEST(ReductionBound, ShortOrDisabledLeavesGrammarAlone) {
  for (std::size_t len : {0u, 1u, 7u}) {
    GrammarDef g = letters({Rule{0, {T(0), T(1), T(2), T(3), T(4), T(5), T(6)}}});
    EXPECT_FALSE(bound_runtime_reduction_length(g, len));
    EXPECT_EQ(g.rules.size(), 1u);
    EXPECT_TRUE(g.nonterminal_names.empty());
  }
}

TEST(ReductionBound, CounterRunsAcrossRulesAndExistingNamesBehaveByKind) {
  GrammarDef g = letters({Rule{0, {N(0), T(0), T(1), T(2)}}, Rule{0, {T(0), T(1), T(2)}}});
  g.nonterminal_names = {{1, "old_tail"}, {2, "old_prefix"}};
  ASSERT_TRUE(bound_runtime_reduction_length(g, 2));
  // Tail 1 (renamed), prefix 2 (keeps its name), then the second rule's 3.
  EXPECT_EQ(g.nonterminal_names.at(1), "N0__tail");
  EXPECT_EQ(g.nonterminal_names.at(2), "old_prefix");
  EXPECT_EQ(g.nonterminal_names.at(3), "N0__prefix_1");
  EXPECT_EQ(g.rules.back(), (Rule{0, {N(3), T(2)}}));
}

}  // namespace
}  // namespace kestrix::grammar

namespace kestrix::grammar {
namespace {

// Every flat pass keeps the language of each grammar in this table.
TEST(FlatPasses, EachPassKeepsTheLanguage) {
  using testing::brute_language;
  const std::vector<std::vector<Rule>> table = {
      // S: a X b c X | X; X: c | (empty) via nullable terminal 3
      {Rule{0, {T(0), N(1), T(1), T(2), N(1)}}, Rule{0, {N(1)}}, Rule{1, {T(2)}}, Rule{1, {T(3)}}},
      // Left recursion with a long tail and a chain of single-use helpers.
      {Rule{0, {N(0), T(0), T(1), T(2), N(2)}}, Rule{0, {N(1)}}, Rule{1, {N(2), T(1)}}, Rule{2, {T(2)}}},
      // Mutual recursion, unreachable rule, unused terminal 4.
      {Rule{0, {T(0), N(1)}}, Rule{1, {T(1), N(0)}}, Rule{1, {}}, Rule{5, {T(4)}}},
      // Right recursion through a length-one rule used twice.
      {Rule{0, {N(1), N(1), N(0)}}, Rule{0, {T(3)}}, Rule{1, {T(0)}}},
  };
  const std::vector<std::pair<const char*, void (*)(GrammarDef&)>> passes = {
      {"expand", [](GrammarDef& g) { expand_nullable_terminals(g, g.start, nullable_terminals_for_grammar(g)); }},
      {"prune", [](GrammarDef& g) { g.rules = prune_unreachable_rules(g.rules, g.start); }},
      {"compact", [](GrammarDef& g) { compact_unused_terminals(g); }},
      {"inline", [](GrammarDef& g) { inline_single_use_nonterminals(g, {}, g.start); }},
      {"bound 2", [](GrammarDef& g) { bound_runtime_reduction_length(g, 2); }},
      {"bound 3", [](GrammarDef& g) { bound_runtime_reduction_length(g, 3); }},
      {"post-bound inline", [](GrammarDef& g) { inline_post_bound_single_use_nonterminals(g, {}, 3, g.start); }},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const GrammarDef g = flat_grammar({"a", "b", "c", "", "z"}, table[i]);
    const auto want = brute_language(g, "abcz", 5);
    for (const auto& [name, pass] : passes) {
      GrammarDef h = g;
      pass(h);
      EXPECT_EQ(brute_language(h, "abcz", 5), want) << "grammar " << i << " pass " << name;
    }
  }
}

}  // namespace
}  // namespace kestrix::grammar
