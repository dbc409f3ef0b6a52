// Schema dispatch with the structural memo and the recursion guard.
//
// Every schema position (root, reference targets, array items, property
// values, combinator branches) goes through lower_schema. Keyword-set nodes
// are looked up in a memo keyed by the node with its locations made relative
// to itself, so a subschema repeated anywhere in the document (copied
// definitions, repeated items) lowers once and later copies reuse its
// expression instead of adding rules. The key is serialised and hashed once
// per call; a hit is confirmed by full key comparison, so the hash never
// decides a result. Keys compare JSON values by the tree's equality: 1 and
// 1.0 differ, object member order does not (the hash does see member order,
// so such twins normally land in different buckets and lower separately).
//
// A stack of the nodes being lowered catches a node that reaches itself with
// no new reference rule in between: that lowering could never finish. A
// re-entry through a newly made reference rule is fine (the reference
// resolves to the rule under construction), which is why each frame records
// how many reference rules existed when it was pushed.
//
// Cost: one deep copy and one serialisation of the node per keyword-set
// lowering; nested nodes are copied again by their own lowering, so a tree
// of depth d and size n costs O(n * d) copying at worst.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/record.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/limits.h"
#include "kestrix/json_schema/lowerer.h"
#include "combinators/merge.h"

namespace kestrix::json_schema {

namespace {

constexpr std::string_view kAdditionalPropertiesSuffix = "/additionalProperties";

std::string type_ref(SchemaType type) {
  switch (type) {
    case SchemaType::Object:
      return std::string(kJsonObject);
    case SchemaType::Array:
      return std::string(kJsonArray);
    case SchemaType::String:
      return std::string(kJsonString);
    case SchemaType::Number:
    case SchemaType::Integer:
      return std::string(kJsonNumber);
    case SchemaType::Boolean:
      return std::string(kJsonBool);
    case SchemaType::Null:
      return std::string(kJsonNull);
  }
  return std::string(kJsonValue);
}

}  // namespace

std::vector<std::uint8_t> structural_key_record(const StructuralSchemaCacheKey& key) {
  base::RecordWriter out;
  write_schema_record(out, key.schema);
  out.u32(static_cast<std::uint32_t>(key.terminal_class));
  out.u32(static_cast<std::uint32_t>(key.position));
  out.len(key.active_ref_expansions.size());
  for (const auto& text : key.active_ref_expansions) out.string(text);
  return std::move(out).take();
}

std::uint64_t structural_key_hash(const std::vector<std::uint8_t>& bytes) {
  constexpr std::uint64_t kMul = 0x517cc1b727220a95ULL;
  std::uint64_t state = 0;
  auto mix = [&](std::uint64_t word) { state = (std::rotl(state, 5) ^ word) * kMul; };
  auto le = [&](std::size_t at, std::size_t width) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < width; ++i) w |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return w;
  };
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) mix(le(i, 8));
  for (std::size_t width : {std::size_t{4}, std::size_t{2}, std::size_t{1}}) {
    if (i + width <= bytes.size()) {
      mix(le(i, width));
      i += width;
    }
  }
  return state;
}

const std::string& Lowerer::current_location() const {
  static const std::string kRoot = "#";
  return active_frames.empty() ? kRoot : active_frames.back().location;
}

SchemaResult<GrammarExpr> Lowerer::lower_schema(const Schema& schema) {
  if (lowering_depth >= kMaxLoweringDepth) {
    return base::Err{SchemaImportError::at(
        schema.location, fmt::format("schema lowering nests deeper than {} levels (reference chains included)",
                                     kMaxLoweringDepth))};
  }
  ++lowering_depth;
  auto result = lower_schema_at_depth(schema);
  --lowering_depth;
  return result;
}

SchemaResult<GrammarExpr> Lowerer::lower_schema_at_depth(const Schema& schema) {
  if (schema.is_true()) return r(std::string(kJsonValue));
  if (schema.is_false()) return choice({});
  if (const std::string* text = schema.ref_text()) return lower_ref(*text);
  const SchemaAssertions& a = *schema.as_assertions();
  const bool all_of_only = !a.all_of.empty() && !a.types && !a.const_value && !a.enum_values && !a.object &&
                           !a.array && !a.string && !a.number && a.any_of.empty() && a.one_of.empty() &&
                           !a.not_schema;
  if (all_of_only) {
    if (std::optional<Schema> merged = combinators::merge_finite_string_union_with_exact_pattern(a.all_of)) {
      return lower_schema(*merged);
    }
  }
  return lower_schema_memoized(schema);
}

SchemaResult<GrammarExpr> Lowerer::lower_schema_memoized(const Schema& schema) {
  StructuralSchemaCacheKey key;
  key.schema = schema;
  key.schema.normalize_locations_relative_to(schema.location);
  key.terminal_class = current_terminal_class;
  const std::string& location = schema.location;
  key.position = location.size() >= kAdditionalPropertiesSuffix.size() && location.ends_with(kAdditionalPropertiesSuffix)
                     ? SchemaPositionKind::AdditionalPropertiesValue
                     : SchemaPositionKind::Ordinary;
  key.active_ref_expansions.assign(active_ref_expansions.begin(), active_ref_expansions.end());
  const std::uint64_t hash = structural_key_hash(structural_key_record(key));

  if (structural_memo_enabled) {
    auto bucket = structural_memo.find(hash);
    if (bucket != structural_memo.end()) {
      for (const auto& entry : bucket->second) {
        if (entry.key == key) {
          ++memo_hits;
          return entry.expr;
        }
      }
    }
  }
  for (const auto& frame : active_frames) {
    if (frame.hash == hash && frame.ref_rule_count == ref_rules.size() && frame.key == key) {
      return base::Err{SchemaImportError::at(
          location,
          "recursive schema constraint revisits an unresolved lowering state; this recursive constraint "
          "specialization is not supported")};
    }
  }
  ++memo_misses;
  active_frames.push_back(ActiveLoweringFrame{std::move(key), hash, ref_rules.size(), location});

  SchemaResult<GrammarExpr> result = [&]() -> SchemaResult<GrammarExpr> {
    if (const SchemaAssertions* assertions = schema.as_assertions()) return lower_assertions(schema, *assertions);
    return lower_schema(schema);
  }();

  if (active_frames.empty()) base::fail_internal_invariant("active lowering frame must survive nested calls");
  ActiveLoweringFrame frame = std::move(active_frames.back());
  active_frames.pop_back();
  if (!result.ok()) return result;
  if (structural_memo_enabled) {
    structural_memo[hash].push_back(StructuralSchemaCacheEntry{std::move(frame.key), result.value()});
  }
  return result;
}

SchemaResult<GrammarExpr> Lowerer::lower_assertions(const Schema& schema, const SchemaAssertions& a) {
  if (!a.all_of.empty()) return lower_all_of(schema, a);
  if (!a.any_of.empty()) return lower_any_of(schema, a);
  if (!a.one_of.empty()) return lower_one_of(schema, a);
  if (a.not_schema) {
    return base::Err{SchemaImportError::at(
        schema.location, "not is only supported for mutually exclusive object-property anyOf branches")};
  }
  if (a.const_value) {
    SchemaResult<bool> holds = json_literal_satisfies_assertions(*a.const_value, a);
    if (!holds.ok()) return base::Err{holds.error()};
    if (!holds.value()) return choice({});
    return lower_json_literal(*a.const_value);
  }
  if (a.enum_values) {
    std::vector<Json> kept;
    for (const Json& value : *a.enum_values) {
      SchemaResult<bool> holds = json_literal_satisfies_assertions_without_enum_membership(value, a);
      if (!holds.ok()) return base::Err{holds.error()};
      if (holds.value()) kept.push_back(value);
    }
    auto large = large_string_enum_literals(a, kept);
    if (!large.ok()) return base::Err{large.error()};
    if (large.value()) {
      std::string name = fresh_rule_name("json_literal_string_enum");
      std::vector<GrammarExpr> alternatives;
      for (auto& text : *large.value()) alternatives.push_back(lit(std::move(text)));
      {
        TerminalClassScope scope(*this, JsonTerminalPartitionClass::Literal);
        add_terminal_rule(name, choice(std::move(alternatives)));
      }
      return r(std::move(name));
    }
    if (std::optional<GrammarExpr> factored = factored_small_string_enum_expr(kept)) return std::move(*factored);
    std::vector<GrammarExpr> alternatives;
    for (const Json& value : kept) alternatives.push_back(lower_json_literal(value));
    return choice(std::move(alternatives));
  }
  if (!a.types) {
    std::vector<SchemaType> families = inferred_constrained_types(a);
    if (families.size() == 1) {
      const SchemaType family = families.front();
      const bool standard = config.string_compat_mode == JsonStringCompatMode::Standard;
      const bool string_beyond_format =
          family == SchemaType::String && a.string &&
          (a.string->pattern || a.string->max_length || a.string->min_length != 0 || !a.string->format);
      if (family == SchemaType::Object || family == SchemaType::Array || standard || string_beyond_format) {
        return lower_untyped_single_family_assertions(family, a);
      }
      return lower_for_type(family, a);
    }
  }
  auto types = selected_types(schema.location, a);
  if (!types.ok()) return base::Err{types.error()};
  // No keyword and no family: any value. An explicit empty "type" list
  // admits nothing (no type matches), so it must not widen to any value.
  if (types.value().empty()) return a.types ? choice({}) : r(std::string(kJsonValue));
  std::vector<GrammarExpr> alternatives;
  for (SchemaType type : types.value()) {
    auto lowered = lower_for_type(type, a);
    if (!lowered.ok()) return lowered;
    alternatives.push_back(std::move(lowered).value());
  }
  return choice(std::move(alternatives));
}

std::vector<SchemaType> Lowerer::inferred_constrained_types(const SchemaAssertions& a) {
  std::vector<SchemaType> out;
  if (a.object) out.push_back(SchemaType::Object);
  if (a.array) out.push_back(SchemaType::Array);
  if (a.string) out.push_back(SchemaType::String);
  if (a.number) out.push_back(SchemaType::Number);
  return out;
}

SchemaResult<std::vector<SchemaType>> Lowerer::selected_types(std::string_view location, const SchemaAssertions& a) {
  if (a.types) return *a.types;
  std::vector<SchemaType> inferred = inferred_constrained_types(a);
  if (inferred.size() > 1) {
    return base::Err{
        SchemaImportError::at(location, "untyped schemas with constraints for multiple primitive families are unsupported")};
  }
  return inferred;
}

SchemaResult<GrammarExpr> Lowerer::lower_for_type(SchemaType type, const SchemaAssertions& a) {
  switch (type) {
    case SchemaType::Null:
      return r(std::string(kJsonNull));
    case SchemaType::Boolean:
      return r(std::string(kJsonBool));
    case SchemaType::Object:
      return lower_object_internal(a.object ? *a.object : ObjectSchema{});
    case SchemaType::Array:
      return lower_array(a.array ? *a.array : ArraySchema{});
    case SchemaType::String:
      return lower_string(a.string ? *a.string : StringSchema{});
    case SchemaType::Number:
    case SchemaType::Integer: {
      NumberSchema number = a.number ? *a.number : NumberSchema{};
      if (type == SchemaType::Integer) number.integer = true;
      auto lowered = lower_number(number);
      if (!lowered.ok()) return base::Err{SchemaImportError(lowered.error())};
      return std::move(lowered).value();
    }
  }
  base::fail_internal_invariant("schema type out of range");
}

SchemaResult<GrammarExpr> Lowerer::lower_untyped_single_family_assertions(SchemaType family,
                                                                         const SchemaAssertions& a) {
  auto lowered = lower_for_type(family, a);
  if (!lowered.ok()) return lowered;
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(lowered).value());
  for (SchemaType other : {SchemaType::Object, SchemaType::Array, SchemaType::String, SchemaType::Number,
                           SchemaType::Boolean, SchemaType::Null}) {
    if (other != family) alternatives.push_back(r(type_ref(other)));
  }
  return choice(std::move(alternatives));
}

SchemaResult<GrammarExpr> Lowerer::lower_value_schema(const Schema& schema) {
  auto lowered = lower_schema(schema);
  if (!lowered.ok()) return lowered;
  return wrap_programmatic_value_expr(std::move(lowered).value());
}

GrammarExpr Lowerer::wrap_programmatic_value_expr(GrammarExpr expr) {
  if (config.programmatic_values != 1) return expr;
  std::string name = fresh_rule_name("programmatic_schema_value");
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(expr));
  alternatives.push_back(GrammarExpr::special_token(config.programmatic_value_token));
  if (config.programmatic_conditionals != 0) {
    alternatives.push_back(seq({GrammarExpr::special_token(config.programmatic_condition_token),
                                GrammarExpr::pattern("[ \\t\\n\\r]*\\?[ \\t\\n\\r]*"), r(name),
                                GrammarExpr::pattern("[ \\t\\n\\r]*:[ \\t\\n\\r]*"), r(name)}));
    alternatives.push_back(
        seq({GrammarExpr::pattern("\\([ \\t\\n\\r]*"), r(name), GrammarExpr::pattern("[ \\t\\n\\r]*\\)")}));
  }
  add_nonterminal_rule(name, choice(std::move(alternatives)));
  return r(std::move(name));
}

}  // namespace kestrix::json_schema
