// Unproductive symbols and empty-language terminals (see unproductive.h).
//
// What it computes: the productive nonterminals by a counter-based worklist
// (one counter of not-yet-productive right-side symbols per rule, one
// occurrence list per nonterminal), so every rule is visited a bounded
// number of times however the rules are ordered; then the rules and
// automaton edges that can never finish a sentence are dropped.
//
// Terminal emptiness is decided by structure first. Only intersections,
// exclusions and embedded automata need an automaton, built for that node
// alone under a work budget; shared sub-expressions are decided once.
//
// Tricky: a terminal that matches nothing is a permanent blocker of the
// rules that use it, not a nonterminal that may become productive later. A
// direct-regular automaton is trimmed to the states that can still reach
// an accepting state, since its mask follows live states, not sentences.
#include <deque>
#include <optional>
#include <unordered_map>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/automata/lexer/regex_algebra.h"

namespace kestrix::grammar {
namespace {

// Work units for the automaton of one undecided node: some thousands of
// states, a few milliseconds at most. Past it the node counts as non-empty.
constexpr std::uint64_t kEmptinessBudget = 200000;
// The unrolled size of an expression handed to the lexer's construction.
constexpr std::uint64_t kMaxAutomatonSize = 4096;
// Expression trees come from input; deeper than this counts as non-empty.
constexpr std::size_t kMaxEmptinessDepth = 2000;

enum class Emptiness : std::uint8_t { Empty, NonEmpty, Unknown };

class EmptinessCheck {
 public:
  Emptiness structural(const lexer::Expr& e, std::size_t depth) {
    if (depth > kMaxEmptinessDepth) return Emptiness::NonEmpty;
    return std::visit(
        [&](const auto& v) -> Emptiness {
          using T = std::decay_t<decltype(v)>;
          namespace ex = lexer::expr;
          if constexpr (std::is_same_v<T, ex::U8Seq> || std::is_same_v<T, ex::Epsilon>) {
            return Emptiness::NonEmpty;
          } else if constexpr (std::is_same_v<T, ex::U8Class>) {
            return v.set.is_empty() ? Emptiness::Empty : Emptiness::NonEmpty;
          } else if constexpr (std::is_same_v<T, ex::Seq>) {
            Emptiness out = Emptiness::NonEmpty;
            for (const auto& item : v.items) {
              const Emptiness s = structural(item, depth + 1);
              if (s == Emptiness::Empty) return Emptiness::Empty;
              if (s == Emptiness::Unknown) out = Emptiness::Unknown;
            }
            return out;
          } else if constexpr (std::is_same_v<T, ex::Choice>) {
            Emptiness out = Emptiness::Empty;
            for (const auto& item : v.items) {
              const Emptiness s = structural(item, depth + 1);
              if (s == Emptiness::NonEmpty) return Emptiness::NonEmpty;
              if (s == Emptiness::Unknown) out = Emptiness::Unknown;
            }
            return out;
          } else if constexpr (std::is_same_v<T, ex::Repeat>) {
            if (v.max && *v.max < v.min) return Emptiness::Empty;
            if (v.min == 0) return Emptiness::NonEmpty;
            return structural(*v.expr, depth + 1);
          } else if constexpr (std::is_same_v<T, ex::Shared>) {
            if (!v.node) return Emptiness::NonEmpty;
            if (auto it = shared_.find(v.node.get()); it != shared_.end()) return it->second;
            const Emptiness s = decide(v.node->expr, depth + 1);
            shared_.emplace(v.node.get(), s);
            return s;
          } else if constexpr (std::is_same_v<T, ex::Intersect>) {
            if (structural(*v.expr, depth + 1) == Emptiness::Empty ||
                structural(*v.intersect, depth + 1) == Emptiness::Empty)
              return Emptiness::Empty;
            return by_automaton(e);
          } else if constexpr (std::is_same_v<T, ex::Exclude>) {
            if (structural(*v.expr, depth + 1) == Emptiness::Empty) return Emptiness::Empty;
            return by_automaton(e);
          } else {
            static_assert(std::is_same_v<T, ex::Dfa>);
            return by_automaton(e);
          }
        },
        e.variant());
  }

  // Structure, then (for a sequence or choice of undecided parts) the
  // automaton of the whole node.
  Emptiness decide(const lexer::Expr& e, std::size_t depth) {
    const Emptiness s = structural(e, depth);
    return s == Emptiness::Unknown ? by_automaton(e) : s;
  }

 private:
  Emptiness by_automaton(const lexer::Expr& e) {
    lexer::AlgebraBudget budget{kEmptinessBudget, 0};
    auto dfa = byte_dfa(e, budget, 0);
    if (!dfa) return Emptiness::NonEmpty;
    return lexer::is_empty_language(*dfa) ? Emptiness::Empty : Emptiness::NonEmpty;
  }

  // The automaton of an expression: the lexer's construction for plain
  // expressions, the Boolean operations for an intersection or exclusion at
  // the top. Nothing when the budget runs out or an intersection or
  // exclusion sits below another operator (those count as non-empty).
  std::optional<lexer::ByteClassDfa> byte_dfa(const lexer::Expr& e, lexer::AlgebraBudget& budget, std::size_t depth) {
    if (depth > kMaxEmptinessDepth) return std::nullopt;
    if (const auto* shared = e.as<lexer::expr::Shared>())
      return shared->node ? byte_dfa(shared->node->expr, budget, depth + 1) : std::nullopt;
    const auto* in = e.as<lexer::expr::Intersect>();
    const auto* ex = e.as<lexer::expr::Exclude>();
    if (in || ex) {
      auto left = byte_dfa(in ? *in->expr : *ex->expr, budget, depth + 1);
      if (!left) return std::nullopt;
      auto right = byte_dfa(in ? *in->intersect : *ex->exclude, budget, depth + 1);
      if (!right) return std::nullopt;
      auto both = lexer::intersect(*left, in ? *right : lexer::complement(*right), budget);
      if (!both.ok()) return std::nullopt;
      return std::move(both).value();
    }
    if (holds_boolean_operation(e, depth)) return std::nullopt;
    // The lexer's construction unrolls counted repeats before any budget
    // applies; large ones are not worth deciding here.
    std::uint64_t size = kMaxAutomatonSize;
    if (!within_size(e, size, depth)) return std::nullopt;
    auto dfa = lexer::expr_byte_dfa(e, budget);
    if (!dfa.ok()) return std::nullopt;
    return std::move(dfa).value();
  }

  // Charges the expression's unrolled size against `left`; false once it
  // runs out (Dfa payloads count their states).
  static bool within_size(const lexer::Expr& e, std::uint64_t& left, std::size_t depth) {
    if (depth > kMaxEmptinessDepth || left == 0) return false;
    --left;
    return std::visit(
        [&](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          namespace ex = lexer::expr;
          if constexpr (std::is_same_v<T, ex::U8Seq>) {
            if (v.bytes.size() > left) return false;
            left -= v.bytes.size();
            return true;
          } else if constexpr (std::is_same_v<T, ex::Dfa>) {
            const std::uint64_t states = v.dfa ? v.dfa->num_states() : 0;
            if (states > left) return false;
            left -= states;
            return true;
          } else if constexpr (std::is_same_v<T, ex::Seq> || std::is_same_v<T, ex::Choice>) {
            for (const auto& item : v.items)
              if (!within_size(item, left, depth + 1)) return false;
            return true;
          } else if constexpr (std::is_same_v<T, ex::Repeat>) {
            const std::uint64_t copies = std::max<std::uint64_t>(v.max.value_or(v.min + 1), 1);
            if (copies > left) return false;
            std::uint64_t one = left / copies;
            const std::uint64_t before = one;
            if (!within_size(*v.expr, one, depth + 1)) return false;
            left -= (before - one) * copies;
            return true;
          } else if constexpr (std::is_same_v<T, ex::Shared>) {
            return !v.node || within_size(v.node->expr, left, depth + 1);
          } else {
            return true;
          }
        },
        e.variant());
  }

  // Whether an intersection or exclusion occurs anywhere in the expression
  // (the lexer's plain construction refuses them).
  static bool holds_boolean_operation(const lexer::Expr& e, std::size_t depth) {
    if (depth > kMaxEmptinessDepth) return true;
    return std::visit(
        [&](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          namespace ex = lexer::expr;
          if constexpr (std::is_same_v<T, ex::Intersect> || std::is_same_v<T, ex::Exclude>) {
            return true;
          } else if constexpr (std::is_same_v<T, ex::Seq> || std::is_same_v<T, ex::Choice>) {
            for (const auto& item : v.items)
              if (holds_boolean_operation(item, depth + 1)) return true;
            return false;
          } else if constexpr (std::is_same_v<T, ex::Repeat>) {
            return holds_boolean_operation(*v.expr, depth + 1);
          } else if constexpr (std::is_same_v<T, ex::Shared>) {
            return v.node && holds_boolean_operation(v.node->expr, depth + 1);
          } else {
            return false;
          }
        },
        e.variant());
  }

  std::unordered_map<const lexer::SharedExpr*, Emptiness> shared_;
};

// The first terminal of every id.
std::unordered_map<std::uint32_t, const Terminal*> terminals_by_id(const GrammarDef& g) {
  std::unordered_map<std::uint32_t, const Terminal*> out;
  for (const auto& t : g.terminals) out.emplace(t.id(), &t);
  return out;
}

// A terminal id no entry of the list holds is left to the later passes,
// which report it; here it counts as matching something.
bool blocked_terminal(const std::set<std::uint32_t>& empty, std::uint32_t id) { return empty.count(id) != 0; }

// Productivity per nonterminal id, looked up through `at` (ids from input
// need not be dense, so they are numbered here in order of appearance).
class Productive {
 public:
  bool at(std::uint32_t nt) const {
    auto it = index_.find(nt);
    return it != index_.end() && productive_[it->second];
  }

  Productive(const GrammarDef& g, const std::set<std::uint32_t>& empty_terminals) {
    std::vector<std::uint32_t> pending(g.rules.size(), 0);
    std::vector<std::uint32_t> lhs(g.rules.size());
    for (std::size_t i = 0; i < g.rules.size(); ++i) lhs[i] = dense(g.rules[i].lhs);
    std::vector<std::vector<std::uint32_t>> occurrences;
    for (std::size_t i = 0; i < g.rules.size(); ++i) {
      bool blocked = false;
      for (const auto& s : g.rules[i].rhs) {
        if (s.is_terminal()) {
          blocked = blocked || blocked_terminal(empty_terminals, s.id);
          continue;
        }
        const std::uint32_t d = dense(s.id);
        if (occurrences.size() <= d) occurrences.resize(d + 1);
        occurrences[d].push_back(static_cast<std::uint32_t>(i));
        ++pending[i];
      }
      // A blocked rule never fires: its counter stays above zero for good.
      if (blocked) ++pending[i];
    }
    occurrences.resize(productive_.size());
    std::deque<std::uint32_t> queue;
    auto make_productive = [&](std::uint32_t d) {
      if (!productive_[d]) {
        productive_[d] = 1;
        queue.push_back(d);
      }
    };
    for (std::size_t i = 0; i < g.rules.size(); ++i)
      if (pending[i] == 0) make_productive(lhs[i]);
    while (!queue.empty()) {
      const std::uint32_t d = queue.front();
      queue.pop_front();
      for (std::uint32_t i : occurrences[d])
        if (--pending[i] == 0) make_productive(lhs[i]);
    }
  }

 private:
  std::uint32_t dense(std::uint32_t nt) {
    auto [it, fresh] = index_.emplace(nt, static_cast<std::uint32_t>(productive_.size()));
    if (fresh) productive_.push_back(0);
    return it->second;
  }

  std::unordered_map<std::uint32_t, std::uint32_t> index_;
  std::vector<char> productive_;
};

// The states of the automaton from which an accepting state can be reached
// through epsilon moves and edges on terminals that match something.
std::vector<char> live_automaton_states(const DirectRegularAutomaton& a, const std::set<std::uint32_t>& empty) {
  const std::size_t n = a.states.size();
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t t : a.states[s].epsilons)
      if (t < n) preds[t].push_back(s);
    for (const auto& [term, targets] : a.states[s].transitions) {
      if (blocked_terminal(empty, term)) continue;
      for (std::uint32_t t : targets)
        if (t < n) preds[t].push_back(s);
    }
  }
  std::vector<char> live(n, 0);
  std::vector<std::uint32_t> work;
  for (std::uint32_t s = 0; s < n; ++s)
    if (a.states[s].is_accepting) {
      live[s] = 1;
      work.push_back(s);
    }
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    for (std::uint32_t p : preds[s])
      if (!live[p]) {
        live[p] = 1;
        work.push_back(p);
      }
  }
  return live;
}

bool automaton_derives_some_string(const DirectRegularAutomaton& a, const std::vector<char>& live) {
  for (std::uint32_t s : a.start_states)
    if (s < live.size() && live[s]) return true;
  return false;
}

}  // namespace

bool expr_language_is_empty(const lexer::Expr& e) { return EmptinessCheck{}.decide(e, 0) == Emptiness::Empty; }

bool terminal_language_is_empty(const Terminal& t) {
  if (const auto* p = t.as<term::Pattern>()) return expr_language_is_empty(lexer::parse_regex(p->pattern, p->utf8));
  if (const auto* x = t.as<term::Expr>()) return expr_language_is_empty(x->expr);
  return false;
}

std::set<std::uint32_t> empty_language_terminals(const GrammarDef& g) {
  std::set<std::uint32_t> out;
  for (const auto& [id, t] : terminals_by_id(g))
    if (terminal_language_is_empty(*t)) out.insert(id);
  return out;
}

bool derives_some_string(const GrammarDef& g) {
  const auto empty = empty_language_terminals(g);
  if (g.direct_regular_automaton &&
      automaton_derives_some_string(*g.direct_regular_automaton,
                                    live_automaton_states(*g.direct_regular_automaton, empty)))
    return true;
  return Productive(g, empty).at(g.start);
}

bool drop_unproductive(GrammarDef& g) {
  const auto empty = empty_language_terminals(g);
  const Productive productive(g, empty);
  std::vector<char> live;
  bool automaton_lives = false;
  if (g.direct_regular_automaton) {
    live = live_automaton_states(*g.direct_regular_automaton, empty);
    automaton_lives = automaton_derives_some_string(*g.direct_regular_automaton, live);
  }
  if (!productive.at(g.start) && !automaton_lives) return false;

  bool dropped = false;
  const auto keep = [&](const Rule& rule) {
    if (!productive.at(rule.lhs)) return false;
    for (const auto& s : rule.rhs) {
      if (s.is_nonterminal() ? !productive.at(s.id) : blocked_terminal(empty, s.id)) return false;
    }
    return true;
  };
  std::vector<Rule> kept;
  kept.reserve(g.rules.size());
  for (auto& rule : g.rules)
    if (keep(rule)) kept.push_back(std::move(rule));
  dropped = kept.size() != g.rules.size();
  g.rules = std::move(kept);

  if (auto& a = g.direct_regular_automaton) {
    const std::size_t n = a->states.size();
    // Targets past the state list are left for the automaton's own checks.
    auto dead = [&](std::uint32_t t) { return t < n && !live[t]; };
    for (std::uint32_t s = 0; s < n; ++s) {
      auto& st = a->states[s];
      const std::size_t eps = st.epsilons.size();
      std::erase_if(st.epsilons, dead);
      dropped = dropped || st.epsilons.size() != eps;
      for (auto it = st.transitions.begin(); it != st.transitions.end();) {
        auto& targets = it->second;
        const std::size_t before = targets.size();
        if (blocked_terminal(empty, it->first)) targets.clear();
        else std::erase_if(targets, dead);
        dropped = dropped || targets.size() != before;
        it = targets.empty() ? st.transitions.erase(it) : std::next(it);
      }
    }
  }
  return dropped;
}

}  // namespace kestrix::grammar
