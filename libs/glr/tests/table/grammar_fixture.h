// Tiny grammar notation for tests: one production per string, "S : a S b",
// an empty right side as "S :". Upper-case initial = nonterminal, anything
// else = terminal. Nonterminal and terminal ids are given in order of first
// appearance; the first left side is the start.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::glr::testing {

struct NamedGrammar {
  grammar::GrammarDef def;
  std::map<std::string, std::uint32_t> nt;
  std::map<std::string, std::uint32_t> t;
  std::vector<std::string> terminal_names;
};

inline NamedGrammar make_grammar(const std::vector<std::string>& productions) {
  NamedGrammar g;
  const auto nt_id = [&](const std::string& name) {
    auto [it, fresh] = g.nt.emplace(name, static_cast<std::uint32_t>(g.nt.size()));
    if (fresh) g.def.nonterminal_names[it->second] = name;
    return it->second;
  };
  const auto t_id = [&](const std::string& name) {
    auto [it, fresh] = g.t.emplace(name, static_cast<std::uint32_t>(g.t.size()));
    if (fresh) {
      g.def.terminals.push_back(grammar::Terminal(grammar::term::Literal{it->second, name}));
      g.terminal_names.push_back(name);
    }
    return it->second;
  };
  for (const std::string& p : productions) {
    std::istringstream in(p);
    std::string lhs, colon, sym;
    in >> lhs >> colon;
    grammar::Rule rule{nt_id(lhs), {}};
    while (in >> sym) {
      rule.rhs.push_back(std::isupper(static_cast<unsigned char>(sym[0])) ? grammar::Symbol::nonterminal(nt_id(sym))
                                                                           : grammar::Symbol::terminal(t_id(sym)));
    }
    g.def.rules.push_back(std::move(rule));
  }
  g.def.start = 0;
  return g;
}

}  // namespace kestrix::glr::testing
