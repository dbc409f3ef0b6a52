// Literal satisfaction: a small validator over the schema tree, used to keep
// only the "const"/"enum" literals that the rest of their keyword set admits.
//
// The keyword set is checked in a fixed order (allOf, anyOf, oneOf, not,
// const, enum, type, then the typed parts) and the first deciding step ends
// it, so the first error met in that order is the one reported. Typed parts
// ignore values of other kinds; only "type" restricts the kind.
//
// References are followed through the resolver; a reference met again while
// it is being checked counts as satisfied, which cuts cycles (a recursive
// definition checked against a value it cannot settle admits it). Depth is
// capped so that long reference chains or deep values never exhaust the stack.
// Cost: linear in schema size times value size, with no caching.
#include "kestrix/json_schema/literal_satisfaction.h"

#include <cmath>

#include <fmt/format.h>

#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/multiple_of.h"
#include "kestrix/json_schema/string_checks.h"

namespace kestrix::json_schema {
namespace {

class LiteralCheck {
 public:
  explicit LiteralCheck(const LiteralRefResolver& resolve) : resolve_(resolve) {}

  SchemaResult<bool> node(const Json& value, const Schema& schema) {
    DepthGuard guard(depth_);
    if (depth_ > kMaxLiteralCheckDepth) return too_deep();
    if (schema.is_true()) return true;
    if (schema.is_false()) return false;
    if (const std::string* ref = schema.ref_text()) {
      if (!resolve_) return schema_err(fmt::format("unsupported or unresolved local $ref {}", *ref));
      auto resolved = resolve_(*ref);
      if (!resolved.ok()) return base::Err<SchemaImportError>{resolved.error()};
      const ResolvedLiteralRef& target = resolved.value();
      if (visiting_.contains(target.key)) return true;
      if (target.target == nullptr) {
        return schema_err(fmt::format("unsupported or unresolved local $ref {}", *ref));
      }
      visiting_.insert(target.key);
      auto result = node(value, *target.target);
      visiting_.erase(target.key);
      return result;
    }
    return assertions(value, *schema.as_assertions(), true);
  }

  SchemaResult<bool> assertions(const Json& value, const SchemaAssertions& a, bool check_enum) {
    DepthGuard guard(depth_);
    if (depth_ > kMaxLiteralCheckDepth) return too_deep();
    for (const Schema& branch : a.all_of) {
      auto r = node(value, branch);
      if (!r.ok() || !r.value()) return r;
    }
    if (!a.any_of.empty()) {
      bool any = false;
      for (const Schema& branch : a.any_of) {
        auto r = node(value, branch);
        if (!r.ok()) return r;
        if (r.value()) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (!a.one_of.empty()) {
      std::size_t held = 0;
      for (const Schema& branch : a.one_of) {
        auto r = node(value, branch);
        if (!r.ok()) return r;
        if (r.value()) ++held;
      }
      if (held != 1) return false;
    }
    if (a.not_schema) {
      auto r = node(value, *a.not_schema);
      if (!r.ok()) return r;
      if (r.value()) return false;
    }
    if (a.const_value && !json_equal(value, *a.const_value)) return false;
    if (check_enum && a.enum_values) {
      bool member = false;
      for (const Json& candidate : *a.enum_values) {
        if (json_equal(value, candidate)) {
          member = true;
          break;
        }
      }
      if (!member) return false;
    }
    if (a.types) {
      bool admitted = false;
      for (const SchemaType t : *a.types) admitted = admitted || type_admits(t, value);
      if (!admitted) return false;
    }
    if (a.string) {
      auto r = string_value_satisfies_schema(value, *a.string);
      if (!r.ok() || !r.value()) return r;
    }
    if (a.number && !number_value_satisfies_schema(value, *a.number)) return false;
    if (a.object) {
      auto r = object(value, *a.object);
      if (!r.ok() || !r.value()) return r;
    }
    if (a.array) return array(value, *a.array);
    return true;
  }

 private:
  struct DepthGuard {
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    std::size_t& depth;
  };

  static SchemaResult<bool> too_deep() {
    return schema_err(fmt::format("const/enum check nested deeper than {} levels", kMaxLiteralCheckDepth));
  }

  static bool type_admits(SchemaType t, const Json& value) {
    switch (t) {
      case SchemaType::Null: return value.is_null();
      case SchemaType::Boolean: return value.is_boolean();
      case SchemaType::Object: return value.is_object();
      case SchemaType::Array: return value.is_array();
      case SchemaType::String: return value.is_string();
      case SchemaType::Number: return value.is_number();
      case SchemaType::Integer:
        if (value.is_number_integer()) return true;
        if (value.is_number_float()) {
          const double x = value.get<double>();
          return std::isfinite(x) && x == std::trunc(x);
        }
        return false;
    }
    return false;
  }

  SchemaResult<bool> array(const Json& value, const ArraySchema& a) {
    if (!value.is_array()) return true;
    const std::uint64_t n = value.size();
    if (n < a.min_items || (a.max_items && n > *a.max_items)) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const Schema& schema = i < a.prefix_items.size() ? a.prefix_items[i] : *a.items;
      auto r = node(value[i], schema);
      if (!r.ok() || !r.value()) return r;
    }
    return true;
  }

  SchemaResult<bool> object(const Json& value, const ObjectSchema& o) {
    if (!value.is_object()) return true;
    const std::uint64_t n = value.size();
    if (n < o.min_properties || (o.max_properties && n > *o.max_properties)) return false;
    for (const std::string& name : o.required) {
      if (!value.contains(name)) return false;
    }
    for (const auto& [key, names] : o.dependent_required) {
      if (!value.contains(key)) continue;
      for (const std::string& name : names) {
        if (!value.contains(name)) return false;
      }
    }
    if (o.property_names) {
      for (const auto& [key, member] : value.items()) {
        (void)member;
        auto r = node(Json(key), *o.property_names);
        if (!r.ok() || !r.value()) return r;
      }
    }
    for (const auto& [key, member] : value.items()) {
      bool matched = false;
      for (const PropertySchema& p : o.properties) {
        if (p.name != key) continue;
        auto r = node(member, p.schema);
        if (!r.ok() || !r.value()) return r;
        matched = true;
        break;
      }
      for (const PatternPropertySchema& p : o.pattern_properties) {
        auto hit = property_name_matches_pattern(p.pattern, key);
        if (!hit.ok()) return base::Err<SchemaImportError>{hit.error()};
        if (!hit.value()) continue;
        auto r = node(member, p.schema);
        if (!r.ok() || !r.value()) return r;
        matched = true;
      }
      if (matched) continue;
      if (std::holds_alternative<AdditionalForbidden>(o.additional_properties)) return false;
      if (const auto* extra = std::get_if<Box<Schema>>(&o.additional_properties)) {
        auto r = node(member, **extra);
        if (!r.ok() || !r.value()) return r;
      }
    }
    return true;
  }

  const LiteralRefResolver& resolve_;
  std::set<std::string> visiting_;
  std::size_t depth_ = 0;
};

}  // namespace

SchemaResult<bool> json_literal_satisfies_assertions(const Json& value, const SchemaAssertions& assertions,
                                                     const LiteralRefResolver& resolve) {
  LiteralCheck check(resolve);
  return check.assertions(value, assertions, true);
}

SchemaResult<bool> json_literal_satisfies_assertions_without_enum_membership(const Json& value,
                                                                             const SchemaAssertions& assertions,
                                                                             const LiteralRefResolver& resolve) {
  LiteralCheck check(resolve);
  return check.assertions(value, assertions, false);
}

SchemaResult<bool> json_literal_satisfies_schema(const Json& value, const Schema& schema,
                                                 const LiteralRefResolver& resolve) {
  LiteralCheck check(resolve);
  return check.node(value, schema);
}

bool number_value_satisfies_schema(const Json& value, const NumberSchema& number) {
  if (!value.is_number()) return true;
  const double x = value.get<double>();
  if (number.integer && value.is_number_float() && !(std::isfinite(x) && x == std::trunc(x))) return false;
  if (number.minimum) {
    const double m = *number.minimum;
    if (m > x || (number.exclusive_minimum && m >= x)) return false;
  }
  if (number.maximum) {
    const double m = *number.maximum;
    if (x > m || (number.exclusive_maximum && x >= m)) return false;
  }
  if (number.multiple_of) {
    // Integers the document wrote exactly are tested exactly: beyond 2^53 a
    // double would round them onto a multiple.
    const bool multiple = value.is_number_integer()
                              ? integer_is_multiple_of(value.is_number_unsigned()
                                                           ? static_cast<__int128>(value.get<std::uint64_t>())
                                                           : static_cast<__int128>(value.get<std::int64_t>()),
                                                       *number.multiple_of)
                              : double_is_multiple_of(x, *number.multiple_of);
    if (!multiple) return false;
  }
  return true;
}

// The lowerer's entry points resolve references through its document's
// reference table; the checks only read it.
LiteralRefResolver Lowerer::literal_ref_resolver() const {
  return [this](std::string_view text) -> SchemaResult<ResolvedLiteralRef> {
    auto key = normalize_local_ref(std::string(text));
    if (!key.ok()) return schema_err(key.error());
    auto target = resolve_ref_target(key.value());
    if (!target.ok()) return schema_err(target.error());
    return ResolvedLiteralRef{std::move(key.value()), target.value()};
  };
}

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions(const Json& value, const SchemaAssertions& assertions) {
  return ::kestrix::json_schema::json_literal_satisfies_assertions(value, assertions, literal_ref_resolver());
}

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions_without_enum_membership(
    const Json& value, const SchemaAssertions& assertions) {
  return ::kestrix::json_schema::json_literal_satisfies_assertions_without_enum_membership(value, assertions,
                                                                                           literal_ref_resolver());
}

}  // namespace kestrix::json_schema
