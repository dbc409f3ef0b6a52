// Expression factoring: a bottom-up rewrite of a terminal expression into one
// of the same language that compiles to smaller automata.
//
// When: on every terminal expression before the lexer is built. Cost: one
// walk of the tree; choices cost up to quadratic time in their width (the
// grouping steps compare parts by content), intersections of large repeats
// compile their body once to test it as a repeat base.
//
// Tricky parts:
// - Choices of more than 63 plain literals are left alone so the literal
//   choice compiler sees them whole.
// - The repeat-intersection rewrites only fire when the body is a base
//   (non-nullable, prefix-free): only then does "k repetitions" have one
//   reading, so intersecting two ranges of counts is intersecting the
//   languages. The literal-suffix form also needs the suffix not to start a
//   new repetition, otherwise a suffix byte could be read as body.
// - A shared node is inlined (its factored content) unless the caller's cache
//   holds a factored form, which is then shared by every use.
#include "kestrix/lexer/compile/factor.h"

#include <algorithm>

#include "kestrix/base/guards.h"
#include "kestrix/lexer/compile/repeat_shape.h"

namespace kestrix::lexer {

namespace {

constexpr std::size_t kLiteralChoiceFactorLimit = 63;
constexpr unsigned __int128 kRewriteStateLimit = 100000;
constexpr unsigned __int128 kRewriteTransitionLimit = 1000000;

const Expr& peel(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<expr::Shared>()) cur = &s->node->expr;
  return *cur;
}

Expr empty_language() { return Expr::u8class(U8Set::empty()); }

bool all_plain_literals(const std::vector<Expr>& items) {
  return std::all_of(items.begin(), items.end(),
                     [](const Expr& x) { return peel(x).kind() == Expr::Kind::U8Seq; });
}

std::optional<std::vector<std::uint8_t>> literal_bytes(std::span<const Expr> parts) {
  std::vector<std::uint8_t> out;
  for (const Expr& part : parts) {
    const Expr& p = peel(part);
    if (const auto* lit = p.as<expr::U8Seq>()) {
      out.insert(out.end(), lit->bytes.begin(), lit->bytes.end());
    } else if (p.kind() != Expr::Kind::Epsilon) {
      return std::nullopt;
    }
  }
  return out;
}

// ----- first and last parts of choice alternatives -----

std::optional<Expr> first_part(const Expr& alt) {
  const Expr& p = peel(alt);
  if (p.kind() == Expr::Kind::Epsilon) return std::nullopt;
  if (const auto* s = p.as<expr::Seq>()) {
    if (s->items.empty()) return std::nullopt;
    return s->items.front();
  }
  return p;
}

std::optional<Expr> last_part(const Expr& alt) {
  const Expr& p = peel(alt);
  if (p.kind() == Expr::Kind::Epsilon) return std::nullopt;
  if (const auto* s = p.as<expr::Seq>()) {
    if (s->items.empty()) return std::nullopt;
    return s->items.back();
  }
  return p;
}

// What is left of an alternative without its first (or last) part: Epsilon,
// the single remaining part, or a Seq of the remaining parts (built as is).
Expr without_end_part(const Expr& alt, bool first) {
  const Expr& p = peel(alt);
  const auto* s = p.as<expr::Seq>();
  if (s == nullptr || s->items.size() <= 1) return Expr::epsilon();
  if (s->items.size() == 2) return first ? s->items[1] : s->items[0];
  std::vector<Expr> rest(first ? s->items.begin() + 1 : s->items.begin(), first ? s->items.end() : s->items.end() - 1);
  return Expr::seq(std::move(rest));
}

// Groups alternatives by a key part, in order of first occurrence; alternatives
// without a key belong to no group. Returns, per alternative, its group index.
std::vector<std::optional<std::size_t>> group_by_part(const std::vector<std::optional<Expr>>& keys,
                                                     std::vector<std::vector<std::size_t>>& groups) {
  absl::flat_hash_map<Expr, std::size_t> index;
  std::vector<std::optional<std::size_t>> of(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) continue;
    auto [it, inserted] = index.try_emplace(*keys[i], groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(i);
    of[i] = it->second;
  }
  return of;
}

// Merges the first proper group of alternatives (at least two, not all) that
// share a first (or, with `first` false, a last) part into that part followed
// (preceded) by the factored choice of their remainders, then factors the
// shortened choice again.
std::optional<Expr> merge_partial_common_part(const std::vector<Expr>& alts, bool first) {
  std::vector<std::optional<Expr>> keys;
  keys.reserve(alts.size());
  for (const Expr& a : alts) keys.push_back(first ? first_part(a) : last_part(a));
  std::vector<std::vector<std::size_t>> groups;
  const auto of = group_by_part(keys, groups);
  for (std::size_t i = 0; i < alts.size(); ++i) {
    if (!of[i]) continue;
    const auto& members = groups[*of[i]];
    if (members.size() < 2 || members.size() == alts.size()) continue;
    std::vector<Expr> remainders;
    remainders.reserve(members.size());
    for (std::size_t m : members) remainders.push_back(without_end_part(alts[m], first));
    Expr inner = factor_choice_of_factored(std::move(remainders));
    Expr merged = first ? Expr::seq({*keys[i], std::move(inner)}) : Expr::seq({std::move(inner), *keys[i]});
    std::vector<Expr> next;
    next.reserve(alts.size() - members.size() + 1);
    for (std::size_t j = 0; j < alts.size(); ++j) {
      if (j == members.front()) {
        next.push_back(merged);
      } else if (!of[j] || *of[j] != *of[i]) {
        next.push_back(alts[j]);
      }
    }
    return factor_choice_of_factored(std::move(next));
  }
  return std::nullopt;
}

// Alternatives excluding the same expression become one exclusion.
std::optional<Expr> merge_common_exclusions(const std::vector<Expr>& alts) {
  std::vector<std::optional<Expr>> keys;
  keys.reserve(alts.size());
  for (const Expr& a : alts) {
    if (const auto* x = peel(a).as<expr::Exclude>()) {
      keys.push_back(peel(*x->exclude));
    } else {
      keys.push_back(std::nullopt);
    }
  }
  std::vector<std::vector<std::size_t>> groups;
  const auto of = group_by_part(keys, groups);
  if (std::none_of(groups.begin(), groups.end(), [](const auto& g) { return g.size() >= 2; })) return std::nullopt;
  std::vector<Expr> next;
  for (std::size_t j = 0; j < alts.size(); ++j) {
    if (!of[j] || groups[*of[j]].size() < 2) {
      next.push_back(alts[j]);
      continue;
    }
    const auto& members = groups[*of[j]];
    if (members.front() != j) continue;
    std::vector<Expr> lefts;
    lefts.reserve(members.size());
    for (std::size_t m : members) {
      const auto* x = peel(alts[m]).as<expr::Exclude>();
      if (x == nullptr) {
        base::fail_internal_invariant(
            "internal error: entered unreachable code: repeated exclusion group contains a non-exclusion arm");
      }
      lefts.push_back(*x->expr);
    }
    next.push_back(Expr::exclude(Expr::choice(std::move(lefts)), *keys[j]));
  }
  if (next.size() == 1) return std::move(next[0]);
  return Expr::choice(std::move(next));
}

// ----- intersections of bounded repeats -----

struct RepeatView {
  const Expr* body;
  std::uint64_t min;
  std::uint64_t max;
};

std::optional<RepeatView> bounded_repeat(const Expr& e) {
  const auto* r = peel(e).as<expr::Repeat>();
  if (r == nullptr || !r->max) return std::nullopt;
  return RepeatView{&*r->expr, r->min, *r->max};
}

// Whether the base's start state reads the suffix's first byte into a state
// that can still accept: then the suffix could begin another repetition.
bool suffix_can_restart_body(const DFA& base, const std::vector<bool>& productive,
                             const std::vector<std::uint8_t>& suffix) {
  if (base.num_states() == 0 || suffix.empty()) return false;
  const auto target = base.step(0, suffix[0]);
  return target && *target < productive.size() && productive[*target];
}

std::optional<Expr> same_body_delimited_literal_repeat_intersection(const Expr& a, const Expr& b) {
  auto sa = delimited_literal_repeat_shape(a);
  if (!sa) return std::nullopt;
  auto sb = delimited_literal_repeat_shape(b);
  if (!sb) return std::nullopt;
  if (sa->max < kLargeRepeatBound && sb->max < kLargeRepeatBound) return std::nullopt;
  if (sa->prefix != sb->prefix) return std::nullopt;
  if (!(peel(sa->body) == peel(sb->body))) return std::nullopt;
  if (expression_contains_large_bounded_repeat(sa->body)) return std::nullopt;
  const auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(sa->body);
  if (!base) return std::nullopt;
  const std::vector<bool> productive = productive_dfa_states(**base);
  if (suffix_can_restart_body(**base, productive, sa->suffix) ||
      suffix_can_restart_body(**base, productive, sb->suffix)) {
    return std::nullopt;
  }
  const std::uint64_t m = std::max(sa->min, sb->min);
  const std::uint64_t k = std::min(sa->max, sb->max);
  if (k < m || sa->suffix != sb->suffix) return empty_language();
  const unsigned __int128 affix = static_cast<unsigned __int128>(sa->prefix.size()) + sa->suffix.size();
  bool applies = false;
  if (k == 0) {
    applies = true;
  } else if (k < kLargeRepeatBound) {
    const unsigned __int128 kk = k;
    const unsigned __int128 states = (kk + 1) * (*base)->num_states() + affix;
    const unsigned __int128 transitions = kk * (*base)->transition_count() + kk + 1 + affix;
    applies = states <= kRewriteStateLimit && transitions <= kRewriteTransitionLimit;
  } else {
    applies = m == 0;
  }
  if (!applies) return std::nullopt;
  std::vector<Expr> parts;
  if (!sa->prefix.empty()) parts.push_back(Expr::u8seq(sa->prefix));
  if (k > 0) parts.push_back(Expr::repeat(sa->body, m, k));
  parts.push_back(Expr::u8seq(sa->suffix));
  return seq_from_parts(std::move(parts));
}

std::optional<Expr> unit_class_repeat_intersection(const Expr& a, const Expr& b) {
  const auto ra = bounded_repeat(a);
  const auto rb = bounded_repeat(b);
  if (!ra || !rb) return std::nullopt;
  const auto x = exact_unit_byte_language(*ra->body);
  if (!x) return std::nullopt;
  const auto y = exact_unit_byte_language(*rb->body);
  if (!y) return std::nullopt;
  const std::uint64_t m = std::max(ra->min, rb->min);
  const std::uint64_t k = std::min(ra->max, rb->max);
  if (k < m) return empty_language();
  const U8Set both = x->intersection(*y);
  if (!both.is_empty()) return Expr::repeat(Expr::u8class(both), m, k);
  return m == 0 ? Expr::epsilon() : empty_language();
}

std::optional<Expr> same_body_large_repeat_intersection(const Expr& a, const Expr& b) {
  const auto ra = bounded_repeat(a);
  const auto rb = bounded_repeat(b);
  if (!ra || !rb) return std::nullopt;
  if (ra->min == 0 && rb->min == 0) return std::nullopt;
  if (ra->max < kLargeRepeatBound && rb->max < kLargeRepeatBound) return std::nullopt;
  if (!(peel(*ra->body) == peel(*rb->body))) return std::nullopt;
  if (expression_contains_large_bounded_repeat(*ra->body)) return std::nullopt;
  if (!cached_direct_bounded_repeat_base_dfa_unconditionally(*ra->body)) return std::nullopt;
  const std::uint64_t m = std::max(ra->min, rb->min);
  const std::uint64_t k = std::min(ra->max, rb->max);
  if (k < m) return empty_language();
  return Expr::repeat(*ra->body, m, k);
}

Expr factor_intersection(Expr a, Expr b) {
  if (auto r = same_body_delimited_literal_repeat_intersection(a, b)) return std::move(*r);
  if (auto r = unit_class_repeat_intersection(a, b)) return std::move(*r);
  if (auto r = same_body_large_repeat_intersection(a, b)) return std::move(*r);
  return Expr::intersect(std::move(a), std::move(b));
}

}  // namespace

Expr seq_from_parts(std::vector<Expr> parts) {
  if (parts.empty()) return Expr::epsilon();
  if (parts.size() == 1) return std::move(parts[0]);
  return Expr::seq(std::move(parts));
}

std::optional<DelimitedLiteralRepeatShape> delimited_literal_repeat_shape(const Expr& expr) {
  const auto* s = peel(expr).as<expr::Seq>();
  if (s == nullptr) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < s->items.size(); ++i) {
    const auto* r = peel(s->items[i]).as<expr::Repeat>();
    if (r == nullptr || !r->max) continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at) return std::nullopt;
  const std::span<const Expr> items(s->items);
  auto prefix = literal_bytes(items.subspan(0, *at));
  if (!prefix) return std::nullopt;
  auto suffix = literal_bytes(items.subspan(*at + 1));
  if (!suffix || suffix->empty()) return std::nullopt;
  const auto* r = peel(s->items[*at]).as<expr::Repeat>();
  return DelimitedLiteralRepeatShape{std::move(*prefix), std::move(*suffix), *r->expr, r->min, *r->max};
}

Expr factor_choice_of_factored(std::vector<Expr> alts) {
  // Large plain literal choices go whole to the literal-choice compiler.
  if (alts.size() > kLiteralChoiceFactorLimit && all_plain_literals(alts)) return Expr::choice(std::move(alts));
  // A single alternative is itself; no alternative is the empty choice.
  if (alts.size() == 1) return std::move(alts[0]);
  if (alts.empty()) return Expr::choice({});
  // Non-empty literals that all start with one byte share that byte.
  {
    const auto* first = peel(alts[0]).as<expr::U8Seq>();
    const bool common = first != nullptr && !first->bytes.empty() &&
                        std::all_of(alts.begin(), alts.end(), [&](const Expr& a) {
                          const auto* lit = peel(a).as<expr::U8Seq>();
                          return lit != nullptr && !lit->bytes.empty() && lit->bytes[0] == first->bytes[0];
                        });
    if (common) {
      const std::uint8_t c = first->bytes[0];
      std::vector<Expr> rest;
      rest.reserve(alts.size());
      for (const Expr& a : alts) {
        const auto& bytes = peel(a).as<expr::U8Seq>()->bytes;
        rest.push_back(bytes.size() == 1 ? Expr::epsilon()
                                         : Expr::u8seq(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end())));
      }
      return seq_from_parts({Expr::u8seq({c}), factor_choice_of_factored(std::move(rest))});
    }
  }
  // A part common to every alternative, first or last, is taken out once.
  for (const bool first : {true, false}) {
    std::optional<Expr> part = first ? first_part(alts[0]) : last_part(alts[0]);
    if (!part) continue;
    const bool common = std::all_of(alts.begin() + 1, alts.end(), [&](const Expr& a) {
      auto p = first ? first_part(a) : last_part(a);
      return p && *p == *part;
    });
    if (!common) continue;
    std::vector<Expr> rest;
    rest.reserve(alts.size());
    for (const Expr& a : alts) rest.push_back(without_end_part(a, first));
    Expr inner = factor_choice_of_factored(std::move(rest));
    if (first) return Expr::seq({std::move(*part), std::move(inner)});
    return seq_from_parts({std::move(inner), std::move(*part)});
  }
  // Exclusions of one expression are merged into one exclusion.
  if (auto merged = merge_common_exclusions(alts)) return std::move(*merged);
  // A part shared by some (not all) alternatives, first then last.
  if (auto merged = merge_partial_common_part(alts, true)) return std::move(*merged);
  if (auto merged = merge_partial_common_part(alts, false)) return std::move(*merged);
  // Nothing to share: the choice as it stands.
  return Expr::choice(std::move(alts));
}

Expr factor_regex_expr_impl(const Expr& e, const SharedFactorCache* cache) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
    case Expr::Kind::U8Class:
    case Expr::Kind::Dfa:
    case Expr::Kind::Epsilon:
      return e;
    case Expr::Kind::Seq: {
      std::vector<Expr> parts;
      for (const Expr& item : e.as<expr::Seq>()->items) {
        Expr f = factor_regex_expr_impl(item, cache);
        if (auto* s = std::get_if<expr::Seq>(&f.variant_mut())) {
          for (Expr& x : s->items) parts.push_back(std::move(x));
        } else if (f.kind() != Expr::Kind::Epsilon) {
          parts.push_back(std::move(f));
        }
      }
      return seq_from_parts(std::move(parts));
    }
    case Expr::Kind::Choice: {
      const auto& items = e.as<expr::Choice>()->items;
      if (items.size() > kLiteralChoiceFactorLimit && all_plain_literals(items)) return e;
      std::vector<Expr> alts;
      alts.reserve(items.size());
      for (const Expr& item : items) alts.push_back(factor_regex_expr_impl(item, cache));
      return factor_choice_of_factored(std::move(alts));
    }
    case Expr::Kind::Exclude: {
      const auto* x = e.as<expr::Exclude>();
      return Expr::exclude(factor_regex_expr_impl(*x->expr, cache), factor_regex_expr_impl(*x->exclude, cache));
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      return Expr::repeat(factor_regex_expr_impl(*r->expr, cache), r->min, r->max);
    }
    case Expr::Kind::Shared: {
      const auto& node = e.as<expr::Shared>()->node;
      if (cache != nullptr && !cache->empty()) {
        if (auto it = cache->find(node.get()); it != cache->end()) return it->second;
      }
      return factor_regex_expr_impl(node->expr, cache);
    }
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return factor_intersection(factor_regex_expr_impl(*x->expr, cache),
                                 factor_regex_expr_impl(*x->intersect, cache));
    }
  }
  return e;
}

Expr factor_regex_expr(const Expr& expr) { return factor_regex_expr_impl(expr, nullptr); }

Expr factor_regex_expr_with_shared_cache(const Expr& expr, const SharedFactorCache& cache) {
  return factor_regex_expr_impl(expr, &cache);
}

}  // namespace kestrix::lexer
