// Queries and binary record forms of the flat grammar.
//
// start_is_nullable runs a counter-based fixed point over the rules (one
// counter per rule, one occurrence list per nonterminal), linear in the size
// of the grammar; when an automaton is present it is searched first, and a
// miss there falls through to the rules.
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::grammar {

std::uint32_t Terminal::id() const {
  return std::visit([](const auto& t) { return t.id; }, v_);
}
void Terminal::set_id(std::uint32_t id) {
  std::visit([id](auto& t) { t.id = id; }, v_);
}

std::string Terminal::name() const {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Literal>) return base::utf8_lossy(std::string_view(t.bytes));
        if constexpr (std::is_same_v<T, term::Pattern>) return t.pattern;
        if constexpr (std::is_same_v<T, term::Expr>) return t.expr.debug();
        if constexpr (std::is_same_v<T, term::SpecialToken>) return fmt::format("@token({})", t.token_id);
      },
      v_);
}

bool Terminal::is_nullable() const {
  return std::visit(
      [](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, term::Literal>) return t.bytes.empty();
        if constexpr (std::is_same_v<T, term::Pattern>) return lexer::parse_regex(t.pattern, t.utf8).is_nullable();
        if constexpr (std::is_same_v<T, term::Expr>) return t.expr.is_nullable();
        if constexpr (std::is_same_v<T, term::SpecialToken>) return false;
      },
      v_);
}

std::uint32_t num_nonterminals(const GrammarDef& g) {
  if (g.rules.empty()) return 0;
  std::uint32_t max = 0;
  for (const auto& r : g.rules) {
    max = std::max(max, r.lhs);
    for (const auto& s : r.rhs)
      if (s.is_nonterminal()) max = std::max(max, s.id);
  }
  // A saturating count: an id of u32 max cannot be counted past.
  return max == 0xFFFFFFFFu ? max : max + 1;
}

bool start_is_nullable(const GrammarDef& g) {
  std::unordered_set<std::uint32_t> nullable_terms;
  for (const auto& t : g.terminals)
    if (t.is_nullable()) nullable_terms.insert(t.id());
  if (const auto& a = g.direct_regular_automaton) {
    std::vector<std::uint32_t> work = a->start_states;
    std::unordered_set<std::uint32_t> visited(work.begin(), work.end());
    for (std::size_t i = 0; i < work.size(); ++i) {
      const std::uint32_t s = work[i];
      if (s >= a->states.size()) continue;
      const auto& st = a->states[s];
      if (st.is_accepting) return true;
      auto visit = [&](std::uint32_t t) {
        if (visited.insert(t).second) work.push_back(t);
      };
      for (std::uint32_t t : st.epsilons) visit(t);
      for (const auto& [term, targets] : st.transitions)
        if (nullable_terms.count(term))
          for (std::uint32_t t : targets) visit(t);
    }
  }
  std::vector<std::size_t> counter(g.rules.size(), 0);
  std::vector<char> blocked(g.rules.size(), 0);
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> occurrences;
  std::unordered_set<std::uint32_t> nullable;
  std::deque<std::uint32_t> queue;
  auto make_nullable = [&](std::uint32_t n) {
    if (nullable.insert(n).second) queue.push_back(n);
  };
  for (std::size_t i = 0; i < g.rules.size(); ++i) {
    for (const auto& s : g.rules[i].rhs) {
      if (s.is_terminal()) {
        if (nullable_terms.count(s.id)) continue;
        blocked[i] = 1;
        break;
      }
      occurrences[s.id].push_back(i);
      ++counter[i];
    }
    if (!blocked[i] && counter[i] == 0) make_nullable(g.rules[i].lhs);
  }
  while (!queue.empty()) {
    const std::uint32_t n = queue.front();
    queue.pop_front();
    auto it = occurrences.find(n);
    if (it == occurrences.end()) continue;
    for (std::size_t i : it->second) {
      if (blocked[i] || counter[i] == 0) continue;
      if (--counter[i] == 0) make_nullable(g.rules[i].lhs);
    }
  }
  return nullable.count(g.start) != 0;
}

std::string terminal_display_name(const GrammarDef& g, std::uint32_t id) {
  if (auto it = g.terminal_names.find(id); it != g.terminal_names.end()) return it->second;
  for (const auto& t : g.terminals)
    if (t.id() == id) return t.name();
  return fmt::format("T{}", id);
}

void write_symbol(base::RecordWriter& w, const Symbol& s) {
  w.variant(static_cast<std::uint32_t>(s.kind));
  w.u32(s.id);
}

Symbol read_symbol(base::RecordReader& r) {
  const std::uint32_t v = r.variant(2);
  const std::uint32_t id = r.u32();
  return {v == 1 ? Symbol::Kind::Nonterminal : Symbol::Kind::Terminal, id};
}

void write_rules(base::RecordWriter& w, std::span<const Rule> rules) {
  w.len(rules.size());
  for (const auto& rule : rules) {
    w.u32(rule.lhs);
    w.len(rule.rhs.size());
    for (const auto& s : rule.rhs) write_symbol(w, s);
  }
}

std::vector<Rule> read_rules(base::RecordReader& r) {
  std::vector<Rule> out;
  const std::size_t n = r.count(4 + 8);
  out.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    Rule rule;
    rule.lhs = r.u32();
    const std::size_t k = r.count(8);
    rule.rhs.reserve(k);
    for (std::size_t j = 0; j < k && r.ok(); ++j) rule.rhs.push_back(read_symbol(r));
    out.push_back(std::move(rule));
  }
  return out;
}

namespace {
void write_u32s(base::RecordWriter& w, const std::vector<std::uint32_t>& v) {
  w.len(v.size());
  for (std::uint32_t x : v) w.u32(x);
}
std::vector<std::uint32_t> read_u32s(base::RecordReader& r) {
  const std::size_t n = r.count(4);
  std::vector<std::uint32_t> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) v.push_back(r.u32());
  return v;
}
}  // namespace

void write_direct_regular_automaton(base::RecordWriter& w, const DirectRegularAutomaton& a) {
  w.len(a.states.size());
  for (const auto& st : a.states) {
    w.boolean(st.is_accepting);
    w.len(st.transitions.size());
    for (const auto& [t, targets] : st.transitions) {
      w.u32(t);
      write_u32s(w, targets);
    }
    write_u32s(w, st.epsilons);
  }
  write_u32s(w, a.start_states);
}

DirectRegularAutomaton read_direct_regular_automaton(base::RecordReader& r) {
  DirectRegularAutomaton a;
  const std::size_t n = r.count(1 + 8 + 8);
  a.states.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    DirectRegularState st;
    st.is_accepting = r.boolean();
    const std::size_t k = r.count(4 + 8);
    for (std::size_t j = 0; j < k && r.ok(); ++j) {
      const std::uint32_t t = r.u32();
      auto targets = read_u32s(r);
      // Entries are written in ascending terminal id; anything else is not
      // a record we wrote.
      if (!st.transitions.empty() && st.transitions.rbegin()->first >= t) {
        r.fail(fmt::format("direct regular transitions not in ascending terminal order at terminal {}", t));
        break;
      }
      st.transitions.emplace(t, std::move(targets));
    }
    st.epsilons = read_u32s(r);
    a.states.push_back(std::move(st));
  }
  a.start_states = read_u32s(r);
  return a;
}

}  // namespace kestrix::grammar
