// The caps of the lexer library in one place, each with its reason. Input
// (regexes, saved expressions, grammars) can ask for unbounded nesting or
// exponential automata; these turn such input into clean errors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::lexer {

// Regex group nesting beyond this is refused by validation and taken as a
// literal by the parser, so no pattern can exhaust the stack. Each level can
// add three expression levels (choice, sequence, repeat), which keeps parsed
// expressions inside kMaxExprDepth.
inline constexpr std::size_t kMaxRegexGroupDepth = 128;

// Expression nesting accepted from saved records and JSON: the readers, and
// every operation on the result, recurse once per level.
inline constexpr std::size_t kMaxExprDepth = 512;

// A saved expression writes every shared occurrence in full; records past
// this size are refused when written rather than built in memory.
inline constexpr std::size_t kMaxExprRecordBytes = std::size_t{1} << 30;

// Group ids index bit sets on every DFA state: a stray huge id must not make
// every state allocate megabytes.
inline constexpr std::uint64_t kMaxLexerGroups = std::uint64_t{1} << 24;

// Subset construction can create 2^n states from n NFA states. The budget is
// charged, per candidate subset, its word count plus one; a unit costs a hash
// lookup and a few words of memory, so 2^25 units is some seconds and some
// hundreds of megabytes of work, far beyond any real terminal, before the
// build stops with a resource-limit error.
// KESTRIX_LEXER_DETERMINIZE_WORK_BUDGET overrides it.
inline constexpr std::uint64_t kDeterminizeWorkBudget = std::uint64_t{1} << 25;

}  // namespace kestrix::lexer
