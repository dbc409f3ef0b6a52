// Expression-automaton emission: a rule whose whole body is an automaton
// over grammar symbols becomes left-linear rules (one nonterminal per state,
// deriving the strings that lead from the start to that state), or, for a
// grammar given as an automaton over terminals, the grammar's direct-regular
// automaton.
//
// Routes: a cached minimal acyclic DFA is emitted in its reverse-topological
// numbering without determinising again; otherwise the automaton is
// determinised and minimised; `emit_direct` emits the states as they are,
// epsilon edges included. Each symbol's right-side fragment is lowered once
// per emission and copied for every further edge with that label.
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/finite_automata/minimize.h"
#include "kestrix/grammar/expr_nfa.h"
#include "lowerer.h"

namespace kestrix::grammar {

namespace {

bool profile_on() { return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY"); }

GResult<void> walk(const GrammarExpr& e, bool top, const std::string& name, std::size_t depth) {
  if (depth > kMaxLoweringDepth) return gerr(depth_message());
  auto child = [&](const GrammarExpr& c) { return walk(c, false, name, depth + 1); };
  return std::visit(
      [&](const auto& v) -> GResult<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Automaton>) {
          if (!top)
            return gerr(fmt::format(
                "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in {}", name));
          return {};
        } else if constexpr (std::is_same_v<T, gx::Group>) {
          return child(*v.inner);
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          for (const auto& c : v.items) {
            auto r = child(c);
            if (!r.ok()) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
          auto r = child(*v.left);
          if (!r.ok()) return r;
          return child(*v.right);
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          return child(*v.item);
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          for (const auto& it : v.items) {
            auto r = child(it.expr);
            if (!r.ok()) return r;
          }
          return child(*v.separator);
        } else {
          return {};
        }
      },
      e.variant());
}

// One right-side fragment per label, lowered on first use.
struct FragmentCache {
  std::vector<std::optional<std::vector<Symbol>>> slots;
  std::size_t hits = 0;
};

}  // namespace

GResult<void> validate_expr_nfa_placement(const GrammarExpr& e, const std::string& rule_name) {
  return walk(e, true, rule_name, 0);
}

GResult<std::uint32_t> Lowerer::expr_nfa_state_nonterminals(std::uint64_t n, std::uint32_t start) {
  if (start >= n) return gerr(fmt::format("ExprNFA start state {} is out of range for {} states", start, n));
  return reserve_block(n);
}

GResult<std::vector<Symbol>> Lowerer::lower_expr_nfa_transition_symbols(const GrammarExpr& e0) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  const GrammarExpr& e = e0.strip_groups();
  if (const auto* seq = e.as<gx::Sequence>()) {
    std::vector<Symbol> out;
    for (const auto& c : seq->items) {
      auto part = lower_expr_nfa_transition_symbols(c);
      if (!part.ok()) return part;
      out.insert(out.end(), part.value().begin(), part.value().end());
    }
    return out;
  }
  auto s = lower_expr_terminalish(e);
  if (!s.ok()) return base::Err{std::move(s).error()};
  return std::vector<Symbol>{s.value()};
}

namespace {

// Shared by the determinised routes: states visited in `order`, new ids from
// `old_to_new` (kUnreached marks a state left out).
struct DfaView {
  const finite_automata::DFA& dfa;
  std::vector<std::uint32_t> order;       // position -> old state
  std::vector<std::uint32_t> old_to_new;  // old state -> position
  std::uint32_t start = 0;
};

}  // namespace

static GResult<void> emit_dfa_view(Lowerer& l, std::uint32_t a, const ExprNFA& nfa, const DfaView& view,
                                   bool check_targets) {
  const bool profile = profile_on();
  const std::size_t rules_before = l.rules.size();
  const std::uint64_t n = view.order.size();
  auto S = l.expr_nfa_state_nonterminals(n, view.start);
  if (!S.ok()) return base::Err{std::move(S).error()};
  const std::uint32_t s0 = S.value();
  l.emit_rule(s0 + view.start, {});
  FragmentCache cache;
  cache.slots.resize(nfa.symbols.size());
  std::size_t transitions = 0;
  for (std::uint32_t pos = 0; pos < n; ++pos) {
    const std::uint32_t old = view.order[pos];
    for (const auto& [label, target] : view.dfa.states[old].transitions) {
      std::uint32_t t;
      if (check_targets) {
        if (target >= n)
          return gerr(fmt::format("ExprNFA transition from state {} targets out-of-range state {}", pos, target));
        t = target;
      } else {
        if (target >= view.old_to_new.size() || view.old_to_new[target] == finite_automata::AcyclicDfaReindex::kUnreached)
          continue;
        t = view.old_to_new[target];
      }
      ++transitions;
      if (label < 0 || static_cast<std::size_t>(label) >= nfa.symbols.size())
        return gerr(fmt::format("ExprNFA transition label {} is not a valid symbol index", label));
      auto& slot = cache.slots[static_cast<std::size_t>(label)];
      if (slot) {
        ++cache.hits;
      } else {
        const GrammarExpr& x = nfa.symbols[static_cast<std::size_t>(label)];
        if (n < 512) {
          auto s = l.lower_expr_terminalish(x);
          if (!s.ok()) return base::Err{std::move(s).error()};
          slot = std::vector<Symbol>{s.value()};
        } else {
          auto s = l.lower_expr_nfa_transition_symbols(x);
          if (!s.ok()) return base::Err{std::move(s).error()};
          slot = std::move(s).value();
        }
      }
      std::vector<Symbol> rhs{Symbol::nonterminal(s0 + pos)};
      rhs.insert(rhs.end(), slot->begin(), slot->end());
      l.emit_rule(s0 + t, std::move(rhs));
    }
  }
  for (std::uint32_t pos = 0; pos < n; ++pos)
    if (view.dfa.states[view.order[pos]].is_accepting) l.emit_rule(a, {Symbol::nonterminal(s0 + pos)});
  if (profile && transitions >= 64)
    fmt::print(stderr,
               "[kestrix/profile][expr_nfa_emit] dfa_states={} transitions={} symbols={} reusable_cache_hits={} "
               "emitted_rules={}\n",
               n, transitions, nfa.symbols.size(), cache.hits, l.rules.size() - rules_before);
  return {};
}

GResult<void> Lowerer::emit_expr_dfa_leftlinear(std::uint32_t a, const ExprNFA& nfa, const finite_automata::DFA& dfa) {
  DfaView view{dfa, {}, {}, dfa.start_state};
  view.order.resize(dfa.states.size());
  for (std::uint32_t i = 0; i < dfa.states.size(); ++i) view.order[i] = i;
  return emit_dfa_view(*this, a, nfa, view, true);
}

GResult<void> Lowerer::emit_expr_nfa(std::uint32_t a, const ExprNFA& nfa) {
  if (!nfa.emit_direct) {
    if (nfa.is_minimized && nfa.minimized_dfa && nfa.minimized_dfa->compute_is_acyclic()) {
      const auto& dfa = *nfa.minimized_dfa;
      if (dfa.states.empty()) return emit_expr_dfa_leftlinear(a, nfa, dfa);
      const auto reindex = finite_automata::reindex_minimized_acyclic_order(dfa);
      DfaView view{dfa, {}, reindex.old_to_new, reindex.start_state};
      for (std::uint64_t old : reindex.order) view.order.push_back(static_cast<std::uint32_t>(old));
      return emit_dfa_view(*this, a, nfa, view, false);
    }
    const finite_automata::DFA dfa = determinize_and_minimize(nfa);
    return emit_expr_dfa_leftlinear(a, nfa, dfa);
  }
  const auto& states = nfa.nfa.states;
  const std::uint64_t n = states.size();
  if (!nfa.emit_as_direct_regular) {
    if (n == 0 || nfa.nfa.start_states.empty()) return gerr("ExprNFA direct emission requires at least one start state");
    const std::size_t rules_before = rules.size();
    auto S = expr_nfa_state_nonterminals(n, nfa.nfa.start_states[0]);
    if (!S.ok()) return base::Err{std::move(S).error()};
    const std::uint32_t s0 = S.value();
    for (std::uint32_t st : nfa.nfa.start_states) {
      if (st >= n) return gerr(fmt::format("ExprNFA start state {} is out of range for {} states", st, n));
      emit_rule(s0 + st, {});
    }
    FragmentCache cache;
    cache.slots.resize(nfa.symbols.size());
    std::size_t labeled = 0, eps = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t t : states[s].epsilons) {
        if (t >= n)
          return gerr(fmt::format("ExprNFA epsilon transition from state {} targets out-of-range state {}", s, t));
        emit_rule(s0 + t, {Symbol::nonterminal(s0 + s)});
        ++eps;
      }
      for (const auto& [label, targets] : states[s].transitions) {
        if (label < 0) return gerr(fmt::format("ExprNFA transition label {} is negative", label));
        if (static_cast<std::size_t>(label) >= nfa.symbols.size())
          return gerr(fmt::format("ExprNFA transition label {} is not a valid symbol index", label));
        auto& slot = cache.slots[static_cast<std::size_t>(label)];
        if (!slot) {
          auto f = lower_expr_nfa_transition_symbols(nfa.symbols[static_cast<std::size_t>(label)]);
          if (!f.ok()) return base::Err{std::move(f).error()};
          slot = std::move(f).value();
        }
        for (std::uint32_t t : targets) {
          if (t >= n)
            return gerr(fmt::format("ExprNFA transition from state {} targets out-of-range state {}", s, t));
          std::vector<Symbol> rhs{Symbol::nonterminal(s0 + s)};
          rhs.insert(rhs.end(), slot->begin(), slot->end());
          emit_rule(s0 + t, std::move(rhs));
          ++labeled;
        }
      }
    }
    for (std::uint32_t f = 0; f < n; ++f)
      if (states[f].is_accepting) emit_rule(a, {Symbol::nonterminal(s0 + f)});
    if (profile_on())
      fmt::print(stderr,
                 "[kestrix/profile][expr_nfa_direct_emit] states={} labeled_edges={} epsilon_edges={} symbols={} "
                 "emitted_rules={}\n",
                 n, labeled, eps, nfa.symbols.size(), rules.size() - rules_before);
    return {};
  }
  // The grammar's direct-regular automaton; the left side gets no rules.
  DirectRegularAutomaton dra;
  dra.states.resize(n);
  dra.start_states = nfa.nfa.start_states;
  for (std::uint32_t i = 0; i < n; ++i) {
    dra.states[i].is_accepting = states[i].is_accepting;
    dra.states[i].epsilons = states[i].epsilons;
    for (const auto& [label, targets] : states[i].transitions) {
      if (label < 0) return gerr(fmt::format("ExprNFA transition label {} is negative", label));
      if (static_cast<std::size_t>(label) >= nfa.symbols.size())
        return gerr(fmt::format("ExprNFA transition label {} is not a valid symbol index", label));
      for (std::uint32_t t : targets) {
        auto r = emit_direct_regular_expr(dra.states, nfa.symbols[static_cast<std::size_t>(label)], i, t);
        if (!r.ok()) return r;
      }
    }
  }
  for (auto& st : dra.states) {
    auto dedup = [](std::vector<std::uint32_t>& v) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    dedup(st.epsilons);
    for (auto& [_, targets] : st.transitions) dedup(targets);
  }
  const bool had = direct_regular_automaton.has_value();
  direct_regular_automaton = std::move(dra);
  if (had) return gerr("multiple direct regular parser automata in one grammar");
  return {};
}

}  // namespace kestrix::grammar
