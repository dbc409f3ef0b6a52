// Regular languages of byte strings with the Boolean operations: complete
// byte-class DFAs, their complement, intersection and union, emptiness and
// the subset test, and a small term language (pattern text, and, or, not)
// compiled through them.
//
// The lexer DFAs are partial and carry groups; questions such as "this rule
// and not any earlier rule" need a complete automaton over the whole byte
// alphabet, where complement is flipping the accepting flags. Every
// operation here is charged against a work budget supplied by the caller
// and reports running out as an error value (the message names the limit),
// so untrusted patterns give clean errors instead of unbounded products.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/nfa.h"

namespace kestrix::lexer {

// A complete deterministic automaton over bytes. Bytes are grouped in
// classes (every class id below class_count occurs for some byte); every
// state has a target for every class; state 0 is the start.
struct ByteClassDfa {
  std::array<std::uint8_t, 256> byte_to_class{};
  std::uint32_t class_count = 1;
  // num_states() x class_count targets, row-major.
  std::vector<std::uint32_t> transitions;
  std::vector<std::uint8_t> accepting;

  std::size_t num_states() const { return accepting.size(); }
  std::uint32_t next(std::uint32_t state, std::uint8_t byte) const {
    return transitions[static_cast<std::size_t>(state) * class_count + byte_to_class[byte]];
  }
  bool accepts(std::span<const std::uint8_t> bytes) const;
  bool accepts(std::string_view bytes) const;

  // The one-state automata of the empty language and of every byte string.
  static ByteClassDfa nothing();
  static ByteClassDfa everything();

  friend bool operator==(const ByteClassDfa&, const ByteClassDfa&) = default;
};

// Work units: one per (state, class) cell built or visited, plus one per
// byte scanned when byte classes are merged. A budget of 1000000 builds
// automata of some thousands of states.
struct AlgebraBudget {
  std::uint64_t limit = 1000000;
  std::uint64_t spent = 0;
  // Charges n units; false once the limit is passed (and stays so).
  bool charge(std::uint64_t n);
};

// The language of group `group` of a lexer DFA (epsilon edges followed,
// start state 0) as a complete automaton, states numbered breadth first.
base::Result<ByteClassDfa> complete_byte_dfa(const DFA& dfa, std::uint32_t group, AlgebraBudget& budget);

// The accepted strings of a lexer NFA (any finalizer accepts), by subset
// construction under the budget.
base::Result<ByteClassDfa> nfa_byte_dfa(const NFA& nfa, AlgebraBudget& budget);

// The strings of one expression, minimised; the NFA size cap of the lexer
// comes back as an error value.
base::Result<ByteClassDfa> expr_byte_dfa(const Expr& expr, AlgebraBudget& budget);

ByteClassDfa complement(const ByteClassDfa& a);
base::Result<ByteClassDfa> intersect(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget);
base::Result<ByteClassDfa> unite(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget);
// Whether no string is accepted (a search over the reachable states).
bool is_empty_language(const ByteClassDfa& a);
// Whether every string of `a` is a string of `b`, without building the product.
base::Result<bool> is_subset_language(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget);
// The same language with unreachable states dropped and equivalent states
// merged; states numbered breadth first, so equal languages give equal
// automata.
ByteClassDfa minimize_byte_dfa(const ByteClassDfa& a);

// A term over patterns: the partition rules say "this rule and not any
// earlier rule" with it.
struct RegexTerm {
  enum class Kind : std::uint8_t { Pattern, And, Or, Not };
  Kind kind = Kind::Pattern;
  std::string pattern;               // Pattern
  std::vector<RegexTerm> children;   // And, Or (any count), Not (exactly one)

  static RegexTerm pattern_text(std::string text);
  static RegexTerm all_of(std::vector<RegexTerm> items);
  static RegexTerm any_of(std::vector<RegexTerm> items);
  static RegexTerm negation(RegexTerm item);
};

// Pattern syntax accepted by the term compiler: the terminal dialect plus
// non-capturing groups "(?:...)" and the dot-all group "(?s:...)". Fails
// with the message of the first construct it cannot read.
base::Result<Expr> parse_term_pattern(std::string_view pattern, bool utf8);

// Compiles a term; terms nest at most kMaxRegexGroupDepth levels.
base::Result<ByteClassDfa> compile_regex_term(const RegexTerm& term, bool utf8, AlgebraBudget& budget);

}  // namespace kestrix::lexer
