// Byte-length bounds and match ends of byte-level terminal expressions.
//
// What: the longest and shortest sentence of an expression, and the set of
// positions where a sentence starting at a given position can end in a short
// input. The repeated single-byte terminal audit uses them to probe whether a
// terminal can swallow a run of one byte.
//
// Cost: the bounds are one walk over the tree (Shared payloads are read
// through, not memoised: the lowering's terminals share little). Match ends
// cost O(size * input^2) for inputs of a few bytes.
//
// Tricky: a repetition whose body can match the empty string has no natural
// iteration bound when its maximum is large. Its current set of positions
// only grows (every position reached stays reachable through an empty
// iteration), so the walk stops at the first iteration that adds nothing
// and appends that fixed set when the minimum count is still reachable;
// the answer equals running all `max` iterations, at a cost bounded by the
// input length. Without this, {0,2^64-1} of an empty-capable body would
// spin for ever.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

using lexer::Expr;
using Ends = std::vector<std::size_t>;
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Expressions nested deeper than this (a Shared link counts as a level) stop
// the measures with the resource-limit error; the lowering's own terminals
// stay far below it, and the walks recurse once per level.
constexpr std::size_t kMaxTerminalMeasureDepth = 1024;

void check_depth(std::size_t depth) {
  if (depth > kMaxTerminalMeasureDepth) {
    base::fail_compilation_resource_limit(
        fmt::format("resource limit exceeded: terminal expression nests deeper than {} levels", kMaxTerminalMeasureDepth));
  }
}

const Expr& through_shared(const Expr& e, std::size_t& depth) {
  const Expr* cur = &e;
  while (const auto* s = cur->as<lexer::expr::Shared>()) {
    check_depth(++depth);
    cur = &s->node->expr;
  }
  return *cur;
}

std::optional<std::uint64_t> max_len(const Expr& e0, std::size_t depth) {
  check_depth(depth);
  const Expr& e = through_shared(e0, depth);
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      return e.as<lexer::expr::U8Seq>()->bytes.size();
    case Expr::Kind::U8Class:
      return 1;
    case Expr::Kind::Dfa:
      return std::nullopt;
    case Expr::Kind::Intersect: {
      const auto& v = *e.as<lexer::expr::Intersect>();
      auto a = max_len(*v.expr, depth + 1);
      auto b = max_len(*v.intersect, depth + 1);
      if (a && b) return std::min(*a, *b);
      return a ? a : b;
    }
    case Expr::Kind::Seq: {
      std::uint64_t sum = 0;
      for (const Expr& item : e.as<lexer::expr::Seq>()->items) {
        auto m = max_len(item, depth + 1);
        if (!m || *m > kSaturated - sum) return std::nullopt;
        sum += *m;
      }
      return sum;
    }
    case Expr::Kind::Choice: {
      std::uint64_t best = 0;
      for (const Expr& item : e.as<lexer::expr::Choice>()->items) {
        auto m = max_len(item, depth + 1);
        if (!m) return std::nullopt;
        best = std::max(best, *m);
      }
      return best;
    }
    case Expr::Kind::Exclude:
      return max_len(*e.as<lexer::expr::Exclude>()->expr, depth + 1);
    case Expr::Kind::Repeat: {
      const auto& v = *e.as<lexer::expr::Repeat>();
      auto body = max_len(*v.expr, depth + 1);
      if (!body) return std::nullopt;
      if (!v.max) return *body == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
      if (*body != 0 && *v.max > kSaturated / *body) return std::nullopt;
      return *body * *v.max;
    }
    case Expr::Kind::Shared:  // read through above
    case Expr::Kind::Epsilon:
      return 0;
  }
  return std::nullopt;
}

std::uint64_t min_len(const Expr& e0, std::size_t depth) {
  check_depth(depth);
  const Expr& e = through_shared(e0, depth);
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      return e.as<lexer::expr::U8Seq>()->bytes.size();
    case Expr::Kind::U8Class:
      return 1;
    case Expr::Kind::Dfa: {
      const auto& dfa = e.as<lexer::expr::Dfa>()->dfa;
      if (!dfa) return 0;
      return dfa->min_match_byte_len().value_or(0);
    }
    case Expr::Kind::Intersect: {
      const auto& v = *e.as<lexer::expr::Intersect>();
      return std::max(min_len(*v.expr, depth + 1), min_len(*v.intersect, depth + 1));
    }
    case Expr::Kind::Seq: {
      std::uint64_t sum = 0;
      for (const Expr& item : e.as<lexer::expr::Seq>()->items) {
        std::uint64_t m = min_len(item, depth + 1);
        sum = m > kSaturated - sum ? kSaturated : sum + m;
      }
      return sum;
    }
    case Expr::Kind::Choice: {
      const auto& items = e.as<lexer::expr::Choice>()->items;
      if (items.empty()) return 0;
      std::uint64_t best = kSaturated;
      for (const Expr& item : items) best = std::min(best, min_len(item, depth + 1));
      return best;
    }
    case Expr::Kind::Exclude:
      return min_len(*e.as<lexer::expr::Exclude>()->expr, depth + 1);
    case Expr::Kind::Repeat: {
      const auto& v = *e.as<lexer::expr::Repeat>();
      std::uint64_t body = min_len(*v.expr, depth + 1);
      if (body != 0 && v.min > kSaturated / body) return kSaturated;
      return body * v.min;
    }
    case Expr::Kind::Shared:
    case Expr::Kind::Epsilon:
      return 0;
  }
  return 0;
}

void sort_unique(Ends& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::optional<Ends> match_ends(const Expr& e, std::string_view in, std::size_t p, std::size_t depth);

// The union of E(x, s) over every s of `from`, sorted and unique.
std::optional<Ends> step_all(const Expr& x, std::string_view in, const Ends& from, std::size_t depth) {
  Ends out;
  for (std::size_t s : from) {
    auto ends = match_ends(x, in, s, depth);
    if (!ends) return std::nullopt;
    out.insert(out.end(), ends->begin(), ends->end());
  }
  sort_unique(out);
  return out;
}

std::optional<Ends> repeat_ends(const lexer::expr::Repeat& v, std::string_view in, std::size_t p, std::size_t depth) {
  const std::uint64_t m = min_len(*v.expr, depth + 1);
  if (m == 0 && !v.max) return std::nullopt;
  std::uint64_t limit;
  if (v.max) {
    limit = *v.max;
  } else {
    const std::uint64_t rest = p > in.size() ? 0 : in.size() - p;
    limit = rest / m;
  }
  Ends result;
  if (v.min == 0) result.push_back(p);
  Ends current{p};
  for (std::uint64_t k = 1; k <= limit; ++k) {
    auto next = step_all(*v.expr, in, current, depth + 1);
    if (!next) return std::nullopt;
    if (next->empty()) break;
    if (*next == current) {
      // Fixed point: every later iteration yields this same set, so the
      // remaining ones add it once when the minimum count is reachable.
      if (v.min <= limit) result.insert(result.end(), next->begin(), next->end());
      break;
    }
    current = std::move(*next);
    if (k >= v.min) result.insert(result.end(), current.begin(), current.end());
  }
  sort_unique(result);
  return result;
}

std::optional<Ends> match_ends(const Expr& e0, std::string_view in, std::size_t p, std::size_t depth) {
  check_depth(depth);
  const Expr& e = through_shared(e0, depth);
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      const auto& bytes = e.as<lexer::expr::U8Seq>()->bytes;
      if (p > in.size() || in.size() - p < bytes.size()) return Ends{};
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<std::uint8_t>(in[p + i]) != bytes[i]) return Ends{};
      }
      return Ends{p + bytes.size()};
    }
    case Expr::Kind::U8Class:
      if (p < in.size() && e.as<lexer::expr::U8Class>()->set.contains(static_cast<std::uint8_t>(in[p]))) {
        return Ends{p + 1};
      }
      return Ends{};
    case Expr::Kind::Dfa:
      return std::nullopt;
    case Expr::Kind::Epsilon:
    case Expr::Kind::Shared:
      return Ends{p};
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude: {
      const bool intersect = e.kind() == Expr::Kind::Intersect;
      const Expr& a = intersect ? *e.as<lexer::expr::Intersect>()->expr : *e.as<lexer::expr::Exclude>()->expr;
      const Expr& b = intersect ? *e.as<lexer::expr::Intersect>()->intersect : *e.as<lexer::expr::Exclude>()->exclude;
      auto ea = match_ends(a, in, p, depth + 1);
      if (!ea) return std::nullopt;
      auto eb = match_ends(b, in, p, depth + 1);
      if (!eb) return std::nullopt;
      Ends out;
      for (std::size_t q : *ea) {
        const bool in_b = std::binary_search(eb->begin(), eb->end(), q);
        if (in_b == intersect) out.push_back(q);
      }
      return out;
    }
    case Expr::Kind::Seq: {
      Ends current{p};
      for (const Expr& item : e.as<lexer::expr::Seq>()->items) {
        auto next = step_all(item, in, current, depth + 1);
        if (!next) return std::nullopt;
        if (next->empty()) return Ends{};
        current = std::move(*next);
      }
      return current;
    }
    case Expr::Kind::Choice: {
      Ends out;
      for (const Expr& item : e.as<lexer::expr::Choice>()->items) {
        auto ends = match_ends(item, in, p, depth + 1);
        if (!ends) return std::nullopt;
        out.insert(out.end(), ends->begin(), ends->end());
      }
      sort_unique(out);
      return out;
    }
    case Expr::Kind::Repeat:
      return repeat_ends(*e.as<lexer::expr::Repeat>(), in, p, depth);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> expr_max_byte_len(const lexer::Expr& expr) { return max_len(expr, 0); }

std::uint64_t expr_min_byte_len(const lexer::Expr& expr) { return min_len(expr, 0); }

std::optional<std::vector<std::size_t>> expr_match_ends_small(const lexer::Expr& expr, std::string_view input,
                                                              std::size_t start) {
  return match_ends(expr, input, start, 0);
}

}  // namespace kestrix::json_schema
