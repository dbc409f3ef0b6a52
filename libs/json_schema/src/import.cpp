// The import pipeline: the order of the stages and the profile line.
//
// The depth check runs first because every later stage over the raw document
// (the feature scan, the coercion, preflight, loading) walks it, and some of
// them recurse. The document is copied only when the coercion runs; otherwise
// every stage reads the caller's value in place.
#include "kestrix/json_schema/import.h"

#include <chrono>
#include <optional>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/json_schema/coerce.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lower.h"
#include "kestrix/json_schema/preflight.h"

namespace kestrix::json_schema {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

SchemaResult<JsonSchemaNamedGrammar> schema_to_named_grammar_with_config_runtime_impl(
    const Json& document, const JsonSchemaConfig& config, bool record_name_provenance, bool early_rule_prune) {
  const bool profiling = profile_json_schema_import_enabled();
  const auto start = profiling ? Clock::now() : Clock::time_point{};

  if (auto r = check_schema_depth(document); !r.ok()) return base::Err<SchemaImportError>{std::move(r).error()};

  DocumentFeatures features;
  scan_document_features_inner(document, /*is_root=*/true, features);

  std::optional<Json> coerced;
  if (config.coerce_one_of_to_any_of && features.has_one_of) coerced = coerce_one_of_to_any_of_schema_node(document);
  const Json& source = coerced ? *coerced : document;

  const auto preflight_start = profiling ? Clock::now() : Clock::time_point{};
  if (auto r = preflight_schema(source, json_string_compat_mode()); !r.ok())
    return base::Err<SchemaImportError>{std::move(r).error()};

  const auto load_start = profiling ? Clock::now() : Clock::time_point{};
  auto loaded = load_document_with_features(source, features);
  if (!loaded.ok()) return base::Err<SchemaImportError>{std::move(loaded).error()};

  const auto lower_start = profiling ? Clock::now() : Clock::time_point{};
  auto lowered = lower_document_with_runtime_pruning(loaded.value(), config, record_name_provenance, early_rule_prune);
  if (!lowered.ok()) return lowered;

  if (profiling) {
    const auto end = Clock::now();
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_import")
        .ms("preflight_ms", ms_between(preflight_start, load_start))
        .ms("load_ms", ms_between(load_start, lower_start))
        .ms("lower_ms", ms_between(lower_start, end))
        .ms("total_ms", ms_between(start, end))
        .to_stderr();
  }
  return lowered;
}

SchemaResult<grammar::NamedGrammar> schema_to_named_grammar_with_config(const Json& document,
                                                                        const JsonSchemaConfig& config) {
  auto r = schema_to_named_grammar_with_config_runtime_impl(document, config, false, false);
  if (!r.ok()) return base::Err<SchemaImportError>{std::move(r).error()};
  return std::move(r.value().grammar);
}

SchemaResult<grammar::NamedGrammar> schema_to_named_grammar(const Json& document) {
  return schema_to_named_grammar_with_config(document, JsonSchemaConfig::from_env());
}

SchemaResult<grammar::NamedGrammar> schema_to_named_grammar_for_runtime_dynamic(const Json& document,
                                                                                bool vocab_partition) {
  JsonSchemaConfig config = JsonSchemaConfig::from_env();
  config.runtime_dynamic = true;
  config.runtime_shared_pattern_values = true;
  config.runtime_dynamic_full_vocab = !vocab_partition;
  const bool early_rule_prune = early_json_rule_prune_enabled();
  auto r = schema_to_named_grammar_with_config_runtime_impl(document, config, false, early_rule_prune);
  if (!r.ok()) return base::Err<SchemaImportError>{std::move(r).error()};
  return std::move(r.value().grammar);
}

}  // namespace kestrix::json_schema
