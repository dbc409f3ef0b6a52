// Reading one schema value into one schema tree node, keyword by keyword.
//
// What it computes: a Schema for a boolean or object value at a location,
// recursively for every sub-schema, or the first error in a fixed reading
// order (key order in the document decides nothing, so with several faults
// the reported one does not depend on how the author ordered the keys).
//
// The loader is permissive by omission: keys it does not read ("title",
// "default", "$schema", "if", ...) are ignored, apart from six keywords whose
// meaning the lowering cannot honour and which are refused outright rather
// than silently weakened. Keyword groups (object, array, string, number)
// load only when the type list or one of their keys asks for them, so that
// a missing group means "no constraint of that family".
//
// Cost: linear in the size of the value; schema arrays of 16 or more
// elements load on the fork-join pool and are collected in index order, so
// the tree is the same on any number of threads. Recursion depth is bounded
// by the document depth check done before any load.
//
// Tricky: counts accept integral floats (2.0 is the integer 2, as JSON
// Schema defines integers), and "exclusiveMinimum"/"exclusiveMaximum" have a
// boolean form (a flag on the bound) and a numeric form (the bound itself).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/load.h"
#include "load_internal.h"

namespace kestrix::json_schema {
namespace detail {

namespace {

base::Err<SchemaImportError> fail_at(std::string_view location, std::string_view message) {
  return base::Err<SchemaImportError>{SchemaImportError::at(location, message)};
}

base::Err<SchemaImportError> pass(SchemaImportError e) { return base::Err<SchemaImportError>{std::move(e)}; }

constexpr std::string_view kRefusedKeywords[] = {"contains",         "minContains",      "maxContains",
                                                 "dependentSchemas", "unevaluatedItems", "unevaluatedProperties"};

std::optional<SchemaType> type_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, SchemaType> kNames[] = {
      {"null", SchemaType::Null},     {"boolean", SchemaType::Boolean}, {"object", SchemaType::Object},
      {"array", SchemaType::Array},   {"string", SchemaType::String},   {"number", SchemaType::Number},
      {"integer", SchemaType::Integer}};
  for (const auto& [n, t] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

bool has_key(const Json& object, std::string_view key) { return object.find(key) != object.end(); }

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool contains_type(const std::optional<std::vector<SchemaType>>& types, SchemaType t) {
  return types && std::find(types->begin(), types->end(), t) != types->end();
}

// A count given as a non-negative integer, or as a float with an integral
// value that fits in 64 bits.
std::optional<std::uint64_t> as_count(const Json& v) {
  switch (json_kind(v)) {
    case JsonKind::Unsigned:
      return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
    case JsonKind::Float: {
      const double d = v.get<double>();
      // 2^64 is exactly representable; every double below it converts.
      if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
      return static_cast<std::uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> as_number(const Json& v) {
  switch (json_kind(v)) {
    case JsonKind::Unsigned:
      return v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                    : static_cast<double>(v.get<std::int64_t>());
    case JsonKind::Negative:
      return static_cast<double>(v.get<std::int64_t>());
    case JsonKind::Float:
      return v.get<double>();
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string child_location(std::string_view location, std::string_view member_name) {
  return fmt::format("{}/{}", location, escape_pointer_segment(member_name));
}

namespace {

// Loads [lo, hi) into `slots`, splitting in halves on the pool. Indices past
// a failure already seen are skipped: the lowest failing index wins anyway.
template <class T>
void load_range(std::size_t lo, std::size_t hi, const IndexedLoad<T>& load,
                std::vector<std::optional<SchemaResult<T>>>& slots, std::atomic<std::size_t>& first_failure) {
  if (hi - lo == 1) {
    if (lo > first_failure.load(std::memory_order_relaxed)) return;
    slots[lo].emplace(load(lo));
    if (!slots[lo]->ok()) {
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (lo < seen && !first_failure.compare_exchange_weak(seen, lo, std::memory_order_relaxed)) {
      }
    }
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  base::join([&] { load_range(lo, mid, load, slots, first_failure); },
             [&] { load_range(mid, hi, load, slots, first_failure); });
}

template <class T>
SchemaResult<std::vector<T>> load_indexed(std::size_t n, bool parallel, const IndexedLoad<T>& load) {
  std::vector<T> out;
  out.reserve(n);
  if (!parallel || n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      auto r = load(i);
      if (!r) return pass(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
  std::vector<std::optional<SchemaResult<T>>> slots(n);
  std::atomic<std::size_t> first_failure{n};
  load_range<T>(0, n, load, slots, first_failure);
  for (auto& slot : slots) {
    // Slots after the first failure may be empty; the failure comes first.
    if (!slot) break;
    if (!slot->ok()) return pass(std::move(*slot).error());
    out.push_back(std::move(*slot).value());
  }
  if (out.size() != n) base::fail_internal_invariant("parallel schema load lost an element");
  return out;
}

}  // namespace

SchemaResult<std::vector<Schema>> load_indexed_schemas(std::size_t n, bool parallel, const IndexedLoad<Schema>& load) {
  return load_indexed<Schema>(n, parallel, load);
}

SchemaResult<std::vector<std::vector<SchemaDefinition>>> load_indexed_definition_groups(
    std::size_t n, bool parallel, const IndexedLoad<std::vector<SchemaDefinition>>& load) {
  return load_indexed<std::vector<SchemaDefinition>>(n, parallel, load);
}

namespace {

// --- Keyword readers ------------------------------------------------------

SchemaResult<std::optional<double>> read_f64_keyword(const Json& object, std::string_view keyword,
                                                     std::string_view location) {
  const Json* v = member(object, keyword);
  if (!v) return std::optional<double>{};
  const auto n = as_number(*v);
  if (!n) return fail_at(location, fmt::format("{} must be a number", keyword));
  return std::optional<double>{*n};
}

SchemaResult<std::optional<std::uint64_t>> read_usize_keyword(const Json& object, std::string_view keyword,
                                                              std::string_view location) {
  const Json* v = member(object, keyword);
  if (!v) return std::optional<std::uint64_t>{};
  const auto n = as_count(*v);
  if (!n) return fail_at(location, fmt::format("{} must be a non-negative integer", keyword));
  return std::optional<std::uint64_t>{*n};
}

SchemaResult<std::optional<std::string>> read_string_keyword(const Json& object, std::string_view keyword,
                                                             std::string_view location) {
  const Json* v = member(object, keyword);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return fail_at(location, fmt::format("{} must be a string", keyword));
  return std::optional<std::string>{v->get<std::string>()};
}

SchemaResult<SchemaType> parse_type_name(std::string_view name, std::string_view location) {
  const auto t = type_from_name(name);
  if (!t) return fail_at(location, fmt::format("unsupported JSON Schema type {}", base::quote_debug(name)));
  return *t;
}

SchemaResult<std::vector<Schema>> load_schema_array(const Json& object, std::string_view keyword,
                                                    std::string_view location) {
  const Json* v = member(object, keyword);
  if (!v) return std::vector<Schema>{};
  if (!v->is_array()) return fail_at(location, fmt::format("{} must be an array", keyword));
  const Json& list = *v;
  return load_indexed_schemas(list.size(), list.size() >= kParallelLoadThreshold, [&](std::size_t i) {
    return load_schema_unchecked(list[i], fmt::format("{}/{}/{}", location, keyword, i));
  });
}

SchemaResult<std::optional<Schema>> load_schema_member(const Json& object, std::string_view keyword,
                                                       std::string_view location) {
  const Json* v = member(object, keyword);
  if (!v) return std::optional<Schema>{};
  auto s = load_schema_unchecked(*v, fmt::format("{}/{}", location, keyword));
  if (!s) return pass(std::move(s).error());
  return std::optional<Schema>{std::move(s).value()};
}

// --- Part triggers ---------------------------------------------------------

// Every object keyword triggers the object part: a keyword left unread would
// go unenforced ({"maxProperties": 1} accepting any object) or unchecked (a
// schema dependency passing without its refusal).
bool should_load_object_assertion(const Json& object, const std::optional<std::vector<SchemaType>>& types) {
  if (contains_type(types, SchemaType::Object)) return true;
  for (const std::string_view k : {"properties", "required", "patternProperties", "propertyNames",
                                   "additionalProperties", "minProperties", "maxProperties", "dependencies",
                                   "dependentRequired"}) {
    if (has_key(object, k)) return true;
  }
  return false;
}

bool should_load_array_assertion(const Json& object, const std::optional<std::vector<SchemaType>>& types) {
  if (contains_type(types, SchemaType::Array)) return true;
  for (const std::string_view k : {"items", "prefixItems", "minItems", "maxItems"}) {
    if (has_key(object, k)) return true;
  }
  return false;
}

bool should_load_string_assertion(const Json& object, const std::optional<std::vector<SchemaType>>& types) {
  if (contains_type(types, SchemaType::String)) return true;
  for (const std::string_view k : {"minLength", "maxLength", "pattern", "format"}) {
    if (has_key(object, k)) return true;
  }
  return false;
}

bool should_load_number_assertion(const Json& object, const std::optional<std::vector<SchemaType>>& types) {
  if (contains_type(types, SchemaType::Number) || contains_type(types, SchemaType::Integer)) return true;
  for (const std::string_view k : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"}) {
    if (has_key(object, k)) return true;
  }
  return false;
}

// --- Object keywords ----------------------------------------------------------

SchemaResult<void> load_property_dependency_array(const Json& list, std::string_view location, ObjectSchema& object,
                                                  const std::string& trigger) {
  if (!list.is_array()) return fail_at(location, "property dependency must be an array");
  std::set<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) return fail_at(location, fmt::format("property dependency[{}] must be a string", i));
    names.insert(list[i].get<std::string>());
  }
  if (!names.empty()) object.dependent_required[trigger].merge(names);
  return {};
}

SchemaResult<std::vector<PatternPropertySchema>> load_pattern_properties(const Json& value,
                                                                         std::string_view map_location,
                                                                         std::string_view location) {
  if (!value.is_object()) return fail_at(location, "patternProperties must be an object");
  std::vector<PatternPropertySchema> out;
  out.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto s = load_schema_unchecked(it.value(), child_location(map_location, it.key()));
    if (!s) return pass(std::move(s).error());
    out.push_back({it.key(), std::move(s).value()});
  }
  return out;
}

SchemaResult<AdditionalProperties> load_additional_properties(const Json& value, std::string location) {
  if (value.is_boolean()) {
    if (value.get<bool>()) return AdditionalProperties{AdditionalAllowed{}};
    return AdditionalProperties{AdditionalForbidden{}};
  }
  auto s = load_schema_unchecked(value, location);
  if (!s) return pass(std::move(s).error());
  return AdditionalProperties{Box<Schema>(std::move(s).value())};
}

SchemaResult<ObjectSchema> load_object_keywords(const Json& object, std::string_view location) {
  ObjectSchema out;

  // A schema that forgot its "properties" under "items" while listing
  // "required" names: the names only make sense for the item's properties,
  // so those properties are adopted as the object's own (with no value
  // constraint, since their schemas describe array items).
  const Json* items_source = nullptr;
  if (!has_key(object, "properties")) {
    const Json* items = member(object, "items");
    const Json* required = member(object, "required");
    if (items && items->is_object() && has_key(*items, "properties") && required && required->is_array() &&
        std::any_of(required->begin(), required->end(), [](const Json& v) { return v.is_string(); })) {
      items_source = items;
    }
  }
  const std::string items_location = fmt::format("{}/items", location);

  if (const Json* props = member(object, "properties")) {
    if (!props->is_object()) return fail_at(location, "properties must be an object");
    const std::string map_location = fmt::format("{}/properties", location);
    out.properties.reserve(props->size());
    for (auto it = props->begin(); it != props->end(); ++it) {
      auto s = load_schema_unchecked(it.value(), child_location(map_location, it.key()));
      if (!s) return pass(std::move(s).error());
      out.properties.push_back({it.key(), std::move(s).value()});
    }
  } else if (items_source) {
    const Json& props = *member(*items_source, "properties");
    if (!props.is_object()) return fail_at(location, "properties must be an object");
    const std::string map_location = fmt::format("{}/properties", items_location);
    for (auto it = props.begin(); it != props.end(); ++it) {
      out.properties.push_back({it.key(), Schema::make_true(child_location(map_location, it.key()))});
    }
  }

  if (const Json* required = member(object, "required")) {
    if (!required->is_array()) return fail_at(location, "required must be an array");
    for (std::size_t i = 0; i < required->size(); ++i) {
      const Json& name = (*required)[i];
      if (!name.is_string()) return fail_at(location, fmt::format("required[{}] must be a string", i));
      out.required_order.push_back(name.get<std::string>());
      out.required.insert(name.get<std::string>());
    }
  }

  if (items_source && !out.required_order.empty()) {
    const auto rank = [&](const std::string& name) {
      const auto it = std::find(out.required_order.begin(), out.required_order.end(), name);
      return static_cast<std::size_t>(it - out.required_order.begin());
    };
    std::stable_sort(out.properties.begin(), out.properties.end(),
                     [&](const PropertySchema& a, const PropertySchema& b) { return rank(a.name) < rank(b.name); });
  }

  if (const Json* deps = member(object, "dependencies")) {
    if (!deps->is_object()) return fail_at(location, "dependencies must be an object");
    const std::string map_location = fmt::format("{}/dependencies", location);
    for (auto it = deps->begin(); it != deps->end(); ++it) {
      const std::string member_location = child_location(map_location, it.key());
      const Json& v = it.value();
      if (v.is_boolean() || v.is_object()) return fail_at(member_location, "schema dependencies are not supported");
      if (!v.is_array()) return fail_at(member_location, "dependencies entries must be arrays or schemas");
      auto r = load_property_dependency_array(v, member_location, out, it.key());
      if (!r) return pass(std::move(r).error());
    }
  }
  if (const Json* deps = member(object, "dependentRequired")) {
    if (!deps->is_object()) return fail_at(location, "dependentRequired must be an object");
    const std::string map_location = fmt::format("{}/dependentRequired", location);
    for (auto it = deps->begin(); it != deps->end(); ++it) {
      auto r = load_property_dependency_array(it.value(), child_location(map_location, it.key()), out, it.key());
      if (!r) return pass(std::move(r).error());
    }
  }

  if (const Json* pp = member(object, "patternProperties")) {
    auto r = load_pattern_properties(*pp, fmt::format("{}/patternProperties", location), location);
    if (!r) return pass(std::move(r).error());
    out.pattern_properties = std::move(r).value();
  } else if (const Json* ipp = items_source ? member(*items_source, "patternProperties") : nullptr) {
    auto r = load_pattern_properties(*ipp, fmt::format("{}/patternProperties", items_location), location);
    if (!r) return pass(std::move(r).error());
    out.pattern_properties = std::move(r).value();
  }

  {
    auto r = load_schema_member(object, "propertyNames", location);
    if (!r) return pass(std::move(r).error());
    out.property_names = std::move(r).value();
  }

  if (const Json* ap = member(object, "additionalProperties")) {
    auto r = load_additional_properties(*ap, fmt::format("{}/additionalProperties", location));
    if (!r) return pass(std::move(r).error());
    out.additional_properties = std::move(r).value();
  } else if (const Json* iap = items_source ? member(*items_source, "additionalProperties") : nullptr) {
    auto r = load_additional_properties(*iap, fmt::format("{}/additionalProperties", items_location));
    if (!r) return pass(std::move(r).error());
    out.additional_properties = std::move(r).value();
  }

  auto min = read_usize_keyword(object, "minProperties", location);
  if (!min) return pass(std::move(min).error());
  out.min_properties = min.value().value_or(0);
  auto max = read_usize_keyword(object, "maxProperties", location);
  if (!max) return pass(std::move(max).error());
  out.max_properties = max.value();
  return out;
}

// --- Array, string and number keywords --------------------------------------

SchemaResult<ArraySchema> load_array_keywords(const Json& object, std::string_view location) {
  ArraySchema out;
  bool tuple_items = false;
  if (const Json* items = member(object, "items")) {
    if (items->is_array()) {
      tuple_items = true;
      const Json& list = *items;
      auto r = load_indexed_schemas(list.size(), list.size() >= kParallelLoadThreshold, [&](std::size_t i) {
        return load_schema_unchecked(list[i], fmt::format("{}/items/{}", location, i));
      });
      if (!r) return pass(std::move(r).error());
      out.prefix_items = std::move(r).value();
    } else {
      auto s = load_schema_unchecked(*items, fmt::format("{}/items", location));
      if (!s) return pass(std::move(s).error());
      out.items = std::move(s).value();
    }
  }
  if (has_key(object, "prefixItems")) {
    if (tuple_items) return fail_at(location, "cannot use tuple-form items together with prefixItems");
    if (!member(object, "prefixItems")->is_array()) return fail_at(location, "prefixItems must be an array");
    auto r = load_schema_array(object, "prefixItems", location);
    if (!r) return pass(std::move(r).error());
    out.prefix_items = std::move(r).value();
  }
  if (!out.prefix_items.empty()) {
    if (const Json* extra = member(object, "additionalItems")) {
      auto s = load_schema_unchecked(*extra, fmt::format("{}/additionalItems", location));
      if (!s) return pass(std::move(s).error());
      out.items = std::move(s).value();
    }
  }
  auto min = read_usize_keyword(object, "minItems", location);
  if (!min) return pass(std::move(min).error());
  out.min_items = min.value().value_or(0);
  auto max = read_usize_keyword(object, "maxItems", location);
  if (!max) return pass(std::move(max).error());
  out.max_items = max.value();
  return out;
}

SchemaResult<StringSchema> load_string_keywords(const Json& object, std::string_view location) {
  StringSchema out;
  auto min = read_usize_keyword(object, "minLength", location);
  if (!min) return pass(std::move(min).error());
  out.min_length = min.value().value_or(0);
  auto max = read_usize_keyword(object, "maxLength", location);
  if (!max) return pass(std::move(max).error());
  out.max_length = max.value();
  auto pattern = read_string_keyword(object, "pattern", location);
  if (!pattern) return pass(std::move(pattern).error());
  out.pattern = std::move(pattern).value();
  auto format = read_string_keyword(object, "format", location);
  if (!format) return pass(std::move(format).error());
  out.format = std::move(format).value();
  return out;
}

// The numeric form meets an inclusive bound read before it: the tree holds
// one bound per side, so the stricter of the two stays. {"minimum": 5,
// "exclusiveMinimum": 3} keeps 5 inclusive (letting 3 replace it would admit
// 4); equal values keep the exclusive one.
SchemaResult<void> read_exclusive_bound(const Json& object, std::string_view keyword, std::string_view location,
                                        std::optional<double>& bound, bool& exclusive, bool is_lower) {
  const Json* v = member(object, keyword);
  if (!v) return {};
  if (v->is_boolean()) {
    exclusive = v->get<bool>();
  } else if (const auto n = as_number(*v)) {
    const bool inclusive_is_stricter = bound && (is_lower ? *bound > *n : *bound < *n);
    if (!inclusive_is_stricter) {
      bound = *n;
      exclusive = true;
    }
  } else {
    return fail_at(location, fmt::format("{} must be a bool or number", keyword));
  }
  return {};
}

SchemaResult<NumberSchema> load_number_keywords(const Json& object, std::string_view location) {
  NumberSchema out;
  for (const auto& [keyword, field] : {std::pair<std::string_view, std::optional<double>*>{"minimum", &out.minimum},
                                       {"maximum", &out.maximum},
                                       {"multipleOf", &out.multiple_of}}) {
    auto r = read_f64_keyword(object, keyword, location);
    if (!r) return pass(std::move(r).error());
    *field = r.value();
  }
  auto format = read_string_keyword(object, "format", location);
  if (!format) return pass(std::move(format).error());
  out.format = std::move(format).value();
  auto lo = read_exclusive_bound(object, "exclusiveMinimum", location, out.minimum, out.exclusive_minimum, true);
  if (!lo) return pass(std::move(lo).error());
  auto hi = read_exclusive_bound(object, "exclusiveMaximum", location, out.maximum, out.exclusive_maximum, false);
  if (!hi) return pass(std::move(hi).error());
  if (out.multiple_of && !(*out.multiple_of > 0)) return fail_at(location, "multipleOf must be positive");
  return out;
}

// --- Whole schemas ----------------------------------------------------------

SchemaResult<std::optional<std::vector<SchemaType>>> load_types(const Json& object, std::string_view location) {
  const Json* v = member(object, "type");
  if (!v) return std::optional<std::vector<SchemaType>>{};
  std::vector<SchemaType> types;
  if (v->is_string()) {
    auto t = parse_type_name(v->get_ref<const std::string&>(), location);
    if (!t) return pass(std::move(t).error());
    types.push_back(t.value());
  } else if (v->is_array()) {
    for (std::size_t i = 0; i < v->size(); ++i) {
      const Json& name = (*v)[i];
      if (!name.is_string()) return fail_at(location, fmt::format("type[{}] must be a string", i));
      auto t = parse_type_name(name.get_ref<const std::string&>(), location);
      if (!t) return pass(std::move(t).error());
      if (std::find(types.begin(), types.end(), t.value()) == types.end()) types.push_back(t.value());
    }
  } else {
    return fail_at(location, "type must be a string or string array");
  }
  return std::optional<std::vector<SchemaType>>{std::move(types)};
}

// The part of a family that a bare {"type": name} implies.
void add_empty_family_part(SchemaAssertions& a, SchemaType t) {
  switch (t) {
    case SchemaType::Object:
      a.object.emplace();
      break;
    case SchemaType::Array:
      a.array.emplace();
      break;
    case SchemaType::String:
      a.string.emplace();
      break;
    case SchemaType::Number:
    case SchemaType::Integer:
      a.number.emplace();
      break;
    case SchemaType::Null:
    case SchemaType::Boolean:
      break;
  }
}

// {"type": name} alone, the most common schema of all.
std::optional<Schema> load_trivial_single_type_schema(const Json& object, std::string_view location) {
  if (object.size() != 1) return std::nullopt;
  const Json* v = member(object, "type");
  if (!v || !v->is_string()) return std::nullopt;
  const auto t = type_from_name(v->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{*t};
  add_empty_family_part(a, *t);
  return Schema::assertions(location, std::move(a));
}

std::vector<std::string> validate_supported_keys(const Json& object) {
  std::vector<std::string> refused;
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (const auto k : kRefusedKeywords) {
      if (it.key() == k) refused.push_back(it.key());
    }
  }
  return refused;
}

}  // namespace

// The steps below are separate, non-inlined functions on purpose: loading
// recurses once per schema level, and only the frames on the path of the
// recursion stay on the stack. Keeping each step's temporaries in its own
// frame keeps that path small, which matters on pool threads, whose stacks
// are smaller than the main thread's.

// {"type": "array", "items": schema} alone, the next most common shape.
[[gnu::noinline]] std::optional<SchemaResult<Schema>> load_two_key_array_schema(const Json& value,
                                                                                 std::string_view location) {
  if (value.size() != 2) return std::nullopt;
  const Json* type = member(value, "type");
  const Json* items = member(value, "items");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "array" || !items ||
      !(items->is_boolean() || items->is_object())) {
    return std::nullopt;
  }
  auto item = load_schema_unchecked(*items, fmt::format("{}/items", location));
  if (!item) return SchemaResult<Schema>(pass(std::move(item).error()));
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::Array};
  a.array.emplace();
  a.array->items = std::move(item).value();
  return SchemaResult<Schema>(Schema::assertions(location, std::move(a)));
}

[[gnu::noinline]] std::optional<SchemaImportError> refused_keys_error(const Json& value, std::string_view location) {
  const auto refused = validate_supported_keys(value);
  if (refused.empty()) return std::nullopt;
  std::vector<std::string> quoted;
  for (const auto& k : refused) quoted.push_back(base::quote_debug(k));
  return SchemaImportError::at(location, fmt::format("Unimplemented keys: [{}]", fmt::join(quoted, ", ")));
}

[[gnu::noinline]] Schema finish_schema_object(const Json& value, std::string_view location,
                                              SchemaAssertions assertions) {
  const Json* ref = member(value, "$ref");
  if (ref && ref->is_string()) return reference_with_siblings(location, ref->get<std::string>(), std::move(assertions));
  if (auto target = singleton_all_of_ref_without_siblings(assertions)) {
    return Schema::make_ref(std::string(location), std::move(*target));
  }
  return Schema::assertions(location, std::move(assertions));
}

SchemaResult<Schema> load_schema_unchecked(const Json& value, std::string_view location) {
  if (value.is_boolean()) {
    return value.get<bool>() ? Schema::make_true(std::string(location)) : Schema::make_false(std::string(location));
  }
  if (!value.is_object()) return fail_at(location, "schema must be a boolean or object");
  if (auto trivial = load_trivial_single_type_schema(value, location)) return std::move(*trivial);
  if (auto two_key = load_two_key_array_schema(value, location)) return std::move(*two_key);
  if (auto refused = refused_keys_error(value, location)) return pass(std::move(*refused));
  auto assertions = load_assertions_unchecked(value, location);
  if (!assertions) return pass(std::move(assertions).error());
  return finish_schema_object(value, location, std::move(assertions).value());
}

}  // namespace detail

using detail::fail_at;
using detail::pass;

namespace detail {
namespace {

[[gnu::noinline]] SchemaResult<void> read_value_keywords(const Json& object, std::string_view location,
                                                         SchemaAssertions& out) {
  auto types = load_types(object, location);
  if (!types) return pass(std::move(types).error());
  out.types = std::move(types).value();
  if (const Json* c = member(object, "const")) out.const_value = *c;
  if (const Json* e = member(object, "enum")) {
    if (!e->is_array()) return fail_at(location, "enum must be an array");
    out.enum_values.emplace(e->begin(), e->end());
  }
  return {};
}

[[gnu::noinline]] SchemaResult<void> read_combinator(const Json& object, std::string_view keyword,
                                                     std::string_view location, std::vector<Schema>& list) {
  auto r = load_schema_array(object, keyword, location);
  if (!r) return pass(std::move(r).error());
  list = std::move(r).value();
  return {};
}

[[gnu::noinline]] SchemaResult<void> read_not(const Json& object, std::string_view location, SchemaAssertions& out) {
  auto not_schema = load_schema_member(object, "not", location);
  if (!not_schema) return pass(std::move(not_schema).error());
  out.not_schema = std::move(not_schema).value();
  return {};
}

template <class Part, class Load>
[[gnu::noinline]] SchemaResult<void> read_part(const Json& object, std::string_view location, std::optional<Part>& out,
                                               Load load) {
  auto r = load(object, location);
  if (!r) return pass(std::move(r).error());
  out = std::move(r).value();
  return {};
}

}  // namespace
}  // namespace detail

SchemaResult<SchemaAssertions> detail::load_assertions_unchecked(const Json& object, std::string_view location) {
  SchemaAssertions out;
  if (!object.is_object()) return fail_at(location, "schema must be a boolean or object");
  if (auto r = read_value_keywords(object, location, out); !r) return pass(std::move(r).error());
  if (auto r = read_combinator(object, "anyOf", location, out.any_of); !r) return pass(std::move(r).error());
  if (auto r = read_combinator(object, "oneOf", location, out.one_of); !r) return pass(std::move(r).error());
  if (auto r = check_mixed_ref_one_of(out.one_of, location); !r) return pass(std::move(r).error());
  if (auto r = read_combinator(object, "allOf", location, out.all_of); !r) return pass(std::move(r).error());
  if (auto r = read_not(object, location, out); !r) return pass(std::move(r).error());
  if (should_load_object_assertion(object, out.types)) {
    if (auto r = read_part(object, location, out.object, load_object_keywords); !r) return pass(std::move(r).error());
  }
  if (should_load_array_assertion(object, out.types)) {
    if (auto r = read_part(object, location, out.array, load_array_keywords); !r) return pass(std::move(r).error());
  }
  if (should_load_string_assertion(object, out.types)) {
    if (auto r = read_part(object, location, out.string, load_string_keywords); !r) return pass(std::move(r).error());
  }
  if (should_load_number_assertion(object, out.types)) {
    if (auto r = read_part(object, location, out.number, load_number_keywords); !r) return pass(std::move(r).error());
  }
  return out;
}

SchemaResult<SchemaAssertions> load_assertions(const Json& object, std::string_view location) {
  if (json_nesting_depth(object) > kMaxJsonNestingDepth) return fail_at(location, depth_limit_message());
  return detail::load_assertions_unchecked(object, location);
}

SchemaResult<Schema> load_schema_at(const Json& value, std::string_view location) {
  if (json_nesting_depth(value) > kMaxJsonNestingDepth) return fail_at(location, depth_limit_message());
  return detail::load_schema_unchecked(value, location);
}

}  // namespace kestrix::json_schema
