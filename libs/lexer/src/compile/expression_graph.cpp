// Expression graphs to labelled automata: every labelled edge of a label NFA
// becomes a copy of its symbol's expression inside one lexer NFA, which is
// then determinised and minimised. Every id in the graph is untrusted and
// checked before use; a failure is a message for the caller, never a stop.
//
// Large graphs would profit from compiling each symbol once and
// determinising over configurations of (edge, local state); that grouped
// construction is a later layer, so the direct route declines and every
// graph takes the byte NFA route, which accepts the same language.
#include "kestrix/lexer/compile/expression_graph.h"

#include <fmt/format.h>

#include "kestrix/lexer/automata/lexer/nfa.h"
#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::lexer {

base::Result<std::optional<DFA>> try_compile_expression_labeled_nfa_direct(const finite_automata::NFA& /*nfa*/,
                                                                           const std::vector<Expr>& /*symbols*/) {
  return std::optional<DFA>();
}

base::Result<DFA> compile_expression_labeled_nfa_via_byte_nfa(const finite_automata::NFA& graph,
                                                              const std::vector<Expr>& symbols) {
  const std::size_t n = graph.states.size();
  NFA nfa;
  nfa.states = build_states(1);
  for (std::size_t j = 0; j < n; ++j) nfa.states.emplace_back();
  for (std::uint32_t s : graph.start_states) {
    if (s >= n) return base::err(fmt::format("NFA start state {} is out of range", s));
    nfa.states[0].epsilon_targets.push_back(s + 1);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const auto& st = graph.states[j];
    const auto from = static_cast<std::uint32_t>(j + 1);
    if (st.is_accepting) nfa.states[from].finalizers.insert(0);
    for (std::uint32_t t : st.epsilons) {
      if (t >= n) return base::err(fmt::format("NFA epsilon target {} is out of range", t));
      nfa.states[from].epsilon_targets.push_back(t + 1);
    }
    for (const auto& [label, targets] : st.transitions) {
      if (label < 0) return base::err(fmt::format("NFA has invalid negative symbol label {}", label));
      if (static_cast<std::uint64_t>(label) >= symbols.size()) {
        return base::err(fmt::format("NFA symbol label {} is out of range for {} symbols", label, symbols.size()));
      }
      for (std::uint32_t t : targets) {
        if (t >= n) return base::err(fmt::format("NFA target state {} is out of range", t));
        append_compiled_expr(symbols[static_cast<std::size_t>(label)], nfa, from, t + 1);
      }
    }
  }
  nfa.condense_epsilon_sccs();
  return nfa.to_minimized_dfa();
}

base::Result<DFA> compile_expression_labeled_nfa(const finite_automata::NFA& nfa, const std::vector<Expr>& symbols) {
  if (nfa.start_states.empty()) return base::err("expression-labelled NFA has no start state");
  auto direct = try_compile_expression_labeled_nfa_direct(nfa, symbols);
  if (!direct.ok()) return base::err(direct.error());
  if (direct.value()) return std::move(*direct.value());
  return compile_expression_labeled_nfa_via_byte_nfa(nfa, symbols);
}

}  // namespace kestrix::lexer
