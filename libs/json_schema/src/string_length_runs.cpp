// Pattern-free strings from their length keywords, assembled from shared
// character-run terminals.
//
// What it computes: the expression of one whole JSON string (quotes
// included) whose decoded length lies in [minLength, maxLength]. Short bounds
// become one terminal holding both quotes; long ones are cut into runs of at
// most P = max(chunk, 1) characters that the grammar repeats, so no lexer
// terminal ever repeats the character class more than P times (a terminal
// of 10,000 characters would otherwise unroll into 10,000 lexer states).
//
// Cost: every run terminal is registered once per lowerer and key (seven
// caches below) and referred to by name afterwards; one document with the
// same maxLength in a hundred properties still has one terminal per length.
// Only the "json_string_bounded_split" nonterminal is registered per use.
//
// Tricky: the split forms must give every length exactly one way through
// where the text asks for it (the up-to-close split picks "fewer than qP" or
// "at least qP" by its first alternative), or the parser would carry two
// equal stacks through every long string.
#include <fmt/format.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

using grammar::Quantifier;

GrammarExpr quote() { return lit("\""); }

GrammarExpr chars(Quantifier q) { return GrammarExpr::quantified(r(std::string(kJsonStringChar)), q); }

GrammarExpr repeated(GrammarExpr e, std::uint64_t lo, std::optional<std::uint64_t> hi) {
  return GrammarExpr::quantified(std::move(e), Quantifier::range(lo, hi));
}

// Looks `key` up in `cache`; on a miss takes a fresh name from `base`,
// builds the body (which may register smaller runs first) and registers it.
template <class Key, class Build>
GrammarExpr cached_run(Lowerer& lw, std::map<Key, std::string>& cache, const Key& key, std::string base,
                       Build build) {
  if (auto it = cache.find(key); it != cache.end()) return r(it->second);
  GrammarExpr body = build();
  std::string name = lw.fresh_rule_name(base);
  lw.add_terminal_rule(name, std::move(body));
  cache.emplace(key, name);
  return r(std::move(name));
}

}  // namespace

std::uint64_t Lowerer::string_chunk_size() const { return std::max<std::uint64_t>(config.string_repeat_chunk, 1); }

std::uint64_t Lowerer::small_string_threshold() const {
  return std::max<std::uint64_t>(config.terminalize_bounded_string_max, 64);
}

GrammarExpr Lowerer::string_char_exact_ref(std::uint64_t n) {
  if (n == 0) return GrammarExpr::epsilon();
  return cached_run(*this, string_char_exact_rules, n, fmt::format("json_string_char_exact_{}", n),
                    [&] { return chars(Quantifier::range(n, n)); });
}

GrammarExpr Lowerer::string_char_upto_ref(std::uint64_t n) {
  if (n == 0) return GrammarExpr::epsilon();
  return cached_run(*this, string_char_upto_rules, n, fmt::format("json_string_char_upto_{}", n),
                    [&] { return chars(Quantifier::range(0, n)); });
}

GrammarExpr Lowerer::string_char_upto_close_ref(std::uint64_t n) {
  if (n == 0) return quote();
  return cached_run(*this, string_char_upto_close_rules, n, fmt::format("json_string_char_upto_close_{}", n),
                    [&] { return seq({string_char_upto_ref(n), quote()}); });
}

GrammarExpr Lowerer::string_char_exact_open_ref(std::uint64_t n) {
  return cached_run(*this, string_char_exact_open_rules, n, fmt::format("json_string_char_exact_open_{}", n),
                    [&] { return seq({quote(), string_char_exact_ref(n)}); });
}

GrammarExpr Lowerer::string_char_unbounded_ref(std::uint64_t min, bool open, bool close) {
  const std::uint64_t kind = (open ? 1 : 0) | (close ? 2 : 0);
  static constexpr std::string_view kWords[] = {"body", "open", "close", "wrapped"};
  return cached_run(*this, string_char_unbounded_rules, std::pair{min, kind},
                    fmt::format("json_string_char_unbounded_{}_{}", min, kWords[kind]), [&] {
                      std::vector<GrammarExpr> parts;
                      if (open) parts.push_back(quote());
                      parts.push_back(chars(Quantifier::range(min, std::nullopt)));
                      if (close) parts.push_back(quote());
                      return seq(std::move(parts));
                    });
}

GrammarExpr Lowerer::string_char_upto_wrapped_ref(std::uint64_t n) {
  return cached_run(*this, string_expr_rules, n, fmt::format("json_string_char_upto_wrapped_{}", n),
                    [&] { return seq({quote(), string_char_upto_ref(n), quote()}); });
}

GrammarExpr Lowerer::string_char_bounded_wrapped_ref(std::uint64_t min, std::uint64_t max) {
  return cached_run(*this, string_expr_pair_rules, std::pair{min, max},
                    fmt::format("json_string_char_bounded_wrapped_{}_{}", min, max),
                    [&] { return seq({quote(), chars(Quantifier::range(min, max)), quote()}); });
}

GrammarExpr Lowerer::split_string_exact_expr(std::uint64_t n) {
  const std::uint64_t p = string_chunk_size();
  if (p >= n) return string_char_exact_ref(n);
  const std::uint64_t q = n / p;
  const std::uint64_t rem = n % p;
  GrammarExpr chunks = repeated(string_char_exact_ref(p), q, q);
  if (rem == 0) return chunks;
  return seq({std::move(chunks), string_char_exact_ref(rem)});
}

GrammarExpr Lowerer::repeat_exact_string_char(std::uint64_t n) {
  if (n == 0) return GrammarExpr::epsilon();
  const std::uint64_t p = string_chunk_size();
  if (p >= n) return string_char_exact_ref(n);
  std::vector<GrammarExpr> parts;
  for (std::uint64_t left = n; left > 0;) {
    const std::uint64_t take = std::min(p, left);
    parts.push_back(string_char_exact_ref(take));
    left -= take;
  }
  return seq(std::move(parts));
}

GrammarExpr Lowerer::split_string_exact_open_expr(std::uint64_t n) {
  const std::uint64_t p = string_chunk_size();
  if (p >= n) return string_char_exact_open_ref(n);
  const std::uint64_t q = n / p;
  const std::uint64_t rem = n % p;
  std::vector<GrammarExpr> parts;
  parts.push_back(string_char_exact_open_ref(p));
  if (q >= 2) parts.push_back(repeated(string_char_exact_ref(p), q - 1, q - 1));
  if (rem > 0) parts.push_back(string_char_exact_ref(rem));
  return seq(std::move(parts));
}

GrammarExpr Lowerer::split_string_upto_close_expr(std::uint64_t n) {
  const std::uint64_t p = string_chunk_size();
  if (p >= n) return string_char_upto_close_ref(n);
  const std::uint64_t q = n / p;
  const std::uint64_t rem = n % p;
  GrammarExpr e = string_char_exact_ref(p);
  // (a) fewer than qP characters: up to q-1 whole chunks and at most P-1
  // more; (b) qP to n: exactly q chunks and up to the remainder.
  GrammarExpr below = seq({repeated(e, 0, q == 0 ? 0 : q - 1), string_char_upto_close_ref(p - 1)});
  GrammarExpr above = seq({repeated(e, q, q), string_char_upto_close_ref(rem)});
  return choice({std::move(below), std::move(above)});
}

GrammarExpr Lowerer::lower_string_expr(const StringSchema& string) {
  const std::uint64_t min = string.min_length;
  const std::optional<std::uint64_t> max = string.max_length;
  if (max && *max < min) return choice({});
  const std::uint64_t p = string_chunk_size();
  if (!max) {
    if (min == 0) return r(std::string(kJsonString));
    const bool open = config.value_merge_open;
    const bool close = config.value_merge_close;
    std::vector<GrammarExpr> parts;
    if (min <= p) {
      if (!open) parts.push_back(quote());
      parts.push_back(string_char_unbounded_ref(min, open, close));
      if (!close) parts.push_back(quote());
      return seq(std::move(parts));
    }
    if (open) {
      parts.push_back(split_string_exact_open_expr(min));
    } else {
      parts.push_back(quote());
      parts.push_back(split_string_exact_expr(min));
    }
    if (close) {
      parts.push_back(string_char_unbounded_ref(0, false, true));
    } else {
      parts.push_back(GrammarExpr::quantified(string_char_unbounded_ref(1, false, false), Quantifier::optional()));
      parts.push_back(quote());
    }
    return seq(std::move(parts));
  }

  const std::uint64_t hi = *max;
  if (config.runtime_shared_pattern_values) {
    if (!string.format) return lower_lazy_ordinary_bounded_string_terminal_expr(string);
    return string_char_bounded_wrapped_ref(min, hi);
  }
  const std::uint64_t c = config.string_repeat_chunk;
  if (hi <= small_string_threshold() || (min <= p && c >= hi)) return string_char_bounded_wrapped_ref(min, hi);

  GrammarExpr out;
  if (min == 0 && p < hi && (hi >= 10000 || hi / p >= 3)) {
    const std::uint64_t q = hi / p;
    const std::uint64_t rem = hi % p;
    std::vector<GrammarExpr> alts;
    alts.push_back(string_char_upto_wrapped_ref(p));
    alts.push_back(seq({string_char_exact_open_ref(p), repeated(string_char_exact_ref(p), 0, q < 2 ? 0 : q - 2),
                        string_char_upto_close_ref(p)}));
    if (rem > 0) {
      alts.push_back(
          seq({string_char_exact_open_ref(p), repeated(string_char_exact_ref(p), q - 1, q - 1),
               string_char_upto_close_ref(rem)}));
    }
    out = choice(std::move(alts));
  } else if (min == hi) {
    out = seq({split_string_exact_open_expr(min), quote()});
  } else if (min == 0) {
    out = seq({quote(), split_string_upto_close_expr(hi)});
  } else {
    out = seq({split_string_exact_open_expr(min), split_string_upto_close_expr(hi - min)});
  }
  if (hi > 9999 || hi / p > 2) {
    std::string name = fresh_rule_name("json_string_bounded_split");
    add_nonterminal_rule(name, std::move(out));
    return r(std::move(name));
  }
  return out;
}

}  // namespace kestrix::json_schema
