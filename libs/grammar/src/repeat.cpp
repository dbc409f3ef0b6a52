// Counted repetitions and separated sequences.
//
// A counted repetition becomes a tree of anonymous nonterminals. Exact counts
// split in halves (or peel one copy under the chain shapes), at-most counts
// are built from powers of two so every count has exactly one derivation,
// and ranges combine the two. Each tree is cached by (item symbol, counts) for
// the rest of the lowering, whatever shape asked for it.
//
// Counts come from input: the chain shapes make O(count) nonterminals, so
// allocation is charged against kMaxLoweringNonterminals, and the chain
// recursions are bounded by a depth counter that raises the resource limit.
//
// A separated sequence becomes a tree split in two at each level; every
// subtree derives only non-empty strings and reports whether it may be absent,
// so a separator only ever stands between two present items. Items that can
// never be present drop out of the tree instead of standing as an empty
// nonterminal, which would let a separator lead, trail or double.
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "lowerer.h"

namespace kestrix::grammar {

namespace {

std::optional<std::string> env_utf8(const char* name) {
  auto v = base::env_get(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::uint64_t bucket_from_env(const char* name) {
  auto v = env_utf8(name);
  if (!v) return 128;
  std::string_view s = *v;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 128;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 128;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 128;
    n = n * 10 + d;
  }
  return n;
}

// Chain shapes recurse once per count; past this many levels the repetition
// is refused as too large rather than risking the stack.
constexpr std::size_t kMaxRepeatRecursion = 4096;

struct RecursionCount {
  explicit RecursionCount(std::size_t& d) : d_(d) {
    if (++d_ > kMaxRepeatRecursion) {
      --d_;
      base::fail_compilation_resource_limit(
          fmt::format("counted repetition tree deeper than {} levels", kMaxRepeatRecursion));
    }
  }
  ~RecursionCount() { --d_; }
  std::size_t& d_;
};
thread_local std::size_t repeat_recursion = 0;

}  // namespace

RepeatTreeShape repeat_tree_shape_from_env() {
  auto v = env_utf8("KESTRIX_REPEAT_TREE_SHAPE");
  if (!v) return RepeatTreeShape::Balanced;
  if (*v == "balanced") return RepeatTreeShape::Balanced;
  if (*v == "left") return RepeatTreeShape::Left;
  if (*v == "countdown" || *v == "deterministic") return RepeatTreeShape::Countdown;
  if (*v == "leftbalanced" || *v == "left_balanced") return RepeatTreeShape::LeftBalanced;
  return RepeatTreeShape::Right;
}

OrderedObjectShape comma_sep_shape() {
  auto v = env_utf8("KESTRIX_ORDERED_OBJECT_SHAPE");
  if (!v) return OrderedObjectShape::Left;
  const std::string s = base::ascii_lower(base::trim_unicode_whitespace(*v));
  if (s == "balanced") return OrderedObjectShape::Balanced;
  if (s == "right" || s == "factored") return OrderedObjectShape::Right;
  if (s == "leftbalanced" || s == "left-balanced" || s == "left_balanced") return OrderedObjectShape::LeftBalanced;
  return OrderedObjectShape::Left;
}

std::uint64_t left_repeat_range_back_bucket() { return bucket_from_env("KESTRIX_LEFT_REPEAT_RANGE_BACK_BUCKET"); }
std::uint64_t right_repeat_range_front_bucket() { return bucket_from_env("KESTRIX_RIGHT_REPEAT_RANGE_FRONT_BUCKET"); }

RepeatTreeShape Lowerer::repeat_shape() const {
  return options ? options->repeat_tree_shape : repeat_tree_shape_from_env();
}
OrderedObjectShape Lowerer::object_shape() const {
  return options ? options->ordered_object_shape : comma_sep_shape();
}

FoldedQuantifier fold_nested_quantifiers(Quantifier::Kind kind, const GrammarExpr& item, const Lowerer* rules) {
  using K = Quantifier::Kind;
  const GrammarExpr* at = &item;
  std::vector<const std::string*> looked_through;
  // The quantifier that `e` is, directly or as the body of the nonterminal it names.
  const auto quantifier_of = [&](const GrammarExpr& e) -> const gx::Quantified* {
    if (const auto* q = e.as<gx::Quantified>()) return q;
    const auto* ref = e.as<gx::Ref>();
    if (rules == nullptr || ref == nullptr) return nullptr;
    const auto terminal = rules->rule_is_terminal.find(ref->name);
    const auto body = rules->named_exprs.find(ref->name);
    if (terminal == rules->rule_is_terminal.end() || terminal->second || body == rules->named_exprs.end())
      return nullptr;
    for (const std::string* seen : looked_through)
      if (*seen == ref->name) return nullptr;
    const auto* q = body->second->strip_groups().as<gx::Quantified>();
    if (q != nullptr) looked_through.push_back(&ref->name);
    return q;
  };
  while (true) {
    const auto* inner = quantifier_of(at->strip_groups());
    if (inner == nullptr || inner->quantifier.kind == K::Range || kind == K::Range) break;
    const K k = inner->quantifier.kind;
    if (!(kind == k && k != K::ZeroOrMore)) kind = K::ZeroOrMore;
    at = &*inner->item;
  }
  return {kind, at};
}

std::vector<Symbol> Lowerer::repeat_rhs(std::uint32_t n, Symbol s) const {
  if (repeat_item_first()) return {s, Symbol::nonterminal(n)};
  return {Symbol::nonterminal(n), s};
}

std::uint32_t Lowerer::repeat_exact_nonterminal(Symbol s, std::uint64_t n, RepeatTreeShape shape) {
  if (auto it = repeat_exact_cache.find({s, n}); it != repeat_exact_cache.end()) return it->second;
  const bool chain = shape == RepeatTreeShape::Left || shape == RepeatTreeShape::Right;
  if (chain && n >= 2) {
    // Build the chain bottom-up so its length costs no stack: X(k) from
    // X(k - 1) and X(1) for the first k not yet cached.
    std::uint64_t k = n;
    while (k >= 2 && !repeat_exact_cache.count({s, k - 1})) {
      --k;
      // Refuse a chain the nonterminal budget cannot hold before building any of it.
      if (n - k > kMaxLoweringNonterminals - next_nonterminal)
        base::fail_compilation_resource_limit(
            fmt::format("grammar lowering needs more than {} nonterminals", kMaxLoweringNonterminals));
    }
    const std::uint32_t one = repeat_exact_nonterminal(s, 1, shape);
    for (std::uint64_t j = std::max<std::uint64_t>(k, 2); j <= n; ++j) {
      if (repeat_exact_cache.count({s, j})) continue;
      const std::uint32_t x = new_anonymous();
      repeat_exact_cache[{s, j}] = x;
      const std::uint32_t prev = repeat_exact_cache.at({s, j - 1});
      if (shape == RepeatTreeShape::Left) emit_rule(x, {Symbol::nonterminal(prev), Symbol::nonterminal(one)});
      else emit_rule(x, {Symbol::nonterminal(one), Symbol::nonterminal(prev)});
    }
    return repeat_exact_cache.at({s, n});
  }
  RecursionCount rc(repeat_recursion);
  const std::uint32_t x = new_anonymous();
  repeat_exact_cache[{s, n}] = x;
  if (n == 0) {
    emit_rule(x, {});
  } else if (n == 1) {
    emit_rule(x, {s});
  } else {
    const std::uint64_t half = n / 2;
    const std::uint32_t a = repeat_exact_nonterminal(s, half, shape);
    const std::uint32_t b = repeat_exact_nonterminal(s, n - half, shape);
    emit_rule(x, {Symbol::nonterminal(a), Symbol::nonterminal(b)});
  }
  return x;
}

std::uint32_t Lowerer::repeat_max_nonterminal(Symbol s, std::uint64_t m) {
  if (auto it = repeat_max_cache.find({s, m}); it != repeat_max_cache.end()) return it->second;
  RecursionCount rc(repeat_recursion);
  const std::uint32_t M = new_anonymous();
  repeat_max_cache[{s, m}] = M;
  if (m == 0) {
    emit_rule(M, {});
    return M;
  }
  auto X = [&](std::uint64_t k) { return Symbol::nonterminal(repeat_exact_nonterminal(s, k, RepeatTreeShape::LeftBalanced)); };
  auto Mx = [&](std::uint64_t k) { return Symbol::nonterminal(repeat_max_nonterminal(s, k)); };
  const bool pow2 = m != UINT64_MAX && ((m + 1) & m) == 0;
  if (pow2) {
    const std::uint64_t h = (m + 1) / 2;
    emit_rule(M, {Mx(h - 1)});
    if (h == 1) emit_rule(M, {X(h)});
    else {
      const Symbol xh = X(h);
      emit_rule(M, {xh, Mx(h - 1)});
    }
  } else {
    std::uint64_t p = 1;
    while (p <= m / 2) p *= 2;
    const std::uint64_t r = m - p;
    emit_rule(M, {Mx(p - 1)});
    if (r == 0) emit_rule(M, {X(p)});
    else {
      const Symbol xp = X(p);
      emit_rule(M, {xp, Mx(r)});
    }
  }
  return M;
}

std::uint32_t Lowerer::repeat_range_nonterminal(Symbol s, std::uint64_t min, std::uint64_t max,
                                                RepeatTreeShape shape) {
  if (min == max) return repeat_exact_nonterminal(s, min, shape);
  if (max < min) {
    // An empty range derives nothing: a fresh nonterminal without rules.
    return new_anonymous();
  }
  if (auto it = repeat_range_cache.find({s, min, max}); it != repeat_range_cache.end()) return it->second;
  RecursionCount rc(repeat_recursion);
  switch (shape) {
    case RepeatTreeShape::Balanced:
    case RepeatTreeShape::LeftBalanced: {
      const std::uint32_t m = repeat_max_nonterminal(s, max - min);
      if (min == 0) return m;
      const std::uint32_t n = new_anonymous();
      const std::uint32_t x = repeat_exact_nonterminal(s, min, shape);
      emit_rule(n, {Symbol::nonterminal(x), Symbol::nonterminal(m)});
      return n;
    }
    case RepeatTreeShape::Countdown: {
      const std::uint32_t n = new_anonymous();
      repeat_range_cache[{s, min, max}] = n;
      std::uint64_t k = 0;
      if (min == 0) emit_rule(n, {});
      else k = min - 1;
      const std::uint32_t r = repeat_range_nonterminal(s, k, max - 1, RepeatTreeShape::Countdown);
      emit_rule(n, {s, Symbol::nonterminal(r)});
      return n;
    }
    case RepeatTreeShape::Left: {
      const std::uint32_t n = new_anonymous();
      repeat_range_cache[{s, min, max}] = n;
      const std::uint64_t bucket = left_repeat_range_back_bucket();
      const std::uint64_t count = max - min + 1;  // max > min, so no wrap unless min 0 and max u64 max
      if (count == 0 || count > bucket) {
        const std::uint64_t back = bucket == 0 ? 0 : bucket - 1;
        const std::uint64_t lo = std::max(min, back > max ? 0 : max - back);
        if (min < lo) emit_rule(n, {Symbol::nonterminal(repeat_range_nonterminal(s, min, lo - 1, shape))});
        for (std::uint64_t k = lo;; ++k) {
          emit_rule(n, {Symbol::nonterminal(repeat_exact_nonterminal(s, k, shape))});
          if (k == max) break;
        }
      } else {
        const std::uint32_t r = repeat_range_nonterminal(s, min, max - 1, shape);
        emit_rule(n, {Symbol::nonterminal(r)});
        emit_rule(n, {Symbol::nonterminal(repeat_exact_nonterminal(s, max, shape))});
      }
      return n;
    }
    case RepeatTreeShape::Right: {
      const std::uint32_t n = new_anonymous();
      repeat_range_cache[{s, min, max}] = n;
      const std::uint64_t bucket = right_repeat_range_front_bucket();
      const std::uint64_t count = max - min + 1;
      if (count == 0 || count > bucket) {
        // A zero bucket would make the range refer to itself; one count per
        // level is the smallest step that still terminates.
        const std::uint64_t b = std::max<std::uint64_t>(bucket, 1);
        const std::uint64_t hi = min > UINT64_MAX - (b - 1) ? UINT64_MAX : min + b - 1;
        const std::uint64_t f = std::min(max, hi);
        for (std::uint64_t k = min;; ++k) {
          emit_rule(n, {Symbol::nonterminal(repeat_exact_nonterminal(s, k, shape))});
          if (k == f) break;
        }
        if (hi < max) emit_rule(n, {Symbol::nonterminal(repeat_range_nonterminal(s, f + 1, max, shape))});
      } else {
        emit_rule(n, {Symbol::nonterminal(repeat_exact_nonterminal(s, min, shape))});
        emit_rule(n, {Symbol::nonterminal(repeat_range_nonterminal(s, min + 1, max, shape))});
      }
      return n;
    }
  }
  return new_anonymous();
}

GResult<void> Lowerer::emit_repeat_range(std::uint32_t a, const GrammarExpr& item, std::uint64_t min,
                                         std::optional<std::uint64_t> max) {
  auto s = lower_expr_terminalish(item);
  if (!s.ok()) return base::Err{std::move(s).error()};
  const RepeatTreeShape shape = repeat_shape();
  if (max) {
    emit_rule(a, {Symbol::nonterminal(repeat_range_nonterminal(s.value(), min, *max, shape))});
    return {};
  }
  const std::uint32_t loop = new_anonymous();
  emit_rule(loop, {});
  emit_rule(loop, repeat_rhs(loop, s.value()));
  if (min > 0) {
    const std::uint32_t x = repeat_exact_nonterminal(s.value(), min, shape);
    emit_rule(a, {Symbol::nonterminal(x), Symbol::nonterminal(loop)});
  } else {
    emit_rule(a, {Symbol::nonterminal(loop)});
  }
  return {};
}

GResult<std::pair<SymbolOpt, bool>> Lowerer::lower_separated_sequence_inner(const std::vector<gx::SepItem>& items,
                                                                            std::size_t begin, std::size_t end,
                                                                            const GrammarExpr& separator,
                                                                            OrderedObjectShape shape) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  const std::size_t len = end - begin;
  if (len == 1) {
    const auto& [e, q] = items[begin];
    const bool nullable = is_nullable(e);
    GResult<SymbolOpt> sym = SymbolOpt{};
    bool absent = nullable;
    if (!q || q->kind == Quantifier::Kind::Optional) {
      sym = lower_nonnullable_expr_symbol(e);
      if (q) absent = true;
    } else if (q->kind == Quantifier::Kind::ZeroOrMore || q->kind == Quantifier::Kind::OneOrMore) {
      sym = lower_sepseq_repetition_item_nonempty_symbol(e, separator, 1, std::nullopt);
      if (q->kind == Quantifier::Kind::ZeroOrMore) absent = true;
    } else {
      // A nullable item fills missing copies with empty ones, so any number
      // of non-empty copies from 1 up to the maximum can stand.
      const std::uint64_t lo = nullable ? 1 : std::max<std::uint64_t>(q->min, 1);
      sym = lower_sepseq_repetition_item_nonempty_symbol(e, separator, lo, q->max);
      absent = q->min == 0 || nullable;
    }
    if (!sym.ok()) return base::Err{std::move(sym).error()};
    return std::make_pair(sym.value(), absent);
  }
  std::size_t k = len / 2;
  switch (shape) {
    case OrderedObjectShape::Balanced: k = len / 2; break;
    case OrderedObjectShape::Left: k = len - 1; break;
    case OrderedObjectShape::Right: k = 1; break;
    case OrderedObjectShape::LeftBalanced: {
      std::size_t req = 0;
      for (std::size_t i = begin; i < end; ++i) {
        const auto& q = items[i].quantifier;
        const bool required = !q || q->kind == Quantifier::Kind::OneOrMore ||
                              (q->kind == Quantifier::Kind::Range && q->min > 0);
        if (!required) break;
        ++req;
      }
      if (req == 0) k = len / 2;
      else if (req == len) k = len - 1;
      else k = req;
      break;
    }
  }
  auto t = lower_expr_terminalish(separator);
  if (!t.ok()) return base::Err{std::move(t).error()};
  auto left = lower_separated_sequence_inner(items, begin, begin + k, separator, shape);
  if (!left.ok()) return left;
  auto right = lower_separated_sequence_inner(items, begin + k, end, separator, shape);
  if (!right.ok()) return right;
  const auto [L, a] = left.value();
  const auto [R, b] = right.value();
  // A side without a symbol has no present form: it is either always
  // absent (a or b set) or derives nothing, which makes the whole run derive
  // nothing. Either way no separator may be emitted next to it.
  if ((!L && !a) || (!R && !b)) return std::make_pair(SymbolOpt{}, false);
  if (!L) return std::make_pair(R, b);
  if (!R) return std::make_pair(L, a);
  const std::uint32_t n = new_anonymous();
  emit_rule(n, {*L, t.value(), *R});
  if (b) emit_rule(n, {*L});
  if (a) emit_rule(n, {*R});
  return std::make_pair(SymbolOpt(Symbol::nonterminal(n)), a && b);
}

GResult<SymbolOpt> Lowerer::lower_sepseq_repetition_item_nonempty_symbol(const GrammarExpr& e,
                                                                         const GrammarExpr& separator,
                                                                         std::uint64_t min,
                                                                         std::optional<std::uint64_t> max) {
  auto u = lower_nonnullable_expr_symbol(e);
  if (!u.ok()) return u;
  if (!u.value()) return SymbolOpt{};
  auto t = lower_expr_terminalish(separator);
  if (!t.ok()) return base::Err{std::move(t).error()};
  const std::uint32_t U = new_anonymous();
  emit_rule(U, {t.value(), *u.value()});
  const RepeatTreeShape shape = repeat_shape();
  if (max && *max < min) return SymbolOpt{};
  Symbol c = *u.value();
  if (min > 1) {
    const std::uint32_t H = new_anonymous();
    const std::uint32_t x = repeat_exact_nonterminal(Symbol::nonterminal(U), min - 1, shape);
    emit_rule(H, {*u.value(), Symbol::nonterminal(x)});
    c = Symbol::nonterminal(H);
  }
  if (max) {
    if (*max == min) return SymbolOpt(c);
    const std::uint32_t R = repeat_range_nonterminal(Symbol::nonterminal(U), 0, *max - min, shape);
    const std::uint32_t F = new_anonymous();
    emit_rule(F, {c, Symbol::nonterminal(R)});
    return SymbolOpt(Symbol::nonterminal(F));
  }
  const std::uint32_t T = new_anonymous();
  emit_rule(T, {});
  emit_rule(T, repeat_rhs(T, Symbol::nonterminal(U)));
  const std::uint32_t F = new_anonymous();
  emit_rule(F, {c, Symbol::nonterminal(T)});
  return SymbolOpt(Symbol::nonterminal(F));
}

}  // namespace kestrix::grammar
