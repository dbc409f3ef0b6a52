// Direct-regular emission: expands the grammar expression on one edge of an
// expression automaton into terminal transitions and epsilon moves between
// two states of the grammar's direct-regular automaton, adding intermediate
// states for sequences, loops and counted repetitions.
//
// Loops run on a fresh state of their own, never on the edge's source: the
// source may have sibling edges, and looping back into it would let a path
// leave through a sibling after some iterations (`x* y B | c` would accept
// "x c").
#include <fmt/format.h>

#include "lowerer.h"

namespace kestrix::grammar {

namespace {

std::uint32_t add_state(std::vector<DirectRegularState>& states) {
  states.emplace_back();
  return static_cast<std::uint32_t>(states.size() - 1);
}
void epsilon(std::vector<DirectRegularState>& states, std::uint32_t a, std::uint32_t b) {
  states[a].epsilons.push_back(b);
}

}  // namespace

GResult<void> Lowerer::emit_direct_regular_expr(std::vector<DirectRegularState>& states, const GrammarExpr& e,
                                                std::uint32_t a, std::uint32_t b) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  auto sub = [&](const GrammarExpr& x, std::uint32_t from, std::uint32_t to) {
    return emit_direct_regular_expr(states, x, from, to);
  };
  // x repeated any number of times from `from` to `to`, looping on a fresh state.
  auto loop = [&](const GrammarExpr& x, std::uint32_t from, std::uint32_t to) -> GResult<void> {
    const std::uint32_t f = add_state(states);
    epsilon(states, from, f);
    epsilon(states, f, to);
    const std::uint32_t m = add_state(states);
    auto r = sub(x, f, m);
    if (!r.ok()) return r;
    epsilon(states, m, f);
    return {};
  };
  return std::visit(
      [&](const auto& v) -> GResult<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          return sub(*v.inner, a, b);
        } else if constexpr (std::is_same_v<T, gx::Sequence>) {
          if (v.items.empty()) {
            epsilon(states, a, b);
            return {};
          }
          std::uint32_t cur = a;
          for (std::size_t i = 0; i < v.items.size(); ++i) {
            const std::uint32_t target = i + 1 == v.items.size() ? b : add_state(states);
            auto r = sub(v.items[i], cur, target);
            if (!r.ok()) return r;
            cur = target;
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::Choice>) {
          for (const auto& c : v.items) {
            auto r = sub(c, a, b);
            if (!r.ok()) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          epsilon(states, a, b);
          return {};
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          const auto& q = v.quantifier;
          const GrammarExpr& x = *v.item;
          switch (q.kind) {
            case Quantifier::Kind::Optional:
              epsilon(states, a, b);
              return sub(x, a, b);
            case Quantifier::Kind::ZeroOrMore:
              return loop(x, a, b);
            case Quantifier::Kind::OneOrMore: {
              const std::uint32_t c = add_state(states);
              auto r = sub(x, a, c);
              if (!r.ok()) return r;
              return loop(x, c, b);
            }
            case Quantifier::Kind::Range: {
              const std::uint64_t lo = q.min;
              // Every copy adds states; counts come from input.
              const std::uint64_t copies = q.max ? std::max(lo, *q.max) : lo + 1;
              if (copies > kMaxLoweringNonterminals || states.size() + copies > kMaxLoweringNonterminals)
                return gerr(fmt::format("direct regular edge repeats an expression {} times", copies));
              std::uint32_t c = a;
              for (std::uint64_t i = 1; i <= lo; ++i) {
                const std::uint32_t target = (i == lo && q.max && *q.max == lo) ? b : add_state(states);
                auto r = sub(x, c, target);
                if (!r.ok()) return r;
                c = target;
              }
              if (!q.max) return loop(x, c, b);
              const std::uint64_t hi = *q.max;
              if (lo == 0 && hi == 0) {
                epsilon(states, a, b);
                return {};
              }
              if (hi > lo) {
                for (std::uint64_t i = 0; i < hi - lo; ++i) {
                  epsilon(states, c, b);
                  const std::uint32_t target = i + 1 == hi - lo ? b : add_state(states);
                  auto r = sub(x, c, target);
                  if (!r.ok()) return r;
                  c = target;
                }
                return {};
              }
              if (hi == lo && c != b) epsilon(states, c, b);
              return {};
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence> || std::is_same_v<T, gx::Automaton>) {
          return gerr("unsupported nested expression in direct regular edge");
        } else if constexpr (std::is_same_v<T, gx::Ref>) {
          auto term = rule_is_terminal.find(v.name);
          if (term == rule_is_terminal.end() || !term->second)
            return gerr(fmt::format("direct regular edge references nonterminal rule {}", v.name));
          std::uint32_t t;
          if (auto it = terminal_ids.find(v.name); it != terminal_ids.end()) {
            t = it->second;
          } else {
            auto body = named_exprs.find(v.name);
            if (body == named_exprs.end())
              return gerr(fmt::format("direct regular edge references unknown terminal rule {}", v.name));
            auto x = resolve_terminal_expr(&v.name, *body->second);
            if (!x.ok()) return base::Err{std::move(x).error()};
            t = register_terminal_expr(v.name, std::move(x).value());
          }
          states[a].transitions[t].push_back(b);
          return {};
        } else {
          auto s = lower_expr_terminalish(e);
          if (!s.ok()) return base::Err{std::move(s).error()};
          if (s.value().is_nonterminal())
            return gerr(fmt::format("direct regular edge unexpectedly lowered to nonterminal {}", s.value().id));
          states[a].transitions[s.value().id].push_back(b);
          return {};
        }
      },
      e.variant());
}

}  // namespace kestrix::grammar
