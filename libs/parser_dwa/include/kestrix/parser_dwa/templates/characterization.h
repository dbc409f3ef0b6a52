// TerminalCharacterization: what one LR step (shifting a terminal, or the
// completion pseudo-terminal) does to a stack whose contents are unknown
// below the entries the step touches, in the table's own terms (LR state ids
// read top first, nonterminal ids).
//
// Its paths are: an InitialEscape alone (pop, then push), or an InitialReduce
// to N followed by NtRereduces chained by nonterminal and one NtEscape of the
// last nonterminal reached (the concatenated pops, then the escape's pushes).
// The re-reduction graph is acyclic in every characterisation a producer
// returns, which keeps the template automata acyclic.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kestrix::parser_dwa::templates {

namespace match {
struct Any {
  friend bool operator==(const Any&, const Any&) = default;
  friend auto operator<=>(const Any&, const Any&) = default;
};
struct State {
  std::uint32_t state = 0;
  friend bool operator==(const State&, const State&) = default;
  friend auto operator<=>(const State&, const State&) = default;
};
// Ascending, no duplicates, at least two members.
struct States {
  std::vector<std::uint32_t> states;
  friend bool operator==(const States&, const States&) = default;
  friend auto operator<=>(const States&, const States&) = default;
};
}  // namespace match

// One position of a pop pattern. The variant order is the sort order.
using StackMatcher = std::variant<match::Any, match::State, match::States>;
using PopPattern = std::vector<StackMatcher>;

// Sorted and deduplicated; none for no symbol, State for one, States else.
std::optional<StackMatcher> states_matcher(std::vector<std::uint32_t> states);
bool matcher_accepts(const StackMatcher& m, std::uint32_t symbol);

struct InitialEscape {
  PopPattern pop;
  std::vector<std::uint32_t> pushes;
  friend bool operator==(const InitialEscape&, const InitialEscape&) = default;
  friend auto operator<=>(const InitialEscape&, const InitialEscape&) = default;
};
struct InitialReduce {
  PopPattern pop;
  std::uint32_t nonterminal = 0;
  friend bool operator==(const InitialReduce&, const InitialReduce&) = default;
  friend auto operator<=>(const InitialReduce&, const InitialReduce&) = default;
};
struct NtEscape {
  std::uint32_t source_nonterminal = 0;
  PopPattern pop;
  std::vector<std::uint32_t> pushes;
  friend bool operator==(const NtEscape&, const NtEscape&) = default;
  friend auto operator<=>(const NtEscape&, const NtEscape&) = default;
};
struct NtRereduce {
  std::uint32_t source_nonterminal = 0;
  PopPattern pop;
  std::uint32_t target_nonterminal = 0;
  friend bool operator==(const NtRereduce&, const NtRereduce&) = default;
  friend auto operator<=>(const NtRereduce&, const NtRereduce&) = default;
};

struct TerminalCharacterization {
  std::vector<InitialEscape> escapes;   // ascending, no duplicates
  std::vector<InitialReduce> reduces;   // ascending, no duplicates
  std::vector<NtEscape> nt_escapes;     // ascending, no duplicates
  std::vector<NtRereduce> nt_rereduces; // ascending, no duplicates
  std::set<std::uint32_t> all_nts;      // every nonterminal the records name

  // The first cycle of the re-reduction graph (depth first from the
  // smallest source, targets ascending), starting and ending with the same
  // nonterminal; none when the graph is acyclic.
  std::optional<std::vector<std::uint32_t>> find_cycle() const;

  friend bool operator==(const TerminalCharacterization&, const TerminalCharacterization&) = default;
  friend auto operator<=>(const TerminalCharacterization&, const TerminalCharacterization&) = default;
};

// Debug text, e.g. "escapes [{[3], [3, 7]}] reduces [{[3, *], 10}] ...";
// matchers print as the state, {a|b} for a set and * for any.
std::string debug_string(const TerminalCharacterization& c);
std::ostream& operator<<(std::ostream& out, const TerminalCharacterization& c);

// "[a, b, c]".
std::string bracketed_list(const std::vector<std::uint32_t>& items);

}  // namespace kestrix::parser_dwa::templates
