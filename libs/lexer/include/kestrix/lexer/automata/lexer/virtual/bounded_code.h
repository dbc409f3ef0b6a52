// The bounded-code shape of terminal expressions and the DFA analyses the
// bounded-code oracle is built on.
//
// A bounded code is prefix · body{min,max} · suffix with non-empty literal
// prefix and suffix (a JSON string of bounded length is the usual one: the
// quotes around a repeated character). An expression may be served by the
// oracle when it intersects such a code with other operands, none of which
// (nor the body) contains a large bounded repeat.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

struct BoundedCodeEnvelope {
  Expr body;
  std::vector<std::uint8_t> prefix;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::vector<std::uint8_t> suffix;
};

struct UnboundedCodeEnvelope {
  Expr body;
  std::vector<std::uint8_t> prefix;
  std::vector<std::uint8_t> suffix;
};

// Operands of nested Seq (Intersect) nodes in order; any other expression
// is appended itself. Shared nodes are looked through.
void flatten_sequence_operands(const Expr& expr, std::vector<Expr>& out);
void flatten_intersection_operands(const Expr& expr, std::vector<Expr>& out);

std::optional<BoundedCodeEnvelope> bounded_code_envelope(const Expr& expr);
std::optional<UnboundedCodeEnvelope> unbounded_code_envelope(const Expr& expr);
bool expression_may_support_bounded_code_liveness_oracle(const Expr& expr);

// Byte classes: a partition of the 256 bytes, each class ascending, the
// classes ordered by their smallest byte.
using ByteClasses = std::vector<std::vector<std::uint8_t>>;
// Bytes with equal columns (the (state, target) pairs of every state with a
// transition on the byte) share a class.
ByteClasses dfa_global_byte_classes(const std::vector<DFAState>& states);
// Pairs of pattern and body classes; a byte of the prefix or suffix is a
// class of its own.
ByteClasses bounded_code_byte_classes(const DFA& pattern, const DFA& body, const std::vector<std::uint8_t>& prefix,
                                      const std::vector<std::uint8_t>& suffix);

std::vector<bool> exact_productive_states(const DFA& dfa);
bool dfa_language_is_finite(const std::vector<DFAState>& states);
// Stops for a target past the flag list.
bool dfa_language_is_prefix_free(const std::vector<DFAState>& states, const std::vector<bool>& productive);
// Minimised and numbered breadth-first from the start (bytes ascending), so
// equal languages over equal groups give identical DFAs.
DFA canonicalize_bounded_code_oracle_dfa(DFA dfa);

}  // namespace kestrix::lexer
