// Array lowering.
//
// What: the array keywords of one schema node become the expression of the
// JSON arrays they admit, in the one layout: "[", items separated by ", ",
// "]". Two strategies:
//   - whole-array terminals, when the items are plain strings whose grammar
//     can live inside a terminal (the string lowering says so and supplies
//     the item's terminal expression): the lexer then reads the whole array,
//     or one token per item, instead of the parser walking every character;
//   - structural lowering otherwise: each item schema is lowered on its own
//     and the array is a separated sequence between literal brackets, tuple
//     prefixes expanded into one alternative per admitted length.
//
// Cost: the item schema is lowered once per alternative (the structural memo
// serves the repeats). A long tuple prefix would need one alternative per
// length, quadratic in the prefix; past kMaxTupleAlternativeItems copies the
// lengths share a chain of rules instead (same language, linear size). Item counts from the schema never turn into that many
// copies of a rule: past kMaxUnrolledArrayItems a run of mandatory items is
// one counted repetition (the grammar lowering builds counted repetitions in
// logarithmic shape), so a one-line schema with "minItems": 10^12 stays
// small. Whole-array terminals bound their own repetition through the
// complexity limit and the repeat chunk.
//
// Tricky: `current_terminal_class` is set around every whole-array terminal
// build and restored on every exit, errors included (a scope object does it).
// A maximum below the minimum is no error: the array admits nothing.
#include <algorithm>
#include <limits>

#include "kestrix/base/env.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

namespace gx = grammar::gx;
using grammar::Quantifier;

// Mandatory leading items are written out one by one up to this count, so
// short minimums keep the simple shape; longer runs become one repetition.
constexpr std::uint64_t kMaxUnrolledArrayItems = 64;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

GrammarExpr brackets(GrammarExpr body) {
  std::vector<GrammarExpr> parts;
  parts.push_back(lit("["));
  parts.push_back(std::move(body));
  parts.push_back(lit("]"));
  return seq(std::move(parts));
}

GrammarExpr empty_array() { return seq({lit("["), lit("]")}); }

// A tuple writes one alternative per admitted length k, each holding the
// first k prefix items: sum(k) item copies, quadratic in the prefix. Past
// this many copies the lengths share one chain of rules instead.
constexpr std::uint64_t kMaxTupleAlternativeItems = 4096;

std::uint64_t tuple_alternative_items(std::uint64_t min, std::uint64_t hi) {
  const std::uint64_t lo = std::max<std::uint64_t>(min, 1);
  if (lo > hi) return 0;
  // hi is at most the prefix length, so the product stays far from 2^64.
  return (lo + hi) * (hi - lo + 1) / 2;
}

// The lengths min..hi of a long tuple prefix (hi >= 1) as at most two
// alternatives: the empty array when min is 0, and the first max(min, 1)
// items followed by an optional chain T_j = ", " item_j T_{j+1}? up to
// item hi-1. Each prefix schema is lowered once; the chain adds hi - a rules
// of constant size, so the whole costs linear space. The language is that of
// the one-alternative-per-length form.
SchemaResult<std::vector<GrammarExpr>> chained_prefix_lengths(Lowerer& lowerer, const std::vector<Schema>& prefix,
                                                              std::uint64_t min, std::uint64_t hi) {
  std::vector<GrammarExpr> alternatives;
  if (min == 0) alternatives.push_back(GrammarExpr::epsilon());
  const std::uint64_t lo = std::max<std::uint64_t>(min, 1);
  auto lowered = lowerer.fixed_array_items(std::span<const Schema>(prefix.data(), hi));
  if (!lowered.ok()) return base::Err{std::move(lowered).error()};
  std::vector<gx::SepItem> items = std::move(lowered).value();
  std::optional<GrammarExpr> tail;
  for (std::uint64_t j = hi; j-- > lo;) {
    std::vector<GrammarExpr> parts{lowerer.item_separator_expr(), std::move(items[j].expr)};
    if (tail) parts.push_back(GrammarExpr::quantified(std::move(*tail), Quantifier::optional()));
    std::string name = lowerer.fresh_rule_name("array_prefix_tail");
    lowerer.add_nonterminal_rule(name, seq(std::move(parts)));
    tail = r(std::move(name));
  }
  items.resize(lo);
  GrammarExpr head = GrammarExpr::separated_sequence(std::move(items), lowerer.item_separator_expr(), false);
  if (!tail) {
    alternatives.push_back(std::move(head));
  } else {
    alternatives.push_back(seq({std::move(head), GrammarExpr::quantified(std::move(*tail), Quantifier::optional())}));
  }
  return alternatives;
}

}  // namespace

GrammarExpr Lowerer::bounded_homogeneous_array_terminal(const GrammarExpr& item_expr, std::uint64_t min_items,
                                                        std::uint64_t max_items) {
  GrammarExpr unit = seq({item_separator_expr(), item_expr});
  GrammarExpr body;
  if (min_items >= 1) {
    body = seq({item_expr, GrammarExpr::quantified(std::move(unit), Quantifier::range(min_items - 1, max_items - 1))});
  } else {
    body = GrammarExpr::quantified(
        seq({item_expr, GrammarExpr::quantified(std::move(unit), Quantifier::range(0, max_items - 1))}),
        Quantifier::optional());
  }
  std::string name = fresh_rule_name("bounded_scalar_array");
  add_terminal_rule(name, brackets(std::move(body)));
  return r(std::move(name));
}

GrammarExpr Lowerer::unbounded_homogeneous_array_terminal(const GrammarExpr& item_expr, std::uint64_t min_items) {
  GrammarExpr unit = seq({item_separator_expr(), item_expr});
  std::vector<GrammarExpr> parts;
  parts.push_back(item_expr);
  if (min_items > 1) {
    const std::uint64_t copies = min_items - 1;
    if (copies <= kMaxUnrolledArrayItems) {
      for (std::uint64_t i = 0; i < copies; ++i) parts.push_back(unit);
    } else {
      parts.push_back(GrammarExpr::quantified(unit, Quantifier::range(copies, copies)));
    }
  }
  parts.push_back(GrammarExpr::quantified(GrammarExpr::quantified(std::move(unit), Quantifier::one_or_more()),
                                          Quantifier::optional()));
  GrammarExpr body = seq(std::move(parts));
  if (min_items == 0) body = GrammarExpr::quantified(std::move(body), Quantifier::optional());
  std::string name = fresh_rule_name("unbounded_scalar_array");
  add_terminal_rule(name, brackets(std::move(body)));
  return r(std::move(name));
}

GrammarExpr Lowerer::contextualized_homogeneous_array_terminals(const GrammarExpr& item_expr, std::uint64_t min_items,
                                                                std::optional<std::uint64_t> max_items) {
  if (max_items && *max_items == 0) return lit("[]");
  std::string first = fresh_rule_name("contextual_array_first_item");
  add_terminal_rule(first, seq({lit("["), item_expr}));
  std::string next = fresh_rule_name("contextual_array_next_item");
  add_terminal_rule(next, seq({GrammarExpr::pattern(", "), item_expr}));
  std::vector<GrammarExpr> parts;
  parts.push_back(r(first));
  if (!max_items) {
    if (min_items > 1) parts.push_back(GrammarExpr::quantified(r(next), Quantifier::range(min_items - 1, min_items - 1)));
    parts.push_back(GrammarExpr::quantified(r(next), Quantifier::zero_or_more()));
  } else {
    const std::uint64_t least = min_items == 0 ? 0 : min_items - 1;
    parts.push_back(GrammarExpr::quantified(r(next), Quantifier::range(least, *max_items - 1)));
  }
  parts.push_back(lit("]"));
  GrammarExpr sequence = seq(std::move(parts));
  if (min_items != 0) return sequence;
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(lit("[]"));
  alternatives.push_back(std::move(sequence));
  return choice(std::move(alternatives));
}

SchemaResult<std::vector<grammar::gx::SepItem>> Lowerer::fixed_array_items(std::span<const Schema> schemas) {
  std::vector<gx::SepItem> items;
  items.reserve(schemas.size());
  for (const Schema& schema : schemas) {
    auto lowered = lower_schema(schema);
    if (!lowered.ok()) return base::Err{std::move(lowered).error()};
    items.push_back({wrap_programmatic_value_expr(std::move(lowered).value()), std::nullopt});
  }
  return items;
}

std::vector<grammar::gx::SepItem> Lowerer::tuple_tail_items(GrammarExpr item_expr, std::uint64_t tail_min,
                                                            std::optional<std::uint64_t> tail_max) {
  std::vector<gx::SepItem> items;
  if (tail_max && *tail_max == 0) return items;
  items.push_back({std::move(item_expr), Quantifier::range(tail_min, tail_max)});
  return items;
}

SchemaResult<GrammarExpr> Lowerer::array_body(const ArraySchema& array) {
  auto lowered = lower_schema(*array.items);
  if (!lowered.ok()) return lowered;
  GrammarExpr item = wrap_programmatic_value_expr(std::move(lowered).value());
  const std::uint64_t min = array.min_items;
  std::vector<gx::SepItem> entries;
  bool allow_empty = false;
  if (!array.max_items) {
    if (min == 0) {
      entries.push_back({std::move(item), Quantifier::zero_or_more()});
      allow_empty = true;
    } else if (min <= kMaxUnrolledArrayItems) {
      for (std::uint64_t i = 0; i < min; ++i) entries.push_back({item, std::nullopt});
      entries.push_back({std::move(item), Quantifier::zero_or_more()});
    } else {
      // The same language as `min` plain entries and a starred one, without
      // `min` copies of the item.
      entries.push_back({std::move(item), Quantifier::range(min, std::nullopt)});
    }
  } else if (*array.max_items == 0) {
    return GrammarExpr::epsilon();
  } else {
    entries.push_back({std::move(item), Quantifier::range(min, *array.max_items)});
    allow_empty = min == 0;
  }
  return GrammarExpr::separated_sequence(std::move(entries), item_separator_expr(), allow_empty);
}

SchemaResult<GrammarExpr> Lowerer::lower_array(const ArraySchema& array) {
  const std::uint64_t min = array.min_items;
  const std::optional<std::uint64_t> max = array.max_items;
  const std::size_t prefix_count = array.prefix_items.size();
  if (max && *max < min) return choice({});

  const bool programmatic = config.programmatic_values != 0;
  const std::uint64_t chunk_bound = std::max<std::uint64_t>(2, config.repeat_chunk);
  const std::uint64_t complexity_limit = config.pattern_max_length_complexity_limit;

  if (!programmatic && prefix_count == 0) {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    auto isolated = lower_isolated_array_string_item_expr(*array.items);
    if (!isolated.ok()) return base::Err{std::move(isolated).error()};
    if (isolated.value() && !isolated.value()->forbids_whole_array_terminal) {
      const GrammarExpr& item = isolated.value()->expr;
      const std::optional<std::uint64_t> complexity = isolated.value()->repeat_complexity;
      enum class Form { Bounded, Unbounded, Contextual } form;
      if (complexity) {
        const std::uint64_t k = max ? std::max<std::uint64_t>(*max, 1) : 1;
        const bool overflows = *complexity != 0 && k > kU64Max / *complexity;
        const bool within = overflows ? complexity_limit == kU64Max : *complexity * k <= complexity_limit;
        form = within ? (max ? Form::Bounded : Form::Unbounded) : Form::Contextual;
      } else if (!max) {
        form = Form::Unbounded;
      } else {
        form = *max <= chunk_bound ? Form::Bounded : Form::Contextual;
      }
      switch (form) {
        case Form::Bounded:
          if (*max == 0) return empty_array();
          return bounded_homogeneous_array_terminal(item, min, *max);
        case Form::Unbounded:
          return unbounded_homogeneous_array_terminal(item, min);
        case Form::Contextual:
          // Read on every call: any value, even empty, turns the form off.
          if (!base::env_present("KESTRIX_DISABLE_CONTEXTUAL_ARRAY_TERMINALS") &&
              (!complexity || *complexity <= complexity_limit)) {
            return contextualized_homogeneous_array_terminals(item, min, max);
          }
          break;
      }
    }
  }

  if (!programmatic && prefix_count == 0 && max && *max > 1 && *max <= chunk_bound && !config.runtime_dynamic) {
    auto inline_item = lower_inline_bounded_array_string_item_expr(*array.items);
    if (!inline_item.ok()) return base::Err{std::move(inline_item).error()};
    if (inline_item.value()) {
      TerminalClassScope scope(*this, inline_item.value()->terminal_class);
      return bounded_homogeneous_array_terminal(inline_item.value()->expr, min, *max);
    }
  }

  if (!programmatic && !max && prefix_count == 0 && min == 0) {
    auto inline_item = lower_inline_bounded_array_string_item_expr(*array.items);
    if (!inline_item.ok()) return base::Err{std::move(inline_item).error()};
    if (inline_item.value()) {
      TerminalClassScope scope(*this, inline_item.value()->terminal_class);
      return unbounded_homogeneous_array_terminal(inline_item.value()->expr, 0);
    }
  }

  if (prefix_count == 0) {
    auto body = array_body(array);
    if (!body.ok()) return body;
    return brackets(std::move(body).value());
  }

  // A tuple prefix: one alternative per admitted length within the prefix,
  // then one for the lengths past it.
  const std::uint64_t p = prefix_count;
  const std::uint64_t hi = max ? std::min(p, *max) : p;
  const bool items_false = array.items->is_false();
  const bool tail_possible = !items_false && (!max || *max > p);
  GrammarExpr body;
  if (items_false && min > hi) {
    body = choice({});
  } else {
    std::vector<GrammarExpr> alternatives;
    const bool chained = tuple_alternative_items(min, hi) > kMaxTupleAlternativeItems;
    if (chained) {
      auto lengths = chained_prefix_lengths(*this, array.prefix_items, min, hi);
      if (!lengths.ok()) return base::Err{std::move(lengths).error()};
      alternatives = std::move(lengths).value();
    }
    for (std::uint64_t k = min; k <= hi && !chained; ++k) {
      if (k == 0) {
        alternatives.push_back(GrammarExpr::epsilon());
        continue;
      }
      auto entries = fixed_array_items(std::span<const Schema>(array.prefix_items.data(), k));
      if (!entries.ok()) return base::Err{std::move(entries).error()};
      alternatives.push_back(
          GrammarExpr::separated_sequence(std::move(entries).value(), item_separator_expr(), false));
    }
    if (tail_possible) {
      auto lowered = lower_schema(*array.items);
      if (!lowered.ok()) return lowered;
      GrammarExpr item = wrap_programmatic_value_expr(std::move(lowered).value());
      auto entries = fixed_array_items(array.prefix_items);
      if (!entries.ok()) return base::Err{std::move(entries).error()};
      std::vector<gx::SepItem> all = std::move(entries).value();
      const std::uint64_t tail_min = std::max<std::uint64_t>(min > p ? min - p : 0, 1);
      const std::optional<std::uint64_t> tail_max = max ? std::optional<std::uint64_t>(*max - p) : std::nullopt;
      for (gx::SepItem& tail : tuple_tail_items(std::move(item), tail_min, tail_max)) all.push_back(std::move(tail));
      alternatives.push_back(GrammarExpr::separated_sequence(std::move(all), item_separator_expr(), false));
    }
    body = alternatives.empty() ? GrammarExpr::epsilon() : choice(std::move(alternatives));
  }
  return brackets(std::move(body));
}

}  // namespace kestrix::json_schema
