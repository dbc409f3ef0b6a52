// Tree rewrites applied while loading, so the lowering sees one shape per
// idea:
//   - "$ref" beside other keywords becomes allOf [the reference, a node
//     "<ref-siblings>" holding the other keywords];
//   - an object that is nothing but allOf [one reference] becomes that
//     reference;
//   - a oneOf mixing references and inline branches is kept, kept with its
//     reference branches wrapped ("<mixed-ref-oneof>"), or refused, by the
//     shapes of its branches. The lowering proves oneOf branches disjoint by
//     their JSON type families; a reference hides its family until it is
//     resolved, so only shapes whose families the lowering can still sort out
//     later are let through.
// All of it is constant work per node on top of the load itself. The new
// nodes carry angle-bracket labels so errors inside them point at the
// rewrite, not at a place in the document.

#include <fmt/format.h>

#include "load_internal.h"

namespace kestrix::json_schema::detail {

Schema reference_with_siblings(std::string_view location, std::string ref, SchemaAssertions siblings) {
  // Ignored keys ("title", "description", "$id", ...) leave the siblings
  // empty and must not turn a plain reference into an allOf.
  if (siblings.is_empty()) return Schema::make_ref(std::string(location), std::move(ref));
  SchemaAssertions wrapper;
  wrapper.all_of.push_back(Schema::make_ref(std::string(location), std::move(ref)));
  wrapper.all_of.push_back(Schema::assertions(fmt::format("{}/<ref-siblings>", location), std::move(siblings)));
  return Schema::assertions(location, std::move(wrapper));
}

std::optional<std::string> singleton_all_of_ref_without_siblings(const SchemaAssertions& assertions) {
  if (assertions.all_of.size() != 1) return std::nullopt;
  const std::string* ref = assertions.all_of.front().ref_text();
  if (!ref) return std::nullopt;
  SchemaAssertions rest = assertions.clone_without_combinators();
  if (!rest.is_empty() || !assertions.any_of.empty() || !assertions.one_of.empty() || assertions.not_schema) {
    return std::nullopt;
  }
  return *ref;
}

namespace {

bool is_single_type(const SchemaAssertions& a, SchemaType t) { return a.types && a.types->size() == 1 && a.types->front() == t; }

bool no_combinators(const SchemaAssertions& a) { return a.all_of.empty() && a.any_of.empty() && a.one_of.empty(); }

bool is_local_reference(const Schema& s) {
  const std::string* r = s.ref_text();
  return r && !r->empty() && r->front() == '#';
}

bool is_structured(const SchemaAssertions& a) { return a.object.has_value() || a.array.has_value(); }

bool is_pure_null(const SchemaAssertions& a) {
  return is_single_type(a, SchemaType::Null) && !a.const_value && !a.enum_values && !a.object && !a.array &&
         !a.string && !a.number && no_combinators(a);
}

bool is_null_like(const SchemaAssertions& a) {
  return is_single_type(a, SchemaType::Null) && !a.const_value && !a.enum_values && !a.string && !a.number &&
         no_combinators(a);
}

bool is_scalar_family(const SchemaAssertions& a) {
  if (a.object || a.array || !no_combinators(a) || a.not_schema) return false;
  if (is_single_type(a, SchemaType::Boolean) || is_single_type(a, SchemaType::String) ||
      is_single_type(a, SchemaType::Number) || is_single_type(a, SchemaType::Integer)) {
    return true;
  }
  return a.const_value && (a.const_value->is_boolean() || a.const_value->is_number() || a.const_value->is_string());
}

}  // namespace

void normalize_mixed_ref_one_of_branches(std::vector<Schema>& branches) {
  for (auto& branch : branches) {
    if (!branch.is_ref()) continue;
    std::string location = fmt::format("{}/<mixed-ref-oneof>", branch.location);
    SchemaAssertions wrapper;
    wrapper.all_of.push_back(std::move(branch));
    branch = Schema::assertions(std::move(location), std::move(wrapper));
  }
}

bool one_of_can_defer_local_ref_disjoint_family_proof(const std::vector<Schema>& branches) {
  if (branches.size() < 2) return false;
  bool any_ref = false;
  for (const auto& b : branches) any_ref = any_ref || b.is_ref();
  if (!any_ref) return false;
  for (const auto& b : branches) {
    if (is_local_reference(b)) continue;
    const SchemaAssertions* a = b.as_assertions();
    if (!a || !(is_scalar_family(*a) || is_structured(*a) || is_null_like(*a))) return false;
  }
  return true;
}

SchemaResult<void> check_mixed_ref_one_of(std::vector<Schema>& branches, std::string_view location) {
  if (branches.size() < 2) return {};
  bool any_ref = false;
  for (const auto& b : branches) any_ref = any_ref || b.is_ref();
  if (!any_ref) return {};

  bool refs_or_pure_null = true;
  bool local_refs_or_structured = true;
  for (const auto& b : branches) {
    const SchemaAssertions* a = b.as_assertions();
    if (!b.is_ref() && !(a && is_pure_null(*a))) refs_or_pure_null = false;
    if (!is_local_reference(b) && !(a && (is_structured(*a) || is_null_like(*a)))) local_refs_or_structured = false;
  }
  if (refs_or_pure_null) return {};
  if (local_refs_or_structured) {
    normalize_mixed_ref_one_of_branches(branches);
    return {};
  }
  if (one_of_can_defer_local_ref_disjoint_family_proof(branches)) return {};
  return base::Err<SchemaImportError>{
      SchemaImportError::at(location, "oneOf constraints with mixed $ref and inline branches are not supported")};
}

}  // namespace kestrix::json_schema::detail
