#include "kestrix/glr/analysis/normalize.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::glr::analysis {
namespace {

Symbol t(std::uint32_t id) { return Symbol::terminal(id); }
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }

TEST(Dedup, ExpandsSingleProductionNonterminals) {
  // A(0) : x B ; A : x y ; B(1) : y  -> the second A rule says the same.
  std::vector<Rule> rules = {{0, {t(0), n(1)}}, {0, {t(0), t(1)}}, {1, {t(1)}}, {1, {t(1)}}, {0, {t(0), n(1)}}};
  dedup_rules(rules);
  EXPECT_EQ(rules, (std::vector<Rule>{{0, {t(0), n(1)}}, {1, {t(1)}}}));

  // B and C refer to each other: neither expands, so nothing collides.
  std::vector<Rule> cyclic = {{0, {n(1)}}, {0, {n(2)}}, {1, {n(2)}}, {2, {n(1)}}};
  dedup_rules(cyclic);
  EXPECT_EQ(cyclic.size(), 4u);

  // Different left sides never collide.
  std::vector<Rule> sides = {{0, {t(0)}}, {1, {t(0)}}, {0, {t(1)}}};
  dedup_rules(sides);
  EXPECT_EQ(sides.size(), 3u);

  std::vector<Rule> empty;
  dedup_rules(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(Dedup, LongChainsStayBounded) {
  // A chain of 100000 single productions ending in a terminal, and two rules
  // of 0 that only a full expansion can tell say the same: no stack
  // overflow, and the second rule of 0 is found to be a duplicate.
  std::vector<Rule> rules = {{0, {n(1)}}, {0, {t(0)}}};
  for (std::uint32_t i = 1; i < 100000; ++i) rules.push_back({i, {n(i + 1)}});
  rules.push_back({100000, {t(0)}});
  dedup_rules(rules);
  EXPECT_EQ(rules.size(), 100001u);
  EXPECT_EQ(rules[1], (Rule{1, {n(2)}}));
}

TEST(NullInlining, Examples) {
  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<Rule> out;
  };
  // Ids: terminals a 0, b 1; nonterminals as listed.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no nullable keeps duplicates", {{0, {t(0)}}, {0, {t(0)}}}, {{0, {t(0)}}, {0, {t(0)}}}},
      {"only empty", {{0, {}}}, {}},
      // X(1) : ; A(0) : a X b
      {"single optional", {{1, {}}, {0, {t(0), n(1), t(1)}}}, {{0, {t(0), t(1)}}, {0, {t(0), n(1), t(1)}}}},
      // A(0) : a X Y b with X(1), Y(2) only empty: the run is deleted.
      {"empty run", {{1, {}}, {2, {}}, {0, {t(0), n(1), n(2), t(1)}}}, {{0, {t(0), t(1)}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_null_productions(c.in, nonterminal_id_bound(c.in)), c.out) << c.name;
}

TEST(NullInlining, RunBecomesOptionalTree) {
  // A(0) : B C ; B(1) : b | ; C(2) : c | ;  (b 0, c 1). Fresh ids start at 3:
  // B' 3, C' 4, node T 5, wrapper W 6.
  const std::vector<Rule> in = {{0, {n(1), n(2)}}, {1, {t(0)}}, {1, {}}, {2, {t(1)}}, {2, {}}};
  const std::vector<Rule> out = inline_null_productions(in, 3);
  const std::vector<Rule> expected = {
      {3, {t(0)}}, {4, {t(1)}}, {5, {n(3)}}, {5, {n(4)}}, {5, {n(3), n(4)}}, {6, {n(5)}},
      {0, {n(6)}}, {1, {t(0)}}, {2, {t(1)}},
  };
  EXPECT_EQ(out, expected);
}

TEST(NullInlining, ThreeMemberRunIdsAscendInOrder) {
  // A(0) : X1 X2 X3, each Xi : xi | .  Copies 4,5,6, unit node 7 over 4,
  // node 8 over 5 6, node 9 over 7 8, wrapper 10.
  const std::vector<Rule> in = {{0, {n(1), n(2), n(3)}}, {1, {t(0)}}, {1, {}}, {2, {t(1)}},
                                {2, {}},                 {3, {t(2)}}, {3, {}}};
  const std::vector<Rule> out = inline_null_productions(in, 4);
  const std::vector<Rule> head(out.begin(), out.begin() + 11);
  const std::vector<Rule> expected = {{4, {t(0)}},        {5, {t(1)}},        {6, {t(2)}},  {7, {n(4)}},
                                      {8, {n(5)}},        {8, {n(6)}},        {8, {n(5), n(6)}},
                                      {9, {n(7)}},        {9, {n(8)}},        {9, {n(7), n(8)}}, {10, {n(9)}}};
  EXPECT_EQ(head, expected);
}

std::vector<Rule> optional_items(std::uint32_t k) {
  // S(0) : X a X a ... (k separate optional X(1)), X : x | .
  std::vector<Symbol> rhs;
  for (std::uint32_t i = 0; i < k; ++i) {
    rhs.push_back(n(1));
    rhs.push_back(t(0));
  }
  return {{0, rhs}, {1, {t(1)}}, {1, {}}};
}

TEST(NullInlining, PowerSetLimit) {
  EXPECT_EQ(inline_null_productions(optional_items(20), 2).size(), (1u << 20) + 1);
  try {
    (void)inline_null_productions(optional_items(21), 2);
    FAIL() << "expected a resource limit";
  } catch (const base::CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(),
              "resource limit exceeded: production for NT 0 has 21 nullable positions; refusing power-set");
  }
}

TEST(DynamicNormalize, InliningReachabilityAndDedup) {
  // S(0) : A b | A b ; A(1) : | a ; U(2) : a (unreachable)
  std::vector<Rule> rules = {{0, {n(1), t(1)}}, {0, {n(1), t(1)}}, {1, {}}, {1, {t(0)}}, {2, {t(0)}}};
  normalize_dynamic_glr_grammar(rules, 0);
  EXPECT_EQ(rules, (std::vector<Rule>{{0, {t(1)}}, {0, {n(1), t(1)}}, {1, {t(0)}}}));

  std::vector<Rule> gone = {{0, {}}};
  normalize_dynamic_glr_grammar(gone, 0);
  EXPECT_TRUE(gone.empty());

  std::vector<Rule> start_without_rules = {{1, {t(0)}}};
  remove_unreachable_rules(start_without_rules, 0);
  EXPECT_TRUE(start_without_rules.empty());
}

TEST(UnitCycles, GroupsBecomeOneNonterminal) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::vector<Rule> in;
    std::vector<Rule> out;
  };
  // Ids: terminals a 0, b 1; nonterminals as listed.
  const std::vector<Case> cases = {
      {"no unit production", 0, {{0, {t(0), n(0)}}, {0, {t(1)}}}, {{0, {t(0), n(0)}}, {0, {t(1)}}}},
      {"a chain without a cycle stays", 0, {{0, {n(1)}}, {1, {n(2)}}, {2, {t(0)}}},
       {{0, {n(1)}}, {1, {n(2)}}, {2, {t(0)}}}},
      {"a self loop goes", 0, {{0, {n(0)}}, {0, {t(0)}}}, {{0, {t(0)}}}},
      // S(0) : A b ; A(1) : B | a ; B(2) : A | b B : B takes A's place.
      {"two members keep the smaller id", 0, {{0, {n(1), t(1)}}, {1, {n(2)}}, {1, {t(0)}}, {2, {n(1)}}, {2, {t(1), n(2)}}},
       {{0, {n(1), t(1)}}, {1, {t(0)}}, {1, {t(1), n(1)}}}},
      // A(0) : S | a ; S(1) : A | S S, start S.
      {"the start is the member kept", 1, {{0, {n(1)}}, {0, {t(0)}}, {1, {n(0)}}, {1, {n(1), n(1)}}},
       {{1, {t(0)}}, {1, {n(1), n(1)}}}},
      // A(0) : B ; B(1) : C ; C(2) : A | D ; D(3) : a : the three-cycle goes, D stays below it.
      {"a longer cycle", 0, {{0, {n(1)}}, {1, {n(2)}}, {2, {n(0)}}, {2, {n(3)}}, {3, {t(0)}}},
       {{0, {n(3)}}, {3, {t(0)}}}},
  };
  for (const auto& c : cases) {
    std::vector<Rule> rules = c.in;
    remove_unit_cycles(rules, c.start);
    EXPECT_EQ(rules, c.out) << c.name;
  }
}

TEST(UnitCycles, NormalisingAmbiguousNullableGrammarsLeavesNone) {
  // Null inlining makes unit cycles out of hidden ones: s : s s | ( s ) | ε
  // (s 0; ( 0, ) 1) and the nested star ((x*)*)* (R3 0 : R3 R2 | ε,
  // R2 1 : R2 R1 | ε, R1 2 : R1 x | ε; x 0).
  const std::vector<std::vector<Rule>> grammars = {
      {{0, {n(0), n(0)}}, {0, {t(0), n(0), t(1)}}, {0, {}}},
      {{0, {n(0), n(1)}}, {0, {}}, {1, {n(1), n(2)}}, {1, {}}, {2, {n(2), t(0)}}, {2, {}}},
  };
  for (std::vector<Rule> rules : grammars) {
    normalize_dynamic_glr_grammar(rules, 0);
    std::set<std::uint32_t> lhs;
    for (const Rule& r : rules) lhs.insert(r.lhs);
    // Unit derivations follow a strict order: repeatedly drop a nonterminal
    // with no unit production into a nonterminal still present.
    std::set<std::uint32_t> left = lhs;
    for (bool progress = true; progress && !left.empty();) {
      progress = false;
      for (std::uint32_t x : std::set<std::uint32_t>(left)) {
        const bool unit_into_left = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
          return r.lhs == x && r.rhs.size() == 1 && r.rhs[0].is_nonterminal() && left.contains(r.rhs[0].id);
        });
        if (!unit_into_left) {
          left.erase(x);
          progress = true;
        }
      }
    }
    EXPECT_TRUE(left.empty()) << left.size() << " nonterminals lie on unit cycles";
  }
}

}  // namespace
}  // namespace kestrix::glr::analysis

namespace kestrix::glr::analysis {
namespace {

// B(1) doubles through a chain of single productions N2..N(k+1): its
// expansion has 2^k copies of terminal 0.
std::vector<Rule> doubling(std::uint32_t k) {
  std::vector<Rule> rules = {{0, {Symbol::nonterminal(1)}}, {0, std::vector<Symbol>(std::size_t{1} << k, Symbol::terminal(0))}};
  for (std::uint32_t i = 1; i <= k; ++i) rules.push_back({i, {Symbol::nonterminal(i + 1), Symbol::nonterminal(i + 1)}});
  rules.push_back({k + 1, {Symbol::terminal(0)}});
  return rules;
}

TEST(Dedup, ExpansionCapOf4096Symbols) {
  std::vector<Rule> at_cap = doubling(12);  // 4096 symbols: compared expanded, so the second rule goes
  dedup_rules(at_cap);
  EXPECT_EQ(at_cap.size(), doubling(12).size() - 1);
  std::vector<Rule> past_cap = doubling(13);  // 8192 symbols: B stays unexpanded, both rules stay
  dedup_rules(past_cap);
  EXPECT_EQ(past_cap.size(), doubling(13).size());
}

}  // namespace
}  // namespace kestrix::glr::analysis
