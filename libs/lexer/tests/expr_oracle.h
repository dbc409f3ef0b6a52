// A slow, obviously correct membership test for terminal expressions: the
// set of end positions each node can reach from a start position. Tests
// compare the fast automata against it.
#pragma once

#include <ostream>
#include <set>
#include <string_view>

#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer::testing {

inline std::set<std::size_t> ends(const Expr& e, std::string_view s, std::size_t start) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      const auto& b = e.as<expr::U8Seq>()->bytes;
      if (s.size() - start < b.size()) return {};
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (static_cast<std::uint8_t>(s[start + i]) != b[i]) return {};
      }
      return {start + b.size()};
    }
    case Expr::Kind::U8Class:
      if (start < s.size() && e.as<expr::U8Class>()->set.contains(static_cast<std::uint8_t>(s[start]))) {
        return {start + 1};
      }
      return {};
    case Expr::Kind::Dfa: {
      const DFA& d = *e.as<expr::Dfa>()->dfa;
      const std::uint32_t zero = 0;
      StateList cur = d.epsilon_closure({&zero, 1});
      std::set<std::size_t> out;
      for (std::size_t i = start;; ++i) {
        for (std::uint32_t st : cur) {
          if (!d.state(st).finalizers.is_zero()) out.insert(i);
        }
        if (i >= s.size() || cur.empty()) break;
        cur = d.step_all(cur, static_cast<std::uint8_t>(s[i]));
      }
      return out;
    }
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude: {
      const bool inter = e.kind() == Expr::Kind::Intersect;
      const Expr& a = inter ? *e.as<expr::Intersect>()->expr : *e.as<expr::Exclude>()->expr;
      const Expr& b = inter ? *e.as<expr::Intersect>()->intersect : *e.as<expr::Exclude>()->exclude;
      const auto ea = ends(a, s, start);
      const auto eb = ends(b, s, start);
      std::set<std::size_t> out;
      for (std::size_t x : ea) {
        if (eb.contains(x) == inter) out.insert(x);
      }
      return out;
    }
    case Expr::Kind::Seq: {
      std::set<std::size_t> cur{start};
      for (const Expr& x : e.as<expr::Seq>()->items) {
        std::set<std::size_t> next;
        for (std::size_t p : cur) {
          auto r = ends(x, s, p);
          next.insert(r.begin(), r.end());
        }
        cur = std::move(next);
      }
      return cur;
    }
    case Expr::Kind::Choice: {
      std::set<std::size_t> out;
      for (const Expr& x : e.as<expr::Choice>()->items) {
        auto r = ends(x, s, start);
        out.insert(r.begin(), r.end());
      }
      return out;
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      std::set<std::size_t> cur{start}, out;
      // Past s.size() + 1 rounds nothing new can appear.
      const std::uint64_t rounds = std::min<std::uint64_t>(r->max.value_or(~std::uint64_t{0}), s.size() + r->min + 1);
      for (std::uint64_t k = 0;; ++k) {
        if (k >= r->min) out.insert(cur.begin(), cur.end());
        if (k >= rounds || cur.empty()) break;
        std::set<std::size_t> next;
        for (std::size_t p : cur) {
          auto x = ends(*r->expr, s, p);
          next.insert(x.begin(), x.end());
        }
        cur = std::move(next);
      }
      return out;
    }
    case Expr::Kind::Shared:
      return ends(e.as<expr::Shared>()->node->expr, s, start);
    case Expr::Kind::Epsilon:
      return {start};
  }
  return {};
}

inline bool matches(const Expr& e, std::string_view s) { return ends(e, s, 0).contains(s.size()); }

}  // namespace kestrix::lexer::testing

namespace kestrix::lexer {
// Readable failure output in tests.
inline void PrintTo(const Expr& e, std::ostream* os) { *os << e.debug(); }
}  // namespace kestrix::lexer
