// Estimated state volume of a terminal expression: a structural upper guess of
// the automaton size, used to decide whether rewriting a terminal for a
// vocabulary can pay before anything is compiled.
//
// Cost: linear in the expression DAG (shared nodes are memoised by identity).
// Tricky: repeats multiply, so realistic schemas overflow 64 bits; every sum
// and product saturates at the largest 128-bit value instead of wrapping.
#include "kestrix/lexer/automata/lexer/synth/state_volume.h"

#include <limits>

namespace kestrix::lexer {

namespace {

constexpr u128 kSaturated = std::numeric_limits<u128>::max();

u128 sat_add(u128 a, u128 b) { return a > kSaturated - b ? kSaturated : a + b; }
u128 sat_mul(u128 a, u128 b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

}  // namespace

u128 estimated_expression_state_volume_inner(const Expr& e, StateVolumeMemo& memo) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      return sat_add(e.as<expr::U8Seq>()->bytes.size(), 1);
    case Expr::Kind::U8Class:
      return 2;
    case Expr::Kind::Dfa: {
      const auto& dfa = e.as<expr::Dfa>()->dfa;
      const std::size_t n = dfa ? dfa->num_states() : 0;
      return n == 0 ? 1 : n;
    }
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return sat_mul(estimated_expression_state_volume_inner(*x->expr, memo),
                     estimated_expression_state_volume_inner(*x->intersect, memo));
    }
    case Expr::Kind::Exclude: {
      const auto* x = e.as<expr::Exclude>();
      return sat_mul(estimated_expression_state_volume_inner(*x->expr, memo),
                     estimated_expression_state_volume_inner(*x->exclude, memo));
    }
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      const auto& items = e.kind() == Expr::Kind::Seq ? e.as<expr::Seq>()->items : e.as<expr::Choice>()->items;
      u128 total = 1;
      for (const Expr& item : items) total = sat_add(total, estimated_expression_state_volume_inner(item, memo));
      return total;
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      const u128 body = estimated_expression_state_volume_inner(*r->expr, memo);
      const u128 copies = r->max ? sat_add(*r->max, 1) : 2;
      return sat_add(sat_mul(body, copies), 1);
    }
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (auto it = memo.find(node); it != memo.end()) return it->second;
      const u128 v = estimated_expression_state_volume_inner(node->expr, memo);
      memo.emplace(node, v);
      return v;
    }
    case Expr::Kind::Epsilon:
      return 1;
  }
  return 1;
}

u128 estimated_synthesis_state_volume(const Expr& expr) {
  StateVolumeMemo memo;
  return estimated_expression_state_volume_inner(expr, memo);
}

}  // namespace kestrix::lexer
