// Branch preparation shared by the allOf, anyOf and oneOf lowerings: carrying
// a node's own keywords into its combinator branches.
#include <utility>

#include "kestrix/json_schema/lowerer.h"
#include "lowering.h"
#include "merge.h"
#include "shape.h"

namespace kestrix::json_schema::combinators {
namespace {

}  // namespace

std::optional<Schema> push_object_only_type_into_branch(const Schema& branch) {
  const SchemaAssertions* k = branch.as_assertions();
  if (k == nullptr || k->const_value || k->enum_values || !type_absent_or_only(*k, SchemaType::Object)) {
    return std::nullopt;
  }
  if (!k->object && k->all_of.empty() && k->any_of.empty() && k->one_of.empty()) return std::nullopt;
  Schema out = branch;
  out.as_assertions()->types = std::vector<SchemaType>{SchemaType::Object};
  return out;
}

Schema branch_with_siblings(Schema branch, std::optional<Schema> siblings) {
  if (!siblings) return branch;
  if (is_vacuous_object_schema(*siblings)) {
    if (std::optional<Schema> typed = push_object_only_type_into_branch(branch)) return std::move(*typed);
  }
  return combinators::all_of_schema(std::move(*siblings), std::move(branch));
}

std::optional<Schema> sibling_assertion_schema(const SchemaAssertions& node) {
  SchemaAssertions rest = node.clone_without_combinators();
  if (!rest.types && !rest.const_value && !rest.enum_values && !rest.object && !rest.array && !rest.string &&
      !rest.number) {
    return std::nullopt;
  }
  return Schema::assertions(kCombinatorSiblingsLocation, std::move(rest));
}

}  // namespace kestrix::json_schema::combinators

namespace kestrix::json_schema {

SchemaResult<std::vector<GrammarExpr>> Lowerer::lower_each(std::span<const Schema> schemas) {
  std::vector<GrammarExpr> out;
  out.reserve(schemas.size());
  for (const Schema& schema : schemas) {
    auto lowered = lower_schema(schema);
    if (!lowered.ok()) return base::Err{lowered.error()};
    out.push_back(std::move(lowered).value());
  }
  return out;
}

}  // namespace kestrix::json_schema
