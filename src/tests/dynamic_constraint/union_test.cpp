#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/runtime/dynamic_constraint.h"
#include "kestrix/runtime/state/forced.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using testing::stop_message;

// Over terminals a (0) and b (1) with tokens 0 "a", 1 "b", 2 "ab".
Constraint alternative(const std::vector<std::string>& productions, const std::string& tag) {
  Constraint c = *testing::anbn_constraint();
  c.table.table = testing::grammar_table(productions, {"a", "b"});
  c.terminal_display_names = {"a", tag};
  c.rebuild_dynamic_runtime_caches();
  return c;
}
Constraint anbn() { return alternative({"S : a S b", "S : a b"}, "anbn"); }
Constraint bplus() { return alternative({"S : b", "S : b S"}, "bplus"); }
Constraint ab_only() { return alternative({"S : a b"}, "ab"); }

std::string tag_of(const Constraint& c) { return c.terminal_display_names.at(1); }

std::vector<std::uint32_t> bits(const DynamicConstraintState& s, std::size_t words) {
  std::vector<std::uint32_t> mask(words, 0xFFFFFFFFu);
  s.fill_mask(mask);
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < words * 32; ++t) {
    if (mask[t / 32] >> (t % 32) & 1u) out.push_back(t);
  }
  return out;
}

TEST(DynamicConstraintUnion, MaskIsTheOrOfLiveAlternativesAndCommitsDropRejectingOnes) {
  const auto dc = DynamicConstraint::from_constraints({anbn(), bplus()});
  auto s = dc.start();
  ASSERT_EQ(s.mask_len(), 1u);
  EXPECT_EQ(bits(s, 1), (std::vector<std::uint32_t>{0, 1, 2}));  // a, ab from anbn; b from b+
  EXPECT_FALSE(s.is_accepting());

  ASSERT_TRUE(s.commit_token(1).ok());  // "b": anbn rejects, b+ lives on
  EXPECT_EQ(s.states().size(), 1u);
  EXPECT_EQ(bits(s, 1), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(s.is_accepting());
  EXPECT_EQ(s.mask_len(), 1u);

  // A token some alternative knows but the live one rejects empties the state.
  auto r = s.commit_token(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::state("commit rejected: no valid parser states remain"));
  EXPECT_TRUE(s.is_rejected());
  EXPECT_FALSE(s.is_accepting());
  EXPECT_TRUE(s.forced().empty());
  EXPECT_EQ(bits(s, 2), std::vector<std::uint32_t>{});  // zeros over the whole buffer
  EXPECT_EQ(s.commit_token(0).error(),
            base::Error::state("commit_token: token_id 0 not in vocabulary or special-token terminals"));
  EXPECT_EQ(s.commit_bytes("a").error(), base::Error::state("commit rejected: no valid parser states remain"));
}

TEST(DynamicConstraintUnion, UnknownTokenChangesNothingAndBytesCommitFansOut) {
  const auto dc = DynamicConstraint::from_constraints({anbn(), bplus()});
  auto s = dc.start();
  EXPECT_EQ(s.commit_token(7).error(),
            base::Error::state("commit_token: token_id 7 not in vocabulary or special-token terminals"));
  EXPECT_EQ(s.states().size(), 2u);
  ASSERT_TRUE(s.commit_bytes("a").ok());
  ASSERT_EQ(s.states().size(), 1u);
  EXPECT_EQ(tag_of(s.states()[0].constraint()), "anbn");
  ASSERT_TRUE(s.commit_bytes("b").ok());
  EXPECT_TRUE(s.is_accepting());
}

TEST(DynamicConstraintUnion, ProfiledCommitNeedsExactlyOneAlternative) {
  const auto two = DynamicConstraint::from_constraints({anbn(), bplus()});
  auto s = two.start();
  auto r = s.commit_token_profiled(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "profiled dynamic commit requires exactly one alternative (have 2)");
  EXPECT_EQ(s.states().size(), 2u);

  const auto one = DynamicConstraint::from_constraints({bplus()});
  auto t = one.start();
  EXPECT_TRUE(t.commit_token_profiled(1).ok());
  // A failed profiled commit keeps the state (it measures, it does not prune).
  EXPECT_FALSE(t.commit_token_profiled(0).ok());
  EXPECT_EQ(t.states().size(), 1u);
}

TEST(DynamicConstraintUnion, ForcedOnlyWhenEveryLiveAlternativeAgrees) {
  const auto one_ab = DynamicConstraint::from_constraints({ab_only()}).start();
  const auto ab_forced = one_ab.forced();
  const auto one_anbn = DynamicConstraint::from_constraints({anbn()}).start();
  ASSERT_FALSE(ab_forced.empty());
  ASSERT_NE(ab_forced, one_anbn.forced());

  struct Case {
    const char* name;
    std::vector<Constraint> alternatives;
    std::vector<std::uint32_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"same forced list", {ab_only(), ab_only()}, ab_forced});
  cases.push_back({"different forced lists", {ab_only(), anbn()}, {}});
  cases.push_back({"first forces nothing", {bplus(), ab_only()}, {}});
  for (auto& c : cases) {
    const auto dc = DynamicConstraint::from_constraints(std::move(c.alternatives));
    EXPECT_EQ(dc.start().forced(), c.expected) << c.name;
  }
}

TEST(DynamicConstraintUnion, ConstructionKeepsAlternativeOrderGrammarsAndCachedBytes) {
  auto two = DynamicConstraint::from_constraints({anbn(), bplus()});
  auto three = DynamicConstraint::from_constraints({ab_only(), bplus(), anbn()});
  two.set_cached_artifact_bytes(std::make_shared<const std::vector<std::uint8_t>>(1, 1));
  const auto merged = DynamicConstraint::from_alternatives({two, three});
  ASSERT_EQ(merged.alternative_count(), 5u);
  std::vector<std::string> tags;
  for (const auto& alt : merged.alternatives()) tags.push_back(tag_of(*alt));
  EXPECT_EQ(tags, (std::vector<std::string>{"anbn", "bplus", "ab", "bplus", "anbn"}));
  EXPECT_EQ(merged.composition_grammars().size(), 5u);
  EXPECT_FALSE(merged.cached_artifact_bytes());

  const auto single = DynamicConstraint::from_alternatives({two});
  EXPECT_TRUE(single.cached_artifact_bytes());

  auto mutated = two;
  (void)mutated.constraints_mut();
  EXPECT_FALSE(mutated.cached_artifact_bytes());

  EXPECT_EQ(stop_message([] { (void)DynamicConstraint::from_constraints({}); }),
            "dynamic union requires at least one alternative");
  EXPECT_EQ(stop_message([] { (void)DynamicConstraint::from_alternatives({}); }),
            "dynamic union requires at least one alternative");
  EXPECT_EQ(stop_message([&] { (void)DynamicConstraint(two).into_constraint(); }),
            "a union dynamic constraint cannot be converted to one Constraint");
  EXPECT_EQ(tag_of(DynamicConstraint::from_constraints({bplus()}).into_constraint()), "bplus");
  const auto all = DynamicConstraint(three).into_constraints();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(tag_of(all[2]), "anbn");
  EXPECT_NE(stop_message([&] { two.set_composition_grammar(grammar::GrammarDef{}); }).find("expected 1, found 2"),
            std::string::npos);
}

TEST(DynamicConstraintUnion, ChangingAnAlternativeNeverReachesARunningState) {
  auto dc = DynamicConstraint::from_constraints({bplus()});
  const auto s = dc.start();
  dc.constraints_mut()[0].get().terminal_display_names[1] = "changed";
  EXPECT_EQ(tag_of(dc.alternative(0)), "changed");
  EXPECT_EQ(tag_of(s.states()[0].constraint()), "bplus");
}

TEST(DynamicConstraintUnion, MaskLengthIsTheLargestOverAlternatives) {
  const auto with_bytes = [](std::map<std::uint32_t, Bytes> bytes) {
    Constraint c;
    c.token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(std::move(bytes));
    return c;
  };
  struct Case {
    std::vector<std::map<std::uint32_t, Bytes>> alternatives;
    std::uint64_t words;
  };
  const std::vector<Case> cases = {
      {{{{31, "a"}}, {{32, "a"}}}, 2},
      {{{{31, "a"}}}, 1},
      {{{}, {}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<Constraint> alts;
    for (const auto& b : c.alternatives) alts.push_back(with_bytes(b));
    EXPECT_EQ(DynamicConstraint::from_constraints(std::move(alts)).mask_len(), c.words);
  }
  // End tokens count too.
  Constraint ended = with_bytes({{3, "a"}});
  ASSERT_TRUE(ended.with_end_tokens({64}).ok());
  EXPECT_EQ(DynamicConstraint::from_constraints({std::move(ended)}).mask_len(), 3u);

  // A union without tokens takes an empty buffer; a short buffer stops.
  Constraint empty = bplus();
  empty.token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>();
  empty.rebuild_dynamic_runtime_caches();
  const auto none = DynamicConstraint::from_constraints({std::move(empty)}).start();
  EXPECT_EQ(none.mask_len(), 0u);
  std::vector<std::uint32_t> no_words;
  none.fill_mask(no_words);
  const auto s = DynamicConstraint::from_constraints({bplus()}).start();
  EXPECT_EQ(stop_message([&] { s.fill_mask(no_words); }), "mask buffer is smaller than constraint mask");
}

TEST(DynamicConstraintUnion, LateGrammarPlaceholdersFindTheirLinkerTerminal) {
  Constraint c = bplus();
  c.special_token_terminals = {{5, 100}, {6, 101}};
  c.late_grammar_slots = {{"stale", 9}};
  auto dc = DynamicConstraint::from_constraints({c});
  ASSERT_TRUE(dc.attach_late_grammar_placeholders({{101, "sub"}, {999, "missing"}}).ok());
  const auto& slots = dc.alternative(0).late_grammar_slots;
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].name, "sub");
  EXPECT_EQ(slots[0].terminal_id, 6u);

  ASSERT_TRUE(dc.attach_late_grammar_placeholders({}).ok());
  EXPECT_TRUE(dc.alternative(0).late_grammar_slots.empty());

  c.special_token_terminals = {{5, 100}, {6, 100}};
  auto twice = DynamicConstraint::from_constraints({c});
  auto r = twice.attach_late_grammar_placeholders({{100, "s\"q"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            base::Error::compilation("compiled KEST external subgrammar \"s\\\"q\" has multiple hidden linker terminals"));
}

// Profile lines: the switch is read once per process, so this runs in a
// process of its own with KESTRIX_PROFILE_DYNAMIC_MASK set (see CMake).
TEST(DynamicConstraintUnionProfile, LinesForEveryAlternativeThenTheTotal) {
  if (!std::getenv("KESTRIX_PROFILE_DYNAMIC_MASK")) GTEST_SKIP() << "needs KESTRIX_PROFILE_DYNAMIC_MASK";
  const auto dc = DynamicConstraint::from_constraints({anbn(), bplus(), ab_only()});
  const auto s = dc.start();
  std::vector<std::uint32_t> mask(1);
  ::testing::internal::CaptureStderr();
  s.fill_mask(mask);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> union_lines;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    if (line.find("[dynamic_mask_union") != std::string::npos) union_lines.push_back(line.substr(0, line.rfind(' ')));
    at = end == std::string::npos ? err.size() : end + 1;
  }
  EXPECT_EQ(union_lines, (std::vector<std::string>{
                             "[kestrix/profile][dynamic_mask_union_alt] alt=0 alternatives=3",
                             "[kestrix/profile][dynamic_mask_union_alt] alt=1 alternatives=3",
                             "[kestrix/profile][dynamic_mask_union_alt] alt=2 alternatives=3",
                             "[kestrix/profile][dynamic_mask_union] alternatives=3",
                         }));
}

}  // namespace
}  // namespace kestrix::runtime
