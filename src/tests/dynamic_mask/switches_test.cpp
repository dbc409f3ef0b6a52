#include "runtime/dynamic_mask/switches.h"

#include <gtest/gtest.h>

#include "kestrix/base/env.h"
#include "kestrix/base/testing/scoped_env.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using base::testing::ScopedEnv;
constexpr const char* kVar = "KESTRIX_TEST_DYNAMIC_SWITCH";

TEST(DynamicMaskSwitches, EnvFlagRule) {
  struct Row {
    std::optional<std::string> value;
    bool default_value;
    bool want;
  };
  const Row rows[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, false},     {"  Off ", true, false},
      {"0", true, false},         {"NO", true, false},          {"false", true, false}, {"none", false, true},
      {"2", false, true},         {"disable", false, true},     {" yes ", false, true}, {"enabled", false, true},
  };
  for (const Row& r : rows) {
    ScopedEnv env(kVar, r.value);
    EXPECT_EQ(env_flag(kVar, r.default_value), r.want) << r.value.value_or("<unset>");
  }
}

TEST(DynamicMaskSwitches, NumberRules) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> plain;
    std::optional<std::uint64_t> trimmed;
  };
  const Row rows[] = {
      {"7", 7, 7},
      {"+7", 7, 7},
      {" 7", std::nullopt, 7},
      {"7 ", std::nullopt, 7},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++7", std::nullopt, std::nullopt},
      {"-7", std::nullopt, std::nullopt},
      {"7x", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse_plain_u64(r.text), r.plain) << '"' << r.text << '"';
    EXPECT_EQ(parse_trimmed_u64(r.text), r.trimmed) << '"' << r.text << '"';
  }
}

TEST(DynamicMaskSwitches, ScalarConditionedBudget) {
  const std::pair<std::optional<std::string>, std::uint64_t> rows[] = {
      {std::nullopt, 4}, {"", 0},      {" 0 ", 0},   {"FALSE", 0}, {"1", 32}, {"True", 32},
      {"00", 0},         {"+12", 12},  {" 9 ", 9},   {"lots", 32}, {"-3", 32},
  };
  for (const auto& [value, want] : rows) {
    EXPECT_EQ(parse_scalar_conditioned_budget(value), want) << value.value_or("<unset>");
  }
}

TEST(DynamicMaskSwitches, PrefixProbeBudgetKeepsZeroApartFromNone) {
  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> rows[] = {
      {std::nullopt, 4},       {"", std::nullopt},  {" 0 ", std::nullopt}, {"FALSE", std::nullopt},
      {"00", 0},               {"+0", 0},           {"1", 32},             {"True", 32},
      {"7", 7},                {"+7", 7},           {"4294967295", 4294967295u},
      {"4294967296", 32},      {"+", 32},           {"-3", 32},            {"1x", 32},
  };
  for (const auto& [value, want] : rows) {
    EXPECT_EQ(parse_prefix_probe_budget(value), want) << value.value_or("<unset>");
  }
}

TEST(DynamicMaskSwitches, RelevantTerminals) {
  EXPECT_EQ(parse_relevant_terminals("1, +2,x,, 40 ,-1,4294967296"), (std::vector<std::uint32_t>{1, 2, 40}));
  EXPECT_TRUE(parse_relevant_terminals("").empty());
}

TEST(DynamicMaskSwitches, ProfileSelector) {
  struct Row {
    std::optional<std::string> all;
    std::optional<std::string> generation;
    std::uint64_t asked;
    bool want;
  };
  const Row rows[] = {
      {"0", std::nullopt, 3, true},  // presence alone
      {std::nullopt, "7", 7, true},
      {std::nullopt, "+7", 7, true},
      {std::nullopt, " 7", 7, false},
      {std::nullopt, "7", 8, false},
      {std::nullopt, std::nullopt, 0, false},
  };
  for (const Row& r : rows) {
    ScopedEnv all("KESTRIX_PROFILE_DYNAMIC_MASK", r.all);
    ScopedEnv gen("KESTRIX_PROFILE_DYNAMIC_MASK_GENERATION", r.generation);
    EXPECT_EQ(DynamicMaskProfileSelector::from_environment().selects(r.asked), r.want);
  }
}

TEST(DynamicMaskSwitches, SwitchesReadAtEveryUseFollowTheEnvironment) {
  {
    ScopedEnv on("KESTRIX_DISABLE_PARSER_LEXER_PROJECTION", "0");
    EXPECT_TRUE(switches::disable_parser_lexer_projection());
  }
  {
    ScopedEnv off("KESTRIX_DISABLE_PARSER_LEXER_PROJECTION", std::nullopt);
    EXPECT_FALSE(switches::disable_parser_lexer_projection());
  }
  {
    ScopedEnv v("KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", " 10");
    EXPECT_EQ(switches::config_master_max_residual_permille(), 1000u);
  }
  {
    ScopedEnv v("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT", " 10 ");
    EXPECT_EQ(switches::direct_residual_word_slice_work_limit(), 10u);
  }
  {
    ScopedEnv v("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", std::nullopt);
    ScopedEnv p("KESTRIX_EXPERIMENT_HOT_SCALAR_PERSIST", std::nullopt);
    EXPECT_TRUE(switches::hot_scalar_cache());
    EXPECT_FALSE(switches::hot_scalar_persist());
  }
  {
    ScopedEnv v("KESTRIX_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY", "off");
    EXPECT_FALSE(switches::virtual_dense_cache_key());
  }
  {
    ScopedEnv v("KESTRIX_DIAG_GUARDED_ROOT_GENERATION", "+5");
    EXPECT_EQ(switches::diag_guarded_root_generation(), 5u);
  }
}

// The acceleration switch takes a truth value, unlike the presence rule of
// the other DISABLE variables: "0" keeps acceleration on. It is read once
// per process, so each reading runs in a process of its own
// (src/CMakeLists.txt) that says what it expects in
// KESTRIX_TEST_EXPECT_ACCELERATION; without it acceleration is on.
TEST(DynamicMaskSwitches, FullWalkAccelerationTakesATruthValue) {
  const bool want = base::env_get("KESTRIX_TEST_EXPECT_ACCELERATION").value_or("on") == "on";
  EXPECT_EQ(switches::full_walk_acceleration(), want)
      << "KESTRIX_DISABLE_FULL_WALK_ACCELERATION="
      << base::env_get("KESTRIX_DISABLE_FULL_WALK_ACCELERATION").value_or("<unset>");
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
