// Number and integer lowering, and the document's shared integer atoms.
//
// A number part becomes one expression: the builtin terminal when nothing
// constrains it, an interval pattern for bounds, a "multipleOf" expression
// (pattern, literal choice or remainder automaton) intersected with the
// interval when both are present. Plain integer ranges of one document share
// disjoint terminals: the integer line is cut at every bound of every plain
// integer schema, each segment is one terminal, and a range is the choice of
// the segments it covers, so overlapping ranges never make the lexer guess.
//
// Tricky: integer bounds are kept in 128 bits. A schema written for int64
// ("minimum": -9223372036854775808, "maximum": 9223372036854775807) and
// bounds of 10^18 and more lower exactly, an exclusive bound at either end
// never wraps, and float bounds beyond 64 bits ("minimum": 1e19) keep their
// value instead of saturating into a different range. Shared atoms stay
// 64-bit: a bound whose cut would leave that range switches them off for the
// document, and the ranges then lower to direct patterns.
//
// A "minimum" met by a numeric "exclusiveMinimum" (and the maximum pair) has
// already been narrowed to the stricter bound by the loader.
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/multiple_of.h"
#include "kestrix/json_schema/numeric_range.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// Bounds are clamped to +-2^64: far enough out that a clamped bound still
// lies outside every 64-bit value and every cut, near enough that the
// interval patterns stay within their 128-bit arithmetic.
constexpr double kClamp = 18446744073709551616.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

struct IntegerBounds {
  std::optional<WideInt> lower;
  std::optional<WideInt> upper;
};

WideInt clamp_to_wide(double v) {
  if (v >= kClamp) return static_cast<WideInt>(kClamp);
  if (v <= -kClamp) return -static_cast<WideInt>(kClamp);
  return static_cast<WideInt>(v);
}

// The integers admitted by the bounds: ceiling of the minimum, floor of the
// maximum, one step further in for an exclusive integral bound.
IntegerBounds integer_bounds(const NumberSchema& n) {
  IntegerBounds b;
  if (n.minimum && std::isfinite(*n.minimum)) {
    const double m = *n.minimum;
    b.lower = clamp_to_wide(std::ceil(m));
    if (n.exclusive_minimum && m == std::trunc(m)) *b.lower += 1;
  }
  if (n.maximum && std::isfinite(*n.maximum)) {
    const double m = *n.maximum;
    // 9223372036854775807 reads back as the double 2^63: int64 schemas
    // write that maximum, and they mean the largest int64.
    b.upper = m == kTwoTo63 ? WideInt{kI64Max} : clamp_to_wide(std::floor(m));
    if (n.exclusive_maximum && m == std::trunc(m)) *b.upper -= 1;
  }
  return b;
}

std::string decimal_text(double v) { return shortest_positional_decimal(v).value_or(fmt::format("{}", v)); }

std::optional<std::int64_t> narrow(const std::optional<WideInt>& v) {
  if (!v || *v < kI64Min || *v > kI64Max) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

base::Result<GrammarExpr> range_pattern(const IntegerBounds& b) {
  auto text = rx_int_range_wide(b.lower, b.upper);
  if (!text.ok()) return base::err(text.error());
  return GrammarExpr::pattern(std::move(text.value()));
}

GrammarExpr with_range(GrammarExpr multiple, const IntegerBounds& b, const GrammarExpr* range) {
  if (!b.lower && !b.upper) return multiple;
  return GrammarExpr::intersect(std::move(multiple), *range);
}

bool is_plain_integer_schema(const SchemaAssertions& a) {
  if (!a.types || !a.number) return false;
  bool integer = false;
  for (const SchemaType t : *a.types) {
    if (t == SchemaType::Number) return false;
    integer = integer || t == SchemaType::Integer;
  }
  return integer && (!a.number->multiple_of || *a.number->multiple_of == 1.0);
}

}  // namespace

// Integer path without a multiple: the document's atoms when they tile the
// range exactly, else the direct pattern.
static base::Result<GrammarExpr> shared_integer_range_expr(Lowerer& lowerer, const IntegerBounds& b) {
  const auto& atoms = lowerer.shared_integer_atoms;
  bool serve = !atoms.empty();
  std::vector<GrammarExpr> covered;
  for (const SharedIntegerAtom& atom : atoms) {
    if (!serve) break;
    const bool meets = (!atom.upper || !b.lower || WideInt{*atom.upper} >= *b.lower) &&
                       (!atom.lower || !b.upper || WideInt{*atom.lower} <= *b.upper);
    const bool inside = (!b.lower || (atom.lower && WideInt{*atom.lower} >= *b.lower)) &&
                        (!b.upper || (atom.upper && WideInt{*atom.upper} <= *b.upper));
    if (meets && !inside) serve = false;
    if (inside) covered.push_back(r(atom.name));
  }
  if (serve) {
    if (!lowerer.shared_integer_atoms_installed) {
      for (const SharedIntegerAtom& atom : atoms) {
        auto text = rx_int_range(atom.lower, atom.upper);
        if (!text.ok()) return base::err(text.error());
        lowerer.add_terminal_rule(atom.name, GrammarExpr::pattern(std::move(text.value())));
      }
      lowerer.shared_integer_atoms_installed = true;
    }
    return choice(std::move(covered));
  }
  if (!b.lower && !b.upper) return r(std::string(kJsonInteger));
  return range_pattern(b);
}

static base::Result<GrammarExpr> lower_integer(Lowerer& lowerer, const NumberSchema& number) {
  // Beyond +-2^64 the 128-bit patterns would still work, but the bounds are
  // clamped there; refusing keeps every lowered range exact.
  for (const auto& bound : {number.minimum, number.maximum}) {
    if (bound && std::isfinite(*bound) && std::fabs(*bound) >= kClamp) {
      return base::err(fmt::format("integer bound {} is beyond the supported range of magnitude 2^64",
                                   decimal_text(*bound)));
    }
  }
  IntegerBounds b = integer_bounds(number);
  if (lowerer.config.string_compat_mode == JsonStringCompatMode::Compat && number.multiple_of && b.lower &&
      b.upper && *b.lower < 0 && *b.upper >= 0) {
    b.lower = 0;
  }
  if (b.lower && b.upper && *b.lower > *b.upper) return choice({});
  if (!number.multiple_of || *number.multiple_of == 1.0) return shared_integer_range_expr(lowerer, b);

  const double m = *number.multiple_of;
  // Few candidates: list the multiples among them.
  if (b.lower && b.upper && *b.upper - *b.lower <= 512) {
    std::vector<GrammarExpr> literals;
    for (WideInt v = *b.lower; v <= *b.upper; ++v) {
      if (integer_is_multiple_of(v, m)) literals.push_back(lit(wide_int_text(v)));
    }
    return choice(std::move(literals));
  }
  const auto lo64 = narrow(b.lower);
  const auto hi64 = narrow(b.upper);
  if (lo64 && hi64) {
    if (auto e = bounded_integer_multiple_choice(*lo64, *hi64, true, m)) return std::move(*e);
  }
  const bool bounded = b.lower || b.upper;
  std::optional<GrammarExpr> range;
  if (bounded) {
    auto rp = range_pattern(b);
    if (!rp.ok()) return rp;
    range = std::move(rp.value());
  }
  const GrammarExpr* range_ptr = range ? &*range : nullptr;
  if (auto p = power_of_ten_multiple_regex(true, m)) return with_range(GrammarExpr::pattern(*p), b, range_ptr);
  const bool exact_u64 = std::isfinite(m) && m == std::trunc(m) && m >= 1.0 && m < kTwoTo64 &&
                         static_cast<double>(static_cast<std::uint64_t>(m)) == m;
  if (!exact_u64) return base::err(fmt::format("integer multipleOf={} is unsupported", decimal_text(m)));
  auto automaton = integer_modulo_expr(static_cast<std::uint64_t>(m));
  if (!automaton.ok()) return automaton;
  return with_range(std::move(automaton.value()), b, range_ptr);
}

base::Result<GrammarExpr, std::string> Lowerer::lower_number(const NumberSchema& number) {
  if (number.integer) return lower_integer(*this, number);

  std::optional<GrammarExpr> range;
  if (number.minimum || number.maximum) {
    auto text = rx_float_range(number.minimum, number.maximum, !number.exclusive_minimum, !number.exclusive_maximum);
    if (!text.ok()) return base::err(text.error());
    range = GrammarExpr::pattern(std::move(text.value()));
  }
  if (!number.multiple_of) {
    if (range) return std::move(*range);
    return r(std::string(kJsonNumber));
  }
  const double m = *number.multiple_of;
  // Multiples are signed: -10 is as much a multiple of 10 as 10 is.
  std::optional<std::string> multiple = power_of_ten_multiple_regex(true, m);
  if (!multiple) {
    if (auto decimal = decimal_multiple_regex(m)) multiple = "-?" + *decimal;
  }
  if (!multiple) {
    return base::err(
        fmt::format("multipleOf={} for non-integer numbers is unsupported in the simple importer", decimal_text(m)));
  }
  GrammarExpr expr = GrammarExpr::pattern(std::move(*multiple));
  if (!range) return expr;
  return GrammarExpr::intersect(std::move(expr), std::move(*range));
}

void collect_plain_integer_range_cuts(const Schema& node, std::set<std::int64_t>& cuts, bool& ok) {
  const SchemaAssertions* a = node.as_assertions();
  if (a == nullptr) return;
  if (is_plain_integer_schema(*a)) {
    const IntegerBounds b = integer_bounds(*a->number);
    // A cut must be a 64-bit value: a lower bound at or below -2^63, or an
    // upper bound at or above 2^63 - 1 (whose cut would be 2^63), has none.
    bool cleared = false;
    if (b.lower && *b.lower <= kI64Min) cleared = true;
    if (b.upper && *b.upper >= kI64Max) cleared = true;
    if (b.lower && *b.lower > kI64Max) cleared = true;
    if (b.upper && *b.upper < kI64Min) cleared = true;
    if (cleared) {
      ok = false;
    } else {
      if (b.lower) cuts.insert(static_cast<std::int64_t>(*b.lower));
      if (b.upper) cuts.insert(static_cast<std::int64_t>(*b.upper + 1));
    }
  }
  if (a->object) {
    for (const PropertySchema& p : a->object->properties) collect_plain_integer_range_cuts(p.schema, cuts, ok);
    for (const PatternPropertySchema& p : a->object->pattern_properties) {
      collect_plain_integer_range_cuts(p.schema, cuts, ok);
    }
    if (const auto* extra = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
      collect_plain_integer_range_cuts(**extra, cuts, ok);
    }
    if (a->object->property_names) collect_plain_integer_range_cuts(*a->object->property_names, cuts, ok);
  }
  if (a->array) {
    collect_plain_integer_range_cuts(*a->array->items, cuts, ok);
    for (const Schema& s : a->array->prefix_items) collect_plain_integer_range_cuts(s, cuts, ok);
  }
  for (const auto* list : {&a->any_of, &a->one_of, &a->all_of}) {
    for (const Schema& s : *list) collect_plain_integer_range_cuts(s, cuts, ok);
  }
  if (a->not_schema) collect_plain_integer_range_cuts(*a->not_schema, cuts, ok);
}

std::vector<SharedIntegerAtom> collect_shared_integer_atoms(const SchemaDocument& document) {
  std::set<std::int64_t> cuts;
  bool ok = true;
  collect_plain_integer_range_cuts(document.root, cuts, ok);
  for (const SchemaDefinition& d : document.definitions) collect_plain_integer_range_cuts(d.schema, cuts, ok);
  for (const SchemaDefinition& d : document.id_aliases) collect_plain_integer_range_cuts(d.schema, cuts, ok);
  if (!ok || cuts.empty()) return {};

  std::vector<SharedIntegerAtom> atoms;
  auto add = [&](std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
    atoms.push_back({lower, upper, fmt::format("{}{}", kJsonIntegerAtomPrefix, atoms.size())});
  };
  const std::int64_t first = *cuts.begin();
  if (first != kI64Min) add(std::nullopt, first - 1);
  std::optional<std::int64_t> previous;
  for (const std::int64_t c : cuts) {
    if (previous) add(*previous, c - 1);
    previous = c;
  }
  add(*previous, std::nullopt);
  return atoms;
}

}  // namespace kestrix::json_schema
