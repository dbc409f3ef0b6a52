#include "kestrix/json_schema/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kestrix/base/stop.h"
#include "support/env_guard.h"

namespace kestrix::json_schema {
namespace {

using testing::ScopedEnv;

struct ConfigCase {
  const char* var;
  std::optional<std::string> value;
  std::function<bool(const JsonSchemaConfig&)> holds;
};

TEST(JsonSchemaConfig, ReadsEachSwitchByItsRule) {
  const ConfigCase cases[] = {
      {"KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", "0", [](auto& c) { return c.repeat_chunk == 1; }},
      {"KESTRIX_JSON_SCHEMA_STRING_REPEAT_CHUNK", "0", [](auto& c) { return c.string_repeat_chunk == 1; }},
      {"KESTRIX_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", "0",
       [](auto& c) { return c.terminalize_bounded_string_max == 0; }},
      {"KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", " +7 ", [](auto& c) { return c.repeat_chunk == 7; }},
      {"KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", "-3", [](auto& c) { return c.repeat_chunk == 50; }},
      {"KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", "12a", [](auto& c) { return c.repeat_chunk == 50; }},
      {"KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", "", [](auto& c) { return c.repeat_chunk == 50; }},
      {"KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", "18446744073709551616", [](auto& c) { return c.repeat_chunk == 50; }},
      {"KESTRIX_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT", "12",
       [](auto& c) { return c.pattern_max_length_hard_complexity_limit == 12; }},
      {"KESTRIX_JSON_SCHEMA_VALUE_MERGE_OPEN", "YES", [](auto& c) { return c.value_merge_open; }},
      {"KESTRIX_JSON_SCHEMA_VALUE_MERGE_OPEN", "maybe", [](auto& c) { return !c.value_merge_open; }},
      {"KESTRIX_JSON_SCHEMA_VALUE_MERGE_CLOSE", " off ", [](auto& c) { return !c.value_merge_close; }},
      // An empty value is no value: the default (true) stays.
      {"KESTRIX_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "", [](auto& c) { return c.coerce_one_of_to_any_of; }},
      {"KESTRIX_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "0", [](auto& c) { return !c.coerce_one_of_to_any_of; }},
      {"KESTRIX_JSON_SCHEMA_PATTERN_KEY_MERGE_CLOSE", "false", [](auto& c) { return !c.pattern_key_merge_close; }},
      {"KESTRIX_JSON_SCHEMA_MERGE_OPEN_OBJECTS", "on", [](auto& c) { return c.merge_open_objects; }},
  };
  for (const auto& tc : cases) {
    ScopedEnv env(tc.var, tc.value);
    EXPECT_TRUE(tc.holds(JsonSchemaConfig::from_env())) << tc.var << "=" << tc.value.value_or("<unset>");
  }
}

TEST(JsonSchemaConfig, DefaultsLeaveRuntimeAndProgrammaticFieldsOff) {
  const JsonSchemaConfig c = JsonSchemaConfig::from_env();
  JsonSchemaConfig expected;
  expected.string_compat_mode = c.string_compat_mode;
  EXPECT_EQ(c, expected);
}

struct SwitchCase {
  const char* var;
  std::optional<std::string> value;
  std::function<bool()> read;
  bool expected;
};

TEST(JsonSchemaSwitches, FollowTheirOwnRules) {
  const SwitchCase cases[] = {
      {"KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", std::nullopt, share_additional_addback_choices_enabled, true},
      {"KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", "", share_additional_addback_choices_enabled, false},
      {"KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", "anything", share_additional_addback_choices_enabled, true},
      {"KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", std::nullopt, lower_exact_subtractions_enabled, false},
      {"KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "enabled", lower_exact_subtractions_enabled, true},
      {"KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", " No ", lower_exact_subtractions_enabled, false},
      {"KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", std::nullopt, reuse_imported_partitions_enabled, true},
      {"KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", "0", reuse_imported_partitions_enabled, false},
      {"KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", "sure", reuse_imported_partitions_enabled, false},
      {"KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", "", reuse_imported_partitions_enabled, false},
      {"KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", " TRUE ", reuse_imported_partitions_enabled, true},
      {"KESTRIX_DISABLE_EARLY_JSON_RULE_PRUNE", "0", early_json_rule_prune_enabled, false},
      {"KESTRIX_DISABLE_EARLY_JSON_RULE_PRUNE", std::nullopt, early_json_rule_prune_enabled, true},
      {"KESTRIX_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", "Yes", json_schema_structural_memo_enabled, false},
      {"KESTRIX_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", "2", json_schema_structural_memo_enabled, true},
      {"KESTRIX_JSON_PATTERN_SINGLETONS", std::nullopt, json_pattern_singletons_enabled, true},
      {"KESTRIX_JSON_PATTERN_SINGLETONS", " On ", json_pattern_singletons_enabled, true},
      {"KESTRIX_JSON_PATTERN_SINGLETONS", "off", json_pattern_singletons_enabled, false},
  };
  for (const auto& tc : cases) {
    ScopedEnv env(tc.var, tc.value);
    EXPECT_EQ(tc.read(), tc.expected) << tc.var << "=" << tc.value.value_or("<unset>");
  }
}

TEST(JsonSchemaSwitches, InvalidPatternSingletonsStops) {
  const std::pair<const char*, const char*> cases[] = {
      {"2", "invalid KESTRIX_JSON_PATTERN_SINGLETONS=\"2\"; expected one of 1/0, true/false, yes/no, or on/off"},
      {"  ", "invalid KESTRIX_JSON_PATTERN_SINGLETONS=\"\"; expected one of 1/0, true/false, yes/no, or on/off"},
      {" MAYBE", "invalid KESTRIX_JSON_PATTERN_SINGLETONS=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off"},
  };
  for (const auto& [value, message] : cases) {
    ScopedEnv env("KESTRIX_JSON_PATTERN_SINGLETONS", value);
    try {
      json_pattern_singletons_enabled();
      ADD_FAILURE() << "no stop for " << value;
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), message);
    }
  }
}

TEST(JsonSchemaSwitches, SplitLiteralTerminalsIsReadOnce) {
  bool first = false;
  {
    ScopedEnv env("KESTRIX_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS", "1");
    first = split_literal_terminals_enabled();
  }
  ScopedEnv env("KESTRIX_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS", "0");
  EXPECT_EQ(split_literal_terminals_enabled(), first);
}

// The mode is fixed per thread on first read, so each case reads it on a
// thread of its own after setting the variable.
JsonStringCompatMode mode_on_fresh_thread() {
  JsonStringCompatMode mode{};
  std::thread([&] { mode = json_string_compat_mode(); }).join();
  return mode;
}

TEST(JsonStringCompatMode, FollowsTheVariableOnFreshThreads) {
  const std::pair<const char*, JsonStringCompatMode> cases[] = {
      {"0", JsonStringCompatMode::Standard}, {"", JsonStringCompatMode::Standard},
      {"1", JsonStringCompatMode::Compat},   {"false", JsonStringCompatMode::Compat},
      {"off", JsonStringCompatMode::Compat}, {"0 ", JsonStringCompatMode::Compat},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", value);
    EXPECT_EQ(mode_on_fresh_thread(), expected) << '"' << value << '"';
  }
}

TEST(JsonStringCompatMode, ThreadKeepsItsFirstMode) {
  ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", "1");
  JsonStringCompatMode before{}, after{}, config_mode{};
  std::thread([&] {
    before = json_string_compat_mode();
    ::setenv("KESTRIX_JSON_STRING_COMPAT", "0", 1);
    after = json_string_compat_mode();
    config_mode = JsonSchemaConfig::from_env().string_compat_mode;
  }).join();
  EXPECT_EQ(before, JsonStringCompatMode::Compat);
  EXPECT_EQ(after, JsonStringCompatMode::Compat);
  EXPECT_EQ(config_mode, JsonStringCompatMode::Compat);
  EXPECT_EQ(mode_on_fresh_thread(), JsonStringCompatMode::Standard);
}

// With the variable unset, a program whose file name contains "test" (as
// this one's does) gets the standard mode without being told.
TEST(JsonStringCompatMode, TestProgramsDefaultToTheStandardMode) {
  ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", std::nullopt);
  EXPECT_EQ(initial_compat_mode(), JsonStringCompatMode::Standard);
  EXPECT_EQ(mode_on_fresh_thread(), JsonStringCompatMode::Standard);
  EXPECT_TRUE(compat_mode_enabled_from_env());
}

TEST(ParseEnvBool, ReadsBooleanWords) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"  YES ", true}, {"oFf", false}, {"", false}, {"2", std::nullopt}, {"enabled", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_env_bool(text), expected) << text;
}

}  // namespace
}  // namespace kestrix::json_schema
