#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/prepare.h"
#include "support/env_guard.h"
#include "tests/oracle.h"

namespace kestrix::grammar {
namespace {

using G = GrammarExpr;
using testing::Lang;
using testing::ScopedEnv;

NamedRule nt(std::string name, G e) { return {std::move(name), std::move(e), false, false}; }
NamedRule tr(std::string name, G e) { return {std::move(name), std::move(e), true, false}; }
G lit(std::string s) { return G::literal(std::move(s)); }
G ref(std::string s) { return G::ref(std::move(s)); }
G seq(std::vector<G> v) { return G::sequence(std::move(v)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G opt(G e) { return G::quantified(std::move(e), Quantifier::optional()); }
G star(G e) { return G::quantified(std::move(e), Quantifier::zero_or_more()); }

NamedGrammar grammar(std::vector<NamedRule> rules) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = "s";
  return g;
}

Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }

GrammarDef literals_grammar(std::vector<std::string> literals, std::vector<Rule> rules) {
  GrammarDef g;
  for (std::size_t i = 0; i < literals.size(); ++i)
    g.terminals.push_back(term::Literal{static_cast<std::uint32_t>(i), literals[i]});
  g.rules = std::move(rules);
  return g;
}

TEST(DynamicPreparation, KeepsTheLanguageOfGrammarsBuiltInCode) {
  constexpr std::size_t kLen = 5;
  const NamedGrammar cases[] = {
      grammar({nt("s", seq({lit("a"), ref("t"), lit("b")})), nt("t", alt({lit("c"), seq({lit("c"), ref("t")})}))}),
      // A nullable terminal: its own nonterminal after expansion.
      grammar({nt("s", seq({ref("E"), lit("b"), ref("E")})), tr("E", opt(lit("a")))}),
      grammar({nt("s", seq({lit("a"), lit("b"), lit("c"), lit("a"), lit("b"), lit("c"), lit("a")})),
               nt("u", lit("c"))}),
      grammar({nt("s", alt({seq({ref("s"), lit("a"), lit("b"), lit("c"), lit("b"), lit("a")}), lit("c")}))}),
      grammar({nt("s", star(seq({ref("p"), opt(lit(","))}))), nt("p", alt({lit("a"), seq({lit("b"), ref("p")})}))}),
  };
  for (const auto& named : cases) {
    const Lang expected = testing::NamedOracle(named, kLen).start();
    auto lowered = lower(named);
    ASSERT_TRUE(lowered.ok()) << lowered.error().message();
    for (bool dynamic_normaliser : {false, true}) {
      const GrammarDef prepared = prepare_dynamic_glr_transforms_impl(lowered.value(), dynamic_normaliser);
      EXPECT_EQ(testing::flat_language(prepared, "abc,", kLen), expected);
      for (const auto& r : prepared.rules) EXPECT_LE(r.rhs.size(), 5u);
      for (std::size_t p = 0; p < prepared.terminals.size(); ++p) EXPECT_EQ(prepared.terminals[p].id(), p);
      // A nullable terminal stands alone on a right side (N(t): t).
      for (const auto& r : prepared.rules)
        for (const auto& s : r.rhs)
          if (s.is_terminal() && prepared.terminals[s.id].is_nullable()) {
            EXPECT_EQ(r.rhs.size(), 1u);
          }
      auto [parser, changed] = prepare_dynamic_parser_after_terminal_domain_impl(prepared, dynamic_normaliser);
      EXPECT_FALSE(changed);
      EXPECT_EQ(testing::flat_language(parser, "abc,", kLen), expected);
    }
  }
}

TEST(DynamicPreparation, UsesTheChosenNormaliserAndPrintsOneLine) {
  std::vector<std::string> calls;
  GrammarNormalizers n;
  n.normalize_grammar = [&](std::vector<Rule>&, std::uint32_t) { calls.push_back("normalize_grammar"); };
  n.normalize_dynamic_glr_grammar = [&](std::vector<Rule>& rules, std::uint32_t) {
    calls.push_back("dynamic");
    rules.push_back(rules.front());
  };
  GrammarDef g = literals_grammar({"a", ""}, {Rule{0, {T(0), T(1)}}});
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  prepare_dynamic_glr_transforms_impl(g, true, n);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, std::vector<std::string>{"dynamic"});
  const std::string prefix = "[kestrix-profile] grammar_transform stage=normalize_dynamic_glr_grammar ms=";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_NE(err.find(" rules_before=3 rules_after=4\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  ::testing::internal::CaptureStderr();
  prepare_dynamic_parser_after_terminal_domain_impl(g, false, n);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(calls.back(), "normalize_grammar");
}

TEST(Preparation, ReductionBoundFromEnvironment) {
  struct Row {
    std::optional<std::string> value;
    std::size_t want;
  } rows[] = {{std::nullopt, 5}, {"+7", 7}, {"7", 7}, {"0", 0}, {"-3", 5}, {"", 5}, {"+", 5},
              {"7a", 5}, {" 7", 5}, {"99999999999999999999999", 5}};
  for (const auto& row : rows) {
    ScopedEnv env("KESTRIX_MAX_RUNTIME_REDUCTION_LEN", row.value);
    EXPECT_EQ(max_runtime_reduction_len_from_env(), row.want) << row.value.value_or("<unset>");
  }
  // 0 and 1 leave every rule unsplit.
  ScopedEnv env("KESTRIX_MAX_RUNTIME_REDUCTION_LEN", "1");
  GrammarDef g = literals_grammar({"a", "b"}, {Rule{0, {T(0), T(1), T(0), T(1), T(0), T(1), T(0)}}, Rule{0, {}}});
  EXPECT_EQ(prepare_dynamic_glr_transforms_impl(g, true).rules.front().rhs.size(), 7u);
}

// Fake normalisers that record their calls; merge drops one duplicate rule
// per call, so the merge loop's length shows in the lines.
struct Recorder {
  std::vector<std::string> calls;
  std::uint32_t first_fresh_id = 0;
  GrammarNormalizers normalizers() {
    GrammarNormalizers n;
    n.normalize_grammar = [this](std::vector<Rule>&, std::uint32_t) { calls.push_back("normalize"); };
    n.has_indirect_left_recursion = [this](const std::vector<Rule>&) {
      calls.push_back("indirect");
      return true;
    };
    n.merge_identical_nonterminals = [this](const std::vector<Rule>& rules, std::uint32_t) {
      calls.push_back("merge");
      std::vector<Rule> out = rules;
      for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i] == out[i - 1]) {
          out.erase(out.begin() + i);
          break;
        }
      return out;
    };
    n.eliminate_right_recursion = [this](std::vector<Rule>&, const std::function<std::uint32_t()>& fresh) {
      calls.push_back("eliminate");
      first_fresh_id = fresh();
      EXPECT_EQ(fresh(), first_fresh_id + 1);
    };
    n.inline_null_productions = [this](const std::vector<Rule>& rules, std::uint32_t count) {
      calls.push_back(fmt::format("inline_null {}", count));
      return rules;
    };
    return n;
  }
};

std::vector<std::string> stages(const std::string& err) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = err.find("stage=", pos)) != std::string::npos) {
    const std::size_t end = err.find(" ms=", pos);
    const std::size_t rb = err.find(" rules_before=", end);
    const std::size_t line_end = err.find('\n', rb);
    const std::size_t detail = err.find(' ', err.find("rules_after=", rb));
    out.push_back(err.substr(pos + 6, end - pos - 6) +
                  (detail < line_end ? err.substr(detail, line_end - detail) : std::string()));
    pos = line_end;
  }
  return out;
}

TEST(StaticPreparation, StagesInOrderWithMergeLoops) {
  Recorder rec;
  // Rule 0: a b c d e f (split at L = 5), two duplicate rules for the merge.
  GrammarDef g = literals_grammar({"a", "b", "c", "d", "e", "f"},
                                  {Rule{0, {T(0), T(1), T(2), T(3), T(4), T(5)}}, Rule{0, {N(1), N(2)}},
                                   Rule{1, {T(0)}}, Rule{1, {T(1)}}, Rule{2, {T(0)}}, Rule{2, {T(1)}},
                                   Rule{2, {T(1)}}});
  g.nonterminal_names = {{0, "s"}, {1, "p"}, {2, "q"}};
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", std::nullopt);
  ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", "1");
  ScopedEnv skip("KESTRIX_SKIP_IDENTICAL_NT_MERGE", "TRUE");
  ::testing::internal::CaptureStderr();
  const GrammarDef out = prepare_grammar_transforms_only(g, rec.normalizers());
  const auto got = stages(::testing::internal::GetCapturedStderr());
  const std::vector<std::string> want = {
      "nullable_terminals_for_grammar nullable_terminals=0",
      "expand_nullable_terminals nullable_terminals=0",
      "normalize_grammar",
      "collect_protected_nonterminals protected_nonterminals=3",
      "inline_single_use_nonterminals pass=pre_bound",
      "merge_identical_nonterminals pass=pre_bound iteration=1",
      "merge_identical_nonterminals pass=pre_bound iteration=2",
      "bound_runtime_reduction_length max_reduction_len=5",
      "inline_post_bound_single_use_nonterminals max_reduction_len=5",
      "merge_identical_nonterminals pass=post_bound iteration=1",
      "post_merge_normalize pass=post_merge",
      "compact_unused_terminals",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"normalize", "merge", "merge", "merge", "eliminate", "indirect",
                                                 "normalize"}));
  // The split made nonterminal 3; elimination continues from 4.
  EXPECT_EQ(rec.first_fresh_id, 4u);
  EXPECT_EQ(out.nonterminal_names.at(3), "s__prefix_1");
}

TEST(StaticPreparation, MergingOffPrintsOnlyTheSkipLine) {
  for (const char* value : {"1", " yes ", "true"}) {
    Recorder rec;
    GrammarDef g = literals_grammar({"a"}, {Rule{0, {T(0)}}, Rule{0, {T(0)}}});
    ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
    ScopedEnv skip("KESTRIX_SKIP_IDENTICAL_NT_MERGE", value);
    ::testing::internal::CaptureStderr();
    prepare_grammar_transforms_only(g, rec.normalizers());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "merge"), 0) << value;
    EXPECT_NE(err.find("stage=merge_identical_nonterminals ms=0.000 rules_before=2 rules_after=2 "
                       "pass=post_bound skipped=unchanged\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("pass=pre_bound iteration"), std::string::npos) << value;
  }
}

TEST(Preparation, MissingNormaliserStopsStaticAndVocabularyRoads) {
  GrammarDef g = literals_grammar({"a"}, {Rule{0, {T(0)}}});
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const base::InternalInvariantViolation& v) {
      return v.message();
    }
    return "<no stop>";
  };
  EXPECT_EQ(message([&] { prepare_grammar_transforms_only(g, {}); }),
            "grammar preparation needs the normaliser normalize_grammar");
  EXPECT_EQ(message([&] { prepare_grammar_for_vocab_partition(g, {}); }),
            "grammar preparation needs the normaliser inline_null_productions");
}

TEST(VocabularyPartitionPreparation, ExpandsInlinesNullsPrunesAndCompacts) {
  Recorder rec;
  GrammarDef g = literals_grammar({"a", "", "b"}, {Rule{0, {T(0), T(1)}}, Rule{5, {T(2)}}});
  const GrammarDef out = prepare_grammar_for_vocab_partition(g, rec.normalizers());
  // Expansion made nonterminal 6 for terminal 1, so the count passed is 7.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"inline_null 7"});
  EXPECT_EQ(out.rules, (std::vector<Rule>{Rule{0, {T(0), N(6)}}, Rule{6, {}}, Rule{6, {T(1)}}}));
  EXPECT_EQ(out.terminals.size(), 2u);
}

}  // namespace
}  // namespace kestrix::grammar
