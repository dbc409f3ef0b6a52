// Structural tests on terminal expressions that decide how a bounded repeat
// is compiled: whether a repeat is "large" (its maximum is so big that a
// materialised automaton would be huge), whether a body reads exactly one
// byte, and whether a body's automaton can serve as the base of a repeat
// chain (non-nullable and prefix-free, so reaching acceptance means exactly
// one completed repetition).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

// A bounded repeat whose maximum is at least this is large (4095 is not).
inline constexpr std::uint64_t kLargeRepeatBound = 4096;

// Whether a bounded repeat with a maximum of kLargeRepeatBound or more occurs
// anywhere in the expression: through shared nodes, both operands of
// intersections and exclusions, every item of sequences and choices and
// repeat bodies. A `Dfa` leaf is not inspected.
bool expression_contains_large_bounded_repeat(const Expr& expr);

// The byte set of an expression whose language is exactly a set of one-byte
// strings (a one-byte literal, a class, intersections and choices of such);
// none for every other shape. Shared nodes are looked through.
std::optional<U8Set> exact_unit_byte_language(const Expr& expr);

// Per state: whether an accepting state (non-empty finalizers) is reachable.
std::vector<bool> productive_dfa_states(const DFA& dfa);

// The start state does not accept and no accepting state has a transition to
// a productive state. The DFA must have at least one state.
bool dfa_is_nonnullable_and_prefix_free(const DFA& dfa);

// The body (shared nodes peeled) compiled to a DFA when that DFA has a state
// and passes dfa_is_nonnullable_and_prefix_free; none otherwise.
std::optional<std::shared_ptr<const DFA>> cached_direct_bounded_repeat_base_dfa_unconditionally(const Expr& body);

// ----- descriptors of the virtual runtimes -----
// A terminal too large to materialise is described here, from its
// expression alone, for the runtime that serves it instead (the repeat
// specs and the intersection descriptor are declared with that runtime).

// c{min,max} over one byte class c.
struct VirtualUnitRepeatDescriptor {
  U8Set bytes;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  friend bool operator==(const VirtualUnitRepeatDescriptor&, const VirtualUnitRepeatDescriptor&) = default;
};

// A `Repeat` with a max of at least `minimum_max`, min <= max, a body
// without a large repeat that has a base DFA, and both bounds below 2^32.
std::optional<VirtualBoundedRepeatSpec> virtual_bounded_repeat_spec_with_minimum(const Expr& expr,
                                                                                  std::uint64_t minimum_max);
// One large bounded repeat, described with the same spec on both sides.
std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_large_bounded_repeat_descriptor(const Expr& expr);
// An intersection of two zero-minimum bounded repeats, at least one large,
// with a common byte.
std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_binary_bounded_repeat_intersection_descriptor(
    const Expr& expr);
// A `Repeat` of max 1..2^31-1 (min <= max) whose body is a non-empty set of
// single bytes.
std::optional<VirtualUnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr);

// The tokenizer of a grammar whose only terminal is a unit repeat: one
// physical state (the root) and the unit-repeat runtime. None for any other
// terminal list.
std::optional<Tokenizer> build_virtual_unit_repeat_tokenizer(const std::vector<Expr>& exprs);

}  // namespace kestrix::lexer
