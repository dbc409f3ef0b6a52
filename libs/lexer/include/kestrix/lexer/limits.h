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

// Subset construction can create 2^n states from n NFA states
// ("[a-c]*a[a-c]{20}" asks for two million). The budget is charged, per
// candidate subset, its word count plus one, and per new DFA state
// kDeterminizeStateUnits more. A unit is about a hash lookup and a few words
// of memory; 2^22 units is about a third of a second of subset construction
// before the build stops with a resource-limit error. It is room for some
// two hundred thousand states of a terminal that uses few byte classes: a
// JSON string of at most a thousand characters takes about 17,000 states, so
// the limit falls near 5,800 characters (bounded strings are one terminal on
// the dynamic road; the budget is the price of stopping exponential ones
// promptly). KESTRIX_LEXER_DETERMINIZE_WORK_BUDGET overrides it.
inline constexpr std::uint64_t kDeterminizeWorkBudget = std::uint64_t{1} << 22;

// The units a new DFA state costs beyond its lookups: its interned subset
// and DFA state, and the per-state work of minimisation and of the tables
// built on the automaton afterwards, which exceeds that of a lookup by an
// order of magnitude.
inline constexpr std::uint64_t kDeterminizeStateUnits = 16;

// NFA states of one terminal's compile. A terminal such as a{0,1000000}
// unrolls into millions of NFA states before subset construction even
// starts; past this count the compile stops with the resource-limit error instead of spending
// hundreds of megabytes on the NFA alone. Real terminals stay far below.
// KESTRIX_LEXER_NFA_STATE_BUDGET overrides it.
inline constexpr std::uint64_t kCompileNfaStateBudget = std::uint64_t{1} << 20;

// Work of one product build, in units of roughly 16 bytes of memory: each
// new state is charged 8 units plus one per tuple pair (its DFA state, its
// tuple in the lookup and the queue), and each state's row is charged one
// unit per byte it expands to (8 bytes per byte transition). 2^26 units keeps
// a build within about a gigabyte and seconds of work; past it the build
// stops with the resource-limit error.
// KESTRIX_LEXER_PRODUCT_WORK_BUDGET overrides it.
inline constexpr std::uint64_t kProductWorkBudget = std::uint64_t{1} << 26;

}  // namespace kestrix::lexer
