// The importer's tunables. Most are gathered once per import into
// JsonSchemaConfig, which the pipeline hands to the lowering; a few are read
// by their own function where they are used. With every variable unset the
// importer behaves as in production.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrix/json_schema/compat_mode.h"

namespace kestrix::json_schema {

struct JsonSchemaConfig {
  // A snapshot of the calling thread's mode when the record was built.
  JsonStringCompatMode string_compat_mode = JsonStringCompatMode::Standard;
  bool coerce_one_of_to_any_of = true;
  // Chunk lengths for lowering long repetitions in chunks (at least 1).
  std::uint64_t repeat_chunk = 50;
  std::uint64_t string_repeat_chunk = 64;
  std::uint64_t terminalize_bounded_string_max = 50;
  bool preserve_pattern_max_length = true;
  std::uint64_t pattern_max_length_complexity_limit = 8000;
  std::uint64_t pattern_max_length_hard_complexity_limit = 1000000;
  bool split_complex_patterns = false;
  // Whether a string's opening / closing quote joins the terminal of its
  // body (true) or stays a quote terminal of its own (false), per kind of
  // string: any value, literal value, pattern value, any key, literal key,
  // pattern key.
  bool value_merge_open = false;
  bool value_merge_close = true;
  bool literal_value_merge_open = true;
  bool literal_value_merge_close = true;
  bool pattern_value_merge_open = true;
  bool pattern_value_merge_close = false;
  bool key_merge_open = false;
  bool key_merge_close = true;
  bool literal_key_merge_open = true;
  bool literal_key_merge_close = true;
  bool pattern_key_merge_open = false;
  bool pattern_key_merge_close = true;
  bool merge_closed_objects = false;
  bool merge_open_objects = false;
  // Set only by callers that build the record themselves; never from the
  // environment.
  std::uint32_t programmatic_values = 0;
  std::uint32_t programmatic_value_token = 0;
  std::uint32_t programmatic_conditionals = 0;
  std::uint32_t programmatic_condition_token = 0;
  // The caller's road, set by the entry point.
  bool runtime_dynamic = false;
  bool runtime_shared_pattern_values = false;
  bool runtime_dynamic_full_vocab = false;

  // A fresh record from the environment (nothing cached); runtime fields
  // false, programmatic switches off.
  static JsonSchemaConfig from_env();

  friend bool operator==(const JsonSchemaConfig&, const JsonSchemaConfig&) = default;
};

// The record's boolean rule: the trimmed, ASCII-folded value "1", "true",
// "yes", "on" / "0", "false", "no", "off"; unset, empty, not UTF-8 or any
// other word gives no value (the field keeps its default).
std::optional<bool> read_bool(std::string_view name);
// The record's count rule: a trimmed decimal u64 with an optional "+"; no
// value when unset or unparsable.
std::optional<std::uint64_t> read_usize(std::string_view name);

// Switches read at their point of use, each with its own rule.
// KESTRIX_JSON_PATTERN_SINGLETONS, strict: unset true; a value outside the
// eight words stops with "invalid KESTRIX_JSON_PATTERN_SINGLETONS=...".
bool json_pattern_singletons_enabled();
// KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS: unset false; off words false.
bool lower_exact_subtractions_enabled();
// KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK: unset true; off words (and "") false.
bool share_additional_addback_choices_enabled();
// KESTRIX_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS, read once per process.
bool split_literal_terminals_enabled();
// KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS: unset true; set, true only
// for the four true words.
bool reuse_imported_partitions_enabled();
// KESTRIX_DISABLE_EARLY_JSON_RULE_PRUNE: any value, even not UTF-8, disables.
bool early_json_rule_prune_enabled();
// KESTRIX_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO: off only for the true words.
bool json_schema_structural_memo_enabled();

// Profiling switches (presence of any value).
bool profile_json_schema_import_enabled();     // import and lower-document lines
bool profile_json_schema_prepare_enabled();    // prepare-named line, lowerer counters

}  // namespace kestrix::json_schema
