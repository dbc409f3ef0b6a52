// Test helpers: a plain Thompson construction from terminal expressions (the
// subset without Dfa, Intersect, Exclude and Shared), random expressions over
// a tiny alphabet, and every string up to a length.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/nfa.h"

namespace kestrix::lexer::testing {

// Appends the fragment for e between fresh states; returns (entry, exit).
inline std::pair<std::uint32_t, std::uint32_t> thompson(NFA& nfa, const Expr& e) {
  auto fresh = [&] {
    nfa.states.emplace_back();
    return static_cast<std::uint32_t>(nfa.states.size() - 1);
  };
  const std::uint32_t in = fresh();
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      std::uint32_t cur = in;
      for (std::uint8_t b : e.as<expr::U8Seq>()->bytes) {
        const std::uint32_t next = fresh();
        nfa.states[cur].transitions.emplace_back(U8Set::from_byte(b), next);
        cur = next;
      }
      return {in, cur};
    }
    case Expr::Kind::U8Class: {
      const std::uint32_t out = fresh();
      nfa.states[in].transitions.emplace_back(e.as<expr::U8Class>()->set, out);
      return {in, out};
    }
    case Expr::Kind::Seq: {
      std::uint32_t cur = in;
      for (const Expr& x : e.as<expr::Seq>()->items) {
        auto [a, b] = thompson(nfa, x);
        nfa.states[cur].epsilon_targets.push_back(a);
        cur = b;
      }
      return {in, cur};
    }
    case Expr::Kind::Choice: {
      const std::uint32_t out = fresh();
      for (const Expr& x : e.as<expr::Choice>()->items) {
        auto [a, b] = thompson(nfa, x);
        nfa.states[in].epsilon_targets.push_back(a);
        nfa.states[b].epsilon_targets.push_back(out);
      }
      return {in, out};
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      std::uint32_t cur = in;
      for (std::uint64_t i = 0; i < r->min; ++i) {
        auto [a, b] = thompson(nfa, *r->expr);
        nfa.states[cur].epsilon_targets.push_back(a);
        cur = b;
      }
      if (!r->max) {
        auto [a, b] = thompson(nfa, *r->expr);
        nfa.states[cur].epsilon_targets.push_back(a);
        nfa.states[b].epsilon_targets.push_back(cur);
        return {in, cur};
      }
      const std::uint32_t out = fresh();
      nfa.states[cur].epsilon_targets.push_back(out);
      for (std::uint64_t i = r->min; i < *r->max; ++i) {
        auto [a, b] = thompson(nfa, *r->expr);
        nfa.states[cur].epsilon_targets.push_back(a);
        nfa.states[b].epsilon_targets.push_back(out);
        cur = b;
      }
      return {in, out};
    }
    default:
      return {in, in};
  }
}

// One NFA whose group g accepts exprs[g].
inline NFA nfa_of(const std::vector<Expr>& exprs) {
  NFA nfa;
  nfa.states.emplace_back();
  nfa.start = 0;
  for (std::uint32_t g = 0; g < exprs.size(); ++g) {
    auto [a, b] = thompson(nfa, exprs[g]);
    nfa.states[0].epsilon_targets.push_back(a);
    nfa.states[b].finalizers.insert(g);
  }
  return nfa;
}

inline Expr random_expr(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> pick(0, depth <= 0 ? 2 : 6);
  auto byte = [&] { return static_cast<std::uint8_t>('a' + rng() % 3); };
  switch (pick(rng)) {
    case 0:
      return Expr::u8seq({byte()});
    case 1: {
      U8Set s;
      s.insert(byte());
      s.insert(byte());
      return Expr::u8class(s);
    }
    case 2:
      return rng() % 4 == 0 ? Expr::epsilon() : Expr::u8seq({byte(), byte()});
    case 3:
    case 4: {
      std::vector<Expr> xs;
      for (int i = 0, n = 2 + static_cast<int>(rng() % 2); i < n; ++i) xs.push_back(random_expr(rng, depth - 1));
      return rng() % 2 ? Expr::seq(std::move(xs)) : Expr::choice(std::move(xs));
    }
    default: {
      const std::uint64_t min = rng() % 2;
      std::optional<std::uint64_t> max;
      if (rng() % 2) max = min + rng() % 2;
      return Expr::repeat(random_expr(rng, depth - 1), min, max);
    }
  }
}

inline std::vector<std::string> all_strings(std::size_t max_len, std::string_view alphabet = "abc") {
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (char c : alphabet) out.push_back(out[i] + c);
  }
  return out;
}

// The groups a DFA finalizes after reading s from state 0 (none when stuck).
inline std::vector<std::uint64_t> run(const DFA& d, std::string_view s) {
  const std::uint32_t zero = 0;
  StateList cur = d.epsilon_closure({&zero, 1});
  for (char c : s) cur = d.step_all(cur, static_cast<std::uint8_t>(c));
  BitSet acc(d.num_groups());
  for (std::uint32_t st : cur) acc.union_with(d.state(st).finalizers);
  return acc.to_vec();
}

}  // namespace kestrix::lexer::testing
