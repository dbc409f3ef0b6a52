// Structural repeat tests used to choose how a terminal's bounded repeats are
// compiled: the large-repeat test (a cheap recursive walk; `Dfa` leaves are
// opaque), the exact one-byte language of a repeat body, and the base-DFA
// test of a body (one compile of the body plus a reverse reachability pass).
//
// Tricky: a body is a base only when reaching acceptance means exactly one
// completed repetition: the start must not accept, and no accepting state may
// continue to anything that can still accept (prefix-free). Dead transitions
// out of an accepting state are harmless, so only productive targets count.
#include "kestrix/lexer/compile/repeat_shape.h"

#include <limits>

#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::lexer {

namespace {

const Expr& peel(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<expr::Shared>()) cur = &s->node->expr;
  return *cur;
}

}  // namespace

bool expression_contains_large_bounded_repeat(const Expr& expr) {
  const Expr& e = peel(expr);
  switch (e.kind()) {
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return expression_contains_large_bounded_repeat(*x->expr) ||
             expression_contains_large_bounded_repeat(*x->intersect);
    }
    case Expr::Kind::Exclude: {
      const auto* x = e.as<expr::Exclude>();
      return expression_contains_large_bounded_repeat(*x->expr) ||
             expression_contains_large_bounded_repeat(*x->exclude);
    }
    case Expr::Kind::Seq:
      for (const Expr& item : e.as<expr::Seq>()->items) {
        if (expression_contains_large_bounded_repeat(item)) return true;
      }
      return false;
    case Expr::Kind::Choice:
      for (const Expr& item : e.as<expr::Choice>()->items) {
        if (expression_contains_large_bounded_repeat(item)) return true;
      }
      return false;
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      if (r->max && *r->max >= kLargeRepeatBound) return true;
      return expression_contains_large_bounded_repeat(*r->expr);
    }
    default:
      return false;
  }
}

std::optional<U8Set> exact_unit_byte_language(const Expr& expr) {
  const Expr& e = peel(expr);
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      const auto& bytes = e.as<expr::U8Seq>()->bytes;
      if (bytes.size() != 1) return std::nullopt;
      return U8Set::from_byte(bytes[0]);
    }
    case Expr::Kind::U8Class:
      return e.as<expr::U8Class>()->set;
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      auto a = exact_unit_byte_language(*x->expr);
      if (!a) return std::nullopt;
      auto b = exact_unit_byte_language(*x->intersect);
      if (!b) return std::nullopt;
      return a->intersection(*b);
    }
    case Expr::Kind::Choice: {
      U8Set acc;
      for (const Expr& item : e.as<expr::Choice>()->items) {
        auto s = exact_unit_byte_language(item);
        if (!s) return std::nullopt;
        acc = acc.union_(*s);
      }
      return acc;
    }
    default:
      return std::nullopt;
  }
}

std::vector<bool> productive_dfa_states(const DFA& dfa) {
  const std::size_t n = dfa.num_states();
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [byte, target] : dfa.states()[s].transitions.entries) {
      if (target < n) preds[target].push_back(static_cast<std::uint32_t>(s));
    }
  }
  std::vector<bool> productive(n, false);
  std::vector<std::uint32_t> stack;
  for (std::size_t s = 0; s < n; ++s) {
    if (!dfa.states()[s].finalizers.is_zero()) {
      productive[s] = true;
      stack.push_back(static_cast<std::uint32_t>(s));
    }
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t p : preds[s]) {
      if (!productive[p]) {
        productive[p] = true;
        stack.push_back(p);
      }
    }
  }
  return productive;
}

bool dfa_is_nonnullable_and_prefix_free(const DFA& dfa) {
  if (!dfa.states()[0].finalizers.is_zero()) return false;
  const std::vector<bool> productive = productive_dfa_states(dfa);
  for (const DFAState& st : dfa.states()) {
    if (st.finalizers.is_zero()) continue;
    for (const auto& [byte, target] : st.transitions.entries) {
      if (target < productive.size() && productive[target]) return false;
    }
  }
  return true;
}

std::optional<std::shared_ptr<const DFA>> cached_direct_bounded_repeat_base_dfa_unconditionally(const Expr& body) {
  DFA dfa = compile_expr_to_dfa(peel(body));
  if (dfa.num_states() == 0 || !dfa_is_nonnullable_and_prefix_free(dfa)) return std::nullopt;
  return std::make_shared<const DFA>(std::move(dfa));
}

std::optional<VirtualBoundedRepeatSpec> virtual_bounded_repeat_spec_with_minimum(const Expr& expr,
                                                                                  std::uint64_t minimum_max) {
  const auto* r = peel(expr).as<expr::Repeat>();
  if (r == nullptr || !r->max || *r->max < minimum_max || r->min > *r->max) return std::nullopt;
  if (expression_contains_large_bounded_repeat(*r->expr)) return std::nullopt;
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  if (r->min > kU32 || *r->max > kU32) return std::nullopt;
  auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(*r->expr);
  if (!base) return std::nullopt;
  return VirtualBoundedRepeatSpec{std::move(*base), static_cast<std::uint32_t>(r->min),
                                  static_cast<std::uint32_t>(*r->max)};
}

std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_large_bounded_repeat_descriptor(const Expr& expr) {
  auto spec = virtual_bounded_repeat_spec_with_minimum(expr, kLargeRepeatBound);
  if (!spec) return std::nullopt;
  const U8Set bytes = expr_u8set(peel(expr));
  if (bytes.is_empty()) return std::nullopt;
  return VirtualBinaryRepeatIntersectionDescriptor{*spec, *spec, bytes};
}

std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_binary_bounded_repeat_intersection_descriptor(
    const Expr& expr) {
  const auto* x = peel(expr).as<expr::Intersect>();
  if (x == nullptr) return std::nullopt;
  const auto is_large = [](const Expr& e) {
    const auto* r = peel(e).as<expr::Repeat>();
    return r != nullptr && r->max && *r->max >= kLargeRepeatBound;
  };
  if (!is_large(*x->expr) && !is_large(*x->intersect)) return std::nullopt;
  auto left = virtual_bounded_repeat_spec_with_minimum(*x->expr, 0);
  auto right = virtual_bounded_repeat_spec_with_minimum(*x->intersect, 0);
  if (!left || !right || left->min != 0 || right->min != 0) return std::nullopt;
  const U8Set bytes = expr_u8set(peel(*x->expr)).intersection(expr_u8set(peel(*x->intersect)));
  if (bytes.is_empty()) return std::nullopt;
  return VirtualBinaryRepeatIntersectionDescriptor{std::move(*left), std::move(*right), bytes};
}

std::optional<VirtualUnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr) {
  const auto* r = peel(expr).as<expr::Repeat>();
  if (r == nullptr || !r->max || *r->max > 0x7FFFFFFFull) return std::nullopt;
  const auto bytes = exact_unit_byte_language(*r->expr);
  if (!bytes || bytes->is_empty()) return std::nullopt;
  if (*r->max == 0 || r->min > *r->max) return std::nullopt;
  return VirtualUnitRepeatDescriptor{*bytes, r->min, *r->max};
}

std::optional<Tokenizer> build_virtual_unit_repeat_tokenizer(const std::vector<Expr>& exprs) {
  if (exprs.size() != 1) return std::nullopt;
  const auto d = virtual_unit_repeat_descriptor(exprs[0]);
  if (!d) return std::nullopt;
  Tokenizer t = Tokenizer::from_parts(DFA(1), 1, std::make_shared<const std::vector<Expr>>(exprs));
  if (!t.install_virtual_unit_repeat(d->bytes, d->min, d->max)) return std::nullopt;
  return t;
}

}  // namespace kestrix::lexer
