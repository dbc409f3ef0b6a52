// allOf reference inlining. Placeholder: every rewrite declines and a pass
// returns its branches unchanged, so references are lowered as rule
// references.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<std::vector<Schema>> Lowerer::inline_all_of_refs(std::span<const Schema> branches) {
  return std::vector<Schema>(branches.begin(), branches.end());
}

SchemaResult<Schema> Lowerer::inline_refs_in_all_of_branch(const Schema& branch) { return branch; }

SchemaResult<Schema> Lowerer::inline_all_of_ref_target(const std::string&, const Schema& branch) { return branch; }

SchemaResult<std::optional<Schema>> Lowerer::try_inline_object_like_all_of_target(const Schema&) {
  return std::optional<Schema>{};
}

SchemaResult<std::optional<Schema>> Lowerer::try_rewrite_all_of_object_choice_target(const Schema&) {
  return std::optional<Schema>{};
}

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_all_of_single_ref_object_branches(
    std::span<const Schema>) {
  return std::optional<ObjectSchema>{};
}

SchemaResult<std::optional<std::pair<ObjectSchema, std::set<std::string>>>>
Lowerer::try_factor_all_of_required_property_any_of(std::span<const Schema>) {
  return std::optional<std::pair<ObjectSchema, std::set<std::string>>>{};
}

}  // namespace kestrix::json_schema
