// The document lowering driver: builds the lowering state from document-wide
// facts gathered once before anything is lowered (shared additional-property
// exclusions, shared integer atoms, reference targets, pattern keys used
// more than once), installs the builtins and hands the state to finishing.
//
// The document is never copied: the state borrows it and the reference
// targets point into it. The two pattern caches and the provenance builder
// are created shareable because fragment lowerers may use them from pool
// threads at the same time.
#include <chrono>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/json_schema/lower.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Lowerer Lowerer::new_with_name_provenance(const SchemaDocument& document, const JsonSchemaConfig& config,
                                          bool record_name_provenance) {
  Lowerer lowerer;
  lowerer.config = config;
  lowerer.document = &document;

  std::set<std::string> ap_names;
  std::set<std::string> ap_patterns;
  collect_shared_ap_exclusions_from_schema(document.root, ap_names, ap_patterns);
  for (const auto& definition : document.definitions)
    collect_shared_ap_exclusions_from_schema(definition.schema, ap_names, ap_patterns);
  for (const auto& alias : document.id_aliases) collect_shared_ap_exclusions_from_schema(alias.schema, ap_names, ap_patterns);
  lowerer.shared_ap_exclusion_set = std::move(ap_names);
  lowerer.shared_ap_exclusion_list.assign(ap_patterns.begin(), ap_patterns.end());

  lowerer.shared_integer_atoms = collect_shared_integer_atoms(document);

  // Later entries replace earlier ones: an alias overrides a definition of
  // the same text, and "#" is always the root.
  for (const auto& definition : document.definitions)
    lowerer.ref_targets.insert_or_assign(definition.pointer, &definition.schema);
  for (const auto& alias : document.id_aliases) lowerer.ref_targets.insert_or_assign(alias.pointer, &alias.schema);
  lowerer.ref_targets.insert_or_assign("#", &document.root);

  // Aliases are not scanned here: their schemas already stand somewhere in
  // the root or a definition, and counting them again would make every
  // pattern under a local "$id" look shared.
  std::map<JsonPatternPartitionKey, std::uint64_t> counts;
  collect_pattern_property_key_counts(document.root, counts);
  for (const auto& definition : document.definitions) collect_pattern_property_key_counts(definition.schema, counts);
  for (const auto& [key, count] : counts) {
    if (count > 1) lowerer.shared_pattern_partition_keys.insert(key);
  }

  lowerer.pattern_regex_cache = std::make_shared<SharedPatternCache<CompiledPropertyPattern>>();
  lowerer.pattern_key_colon_cache = std::make_shared<SharedPatternCache<PatternKeyColonLowered>>();
  if (record_name_provenance) lowerer.name_provenance = std::make_shared<JsonNameProvenanceBuilder>();
  if (profile_json_schema_prepare_enabled()) lowerer.fixed_object_profile = FixedObjectProfile{};
  lowerer.structural_memo_enabled = json_schema_structural_memo_enabled();
  return lowerer;
}

SchemaResult<JsonSchemaNamedGrammar> lower_document_with_runtime_pruning(const SchemaDocument& document,
                                                                         const JsonSchemaConfig& config,
                                                                         bool record_name_provenance,
                                                                         bool early_rule_prune) {
  const bool profiling = profile_json_schema_import_enabled();
  const auto start = std::chrono::steady_clock::now();
  Lowerer lowerer = Lowerer::new_with_name_provenance(document, config, record_name_provenance);
  lowerer.install_json_builtins();
  const double setup_ms = profiling ? ms_since(start) : 0.0;
  auto result = std::move(lowerer).finish_with_early_rule_pruning(early_rule_prune);
  if (!result.ok()) return result;
  if (profiling) {
    const double finish_ms = ms_since(start) - setup_ms;
    const double total_ms = ms_since(start);
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_lower_document")
        .ms("setup_ms", setup_ms)
        .ms("finish_ms", finish_ms)
        .ms("total_ms", total_ms)
        .to_stderr();
  }
  return result;
}

}  // namespace kestrix::json_schema
