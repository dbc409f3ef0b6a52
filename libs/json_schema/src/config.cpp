// The importer's environment settings, each read with the base reader of its
// rule; the two rules no base reader has (the record's fixed-word boolean
// that falls back to the field default, and the reuse switch that is on
// while unset but needs a true word when set) are spelled out here.
#include "kestrix/json_schema/config.h"

#include <algorithm>
#include <string>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"

namespace kestrix::json_schema {

std::optional<bool> read_bool(std::string_view name) {
  auto v = base::env_get(name);
  if (!v) return std::nullopt;
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(*v));
  if (t.empty()) return std::nullopt;
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> read_usize(std::string_view name) {
  auto v = base::env_get(name);
  if (!v) return std::nullopt;
  return base::parse_u64(*v);
}

namespace {
void flag(bool& field, std::string_view name) {
  if (auto b = read_bool(name)) field = *b;
}
void count(std::uint64_t& field, std::string_view name, std::uint64_t at_least = 0) {
  if (auto n = read_usize(name)) field = std::max(*n, at_least);
}
}  // namespace

JsonSchemaConfig JsonSchemaConfig::from_env() {
  JsonSchemaConfig c;
  c.string_compat_mode = json_string_compat_mode();
  flag(c.coerce_one_of_to_any_of, "KESTRIX_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF");
  count(c.repeat_chunk, "KESTRIX_JSON_SCHEMA_REPEAT_CHUNK", 1);
  count(c.string_repeat_chunk, "KESTRIX_JSON_SCHEMA_STRING_REPEAT_CHUNK", 1);
  count(c.terminalize_bounded_string_max, "KESTRIX_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX");
  flag(c.preserve_pattern_max_length, "KESTRIX_JSON_SCHEMA_PRESERVE_PATTERN_MAX_LENGTH");
  count(c.pattern_max_length_complexity_limit, "KESTRIX_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT");
  count(c.pattern_max_length_hard_complexity_limit, "KESTRIX_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT");
  flag(c.split_complex_patterns, "KESTRIX_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS");
  flag(c.value_merge_open, "KESTRIX_JSON_SCHEMA_VALUE_MERGE_OPEN");
  flag(c.value_merge_close, "KESTRIX_JSON_SCHEMA_VALUE_MERGE_CLOSE");
  flag(c.literal_value_merge_open, "KESTRIX_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN");
  flag(c.literal_value_merge_close, "KESTRIX_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE");
  flag(c.pattern_value_merge_open, "KESTRIX_JSON_SCHEMA_PATTERN_VALUE_MERGE_OPEN");
  flag(c.pattern_value_merge_close, "KESTRIX_JSON_SCHEMA_PATTERN_VALUE_MERGE_CLOSE");
  flag(c.key_merge_open, "KESTRIX_JSON_SCHEMA_KEY_MERGE_OPEN");
  flag(c.key_merge_close, "KESTRIX_JSON_SCHEMA_KEY_MERGE_CLOSE");
  flag(c.literal_key_merge_open, "KESTRIX_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN");
  flag(c.literal_key_merge_close, "KESTRIX_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE");
  flag(c.pattern_key_merge_open, "KESTRIX_JSON_SCHEMA_PATTERN_KEY_MERGE_OPEN");
  flag(c.pattern_key_merge_close, "KESTRIX_JSON_SCHEMA_PATTERN_KEY_MERGE_CLOSE");
  flag(c.merge_closed_objects, "KESTRIX_JSON_SCHEMA_MERGE_CLOSED_OBJECTS");
  flag(c.merge_open_objects, "KESTRIX_JSON_SCHEMA_MERGE_OPEN_OBJECTS");
  return c;
}

bool json_pattern_singletons_enabled() { return base::env_flag("KESTRIX_JSON_PATTERN_SINGLETONS", true); }

bool lower_exact_subtractions_enabled() {
  return base::env_flag_enabled("KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS");
}

bool share_additional_addback_choices_enabled() {
  return base::env_flag_enabled_by_default("KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK");
}

bool split_literal_terminals_enabled() {
  return base::env_once([] { return base::env_flag_enabled("KESTRIX_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS"); });
}

bool reuse_imported_partitions_enabled() {
  constexpr std::string_view kName = "KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS";
  if (!base::env_get(kName)) return true;
  return base::env_true_word(kName);
}

bool early_json_rule_prune_enabled() { return !base::env_present("KESTRIX_DISABLE_EARLY_JSON_RULE_PRUNE"); }

bool json_schema_structural_memo_enabled() {
  return !base::env_true_word("KESTRIX_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO");
}

bool profile_json_schema_import_enabled() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_DYNAMIC_TOP");
}

bool profile_json_schema_prepare_enabled() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

}  // namespace kestrix::json_schema
