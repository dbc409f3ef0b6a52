// The schema tree's operations: equality, keyword-set queries, location
// normalisation and the binary record.
//
// The record is the lowering's structural memo key, so it must be a
// function of the tree alone (no addresses, no map iteration order: sets and
// maps are ordered containers) and two different trees must never give the
// same bytes. The second point is why JSON values carry a kind index, which
// a plain "natural form" encoding lacks: 0, 0.0 and "" would all be eight
// zero bytes and share one memo entry.
//
// Every walk recurses along the tree; trees come from the loader, which
// refuses documents nested deeper than kMaxJsonNestingDepth, or from the
// lowering, which builds shallow nodes from loaded ones.

#include "kestrix/json_schema/ast.h"

namespace kestrix::json_schema {

std::string_view schema_type_name(SchemaType type) {
  switch (type) {
    case SchemaType::Null:
      return "null";
    case SchemaType::Boolean:
      return "boolean";
    case SchemaType::Object:
      return "object";
    case SchemaType::Array:
      return "array";
    case SchemaType::String:
      return "string";
    case SchemaType::Number:
      return "number";
    case SchemaType::Integer:
      return "integer";
  }
  return "null";
}

Schema Schema::assertions(std::string location, SchemaAssertions assertions) {
  return {std::move(location), Box<SchemaAssertions>(std::move(assertions))};
}

Schema Schema::assertions(std::string_view location, SchemaAssertions assertions) {
  return Schema::assertions(std::string(location), std::move(assertions));
}

const std::string* Schema::ref_text() const {
  const auto* r = std::get_if<SchemaRef>(&kind);
  return r ? &r->text : nullptr;
}

const SchemaAssertions* Schema::as_assertions() const {
  const auto* a = std::get_if<Box<SchemaAssertions>>(&kind);
  return a ? a->get() : nullptr;
}

SchemaAssertions* Schema::as_assertions() {
  auto* a = std::get_if<Box<SchemaAssertions>>(&kind);
  return a ? a->get() : nullptr;
}

bool operator==(const Schema& a, const Schema& b) { return a.location == b.location && a.kind == b.kind; }

bool operator==(const SchemaAssertions& a, const SchemaAssertions& b) {
  return a.types == b.types && optional_json_equal(a.const_value, b.const_value) &&
         json_lists_equal(a.enum_values, b.enum_values) && a.object == b.object && a.array == b.array &&
         a.string == b.string && a.number == b.number && a.any_of == b.any_of && a.one_of == b.one_of &&
         a.all_of == b.all_of && a.not_schema == b.not_schema;
}

bool SchemaAssertions::is_empty() const {
  return !types && !const_value && !enum_values && !object && !array && !string && !number && !not_schema &&
         any_of.empty() && one_of.empty() && all_of.empty();
}

SchemaAssertions SchemaAssertions::clone_without_combinators() const {
  SchemaAssertions out;
  out.types = types;
  out.const_value = const_value;
  out.enum_values = enum_values;
  out.object = object;
  out.array = array;
  out.string = string;
  out.number = number;
  return out;
}

// --- Location normalisation ----------------------------------------------

namespace {

void normalize_one(std::string& location, std::string_view base) {
  if (location == base) {
    location = "#";
  } else if (location.size() > base.size() && location.compare(0, base.size(), base) == 0 &&
             location[base.size()] == '/') {
    location = "#" + location.substr(base.size());
  }
}

}  // namespace

void Schema::normalize_locations_relative_to(std::string_view base) {
  normalize_one(location, base);
  SchemaAssertions* a = as_assertions();
  if (!a) return;
  for (auto* list : {&a->any_of, &a->one_of, &a->all_of}) {
    for (auto& s : *list) s.normalize_locations_relative_to(base);
  }
  if (a->not_schema) a->not_schema->normalize_locations_relative_to(base);
  if (a->object) {
    for (auto& p : a->object->properties) p.schema.normalize_locations_relative_to(base);
    for (auto& p : a->object->pattern_properties) p.schema.normalize_locations_relative_to(base);
    if (a->object->property_names) a->object->property_names->normalize_locations_relative_to(base);
    if (auto* extra = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
      (*extra)->normalize_locations_relative_to(base);
    }
  }
  if (a->array) {
    a->array->items->normalize_locations_relative_to(base);
    for (auto& s : a->array->prefix_items) s.normalize_locations_relative_to(base);
  }
}

// --- Binary record ---------------------------------------------------------

namespace {

void put_json(base::RecordWriter& out, const Json& value);

template <class T, class F>
void put_optional(base::RecordWriter& out, const std::optional<T>& v, F put) {
  out.option_tag(v.has_value());
  if (v) put(*v);
}

void put_strings(base::RecordWriter& out, const auto& strings) {
  out.len(strings.size());
  for (const auto& s : strings) out.string(s);
}

void put_schema(base::RecordWriter& out, const Schema& s);

void put_schemas(base::RecordWriter& out, const std::vector<Schema>& list) {
  out.len(list.size());
  for (const auto& s : list) put_schema(out, s);
}

void put_object(base::RecordWriter& out, const ObjectSchema& o) {
  out.len(o.properties.size());
  for (const auto& p : o.properties) {
    out.string(p.name);
    put_schema(out, p.schema);
  }
  put_strings(out, o.required);
  put_strings(out, o.required_order);
  out.len(o.dependent_required.size());
  for (const auto& [name, names] : o.dependent_required) {
    out.string(name);
    put_strings(out, names);
  }
  out.u64(o.min_properties);
  put_optional(out, o.max_properties, [&](std::uint64_t v) { out.u64(v); });
  out.len(o.pattern_properties.size());
  for (const auto& p : o.pattern_properties) {
    out.string(p.pattern);
    put_schema(out, p.schema);
  }
  put_optional(out, o.property_names, [&](const Schema& s) { put_schema(out, s); });
  out.variant(static_cast<std::uint32_t>(o.additional_properties.index()));
  if (const auto* extra = std::get_if<Box<Schema>>(&o.additional_properties)) put_schema(out, **extra);
}

void put_array(base::RecordWriter& out, const ArraySchema& a) {
  put_schema(out, *a.items);
  put_schemas(out, a.prefix_items);
  out.u64(a.min_items);
  put_optional(out, a.max_items, [&](std::uint64_t v) { out.u64(v); });
}

void put_string_schema(base::RecordWriter& out, const StringSchema& s) {
  out.u64(s.min_length);
  put_optional(out, s.max_length, [&](std::uint64_t v) { out.u64(v); });
  put_optional(out, s.pattern, [&](const std::string& v) { out.string(v); });
  put_optional(out, s.format, [&](const std::string& v) { out.string(v); });
}

void put_number(base::RecordWriter& out, const NumberSchema& n) {
  out.boolean(n.integer);
  put_optional(out, n.minimum, [&](double v) { out.f64(v); });
  put_optional(out, n.maximum, [&](double v) { out.f64(v); });
  out.boolean(n.exclusive_minimum);
  out.boolean(n.exclusive_maximum);
  put_optional(out, n.multiple_of, [&](double v) { out.f64(v); });
  put_optional(out, n.format, [&](const std::string& v) { out.string(v); });
}

void put_assertions(base::RecordWriter& out, const SchemaAssertions& a) {
  put_optional(out, a.types, [&](const std::vector<SchemaType>& types) {
    out.len(types.size());
    for (const SchemaType t : types) out.variant(static_cast<std::uint32_t>(t));
  });
  put_optional(out, a.const_value, [&](const Json& v) { put_json(out, v); });
  put_optional(out, a.enum_values, [&](const std::vector<Json>& values) {
    out.len(values.size());
    for (const auto& v : values) put_json(out, v);
  });
  put_optional(out, a.object, [&](const ObjectSchema& o) { put_object(out, o); });
  put_optional(out, a.array, [&](const ArraySchema& v) { put_array(out, v); });
  put_optional(out, a.string, [&](const StringSchema& v) { put_string_schema(out, v); });
  put_optional(out, a.number, [&](const NumberSchema& v) { put_number(out, v); });
  put_schemas(out, a.any_of);
  put_schemas(out, a.one_of);
  put_schemas(out, a.all_of);
  put_optional(out, a.not_schema, [&](const Schema& s) { put_schema(out, s); });
}

void put_schema(base::RecordWriter& out, const Schema& s) {
  out.string(s.location);
  out.variant(static_cast<std::uint32_t>(s.kind.index()));
  if (const auto* r = std::get_if<SchemaRef>(&s.kind)) {
    out.string(r->text);
  } else if (const auto* a = s.as_assertions()) {
    put_assertions(out, *a);
  }
}

void put_json(base::RecordWriter& out, const Json& value) {
  const JsonKind kind = json_kind(value);
  out.variant(static_cast<std::uint32_t>(kind));
  switch (kind) {
    case JsonKind::Null:
      break;
    case JsonKind::Boolean:
      out.boolean(value.get<bool>());
      break;
    case JsonKind::Unsigned:
      out.u64(value.is_number_unsigned() ? value.get<std::uint64_t>()
                                         : static_cast<std::uint64_t>(value.get<std::int64_t>()));
      break;
    case JsonKind::Negative:
      out.i64(value.get<std::int64_t>());
      break;
    case JsonKind::Float:
      out.f64(value.get<double>());
      break;
    case JsonKind::String:
      out.string(value.get_ref<const std::string&>());
      break;
    case JsonKind::Array:
      out.len(value.size());
      for (const auto& item : value) put_json(out, item);
      break;
    case JsonKind::Object:
      out.len(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.string(it.key());
        put_json(out, it.value());
      }
      break;
  }
}

}  // namespace

void write_schema_record(base::RecordWriter& out, const Schema& schema) { put_schema(out, schema); }

void write_json_record(base::RecordWriter& out, const Json& value) { put_json(out, value); }

std::vector<std::uint8_t> schema_record(const Schema& schema) {
  base::RecordWriter out;
  put_schema(out, schema);
  return std::move(out).take();
}

}  // namespace kestrix::json_schema
