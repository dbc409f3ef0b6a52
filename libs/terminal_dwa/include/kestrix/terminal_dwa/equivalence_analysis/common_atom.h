#pragma once
// Common-atom pre-classes: an exact, cheap grouping of tokens for grammars
// whose active terminals are all bounded repetitions of one sub-expression
// (the atom) with at most one literal byte before and one after it, e.g.
// digit runs of bounded length, or "x" followed by one to four hex digits.
//
// For such a family a token's behaviour is fully described by how its bytes
// run through a small automaton reading any number of atoms in a row (the
// trace machine), read from each of its states and after each prefix byte,
// and by what the lexer would see after every point where an atom run can
// end (a cut). Tokens with equal descriptions form a pre-class; the caller
// runs the exact engine over one representative per pre-class and expands
// its classes back (expand_exact_classes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::terminal_dwa::equivalence {

// A terminal of the family: prefix . atom{min,max} . suffix.
struct TerminalShape {
  std::optional<std::uint64_t> max;
  std::uint64_t min = 0;
  std::uint32_t terminal = 0;
  std::optional<std::uint8_t> prefix;
  std::optional<std::uint8_t> suffix;
  friend bool operator==(const TerminalShape&, const TerminalShape&) = default;
};

struct CommonAtomFamily {
  lexer::Expr atom;
  std::vector<TerminalShape> shapes;  // ascending terminal id
};

// Counts every outer repeat's atom (looked through shared wrappers) in
// sequences of `e`; first-seen order in `atoms`.
void collect_outer_repeat_atoms(const lexer::Expr& e, std::unordered_map<lexer::Expr, std::size_t>& counts,
                                std::vector<lexer::Expr>& atoms);
// The shape of `e` over `atom`, or none.
std::optional<TerminalShape> terminal_shape(std::uint32_t terminal, const lexer::Expr& e, const lexer::Expr& atom);
// The most repeated atom (at least twice, ties by first occurrence) that
// shapes every terminal; none when no atom does.
std::optional<CommonAtomFamily> find_common_atom_family(
    const std::vector<std::pair<std::uint32_t, lexer::Expr>>& terminals);

inline constexpr std::uint16_t kNoSuffix = 0xFFFF;

struct TraceMachine {
  lexer::Tokenizer tokenizer;  // atom{0,}: state 0 the root, the only matching state
  std::vector<TerminalShape> shapes;
  std::vector<std::uint8_t> prefix_bytes;        // distinct, ascending
  std::array<std::uint16_t, 256> suffix_index{};  // index among distinct suffixes, kNoSuffix otherwise
  std::uint32_t root = 0;
  std::uint32_t num_states() const { return tokenizer.num_states(); }
};

// None when the atom is nullable or has a word that is a proper prefix of
// another, when a shape is unbounded, when atom{0,} needs epsilon moves, more
// than 64 states or matches elsewhere than at its start, or when a suffix
// byte can start an atom.
std::optional<TraceMachine> build_trace_machine(lexer::Expr atom, std::vector<TerminalShape> shapes);

struct AtomRun {
  enum class End { Complete, SuffixStop, Dead };
  std::vector<std::size_t> boundaries;  // 1-based positions back at the root
  End end = End::Complete;
  bool at_root = false;     // Complete: the run ends at the root
  std::uint8_t byte = 0;    // SuffixStop / Dead: the byte
  std::size_t position = 0; // SuffixStop / Dead: its 1-based position
};
AtomRun scan_atom_run(const TraceMachine& machine, std::span<const std::uint8_t> w);

struct RootObservation {
  std::vector<std::uint32_t> live;                                   // shape order
  std::vector<std::pair<std::uint32_t, std::size_t>> completions;    // (terminal, end), shape order
  friend bool operator==(const RootObservation&, const RootObservation&) = default;
};
RootObservation root_observation(const TraceMachine& machine, std::span<const std::uint8_t> w);

struct PreparedCommonAtomSuffixIndex;

// Which prefix bytes (prefix_bytes order) end a shape without atoms on
// their own: position 1 after them is a cut like an atom boundary.
std::vector<bool> prefix_bytes_completing_alone(const TraceMachine& machine);

// Pre-classes of `tokens` by their trace signatures: each class ascending,
// ordered by smallest member. The sequential form runs on the calling
// thread; the phased form (tokens of at most 64 bytes) computes the same
// classes in parallel phases over the suffix universe, the prepared `index`
// (one position per token) when given, else one built over the tokens.
TokenClasses classify_common_atom_tokens_sequential(const TraceMachine& machine,
                                                    std::span<const std::string_view> tokens);
TokenClasses classify_common_atom_tokens_phased(const TraceMachine& machine, std::span<const std::string_view> tokens,
                                                const PreparedCommonAtomSuffixIndex* index = nullptr,
                                                std::span<const std::size_t> positions = {});
// The phased form when KESTRIX_DISABLE_COMMON_ATOM_PARALLEL_PHASED is unset,
// the pool has 2 threads or more, KESTRIX_COMMON_ATOM_PARALLEL_PHASED is set
// or there are 32768 tokens or more, and no token is longer than 64 bytes.
bool common_atom_phased_form_applies(std::span<const std::string_view> tokens);
TokenClasses classify_common_atom_tokens(const TraceMachine& machine, std::span<const std::string_view> tokens,
                                         const PreparedCommonAtomSuffixIndex* index = nullptr,
                                         std::span<const std::size_t> positions = {});

struct CommonAtomPreclasses {
  TokenClasses classes;
  std::size_t active_terminals = 0;
  std::uint32_t atom_states = 0;
  double build_ms = 0.0;
  double classify_ms = 0.0;

  // The first member's token of every class, in class order.
  std::vector<std::string_view> representative_tokens(std::span<const std::string_view> tokens) const;
  // Classes over pre-class ids back over token positions, ordered by
  // smallest member. An id past the pre-classes is an internal invariant
  // failure.
  TokenClasses expand_exact_classes(const TokenClasses& classes_of_preclasses) const;
};

// KESTRIX_L2P_COMMON_ATOM_MAX_TOKENS: an unsigned decimal (optional '+', no
// spaces) of at least 4096; 100000 otherwise.
std::size_t common_atom_max_tokens();

// The pre-classes of `tokens` for the active terminals of `tokenizer`, or
// none: KESTRIX_DISABLE_L2P_COMMON_ATOM_PRECLASS set (any value), fewer than
// 4096 or more than common_atom_max_tokens() tokens, not 2 to 64 active
// terminals, terminal expressions missing, no family or trace machine, or
// fewer than four tokens per pre-class on average.
std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses(const lexer::Tokenizer& tokenizer,
                                                                    const std::optional<std::vector<bool>>& active,
                                                                    std::span<const std::string_view> tokens,
                                                                    const PreparedCommonAtomSuffixIndex* index = nullptr,
                                                                    std::span<const std::size_t> positions = {});
// The same with the suffix index (or view) the vocabulary's cache holds;
// `positions` gives each token's position among the vocabulary's tokens.
std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_with_vocab(
    const lexer::Tokenizer& tokenizer, const std::optional<std::vector<bool>>& active,
    std::span<const std::string_view> tokens, const vocab::Vocab& vocab, std::span<const std::size_t> positions);

}  // namespace kestrix::terminal_dwa::equivalence
