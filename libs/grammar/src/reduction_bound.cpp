// The run-time reduction-length bound: splits every right side longer than L
// into a left-nested chain of prefix nonterminals, so no reduction pops more
// than L states.
//
// A left-recursive rule A: A s2..sk first becomes A: A T and T: s2..sk, so
// the recursion keeps its two-symbol shape and only the tail is split.
// Linear in the size of the rules. New ids come from one counter starting at
// the grammar's nonterminal count; running out of u32 ids is a resource
// limit, not a wrap.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/reduction_bound.h"

namespace kestrix::grammar {

bool bound_runtime_reduction_length(GrammarDef& grammar, std::size_t max_len) {
  if (max_len < 2) return false;
  bool any_long = false;
  for (const auto& r : grammar.rules) any_long = any_long || r.rhs.size() > max_len;
  if (!any_long) return false;

  std::uint32_t counter = num_nonterminals(grammar);
  auto fresh = [&] {
    if (counter == UINT32_MAX) base::fail_compilation_resource_limit("nonterminal ids exhausted by the reduction-length bound");
    return counter++;
  };
  std::vector<Rule> out;
  out.reserve(grammar.rules.size());
  for (const Rule& rule : grammar.rules) {
    if (rule.rhs.size() <= max_len) {
      out.push_back(rule);
      continue;
    }
    const std::uint32_t a = rule.lhs;
    auto named = grammar.nonterminal_names.find(a);
    const std::string base = named != grammar.nonterminal_names.end() ? named->second : fmt::format("N{}", a);

    std::uint32_t lhs = a;
    std::vector<Symbol> rhs = rule.rhs;
    if (rhs.front() == Symbol::nonterminal(a)) {
      const std::uint32_t tail = fresh();
      grammar.nonterminal_names[tail] = base + "__tail";
      out.push_back(Rule{a, {Symbol::nonterminal(a), Symbol::nonterminal(tail)}});
      lhs = tail;
      rhs.erase(rhs.begin());
      if (rhs.size() <= max_len) {
        out.push_back(Rule{lhs, std::move(rhs)});
        continue;
      }
    }
    // Split lhs: r1..rm, m > L, into P1: r1..rL, Pi: P(i-1) + L-1 symbols,
    // lhs: Plast + the rest (at most L-1 symbols).
    std::size_t pos = 0;
    std::uint32_t prev = 0;
    for (std::size_t i = 1; i == 1 || rhs.size() - pos > max_len - 1; ++i) {
      const std::uint32_t p = fresh();
      grammar.nonterminal_names.emplace(p, fmt::format("{}__prefix_{}", base, i));
      Rule prefix{p, {}};
      const std::size_t take = i == 1 ? max_len : max_len - 1;
      if (i > 1) prefix.rhs.push_back(Symbol::nonterminal(prev));
      prefix.rhs.insert(prefix.rhs.end(), rhs.begin() + pos, rhs.begin() + pos + take);
      pos += take;
      out.push_back(std::move(prefix));
      prev = p;
    }
    Rule last{lhs, {Symbol::nonterminal(prev)}};
    last.rhs.insert(last.rhs.end(), rhs.begin() + pos, rhs.end());
    out.push_back(std::move(last));
  }
  grammar.rules = std::move(out);
  return true;
}

}  // namespace kestrix::grammar
