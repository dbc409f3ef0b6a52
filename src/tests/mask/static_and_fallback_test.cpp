// What the mask entry does for a Static-backend state in a build without
// the static evaluators (a clean error on a miss; a cached mask still gets
// the overlays and finishing), the strict-static trap of the dynamic door,
// the equivalence self-check's report, and the control-update gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/testing/scoped_env.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/mask/entry.h"
#include "runtime/mask/token_bits.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/mask/fixtures.h"

namespace kestrix::runtime::mask::testing {
namespace {

using base::testing::ScopedEnv;

TEST(MaskStatic, MissIsACleanErrorAndAHitIsFinished) {
  const auto c = pairs_with_end({kEndNear}, ConstraintRuntimeBackend::Static);
  const ConstraintState s = state_after(c, "ab");
  std::vector<std::uint32_t> words(1, 0);
  EXPECT_EQ(invariant_failure([&] { s.fill_mask(words); }), "static mask engine is not available");
  EXPECT_EQ(invariant_failure([&] { s.prefill_mask_cache(); }), "static mask engine is not available");

  // A cached entry: placeholder cleared, byteless bits kept (a plain static
  // constraint has no empty-byte rule), the end bit from acceptance.
  s.store_mask_cache_reuse_dense(std::vector<std::uint32_t>{0xFFFFFFFFu & ~bit(kEndNear)});
  EXPECT_EQ(invariant_failure([&] { s.fill_mask(words); }), "");
  EXPECT_EQ(words[0], 0xFFFFFFFFu & ~bit(kSlotY));

  // The static-dynamic overlay ORs the dynamic answer in: after "a" the
  // cached word is empty and the dynamic engine adds a, b, " ", ab.
  const ConstraintState a = state_after(c, "a");
  a.store_mask_cache_reuse_dense(std::vector<std::uint32_t>{0});
  {
    ScopedEnv overlay("KESTRIX_EXPERIMENT_STATIC_DYNAMIC_OVERLAY", "");
    EXPECT_EQ(invariant_failure([&] { a.fill_mask(words); }), "");
  }
  EXPECT_EQ(words[0], bit(0) | bit(1) | bit(2) | bit(3));
}

TEST(MaskDynamicDoor, StrictStaticTrapFiresOnlyForUnpermittedStaticFallbacks) {
  const std::string trap =
      "KESTRIX_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback 'ConstraintState::fill_mask_dynamic' fired on a "
      "strict-static path";
  const auto static_c = pairs_with_end({kEndFar}, ConstraintRuntimeBackend::Static);
  const auto dynamic_c = pairs_with_end({kEndFar}, ConstraintRuntimeBackend::Dynamic);
  const std::uint32_t start = bit(0) | bit(2) | bit(3) | bit(kSpecialX);
  struct Case {
    bool static_backend;
    bool trap_set;
    bool permit;
    bool fires;
  };
  const Case cases[] = {
      {true, true, false, true},    {true, true, true, false},   {true, false, false, false},
      {false, true, false, false},  {false, false, false, false},
  };
  for (const Case& k : cases) {
    const ConstraintState s = state_after(k.static_backend ? static_c : dynamic_c, "");
    ScopedEnv env("KESTRIX_STRICT_STATIC_TRAP_DYNAMIC", k.trap_set ? std::optional<std::string>("0") : std::nullopt);
    std::vector<std::uint32_t> words(1, 0);
    const std::string failure = invariant_failure([&] {
      if (k.permit) {
        dynamic_mask::StrictStaticDynamicPermit permit;
        s.fill_mask_dynamic(words);
      } else {
        s.fill_mask_dynamic(words);
      }
    });
    const std::string label = fmt::format("static={} trap={} permit={}", k.static_backend, k.trap_set, k.permit);
    EXPECT_EQ(failure, k.fires ? trap : "") << label;
    EXPECT_EQ(words[0], k.fires ? 0u : start) << label;
  }
  EXPECT_EQ(dynamic_mask::strict_static_permit_dynamic_depth(), 0u);
}

TEST(MaskEquivalence, EqualMasksPassAndMismatchesAreReported) {
  const auto c = pairs_with_end();
  const ConstraintState s = state_after(c, "");
  const std::uint32_t right = bit(0) | bit(2) | bit(3) | bit(kSpecialX);
  EXPECT_EQ(invariant_failure([&] { check_dynamic_mask_equivalence(s, std::vector<std::uint32_t>{right}); }), "");
  struct Case {
    std::vector<std::uint32_t> words;
    std::string message;
  };
  const Case cases[] = {
      {{right ^ bit(1) ^ bit(kSpecialX)},
       "dynamic/static mask mismatch at generation 0: differing_tokens=2 first_differing_token_ids=[1, 20] "
       "parser_state_keys=[0]"},
      // Right body words, wrong length: reported, with nothing differing.
      {{right, 0},
       "dynamic/static mask mismatch at generation 0: differing_tokens=0 first_differing_token_ids=[] "
       "parser_state_keys=[0]"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(invariant_failure([&] { check_dynamic_mask_equivalence(s, k.words); }), k.message);
  }
}

// More than 64 differences: the full count, but only the first 64 ids.
TEST(MaskEquivalence, ReportListsAtMostSixtyFourIds) {
  const auto vocab = dynamic_mask::testing::synthetic_vocab();
  const auto c = dynamic_mask::testing::oracle_constraint(dynamic_mask::testing::oracle_grammars().front(), vocab);
  const ConstraintState s = ConstraintState::start_dynamic(c);
  const std::size_t body = body_word_count(*c);
  std::vector<std::uint32_t> reference(body, 0);
  s.fill_mask_dynamic(reference);
  // Every body token claimed: the differences are the tokens not allowed.
  std::vector<std::uint32_t> claimed(body, 0xFFFFFFFFu);
  std::vector<std::uint32_t> ids;
  std::size_t count = 0;
  for (std::uint32_t t = 0; t < body * 32; ++t) {
    if (((reference[t / 32] >> (t % 32)) & 1) == 0) {
      ++count;
      if (ids.size() < 64) ids.push_back(t);
    }
  }
  ASSERT_GT(count, 64u);
  EXPECT_EQ(invariant_failure([&] { check_dynamic_mask_equivalence(s, claimed); }),
            fmt::format("dynamic/static mask mismatch at generation 0: differing_tokens={} "
                        "first_differing_token_ids={} parser_state_keys=[0]",
                        count, bracketed_list(ids)));
}

TEST(MaskTokenBits, ControlUpdateGateAndLrAccess) {
  // Without control terminals the gate is closed: nothing is set, even for
  // a usable special token (the dynamic engine's finish sets it instead).
  const auto c = pairs_with_end();
  const ConstraintState s = state_after(c, "");
  std::vector<std::uint32_t> words(1, 0);
  s.update_control_special_token_mask(words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_FALSE(control_terminal_condition(*c));
  EXPECT_TRUE(empty_byte_condition(*c));

  // Without a table and without a template parser neither condition can be
  // evaluated.
  auto no_table = std::make_shared<Constraint>(*c);
  no_table->table.table.reset();
  EXPECT_EQ(invariant_failure([&] { (void)control_update_gate(*no_table); }), kLrRuntimeAccessForbidden);
  EXPECT_EQ(invariant_failure([&] { (void)control_terminal_condition(*no_table); }), kLrRuntimeAccessForbidden);
}

}  // namespace
}  // namespace kestrix::runtime::mask::testing
