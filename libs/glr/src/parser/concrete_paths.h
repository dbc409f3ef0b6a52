// Explicit stacks: the slow, obviously-correct form of a GSS that the
// parser's self-checks and its bounded small-GSS paths work on. A stack is a
// plain vector of states, bottom first (the top is the last element).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/glr/parser/advance.h"

namespace kestrix::glr::parser {

using ConcreteStack = std::vector<std::uint32_t>;
// Ordered by the states from the bottom, a proper prefix before its
// extensions, so every walk over the map is deterministic.
using ConcretePathMap = std::map<ConcreteStack, accumulator::TerminalsDisallowed>;
using ConcreteStackList = std::vector<std::pair<ConcreteStack, accumulator::TerminalsDisallowed>>;

// The largest number of stacks the explicit forms list; more is a broken
// invariant of the caller ("stack enumeration exceeded explicit limit").
inline constexpr std::size_t kMaxConcreteStacks = 4096;

// The stack without its top n states followed by pushes (last on top);
// none when the stack holds fewer than n states.
std::optional<ConcreteStack> apply_concrete_stack_effect(std::span<const std::uint32_t> stack, std::uint32_t n,
                                                         std::span<const std::uint32_t> pushes);

// Folds one stack and its accumulator into the map. True when the map
// changed: the stack is new, or its accumulator grew. An accumulator the
// stored one already covers changes nothing, which is what ends unit
// reduction cycles in the explicit reference.
bool merge_concrete_path_accumulator(ConcretePathMap& map, ConcreteStack path, accumulator::TerminalsDisallowed acc);

// The reduction (lhs, n) on one explicit stack: pops n states (at least one
// must stay exposed), applies the exposed state's goto entry for lhs, and
// when that changes the map, queues the new stack for another action on the
// same terminal. Nothing happens when the stack is too short or the exposed
// state has no entry.
void enqueue_concrete_reduction(const std::vector<table::GotoRow>& goto_rows, std::span<const std::uint32_t> stack,
                                const accumulator::TerminalsDisallowed& acc, std::uint32_t lhs, std::uint32_t n,
                                ConcretePathMap& map, std::deque<ConcreteStack>& queue);

// Every stack of the GSS once, with the union of its accumulators, sorted
// as ConcretePathMap orders them. More than kMaxConcreteStacks stacks fails
// as a broken invariant: only self-checks list whole GSSes this way.
ConcreteStackList normalized_concrete_stacks(const Gss& gss);

// Equal lists: same stacks in the same order, and accumulators that cover
// each other.
bool concrete_stack_lists_equal(const ConcreteStackList& a, const ConcreteStackList& b);

// "[[0, 3]{(3, 4)}, [0, 5]{}]": for failure messages.
std::string concrete_stack_list_text(const ConcreteStackList& list);

}  // namespace kestrix::glr::parser
