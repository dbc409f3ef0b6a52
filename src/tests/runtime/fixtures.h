// Small constraints for the runtime tests: a tokenizer compiled from a few
// regexes and the LR table of a tiny grammar over the same terminals.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::testing {

inline lexer::Tokenizer regex_tokenizer(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  const auto n = static_cast<std::uint32_t>(exprs.size());
  return lexer::build_regex(exprs).into_tokenizer(n, nullptr);
}

// "S : a S b" per production; lower-case symbols are terminals named by
// their index in `terminals`.
inline grammar::GrammarDef grammar_def(const std::vector<std::string>& productions,
                                       const std::vector<std::string>& terminals) {
  grammar::GrammarDef def;
  std::map<std::string, std::uint32_t> nts;
  for (std::uint32_t i = 0; i < terminals.size(); ++i) {
    def.terminals.push_back(grammar::Terminal(grammar::term::Literal{i, terminals[i]}));
  }
  const auto nt = [&](const std::string& name) {
    auto [it, fresh] = nts.emplace(name, static_cast<std::uint32_t>(nts.size()));
    if (fresh) def.nonterminal_names[it->second] = name;
    return it->second;
  };
  for (const auto& p : productions) {
    std::istringstream in(p);
    std::string lhs, colon, sym;
    in >> lhs >> colon;
    grammar::Rule rule{nt(lhs), {}};
    while (in >> sym) {
      if (std::isupper(static_cast<unsigned char>(sym[0]))) {
        rule.rhs.push_back(grammar::Symbol::nonterminal(nt(sym)));
      } else {
        std::uint32_t t = 0;
        while (terminals[t] != sym) ++t;
        rule.rhs.push_back(grammar::Symbol::terminal(t));
      }
    }
    def.rules.push_back(std::move(rule));
  }
  def.start = 0;
  return def;
}

inline glr::table::GLRTable grammar_table(
    const std::vector<std::string>& productions, const std::vector<std::string>& terminals,
    glr::table::GlrTableConstruction construction = glr::table::GlrTableConstruction::Lalr) {
  const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(grammar_def(productions, terminals));
  return glr::table::GLRTable::build_with_default_construction(g, construction);
}

// A Dynamic constraint: terminals "a" (0) and "b" (1), S : a S b | a b,
// and tokens 0 "a", 1 "b", 2 "ab".
inline std::shared_ptr<Constraint> anbn_constraint() {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(regex_tokenizer({"a", "b"}));
  c->table.table = grammar_table({"S : a S b", "S : a b"}, {"a", "b"});
  c->terminal_display_names = {"a", "b"};
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(
      std::map<std::uint32_t, Bytes>{{0, "a"}, {1, "b"}, {2, "ab"}});
  return c;
}

// Two parser maps hold the same lexer states with equal stacks, in order.
inline bool same_map(const ParserStateMap& a, const ParserStateMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.entries()[i].first != b.entries()[i].first) return false;
    if (!(a.entries()[i].second == b.entries()[i].second)) return false;
  }
  return true;
}

// The message of the stop or broken invariant that f raises; "<no stop>"
// when it returns normally.
template <class F>
std::string stop_message(F&& f) {
  try {
    f();
  } catch (const base::Stop& s) {
    return s.message();
  } catch (const base::InternalInvariantViolation& v) {
    return v.message();
  }
  return "<no stop>";
}

}  // namespace kestrix::runtime::testing
