// Test fixtures for the tokenizer: small hand-written DFAs, terminal sets
// compiled into one product DFA or into components under a dispatching reset
// state, and brute-force answers from the expression oracle.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "tests/expr_oracle.h"
#include "tests/nfa_builder.h"

namespace kestrix::lexer::testing {

struct StateSpec {
  std::vector<std::pair<char, std::uint32_t>> moves;
  std::vector<std::uint32_t> eps;
  std::vector<std::uint32_t> fin;
};

// A DFA of `groups` groups with the given states; possible futures recomputed.
inline DFA hand_dfa(std::size_t groups, const std::vector<StateSpec>& spec) {
  DFA d(spec.size());
  d.ensure_group_capacity(groups);
  for (std::uint32_t s = 0; s < spec.size(); ++s) {
    for (auto [b, t] : spec[s].moves) d.add_transition(s, static_cast<std::uint8_t>(b), t);
    for (std::uint32_t t : spec[s].eps) d.add_epsilon_transition(s, t);
    d.overwrite_state_metadata(s, BitSet::from_sparse_u32(groups, spec[s].fin), BitSet(groups));
  }
  d.recompute_possible_futures();
  return d;
}

inline Tokenizer hand_tokenizer(std::size_t groups, const std::vector<StateSpec>& spec) {
  return Tokenizer::from_parts(hand_dfa(groups, spec), static_cast<std::uint32_t>(groups), nullptr);
}

// One terminal: a regex, optionally minus another or intersected with another.
struct TerminalSpec {
  std::string pattern;
  std::optional<std::string> exclude;
  std::optional<std::string> intersect;

  Expr expr() const {
    Expr e = parse_regex(pattern, false);
    if (exclude) return Expr::exclude(std::move(e), parse_regex(*exclude, false));
    if (intersect) return Expr::intersect(std::move(e), parse_regex(*intersect, false));
    return e;
  }
};

// All terminals in one product DFA: each group operand gets an internal group
// after the visible ones, the plan is applied to the finalizers and the
// internal groups are projected away.
inline DFA product_dfa(const std::vector<TerminalSpec>& terms) {
  std::vector<Expr> exprs;
  for (const auto& t : terms) exprs.push_back(parse_regex(t.pattern, false));
  GroupPlanMap excl, inter;
  for (std::uint32_t g = 0; g < terms.size(); ++g) {
    if (terms[g].exclude) {
      excl[g].insert(static_cast<std::uint32_t>(exprs.size()));
      exprs.push_back(parse_regex(*terms[g].exclude, false));
    }
    if (terms[g].intersect) {
      inter[g].insert(static_cast<std::uint32_t>(exprs.size()));
      exprs.push_back(parse_regex(*terms[g].intersect, false));
    }
  }
  DFA d = nfa_of(exprs).to_minimized_dfa();
  d.ensure_group_capacity(exprs.size());
  d.apply_group_exclusions(excl);
  d.apply_group_intersections(inter);
  d.project_groups_in_place(terms.size());
  d.recompute_possible_futures();
  return d.minimize();
}

// Each terminal compiled alone; state 0 dispatches to the components by
// epsilon edges (the assembled shape with several partitions).
inline DFA dispatched_dfa(const std::vector<TerminalSpec>& terms) {
  DFA d(1);
  d.ensure_group_capacity(terms.size());
  d.overwrite_state_metadata(0, BitSet(terms.size()), BitSet(terms.size()));
  for (std::uint32_t g = 0; g < terms.size(); ++g) {
    const DFA one = product_dfa({terms[g]});
    const std::uint32_t root = d.append_rebased_component_ref(one, std::vector<std::uint32_t>{g});
    d.add_epsilon_transition(0, root);
  }
  d.recompute_possible_futures();
  return d;
}

// The terminals whose language holds s.
inline std::set<std::uint32_t> oracle_matches(const std::vector<Expr>& exprs, std::string_view s) {
  std::set<std::uint32_t> out;
  for (std::uint32_t g = 0; g < exprs.size(); ++g) {
    if (matches(exprs[g], s)) out.insert(g);
  }
  return out;
}

inline std::set<std::uint32_t> to_set(const BitSet& b) {
  std::set<std::uint32_t> out;
  for (std::uint64_t x : b.iter()) out.insert(static_cast<std::uint32_t>(x));
  return out;
}

inline std::vector<std::uint32_t> to_vec(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

}  // namespace kestrix::lexer::testing
