// Private helpers shared by the anyOf object roads (src/anyof_*.cpp).
#pragma once

#include <chrono>
#include <variant>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/env.h"
#include "kestrix/json_schema/anyof_objects.h"
#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"

namespace kestrix::json_schema {
class Lowerer;
}

namespace kestrix::json_schema::anyof_detail {

inline constexpr std::string_view kAnyOfObjectBodyBase = "json_anyof_object_body";
inline constexpr std::string_view kProfileCompile = "KESTRIX_PROFILE_COMPILE";
inline constexpr std::string_view kProfileCompileSummary = "KESTRIX_PROFILE_COMPILE_SUMMARY";
inline constexpr std::string_view kDisableDiscriminatorFastPath = "KESTRIX_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH";

// Cursors and states hold variant and item indices in 16 bits; larger inputs
// decline instead of wrapping.
inline constexpr std::size_t kMaxSixteenBit = std::numeric_limits<std::uint16_t>::max();

// A stopwatch that reads the clock only when it is on, so unprofiled runs
// pay nothing.
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  double ms() const {
    if (!on_) return 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_{};
};

// The index of the first item named `key` at or after `position` with only
// optional items before it; nothing when a required item comes first or the
// name does not follow.
inline std::optional<std::size_t> find_next_item(const std::vector<AnyOfFixedObjectItem>& items,
                                                 std::size_t position, const std::string& key) {
  for (std::size_t i = position; i < items.size(); ++i) {
    if (items[i].name == key) return i;
    if (items[i].required) return std::nullopt;
  }
  return std::nullopt;
}

inline std::vector<std::string> legal_next_item_keys(const std::vector<AnyOfFixedObjectItem>& items,
                                                     std::size_t position) {
  std::vector<std::string> keys;
  for (std::size_t i = position; i < items.size(); ++i) {
    keys.push_back(items[i].name);
    if (items[i].required) break;
  }
  return keys;
}

inline bool rest_is_optional(const std::vector<AnyOfFixedObjectItem>& items, std::size_t position) {
  for (std::size_t i = position; i < items.size(); ++i) {
    if (items[i].required) return false;
  }
  return true;
}

// The type list is present and lists nothing but "object" (empty counts).
inline bool type_is_object_only(const SchemaAssertions& a) {
  if (!a.types) return false;
  for (SchemaType t : *a.types) {
    if (t != SchemaType::Object) return false;
  }
  return true;
}

// No type list, or one listing nothing but "object".
inline bool type_allows_only_objects(const SchemaAssertions& a) { return !a.types || type_is_object_only(a); }

// What both collectors refuse in a branch keyword set: a fixed value, the
// keywords of other types, nested unions, a `not` (neither automaton can
// subtract a schema), and a type other than object.
inline bool branch_keywords_fit_object_variant(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.array && !a.string && !a.number && a.any_of.empty() &&
         a.one_of.empty() && !a.not_schema && type_allows_only_objects(a);
}

// Sibling object keywords beside an allOf that the merged object may ignore.
inline bool object_keywords_trivial(const ObjectSchema& o) {
  return o.required.empty() && o.properties.empty() && o.pattern_properties.empty() &&
         std::holds_alternative<AdditionalAllowed>(o.additional_properties);
}

// The count and name keywords that the variant automata cannot carry hold
// for every object the variant's declared shape admits, so leaving them out
// of the automaton loses nothing. `closed`: no member beyond the declared
// properties may appear.
inline bool object_count_and_name_keywords_vacuous(const ObjectSchema& o, bool closed) {
  // Every required name appears, so a minimum up to their count holds.
  if (o.min_properties > o.required.size()) return false;
  if (o.max_properties && (!closed || *o.max_properties < o.properties.size())) return false;
  if (o.property_names && !o.property_names->is_true()) return false;
  for (const auto& [name, needs] : o.dependent_required) {
    bool declared = false;
    for (const auto& p : o.properties) declared = declared || p.name == name;
    if (declared || !closed) {
      // A dependency holds vacuously only when what it needs is required.
      for (const auto& n : needs) {
        if (!o.required.contains(n)) return false;
      }
    }
  }
  return true;
}

// The object keywords an object satisfies exactly when it satisfies both
// (src/anyof_closed.cpp); nothing when patterns on one side would need the
// name matcher to tell which schema the other side gives a name.
std::optional<ObjectSchema> merge_two_objects(const ObjectSchema& a, const ObjectSchema& b);

// The object a branch keyword set stands for: its own object keywords, or
// the merge of its allOf members (references resolved) with any trivial
// sibling keywords. `untyped`: the branch does not say it is only an object,
// so other JSON values match it too. Nothing when the branch is no single
// object shape (src/anyof_closed.cpp).
struct VariantObject {
  ObjectSchema object;
  bool untyped = false;
};
SchemaResult<std::optional<VariantObject>> variant_object_of(Lowerer& lowerer, const SchemaAssertions& a);

// Pushes every schema nested directly in `a` (each keyword that holds
// schemas) onto `stack`, for the explicit-stack walks over a schema tree.
inline void push_nested_schemas(const SchemaAssertions& a, std::vector<const Schema*>& stack) {
  if (a.object) {
    for (const auto& p : a.object->properties) stack.push_back(&p.schema);
    for (const auto& p : a.object->pattern_properties) stack.push_back(&p.schema);
    if (a.object->property_names) stack.push_back(&*a.object->property_names);
    if (const auto* extra = std::get_if<Box<Schema>>(&a.object->additional_properties)) stack.push_back(extra->get());
  }
  if (a.array) {
    stack.push_back(a.array->items.get());
    for (const auto& item : a.array->prefix_items) stack.push_back(&item);
  }
  for (const auto* list : {&a.any_of, &a.one_of, &a.all_of}) {
    for (const auto& member : *list) stack.push_back(&member);
  }
  if (a.not_schema) stack.push_back(&*a.not_schema);
}

}  // namespace kestrix::json_schema::anyof_detail
