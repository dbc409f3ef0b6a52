// Expression factoring: rewrites a terminal expression into one of the same
// language that the expression compilers handle better. Sequences are
// flattened and freed of empty parts; common leading bytes, leading parts and
// trailing parts are pulled out of choices; alternatives excluding the same
// expression become one exclusion; intersections of bounded repeats with
// compatible shapes collapse to one repeat (or to the empty language); shared
// nodes are replaced by a cached factored form or inlined.
//
// Factoring never fails and never changes the language.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

// Factored forms of shared sub-expressions, keyed by the identity of the
// expression a `Shared` node refers to; each value is itself a `Shared` node
// around the factored form. Owned by the caller.
using SharedFactorCache = absl::flat_hash_map<const SharedExpr*, Expr>;

Expr factor_regex_expr(const Expr& expr);
// As factor_regex_expr, but a `Shared` node found in `cache` becomes the
// cached node instead of being factored again.
Expr factor_regex_expr_with_shared_cache(const Expr& expr, const SharedFactorCache& cache);
Expr factor_regex_expr_impl(const Expr& expr, const SharedFactorCache* cache);

// The factored choice of already factored alternatives.
Expr factor_choice_of_factored(std::vector<Expr> alternatives);
// No part: Epsilon; one part: that part; more: a Seq of them.
Expr seq_from_parts(std::vector<Expr> parts);

// Prefix bytes, one bounded repeat, non-empty suffix bytes.
struct DelimitedLiteralRepeatShape {
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> suffix;
  Expr body;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};
std::optional<DelimitedLiteralRepeatShape> delimited_literal_repeat_shape(const Expr& expr);

}  // namespace kestrix::lexer
