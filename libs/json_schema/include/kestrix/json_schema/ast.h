// The schema tree: one loaded JSON Schema document as owned, plain data.
//
// Every node owns its children and nothing is shared, so a tree can move
// between threads and be read from several at once. References stay leaves
// holding their text and are resolved on demand against the document, which
// keeps the tree acyclic even when the document's references form cycles.
// Locations are JSON-pointer texts ("#", "#/properties/a~1b") or labels in
// angle brackets for nodes the importer makes up; they prefix every error
// about the node and are part of equality.
//
// The tree has a binary record (fixed-width little-endian, the conventions of
// base::RecordWriter) that the lowering uses as its structural memo key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/record.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// An owning pointer with value semantics: copies are deep and equality
// compares the pointees. The tree is recursive, so keyword sets and some
// child schemas live behind one of these. Never empty once constructed from
// a value; a moved-from Box is empty and may only be assigned, copied,
// compared or destroyed.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(clone(other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = clone(other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  // A moved-from Box copies as moved-from rather than crashing.
  static std::unique_ptr<T> clone(const Box& other) {
    return other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
  }
  std::unique_ptr<T> ptr_;
};

// One entry of a "type" list. The values are the record's variant indices.
enum class SchemaType : std::uint32_t {
  Null = 0,
  Boolean = 1,
  Object = 2,
  Array = 3,
  String = 4,
  Number = 5,
  Integer = 6,
};
std::string_view schema_type_name(SchemaType type);

struct SchemaAssertions;

// The variants of a node. The order is the record's variant index.
struct SchemaTrue {
  friend bool operator==(const SchemaTrue&, const SchemaTrue&) = default;
};
struct SchemaFalse {
  friend bool operator==(const SchemaFalse&, const SchemaFalse&) = default;
};
struct SchemaRef {
  std::string text;  // exactly as written in the document
  friend bool operator==(const SchemaRef&, const SchemaRef&) = default;
};
using SchemaKind = std::variant<SchemaTrue, SchemaFalse, SchemaRef, Box<SchemaAssertions>>;

struct Schema {
  std::string location;
  SchemaKind kind;

  static Schema make_true(std::string location);
  static Schema make_false(std::string location);
  static Schema make_ref(std::string location, std::string text);
  // A keyword-set node owning `assertions`.
  static Schema assertions(std::string location, SchemaAssertions assertions);
  static Schema assertions(std::string_view location, SchemaAssertions assertions);
  static Schema assertions(const char* location, SchemaAssertions assertions);

  bool is_true() const { return std::holds_alternative<SchemaTrue>(kind); }
  bool is_false() const { return std::holds_alternative<SchemaFalse>(kind); }
  bool is_ref() const { return std::holds_alternative<SchemaRef>(kind); }
  bool is_assertions() const { return std::holds_alternative<Box<SchemaAssertions>>(kind); }
  // The reference text, or nullptr for other kinds.
  const std::string* ref_text() const;
  // The keyword set, or nullptr for other kinds.
  const SchemaAssertions* as_assertions() const;
  SchemaAssertions* as_assertions();

  // Rewrites the locations of this node and every node below it so that
  // `base` becomes "#" and locations below `base` become "#/..."; others
  // (synthetic labels, locations outside `base`, "#/$defs/ab" for the base
  // "#/$defs/a") stay. Reference texts are never rewritten.
  void normalize_locations_relative_to(std::string_view base);

  friend bool operator==(const Schema&, const Schema&);
};

struct PropertySchema {
  std::string name;
  Schema schema;
  friend bool operator==(const PropertySchema&, const PropertySchema&) = default;
};

struct PatternPropertySchema {
  std::string pattern;  // the regular expression as written
  Schema schema;
  friend bool operator==(const PatternPropertySchema&, const PatternPropertySchema&) = default;
};

struct AdditionalAllowed {
  friend bool operator==(const AdditionalAllowed&, const AdditionalAllowed&) = default;
};
struct AdditionalForbidden {
  friend bool operator==(const AdditionalForbidden&, const AdditionalForbidden&) = default;
};
// "additionalProperties": absent or true, false, or a schema.
using AdditionalProperties = std::variant<AdditionalAllowed, AdditionalForbidden, Box<Schema>>;

struct ObjectSchema {
  std::vector<PropertySchema> properties;
  std::set<std::string> required;
  std::vector<std::string> required_order;  // as written, duplicates kept
  // When the key is present, every name of its set must be present.
  std::map<std::string, std::set<std::string>> dependent_required;
  std::uint64_t min_properties = 0;
  std::optional<std::uint64_t> max_properties;
  std::vector<PatternPropertySchema> pattern_properties;
  std::optional<Schema> property_names;
  AdditionalProperties additional_properties = AdditionalAllowed{};

  friend bool operator==(const ObjectSchema&, const ObjectSchema&) = default;
};

struct ArraySchema {
  // The schema of every position after the prefix; never missing.
  Box<Schema> items = Schema::make_true("<implicit-array-items>");
  std::vector<Schema> prefix_items;
  std::uint64_t min_items = 0;
  std::optional<std::uint64_t> max_items;

  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

struct StringSchema {
  std::uint64_t min_length = 0;  // in Unicode scalar values
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;

  friend bool operator==(const StringSchema&, const StringSchema&) = default;
};

struct NumberSchema {
  // Set by the lowering on the copy it lowers for "integer"; the loader
  // leaves it false.
  bool integer = false;
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  std::optional<double> multiple_of;  // > 0 when present
  std::optional<std::string> format;

  friend bool operator==(const NumberSchema&, const NumberSchema&) = default;
};

struct SchemaAssertions {
  // An empty list stays present: it admits no value.
  std::optional<std::vector<SchemaType>> types;
  std::optional<Json> const_value;
  std::optional<std::vector<Json>> enum_values;
  std::optional<ObjectSchema> object;
  std::optional<ArraySchema> array;
  std::optional<StringSchema> string;
  std::optional<NumberSchema> number;
  std::vector<Schema> any_of;
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::optional<Schema> not_schema;

  bool is_empty() const;
  // A deep copy without any_of, one_of, all_of and not_schema: the sibling
  // keywords of the combinators.
  SchemaAssertions clone_without_combinators() const;

  // Field by field; "const" and "enum" values by json_equal, so 1 and 1.0
  // differ here although the value type's own == calls them equal.
  friend bool operator==(const SchemaAssertions&, const SchemaAssertions&);
};

inline Schema Schema::assertions(const char* location, SchemaAssertions assertions) {
  return Schema::assertions(std::string_view(location), std::move(assertions));
}
inline Schema Schema::make_true(std::string location) { return {std::move(location), SchemaTrue{}}; }
inline Schema Schema::make_false(std::string location) { return {std::move(location), SchemaFalse{}}; }
inline Schema Schema::make_ref(std::string location, std::string text) {
  return {std::move(location), SchemaRef{std::move(text)}};
}

// A schema found under a reference text: a definition pointer such as
// "#/$defs/address", an alias id such as "#item", or a "$ref" text.
struct SchemaDefinition {
  std::string pointer;
  Schema schema;
  friend bool operator==(const SchemaDefinition&, const SchemaDefinition&) = default;
};

struct SchemaDocument {
  Schema root = Schema::make_true("#");
  std::vector<SchemaDefinition> definitions;  // from "$defs" and "definitions"
  // Local "$id"/"id" aliases first, then the targets of "#/" references.
  std::vector<SchemaDefinition> id_aliases;
  friend bool operator==(const SchemaDocument&, const SchemaDocument&) = default;
};

// --- Binary record ---------------------------------------------------------
//
// Field by field in declaration order: u64 counts and string lengths, u32
// variant indices, one-byte option tags and bools, f64 as IEEE bits. A JSON
// value writes its kind (the JsonKind index, u32) and then its payload; the
// kind keeps e.g. the integer 0, the float 0.0 and the empty string apart,
// which would otherwise all be eight zero bytes.
void write_schema_record(base::RecordWriter& out, const Schema& schema);
void write_json_record(base::RecordWriter& out, const Json& value);
std::vector<std::uint8_t> schema_record(const Schema& schema);

}  // namespace kestrix::json_schema
