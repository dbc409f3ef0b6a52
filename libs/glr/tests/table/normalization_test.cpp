#include "kestrix/glr/analysis/normalization.h"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "language.h"

namespace kestrix::glr::analysis {
namespace {

Symbol t(std::uint32_t id) { return Symbol::terminal(id); }
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }

using Rules = std::vector<Rule>;

// Readable failure text: "2 -> T0 N1; ...".
std::string show(const Rules& rules) {
  std::string out;
  for (const Rule& r : rules) {
    out += std::to_string(r.lhs) + " ->";
    for (const Symbol& s : r.rhs) out += (s.is_terminal() ? " T" : " N") + std::to_string(s.id);
    out += "; ";
  }
  return out;
}

FreshId counter_from(std::uint32_t first) {
  auto next = std::make_shared<std::uint32_t>(first);
  return [next] { return (*next)++; };
}

// Scoped environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string resource_limit_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::CompilationResourceLimit& e) {
    return e.message();
  }
  return "<no limit>";
}

TEST(RuleEditingFrame, PublishOrderAndReflexiveUnits) {
  const Rules input = {{0, {t(1)}}, {1, {n(0)}}};
  EXPECT_EQ(Edit(input).publish(), input);

  Edit edit(input);
  const std::size_t a = edit.push({2, {t(3)}});
  const std::size_t b = edit.push({3, {t(4)}});
  edit.order = {b, a};
  EXPECT_EQ(std::move(edit).publish(), (Rules{{3, {t(4)}}, {2, {t(3)}}}));

  EXPECT_EQ(View(Rules{}).max_nt(), 0u);
  EXPECT_EQ(View(Rules{{3, {t(9)}}, {1, {n(7)}}}).max_nt(), 7u);

  Edit units(Rules{{0, {n(0)}}, {0, {n(0), n(0)}}, {0, {n(1)}}});
  units.retain_non_reflexive_units();
  EXPECT_EQ(std::move(units).publish(), (Rules{{0, {n(0), n(0)}}, {0, {n(1)}}}));
}

// Right-recursion stage cases; the live stage on its frame and the plain
// reference must produce the same list. Terminals x 0, y 1, z 2, n 3.
TEST(RightRecursion, WorkedCasesLiveAndReference) {
  struct Case {
    const char* name;
    Rules in;
    std::uint32_t first_fresh;
    Rules out;
    bool finished;
  };
  const std::vector<Case> cases = {
      // A(0) -> x A | y  becomes A -> y | T y, T -> x | T x.
      {"direct", {{0, {t(0), n(0)}}, {0, {t(1)}}}, 1, {{0, {t(1)}}, {0, {n(1), t(1)}}, {1, {t(0)}}, {1, {n(1), t(0)}}}, true},
      {"only recursive rules", {{0, {t(0), n(0)}}}, 1, {{1, {t(0)}}, {1, {n(1), t(0)}}}, true},
      {"reflexive unit", {{0, {n(0)}}}, 1, {{1, {}}, {1, {n(1)}}}, true},
      // A(0) -> x B, B(1) -> y A: the cycle is inlined, then A gets a tail.
      {"two-member cycle", {{0, {t(0), n(1)}}, {1, {t(1), n(0)}}}, 2,
       {{1, {t(1), n(0)}}, {2, {t(0), t(1)}}, {2, {n(2), t(0), t(1)}}}, true},
      // A -> x B, B -> y A | z.
      {"cycle with exit", {{0, {t(0), n(1)}}, {1, {t(1), n(0)}}, {1, {t(2)}}}, 2,
       {{1, {t(1), n(0)}}, {1, {t(2)}}, {0, {t(0), t(2)}}, {0, {n(2), t(0), t(2)}}, {2, {t(0), t(1)}},
        {2, {n(2), t(0), t(1)}}},
       true},
      // A -> x B N, B -> y A, N(2) -> n | (empty): the walk passes N.
      {"nullable after target", {{0, {t(0), n(1), n(2)}}, {1, {t(1), n(0)}}, {2, {t(3)}}, {2, {}}}, 3,
       {{0, {t(0), t(1), n(0), n(2)}}, {1, {t(1), n(0)}}, {2, {t(3)}}, {2, {}}}, true},
  };
  for (const Case& c : cases) {
    Rules live = c.in;
    EXPECT_EQ(eliminate_right_recursion(live, counter_from(c.first_fresh)), c.finished) << c.name;
    EXPECT_EQ(live, c.out) << c.name;
    Rules plain = c.in;
    EXPECT_EQ(reference::eliminate_right_recursion_reference(plain, counter_from(c.first_fresh)),
              c.finished ? reference::CycleBreaking::Finished : reference::CycleBreaking::PassLimitReached)
        << c.name;
    EXPECT_EQ(plain, c.out) << c.name;
  }
}

TEST(RightRecursion, CycleBreakingStopsAfterItsInlineLimit) {
  // A(0) -> x B, B(1) -> y A | y B: every inline of B into A brings the
  // cycle back one symbol longer.
  const Rules in = {{0, {t(0), n(1)}}, {1, {t(1), n(0)}}, {1, {t(1), n(1)}}};
  Rules live = in;
  EXPECT_FALSE(eliminate_right_recursion(live, counter_from(2)));
  Rules plain = in;
  EXPECT_EQ(reference::eliminate_right_recursion_reference(plain, counter_from(2)),
            reference::CycleBreaking::PassLimitReached);
  EXPECT_EQ(live, plain);
  // 200 inlines leave A -> x y^200 B as A's longest base rule, which the
  // tail then prefixes: A -> T x y^200 B.
  std::size_t longest = 0;
  for (const Rule& r : live)
    if (r.lhs == 0) longest = std::max(longest, r.rhs.size());
  EXPECT_EQ(longest, 203u);
}

TEST(IndirectLeftRecursion, Detection) {
  // A(0) -> N B z, B(1) -> A w, N(2) -> n | (empty).
  const Rules hidden = {{0, {n(2), n(1), t(0)}}, {1, {n(0), t(1)}}, {2, {t(2)}}, {2, {}}};
  EXPECT_TRUE(has_indirect_left_recursion(hidden));
  Rules solid = hidden;
  solid.pop_back();
  EXPECT_FALSE(has_indirect_left_recursion(solid));
  // Self edges alone are direct recursion.
  EXPECT_FALSE(has_indirect_left_recursion({{0, {n(0), t(0)}}, {0, {t(1)}}}));
}

// Terminals a 0, b 1, c 2, d 3, n 4.
TEST(HiddenLeftRecursion, WorkedCasesLiveAndReference) {
  struct Case {
    const char* name;
    Rules in;
    Rules out;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"self edges only", {{0, {n(0), t(0)}}, {1, {t(1)}}}, {{0, {n(0), t(0)}}, {1, {t(1)}}}, false},
      // A(0) -> B c | a, B(1) -> A d | b.
      {"indirect",
       {{0, {n(1), t(2)}}, {0, {t(0)}}, {1, {n(0), t(3)}}, {1, {t(1)}}},
       {{0, {t(0)}}, {1, {t(1)}}, {0, {t(1), t(2)}}, {0, {n(0), t(3), t(2)}}, {1, {t(0), t(3)}},
        {1, {n(1), t(2), t(3)}}},
       true},
      // A(0) -> N B c, B(1) -> A d, N(2) -> n | (empty).
      {"hidden behind a nullable",
       {{0, {n(2), n(1), t(2)}}, {1, {n(0), t(3)}}, {2, {t(4)}}, {2, {}}},
       {{2, {t(4)}}, {2, {}}, {0, {n(1), t(2)}}, {0, {n(0), t(3), t(2)}}, {1, {n(2), n(1), t(2), t(3)}}},
       true},
      // S(0) -> A, A(1) -> A a | S b | a b a. Unfolding A for S meets A's own
      // left recursion; S -> A a keeps the strings that go round it.
      {"member's own left recursion",
       {{0, {n(1)}}, {1, {n(1), t(0)}}, {1, {n(0), t(1)}}, {1, {t(0), t(1), t(0)}}},
       {{1, {n(1), t(0)}}, {1, {t(0), t(1), t(0)}}, {0, {t(0), t(1), t(0)}}, {0, {n(0), t(1)}}, {0, {n(1), t(0)}},
        {1, {n(1), t(1)}}},
       true},
  };
  for (const Case& c : cases) {
    Edit edit(c.in);
    EXPECT_EQ(eliminate_hidden_left_recursion(edit), c.changed) << c.name;
    EXPECT_EQ(std::move(edit).publish(), c.out) << c.name;
    Rules plain = c.in;
    const auto nullable = reference::compute_nullable(plain, nonterminal_id_bound(plain));
    EXPECT_EQ(reference::eliminate_hidden_left_recursion(plain, nullable), c.changed) << c.name;
    EXPECT_EQ(plain, c.out) << c.name;
  }
}

TEST(DedupOnFrame, FlattenedKeys) {
  struct Case {
    const char* name;
    Rules in;
    Rules out;
  };
  const std::vector<Case> cases = {
      {"single production flattens", {{0, {t(0), n(1)}}, {0, {t(0), t(1)}}, {1, {t(1)}}}, {{0, {t(0), n(1)}}, {1, {t(1)}}}},
      {"plain duplicate", {{0, {t(0)}}, {0, {t(0)}}}, {{0, {t(0)}}}},
      {"repeated single rule", {{1, {t(1)}}, {1, {t(1)}}, {0, {n(1)}}}, {{1, {t(1)}}, {0, {n(1)}}}},
      {"unit cycle stays opaque", {{0, {n(1)}}, {0, {n(2)}}, {1, {n(2)}}, {2, {n(1)}}}, {{0, {n(1)}}, {0, {n(2)}}, {1, {n(2)}}, {2, {n(1)}}}},
  };
  for (const Case& c : cases) {
    Edit edit(c.in);
    dedup_edit(edit);
    EXPECT_EQ(std::move(edit).publish(), c.out) << c.name;
  }
}

// Small random grammars over two terminals: the live normaliser equals the
// reference rule for rule, keeps every non-empty string of the start, and
// leaves no right recursion, no indirect left recursion and nothing nullable.
TEST(Normalizer, RandomGrammarsMatchReferenceAndKeepTheLanguage) {
  std::mt19937 rng(7);
  std::size_t checked = 0;
  for (int round = 0; round < 250; ++round) {
    const std::uint32_t nts = 2 + rng() % 3;
    Rules rules;
    const std::size_t count = 2 + rng() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      Rule r{static_cast<std::uint32_t>(rng() % nts), {}};
      const std::size_t len = rng() % 4;
      for (std::size_t k = 0; k < len; ++k) r.rhs.push_back(rng() % 2 ? t(rng() % 2) : n(rng() % nts));
      rules.push_back(std::move(r));
    }
    Rules live = rules;
    Rules plain = rules;
    try {
      normalize_impl(live, 0);
    } catch (const base::CompilationResourceLimit&) {
      // Some random ambiguous grammars multiply past the growth budget
      // (the reference would too); they are refused, never mangled.
      continue;
    }
    reference::normalize_grammar(plain, 0);
    ASSERT_EQ(live, plain) << "round " << round;

    const auto before = testing::derive_up_to(rules, 4);
    const auto after = testing::derive_up_to(live, 4);
    std::set<testing::Word> expect = before.empty() ? std::set<testing::Word>{} : before[0];
    expect.erase(testing::Word{});
    const std::set<testing::Word> got = after.empty() ? std::set<testing::Word>{} : after[0];
    EXPECT_EQ(got, expect) << "round " << round << ": " << show(rules) << " gave " << show(live);
    EXPECT_FALSE(has_indirect_left_recursion(live)) << "round " << round;
    for (const Rule& r : live) {
      EXPECT_FALSE(r.rhs.empty()) << "round " << round;
      EXPECT_FALSE(!r.rhs.empty() && r.rhs.back() == n(r.lhs)) << "round " << round;
    }
    ++checked;
  }
  EXPECT_GT(checked, 200u);
}

TEST(Normalizer, DriverExits) {
  struct Case {
    const char* name;
    Rules in;
    std::uint32_t start;
    Rules out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, {}},
      {"start without rules", {{1, {t(0)}}}, 0, {}},
      {"normal form, unreachable dropped", {{0, {t(0), n(1)}}, {1, {t(1)}}, {2, {t(0)}}}, 0, {{0, {t(0), n(1)}}, {1, {t(1)}}}},
      {"reflexive unit dropped", {{0, {n(0)}}, {0, {t(0)}}}, 0, {{0, {t(0)}}}},
      // S(0) -> x S | y: a tail, one clean iteration.
      {"direct right recursion", {{0, {t(0), n(0)}}, {0, {t(1)}}}, 0, {{0, {t(1)}}, {0, {n(1), t(1)}}, {1, {t(0)}}, {1, {n(1), t(0)}}}},
  };
  for (const Case& c : cases) {
    Rules live = c.in;
    normalize_grammar(live, c.start);
    EXPECT_EQ(live, c.out) << c.name;
    Rules plain = c.in;
    reference::normalize_grammar(plain, c.start);
    EXPECT_EQ(plain, c.out) << c.name;
  }
}

TEST(Normalizer, ProfileLinesNameEveryStageInOrder) {
  const EnvVar on("KESTRIX_PROFILE_COMPILE", "");
  Rules rules = {{0, {t(0), n(0)}}, {0, {t(1)}}};
  ::testing::internal::CaptureStderr();
  normalize_impl(rules, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> stages;
  for (std::size_t at = err.find("stage="); at != std::string::npos; at = err.find("stage=", at + 1)) {
    stages.push_back(err.substr(at + 6, err.find(' ', at) - at - 6));
  }
  // One clean iteration; the null-production inlining has nothing to do.
  EXPECT_EQ(stages, (std::vector<std::string>{"inline_null_productions", "eliminate_right_recursion",
                                              "compute_nullable_and_eliminate_hidden_left_recursion", "dedup_rules",
                                              "ordered_handle_convergence_check", "publish_and_destroy_iteration",
                                              "fixed_point_iteration_total"}));
  EXPECT_NE(err.find("[kestrix-profile] normalize_grammar stage=eliminate_right_recursion iteration=1 ms="),
            std::string::npos);
  EXPECT_NE(err.find(" rules_before=2 rules_after=4\n"), std::string::npos);
}

TEST(Normalizer, ValidationSwitchRunsTheReference) {
  const EnvVar on("KESTRIX_VALIDATE_COMPILER_NORMALIZATION", " Yes ");
  // Indirect left recursion behind a nullable and right recursion together.
  Rules rules = {{0, {n(2), n(1), t(2)}}, {1, {n(0), t(3)}}, {1, {t(0), n(1)}}, {1, {t(1)}}, {2, {t(4)}}, {2, {}}};
  EXPECT_NO_THROW(normalize_grammar(rules, 0));
  EXPECT_FALSE(has_indirect_left_recursion(rules));
}

TEST(Normalizer, GrowthPastTheBudgetIsAResourceLimit) {
  // Ten nonterminals that each start with every other one: left-corner
  // expansion would enumerate every ordering of them.
  Rules rules;
  for (std::uint32_t i = 0; i < 10; ++i) {
    rules.push_back({i, {t(i)}});
    for (std::uint32_t j = 0; j < 10; ++j)
      if (j != i) rules.push_back({i, {n(j), t(j)}});
  }
  EXPECT_EQ(resource_limit_message([&] {
              Rules copy = rules;
              normalize_grammar(copy, 0);
            }),
            "resource limit exceeded: grammar normalisation grew past 4194304 symbols");
  // Nothing is left behind: the next call on a small grammar succeeds.
  Rules small = {{0, {t(0)}}};
  normalize_grammar(small, 0);
  EXPECT_EQ(small, (Rules{{0, {t(0)}}}));
}

// Merge cases. Terminals t 0, u 1.
TEST(MergeIdenticalNonterminals, WorkedCases) {
  struct Case {
    const char* name;
    Rules in;
    std::uint32_t start;
    Rules out;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, {}},
      {"one left side is copied", {{0, {t(0)}}, {0, {t(0)}}, {0, {n(0)}}}, 0, {{0, {t(0)}}, {0, {t(0)}}, {0, {n(0)}}}},
      // S(0) -> A B, A(1) -> t, B(2) -> t  becomes S -> A A, A -> t.
      {"equal terminals", {{0, {n(1), n(2)}}, {1, {t(0)}}, {2, {t(0)}}}, 0, {{0, {n(1), n(1)}}, {1, {t(0)}}}},
      // The start keeps its id even when a smaller id is equivalent.
      {"start represents its class", {{0, {t(0)}}, {1, {t(0)}}, {2, {n(0), n(1)}}}, 1,
       {{1, {t(0)}}, {2, {n(1), n(1)}}}},
      // A(1) -> t A | u and B(2) -> t B | u: self references hash alike.
      {"self recursive", {{0, {n(1), n(2)}}, {1, {t(0), n(1)}}, {1, {t(1)}}, {2, {t(0), n(2)}}, {2, {t(1)}}}, 0,
       {{0, {n(1), n(1)}}, {1, {t(0), n(1)}}, {1, {t(1)}}}},
      // A(1) -> t B | u, B(2) -> t A | u: mutual recursion is not merged.
      {"mutually recursive", {{0, {n(1), n(2)}}, {1, {t(0), n(2)}}, {1, {t(1)}}, {2, {t(0), n(1)}}, {2, {t(1)}}}, 0,
       {{0, {n(1), n(2)}}, {1, {t(0), n(2)}}, {1, {t(1)}}, {2, {t(0), n(1)}}, {2, {t(1)}}}},
      // X(1) -> t u, R(2) -> t U, U(3) -> u: X gains R's spelling.
      {"equal after expansion", {{0, {n(1), n(2)}}, {1, {t(0), t(1)}}, {2, {t(0), n(3)}}, {3, {t(1)}}}, 0,
       {{0, {n(1), n(1)}}, {1, {t(0), t(1)}}, {1, {t(0), n(3)}}, {3, {t(1)}}}},
      // A nonterminal without rules compares by id.
      {"rule-less reference", {{0, {n(1), n(2)}}, {1, {n(5)}}, {2, {n(6)}}}, 0, {{0, {n(1), n(2)}}, {1, {n(5)}}, {2, {n(6)}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_identical_nonterminals(c.in, c.start), c.out) << c.name;
}

TEST(MergeIdenticalNonterminals, DeepChainsDoNotRecurse) {
  // Two chains of 100000 single productions ending in the same terminal.
  Rules rules = {{0, {n(1), n(200001)}}};
  for (std::uint32_t i = 1; i < 100000; ++i) {
    rules.push_back({i, {n(i + 1)}});
    rules.push_back({200000 + i, {n(200000 + i + 1)}});
  }
  rules.push_back({100000, {t(0)}});
  rules.push_back({300000, {t(0)}});
  const Rules out = merge_identical_nonterminals(rules, 0);
  EXPECT_LT(out.size(), rules.size());
  EXPECT_EQ(out.front(), (Rule{0, {n(1), n(1)}}));
}

}  // namespace
}  // namespace kestrix::glr::analysis
