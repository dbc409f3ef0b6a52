// Small, stateless analyses and rewrites of terminal expressions that the
// lowering uses while it lowers string enums and while it finishes a grammar:
// byte-length bounds and match ends of byte-level expressions (the repeated
// single-byte terminal audit probes short texts with them), the direct
// terminal reference test, the simplifier of terminal rule bodies, and the two
// string-enum terminal forms. Nothing here touches a Lowerer: every function
// depends on its arguments only and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::json_schema {

// Expressions nested deeper than this (Shared links count as a level) stop
// the measures with the resource-limit error; the lowering's own terminals
// stay far below it.
inline constexpr std::size_t kMaxTerminalMeasureDepth = 1024;

// The longest byte string the expression can match; nullopt when no finite
// bound is known (unbounded repetition, a DFA, or a sum past 64 bits).
std::optional<std::uint64_t> expr_max_byte_len(const lexer::Expr& expr);

// The shortest byte string the expression can match, saturating at
// 2^64 - 1. An expression that matches nothing may report any value.
std::uint64_t expr_min_byte_len(const lexer::Expr& expr);

// The positions q (ascending, unique) such that input[start, q) is a sentence
// of `expr`; nullopt when the expression holds a DFA on a reached path or is
// an unbounded repetition of a body that can match the empty string. Meant
// for inputs of a few bytes.
std::optional<std::vector<std::size_t>> expr_match_ends_small(const lexer::Expr& expr, std::string_view input,
                                                              std::size_t start);

// The terminal a rule expression names directly: a reference to a name in
// `terminals`, looking through single-child wrappers; nullptr otherwise. The
// pointer borrows from `expr`.
const std::string* direct_terminal_ref(const grammar::GrammarExpr& expr, const std::set<std::string>& terminals);

// A terminal rule body rewritten bottom-up into an equivalent, flatter form:
// adjacent literals of a sequence joined, empty parts dropped, one-character
// raw patterns that are plain characters turned into literals.
grammar::GrammarExpr simplify_terminal_expr(grammar::GrammarExpr expr);

// The JSON texts of a string enum that is large enough (64 members, or 1024
// bytes of texts) to become one terminal; nullopt when the enum is not large
// or the schema has more than string keywords without a pattern. Members the
// string keywords refuse are skipped.
SchemaResult<std::optional<std::vector<std::string>>> large_string_enum_literals(const SchemaAssertions& assertions,
                                                                                 const std::vector<Json>& values);

// The small string enum as one opening quote followed by the choice of every
// member's escaped body and closing quote; nullopt for fewer than two values
// or any value that is not a string the writer can write.
std::optional<grammar::GrammarExpr> factored_small_string_enum_expr(const std::vector<Json>& values);

}  // namespace kestrix::json_schema
