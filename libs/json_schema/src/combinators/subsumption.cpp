#include "subsumption.h"

#include <algorithm>
#include <set>
#include <utility>

#include "kestrix/json_schema/string_checks.h"
#include "shape.h"

namespace kestrix::json_schema {

namespace combinators {
namespace {

bool has_no_combinators(const SchemaAssertions& k) { return k.any_of.empty() && k.one_of.empty() && k.all_of.empty(); }

}  // namespace

const ObjectSchema* object_branch(const Schema& schema) {
  const SchemaAssertions* k = schema.as_assertions();
  if (k == nullptr || k->const_value || k->enum_values || k->array || k->string || k->number || k->not_schema ||
      !has_no_combinators(*k) || !type_absent_or_only(*k, SchemaType::Object) || !k->object) {
    return nullptr;
  }
  return &*k->object;
}

bool pure_any_of_assertions(const SchemaAssertions& k) {
  return !k.any_of.empty() && !k.types && !k.const_value && !k.enum_values && !k.object && !k.array && !k.string &&
         !k.number && k.one_of.empty() && k.all_of.empty() && !k.not_schema;
}

const StringSchema* broad_string_assertions(const SchemaAssertions& k) {
  if (!k.types || !types_only(*k.types, SchemaType::String) || !k.string) return nullptr;
  if (k.const_value || k.enum_values || k.object || k.array || k.number || !has_no_combinators(k) || k.not_schema) {
    return nullptr;
  }
  return &*k.string;
}

}  // namespace combinators

namespace {

SchemaResult<const Schema*> resolve_or_error(const Lowerer& lowerer, const Schema& ref) {
  auto target = lowerer.resolve_ref_target(*ref.ref_text());
  if (!target.ok()) return schema_err(target.error());
  return target.value();
}

// Removes the pair when the comparison that inserted it finishes, whichever
// way it finishes, so the caller's set is empty again afterwards.
class VisitedPair {
 public:
  VisitedPair(SchemaSubsumptionVisited& visited, SchemaSubsumptionVisited::iterator it)
      : visited_(visited), it_(it) {}
  ~VisitedPair() { visited_.erase(it_); }
  VisitedPair(const VisitedPair&) = delete;
  VisitedPair& operator=(const VisitedPair&) = delete;

 private:
  SchemaSubsumptionVisited& visited_;
  SchemaSubsumptionVisited::iterator it_;
};

}  // namespace

SchemaResult<bool> Lowerer::schema_subsumes(const Schema& a, const Schema& b, SchemaSubsumptionVisited& visited) {
  // Shape equivalence first: it is the cheapest conclusive route.
  if (combinators::schemas_shape_equivalent(a, b)) return true;
  if (a.is_true() || b.is_false()) return true;
  if (a.is_false()) return false;

  // A pair already under comparison higher up is assumed subsumed, which is
  // what lets recursive definitions compare at all. The key is the pair of
  // node addresses: references resolve to nodes of the document, so a cycle
  // through $refs meets the very same nodes again, while two distinct nodes
  // that merely share a location text are never mistaken for each other.
  auto [it, inserted] = visited.emplace(&a, &b);
  if (!inserted) return true;
  const VisitedPair guard(visited, it);

  if (a.is_ref()) {
    auto target = resolve_or_error(*this, a);
    if (!target.ok()) return base::Err{target.error()};
    return schema_subsumes(*target.value(), b, visited);
  }
  if (b.is_ref()) {
    auto target = resolve_or_error(*this, b);
    if (!target.ok()) return base::Err{target.error()};
    return schema_subsumes(a, *target.value(), visited);
  }
  const SchemaAssertions& ka = *a.as_assertions();  // true, false and $ref are handled above
  if (combinators::pure_any_of_assertions(ka)) {
    for (const Schema& branch : ka.any_of) {
      auto r = schema_subsumes(branch, b, visited);
      if (!r.ok() || r.value()) return r;
    }
    return false;
  }
  const SchemaAssertions* kb = b.as_assertions();
  if (kb == nullptr) return false;  // b is true, and a is a keyword set
  if (combinators::pure_any_of_assertions(*kb)) {
    for (const Schema& branch : kb->any_of) {
      auto r = schema_subsumes(a, branch, visited);
      if (!r.ok() || !r.value()) return r;
    }
    return true;
  }
  if (const StringSchema* strings = combinators::broad_string_assertions(ka)) {
    if (auto values = combinators::string_literal_values(*kb)) {
      for (const Json& value : *values) {
        // A pattern that does not compile proves nothing about the value.
        auto satisfied = string_value_satisfies_schema(value, *strings);
        if (!satisfied.ok() || !satisfied.value()) return false;
      }
      return true;
    }
  }
  const ObjectSchema* oa = combinators::object_branch(a);
  const ObjectSchema* ob = combinators::object_branch(b);
  if (oa != nullptr && ob != nullptr) return object_schema_subsumes(*oa, *ob, visited);
  return false;
}

SchemaResult<bool> Lowerer::object_schema_subsumes(const ObjectSchema& a, const ObjectSchema& b,
                                                   SchemaSubsumptionVisited& visited) {
  // Only an open `a` is handled: a closed one would have to be checked
  // against every name `b` lets through, which this test does not attempt.
  if (!std::holds_alternative<AdditionalAllowed>(a.additional_properties) || !a.pattern_properties.empty()) {
    return false;
  }
  if (!std::includes(b.required.begin(), b.required.end(), a.required.begin(), a.required.end())) return false;
  if (b.min_properties < a.min_properties) return false;
  if (a.max_properties && (!b.max_properties || *b.max_properties > *a.max_properties)) return false;
  if (a.properties.empty()) return true;
  if (b.properties.empty()) return false;
  for (const PropertySchema& pa : a.properties) {
    // A property of `a` that `b` does not list fails even when b's
    // additionalProperties would admit it: that route is not taken.
    auto pb = std::find_if(b.properties.begin(), b.properties.end(),
                           [&](const PropertySchema& p) { return p.name == pa.name; });
    if (pb == b.properties.end()) return false;
    auto r = schema_subsumes(pa.schema, pb->schema, visited);
    if (!r.ok() || !r.value()) return r;
  }
  return true;
}

SchemaResult<const ObjectSchema*> Lowerer::object_branch_resolved(const Schema& schema) const {
  // Follows the chain of references; a chain that comes back to a target
  // already reached without meeting a non-reference node gives none rather
  // than looping.
  std::set<const Schema*> seen;
  const Schema* node = &schema;
  while (node->is_ref()) {
    auto target = resolve_or_error(*this, *node);
    if (!target.ok()) return base::Err{target.error()};
    node = target.value();
    if (!seen.insert(node).second) return static_cast<const ObjectSchema*>(nullptr);
  }
  return combinators::object_branch(*node);
}

}  // namespace kestrix::json_schema
