// A slow, obviously-correct recogniser for flat grammars, the oracle the pass
// tests compare against. Terminals are literals unless the caller says how
// the others match. For a string s of
// length n it computes, per nonterminal, the (n+1)x(n+1) relation "derives
// s[i..j)" as a least fixed point, so empty rules and cycles need no special
// care. Only for tiny grammars and strings.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::grammar::testing {

using Relation = std::vector<std::vector<char>>;

// The literal terminals' relation; a terminal of another kind matches nothing.
inline bool literal_terminal_matches(const Terminal& t, const std::string& piece) {
  const auto* lit = t.as<term::Literal>();
  return lit != nullptr && lit->bytes == piece;
}

// `matches(terminal, piece)` says whether a terminal matches exactly that
// piece of s; the default knows literals only.
template <class Matches = bool (*)(const Terminal&, const std::string&)>
bool brute_accepts(const GrammarDef& g, const std::string& s, Matches matches = &literal_terminal_matches) {
  const std::size_t n = s.size();
  const Relation empty(n + 1, std::vector<char>(n + 1, 0));
  std::map<std::uint32_t, const Terminal*> terminal_of;
  for (const auto& t : g.terminals) terminal_of.emplace(t.id(), &t);
  auto terminal_relation = [&](std::uint32_t id) {
    Relation m = empty;
    auto it = terminal_of.find(id);
    if (it == terminal_of.end()) return m;
    for (std::size_t i = 0; i <= n; ++i)
      for (std::size_t j = i; j <= n; ++j) m[i][j] = matches(*it->second, s.substr(i, j - i)) ? 1 : 0;
    return m;
  };
  std::map<std::uint32_t, Relation> derives;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const auto& r : g.rules) {
      Relation reach = empty;
      for (std::size_t i = 0; i <= n; ++i) reach[i][i] = 1;
      for (const auto& sym : r.rhs) {
        Relation m;
        if (sym.is_terminal()) {
          m = terminal_relation(sym.id);
        } else {
          auto it = derives.find(sym.id);
          m = it == derives.end() ? empty : it->second;
        }
        Relation next = empty;
        for (std::size_t i = 0; i <= n; ++i)
          for (std::size_t k = 0; k <= n; ++k)
            if (reach[i][k])
              for (std::size_t j = k; j <= n; ++j)
                if (m[k][j]) next[i][j] = 1;
        reach = std::move(next);
      }
      auto [slot, inserted] = derives.emplace(r.lhs, empty);
      (void)inserted;
      for (std::size_t i = 0; i <= n; ++i)
        for (std::size_t j = i; j <= n; ++j)
          if (reach[i][j] && !slot->second[i][j]) slot->second[i][j] = changed = true;
    }
  }
  auto it = derives.find(g.start);
  return it != derives.end() && it->second[0][n];
}

// Every string over `alphabet` of length at most `max_len`.
inline std::vector<std::string> all_strings(const std::string& alphabet, std::size_t max_len) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, len = 0; len < max_len; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char c : alphabet) out.push_back(out[i] + c);
    begin = end;
  }
  return out;
}

inline std::set<std::string> brute_language(const GrammarDef& g, const std::string& alphabet, std::size_t max_len) {
  std::set<std::string> out;
  for (const auto& s : all_strings(alphabet, max_len))
    if (brute_accepts(g, s)) out.insert(s);
  return out;
}

// Builders for small fixtures: literal terminals with id = position.
inline Symbol T(std::uint32_t id) { return Symbol::terminal(id); }
inline Symbol N(std::uint32_t id) { return Symbol::nonterminal(id); }
inline GrammarDef flat_grammar(std::vector<std::string> literals, std::vector<Rule> rules, std::uint32_t start = 0) {
  GrammarDef g;
  for (std::size_t i = 0; i < literals.size(); ++i)
    g.terminals.push_back(term::Literal{static_cast<std::uint32_t>(i), literals[i]});
  g.rules = std::move(rules);
  g.start = start;
  return g;
}

}  // namespace kestrix::grammar::testing
