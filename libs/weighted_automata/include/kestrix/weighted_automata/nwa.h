// NWA: the nondeterministic weighted automaton: any number of start states,
// any number of targets per label, and weighted epsilon edges. Builders glue
// automata together state by state; determinisation turns them into DWAs. A
// word's weight is the union over its paths of the DWA-style path weights.
//
// TerminalAutomaton holds one terminal automaton of a family: a DWA or an
// NWA (in two variants that every operation here treats alike; which one a
// builder makes is the builder's choice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/once_cell.h"
#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/dwa.h"

namespace kestrix::weighted_automata {

struct NWAState {
  std::optional<Weight> final_weight;
  // Labels in ascending signed order; each array keeps edges in the order
  // added and may repeat a target.
  std::map<std::int32_t, std::vector<std::pair<std::uint32_t, Weight>>> transitions;
  std::vector<std::pair<std::uint32_t, Weight>> epsilons;
};

class NWA {
 public:
  NWA() = default;
  NWA(std::vector<NWAState> states, std::vector<std::uint32_t> start_states)
      : states(std::move(states)), start_states(std::move(start_states)) {}

  std::vector<NWAState> states;
  std::vector<std::uint32_t> start_states;
  mutable base::OnceCell<std::size_t> transition_count_cache;
  mutable base::OnceCell<bool> acyclic_cache;

  std::uint32_t num_states() const { return static_cast<std::uint32_t>(states.size()); }
  std::uint32_t add_state();
  // Both reset the caches first, even for a source outside the automaton.
  void add_transition(std::uint32_t from, std::int32_t label, std::uint32_t to, Weight weight);
  void add_epsilon(std::uint32_t from, std::uint32_t to, Weight weight);
  void set_final_weight(std::uint32_t state, Weight weight);
  void set_start_states(std::vector<std::uint32_t> starts) { start_states = std::move(starts); }
  std::vector<std::uint32_t> body() const { return start_states; }
  std::pair<std::vector<NWAState>, std::vector<std::uint32_t>> into_parts() &&;
  // Appends copies of other's states (targets moved by this automaton's state
  // count) and returns other's start states moved the same way. This
  // automaton's own start list is unchanged.
  std::vector<std::uint32_t> append_with_body(const NWA& other);
  // append_with_body, returning `starts` followed by other's moved starts.
  std::vector<std::uint32_t> union_in_place(const NWA& other, const std::vector<std::uint32_t>& starts);
  // Labelled plus epsilon edges.
  std::size_t num_transitions() const;
  bool is_acyclic() const;
  bool compute_is_acyclic() const;
  AutomatonStats stats() const;
};

// The weighted-automata library's error: one kind, Compilation.
class Error {
 public:
  enum class Kind : std::uint8_t { Compilation };
  static Error compilation(std::string message) { return Error(std::move(message)); }
  Kind kind() const { return Kind::Compilation; }
  const std::string& message() const { return message_; }
  // "Compilation error: {message}"
  std::string to_string() const { return "Compilation error: " + message_; }
  // Compilation("message")
  std::string debug_string() const;

 private:
  explicit Error(std::string m) : message_(std::move(m)) {}
  std::string message_;
};

class TerminalAutomaton {
 public:
  enum class Kind : std::uint8_t { Dwa, Nwa, NwaAlternate };

  static TerminalAutomaton dwa(DWA d) { return TerminalAutomaton(Kind::Dwa, std::move(d)); }
  static TerminalAutomaton nwa(NWA n) { return TerminalAutomaton(Kind::Nwa, std::move(n)); }
  static TerminalAutomaton nwa_alternate(NWA n) { return TerminalAutomaton(Kind::NwaAlternate, std::move(n)); }

  Kind kind() const { return kind_; }
  const DWA* as_dwa() const { return std::get_if<DWA>(&value_); }
  const NWA* as_nwa() const { return std::get_if<NWA>(&value_); }
  // Writable access, for passes that rewrite weights in place.
  DWA* as_dwa_mut() { return std::get_if<DWA>(&value_); }
  NWA* as_nwa_mut() { return std::get_if<NWA>(&value_); }
  std::vector<std::uint32_t> start_states() const;
  AutomatonStats stats() const;

 private:
  TerminalAutomaton(Kind k, std::variant<DWA, NWA> v) : kind_(k), value_(std::move(v)) {}
  Kind kind_;
  std::variant<DWA, NWA> value_;
};

}  // namespace kestrix::weighted_automata
