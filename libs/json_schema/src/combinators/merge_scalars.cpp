// allOf merges of arrays, strings and finite string lists: each folds the
// branches into one schema of its kind, or declines so the allOf lowering
// tries its next rewrite.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "combinators/merge.h"
#include "combinators/shape.h"
#include "kestrix/json_schema/string_checks.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema::combinators {
namespace {

bool no_combinators(const SchemaAssertions& a) { return a.any_of.empty() && a.one_of.empty() && a.all_of.empty(); }

bool lists_type(const std::vector<SchemaType>& types, SchemaType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// The smaller of two upper bounds, an absent one being no bound.
std::optional<std::uint64_t> tighter_max(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A keyword set that only narrows strings: no value list, no other family's
// keywords, no combinator and a type that is absent or only "string". The
// string group itself is checked by the caller.
bool is_string_narrowing(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.not_schema && !a.object && !a.array && !a.number &&
         no_combinators(a) && type_absent_or_only(a, SchemaType::String);
}

// The loader gives a schema an empty group for every family its type lists,
// so {"type": ["string", "number"]} holds an empty number group: such groups
// say nothing beyond the type list and do not stop the string merge.
bool implies_nothing_beyond_type(const SchemaAssertions& a) {
  static const ObjectSchema kNoObject;
  static const ArraySchema kNoArray;
  static const NumberSchema kNoNumber;
  return (!a.object || option_objects_shape_equivalent(&*a.object, &kNoObject)) &&
         (!a.array || option_arrays_shape_equivalent(&*a.array, &kNoArray)) &&
         (!a.number || option_numbers_shape_equivalent(&*a.number, &kNoNumber));
}

bool is_pattern_only(const StringSchema& s) {
  return s.pattern && !s.max_length && !s.format && s.min_length == 0;
}

// A string group beyond the empty one that a "type": "string" implies.
bool narrows_strings(const SchemaAssertions& a) {
  static const StringSchema kNoString;
  return a.string && !option_strings_shape_equivalent(&*a.string, &kNoString);
}

// The finite string values of an anyOf whose alternatives each list strings
// and carry no string keywords of their own (those would narrow an
// alternative's values, which the union below would ignore). The anyOf must
// stand alone in its keyword set.
std::optional<std::vector<Json>> any_of_string_values(const SchemaAssertions& a) {
  if (a.any_of.empty() || a.types || a.const_value || a.enum_values || a.not_schema || a.object || a.array ||
      a.string || a.number || !a.one_of.empty() || !a.all_of.empty()) {
    return std::nullopt;
  }
  std::vector<Json> values;
  for (const Schema& alternative : a.any_of) {
    const SchemaAssertions* alt = alternative.as_assertions();
    if (!alt || narrows_strings(*alt) || (alt->const_value && alt->enum_values)) return std::nullopt;
    std::optional<std::vector<Json>> listed = string_literal_values(*alt);
    if (!listed) return std::nullopt;
    values.insert(values.end(), listed->begin(), listed->end());
  }
  return values;
}

// The finite string values of a carrier branch: a const or an enum of
// strings, or an anyOf of those. A const beside an enum would need both to
// hold, which string_literal_values does not check, so that shape declines.
std::optional<std::vector<Json>> carrier_string_values(const SchemaAssertions& a) {
  if (a.const_value && a.enum_values) return std::nullopt;
  if (std::optional<std::vector<Json>> listed = string_literal_values(a)) return listed;
  return any_of_string_values(a);
}

bool is_string_equal_to(const Json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The type list of the string merge: the types every typed branch admits, in
// the type order. An integer is a number, so a branch listing "number"
// admits the integers of a branch listing "integer" and the two meet in
// "integer". "integer" beside "number" adds nothing and is left out.
std::vector<SchemaType> intersect_type_lists(const std::vector<const std::vector<SchemaType>*>& lists) {
  auto admits = [](const std::vector<SchemaType>& list, SchemaType t) {
    return lists_type(list, t) || (t == SchemaType::Integer && lists_type(list, SchemaType::Number));
  };
  std::vector<SchemaType> out;
  for (SchemaType t : {SchemaType::Null, SchemaType::Boolean, SchemaType::Object, SchemaType::Array,
                       SchemaType::String, SchemaType::Number, SchemaType::Integer}) {
    if (t == SchemaType::Integer && lists_type(out, SchemaType::Number)) continue;
    if (std::all_of(lists.begin(), lists.end(), [&](const auto* list) { return admits(*list, t); })) out.push_back(t);
  }
  return out;
}

}  // namespace

std::optional<Schema> merge_all_of_array_like_schema(std::span<const Schema> branches) {
  if (branches.empty()) return std::nullopt;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = branch.as_assertions();
    if (!a || a->const_value || a->enum_values || a->object || a->string || a->number || !no_combinators(*a) ||
        !type_absent_or_only(*a, SchemaType::Array) || !a->array) {
      return std::nullopt;
    }
  }
  const Schema any_item = Schema::make_true("<implicit-array-items>");
  struct Bounds {
    std::uint64_t min_items;
    std::optional<std::uint64_t> max_items;
  };
  std::optional<Bounds> bounds;
  const ArraySchema* carrier = nullptr;
  for (const Schema& branch : branches) {
    const SchemaAssertions& a = *branch.as_assertions();
    const ArraySchema& group = *a.array;
    if (group.prefix_items.empty() && schemas_shape_equivalent(*group.items, any_item)) {
      if (!bounds) {
        bounds = Bounds{group.min_items, group.max_items};
      } else {
        bounds->min_items = std::max(bounds->min_items, group.min_items);
        bounds->max_items = tighter_max(bounds->max_items, group.max_items);
      }
      continue;
    }
    // An untyped item carrier also admits every non-array, which the merged
    // schema (typed "array") would lose; two carriers need their items
    // intersected, which this merge does not do.
    if (!a.types || carrier) return std::nullopt;
    carrier = &group;
  }
  if (!carrier) {
    // Only bounds: their tightest pair over any items. Typed "array" when
    // some branch is (the others then bound arrays only); untyped branches
    // alone also admit every non-array, and so does their merge.
    ArraySchema merged;
    merged.min_items = bounds->min_items;
    merged.max_items = bounds->max_items;
    SchemaAssertions out;
    if (std::any_of(branches.begin(), branches.end(), [](const Schema& b) { return b.as_assertions()->types; })) {
      out.types = std::vector<SchemaType>{SchemaType::Array};
    }
    out.array = std::move(merged);
    return Schema::assertions(kMergedArrayLikeLocation, std::move(out));
  }
  ArraySchema merged = *carrier;
  if (bounds) {
    merged.min_items = std::max(merged.min_items, bounds->min_items);
    merged.max_items = tighter_max(merged.max_items, bounds->max_items);
  }
  SchemaAssertions out;
  out.types = std::vector<SchemaType>{SchemaType::Array};
  out.array = std::move(merged);
  return Schema::assertions(kMergedArrayLikeLocation, std::move(out));
}

std::optional<Schema> merge_all_of_string_like_schema(std::span<const Schema> branches) {
  if (branches.empty()) return std::nullopt;
  std::vector<const std::vector<SchemaType>*> type_lists;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = branch.as_assertions();
    if (!a || a->const_value || a->enum_values || a->not_schema || !implies_nothing_beyond_type(*a) ||
        !no_combinators(*a)) {
      return std::nullopt;
    }
    if (a->types) {
      if (!lists_type(*a->types, SchemaType::String)) return std::nullopt;
      type_lists.push_back(&*a->types);
    } else if (!a->string) {
      return std::nullopt;
    }
  }
  StringSchema merged;
  for (const Schema& branch : branches) {
    const SchemaAssertions& a = *branch.as_assertions();
    if (!a.string) continue;
    const StringSchema& s = *a.string;
    merged.min_length = std::max(merged.min_length, s.min_length);
    merged.max_length = tighter_max(merged.max_length, s.max_length);
    // Two different patterns (or formats) would need a regex intersection.
    if (s.pattern) {
      if (merged.pattern && *merged.pattern != *s.pattern) return std::nullopt;
      merged.pattern = s.pattern;
    }
    if (s.format) {
      if (merged.format && *merged.format != *s.format) return std::nullopt;
      merged.format = s.format;
    }
  }
  if (merged.max_length && merged.min_length > *merged.max_length) return Schema::make_false(kEmptyLengthLocation);
  SchemaAssertions out;
  // Every typed branch lists "string", so the intersection keeps it. An
  // untyped branch admits every non-string and bounds only strings, so it
  // does not narrow the list; with no typed branch the merged schema stays
  // untyped like its branches.
  if (!type_lists.empty()) {
    out.types = intersect_type_lists(type_lists);
    // The other families that survive keep the empty group a typed schema
    // carries once loaded.
    for (SchemaType t : *out.types) {
      if (t == SchemaType::Object) out.object.emplace();
      if (t == SchemaType::Array) out.array.emplace();
      if (t == SchemaType::Number || t == SchemaType::Integer) out.number.emplace();
    }
  }
  out.string = std::move(merged);
  return Schema::assertions(kMergedStringLikeLocation, std::move(out));
}

SchemaResult<std::optional<Schema>> merge_all_of_finite_string_literals(std::span<const Schema> branches) {
  if (std::optional<Schema> singleton = merge_finite_string_union_with_exact_pattern(branches)) {
    return std::optional<Schema>(std::move(*singleton));
  }
  const std::optional<Schema> none;
  std::optional<std::size_t> carrier;
  std::vector<Json> values;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaAssertions* a = branches[i].as_assertions();
    if (!a) return none;
    std::optional<std::vector<Json>> listed = carrier_string_values(*a);
    if (!listed) continue;
    // Two value lists would need their intersection in order; left to the
    // lowering.
    if (carrier) return none;
    carrier = i;
    values = std::move(*listed);
  }
  if (!carrier) return none;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaAssertions& a = *branches[i].as_assertions();
    if (i == *carrier) {
      if (!a.string) continue;
    } else if (!is_string_narrowing(a) || !a.string) {
      return none;
    }
    const StringSchema& s = *a.string;
    if (s.pattern && !is_pattern_only(s)) return none;
    std::vector<Json> kept;
    std::optional<std::string> literal = s.pattern ? plain_fully_anchored_ascii_literal(*s.pattern) : std::nullopt;
    for (const Json& value : values) {
      bool keep = false;
      if (literal) {
        keep = is_string_equal_to(value, *literal);
      } else {
        SchemaResult<bool> satisfied = string_value_satisfies_schema(value, s);
        if (!satisfied.ok()) return base::Err{std::move(satisfied).error()};
        keep = satisfied.value();
      }
      if (keep) kept.push_back(value);
    }
    if (kept.empty()) return std::optional<Schema>(Schema::make_false(kFiniteStringLiteralsEmptyLocation));
    values = std::move(kept);
  }
  SchemaAssertions out;
  // The empty string group keeps the result shaped like a loaded
  // {"type": "string", "enum": [...]}, so later shape comparisons match it.
  out.types = std::vector<SchemaType>{SchemaType::String};
  out.string.emplace();
  out.enum_values = std::move(values);
  return std::optional<Schema>(Schema::assertions(kFiniteStringLiteralsLocation, std::move(out)));
}

std::optional<Schema> merge_finite_string_union_with_exact_pattern(std::span<const Schema> branches) {
  if (branches.size() != 2) return std::nullopt;
  auto exact_literal = [](const Schema& branch) -> std::optional<std::string> {
    const SchemaAssertions* a = branch.as_assertions();
    if (!a || !is_string_narrowing(*a) || !a->string || !is_pattern_only(*a->string)) return std::nullopt;
    return plain_fully_anchored_ascii_literal(*a->string->pattern);
  };
  auto listed_values = [](const Schema& branch) -> std::optional<std::vector<Json>> {
    const SchemaAssertions* a = branch.as_assertions();
    if (!a) return std::nullopt;
    if (a->const_value && a->enum_values) return std::nullopt;
    if (a->const_value || a->enum_values) {
      // String keywords beside the values would narrow them; only the full
      // filter of merge_all_of_finite_string_literals applies those.
      if (narrows_strings(*a)) return std::nullopt;
      return string_literal_values(*a);
    }
    return any_of_string_values(*a);
  };
  for (auto [pattern_branch, value_branch] : {std::pair{0, 1}, std::pair{1, 0}}) {
    std::optional<std::string> literal = exact_literal(branches[pattern_branch]);
    if (!literal) continue;
    std::optional<std::vector<Json>> values = listed_values(branches[value_branch]);
    if (!values) continue;
    if (std::any_of(values->begin(), values->end(), [&](const Json& v) { return is_string_equal_to(v, *literal); })) {
      SchemaAssertions out;
      out.types = std::vector<SchemaType>{SchemaType::String};
      out.string.emplace();
      out.enum_values = std::vector<Json>{Json(*literal)};
      return Schema::assertions(kFiniteStringSingletonLocation, std::move(out));
    }
    return Schema::make_false(kFiniteStringEmptySingletonLocation);
  }
  return std::nullopt;
}

std::optional<Schema> simplify_finite_string_allof_schema(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || a->types || a->const_value || a->enum_values || a->object || a->array || a->string || a->number ||
      !a->any_of.empty() || !a->one_of.empty() || a->not_schema) {
    return std::nullopt;
  }
  return merge_finite_string_union_with_exact_pattern(a->all_of);
}

}  // namespace kestrix::json_schema::combinators
