// The pattern tree's value operations: canonical classes, complements,
// structural equality and the names of assertions.
#include <algorithm>

#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {
namespace {

std::vector<PatternRange> normalise(std::vector<PatternRange> r) {
  std::sort(r.begin(), r.end(), [](const PatternRange& a, const PatternRange& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  std::vector<PatternRange> out;
  for (const PatternRange& x : r) {
    if (x.hi < x.lo) continue;
    if (!out.empty() && x.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

}  // namespace

PatternClass PatternClass::unicode(std::vector<PatternRange> ranges) {
  for (auto& r : ranges) r.hi = std::min<std::uint32_t>(r.hi, 0x10FFFF);
  return PatternClass{Kind::Unicode, normalise(std::move(ranges))};
}

PatternClass PatternClass::bytes(std::vector<PatternRange> ranges) {
  for (auto& r : ranges) r.hi = std::min<std::uint32_t>(r.hi, 0xFF);
  return PatternClass{Kind::Bytes, normalise(std::move(ranges))};
}

bool PatternClass::contains(std::uint32_t c) const {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](std::uint32_t v, const PatternRange& r) { return v < r.lo; });
  if (it == ranges.begin()) return false;
  --it;
  return c <= it->hi;
}

PatternClass PatternClass::negated() const {
  const std::uint32_t top = kind == Kind::Unicode ? 0x10FFFF : 0xFF;
  std::vector<PatternRange> out;
  std::uint32_t next = 0;
  bool done = false;
  for (const PatternRange& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    if (r.hi >= top) {
      done = true;
      break;
    }
    next = r.hi + 1;
  }
  if (!done) out.push_back({next, top});
  return PatternClass{kind, std::move(out)};
}

bool is_start_assertion(PatternAssertion a) {
  return a == PatternAssertion::StartText || a == PatternAssertion::StartLine || a == PatternAssertion::StartLineCrlf;
}

bool is_end_assertion(PatternAssertion a) {
  return a == PatternAssertion::EndText || a == PatternAssertion::EndLine || a == PatternAssertion::EndLineCrlf;
}

std::string_view pattern_assertion_name(PatternAssertion a) {
  switch (a) {
    case PatternAssertion::StartText: return "start of text";
    case PatternAssertion::EndText: return "end of text";
    case PatternAssertion::StartLine: return "start of line";
    case PatternAssertion::EndLine: return "end of line";
    case PatternAssertion::StartLineCrlf: return "start of line (CRLF)";
    case PatternAssertion::EndLineCrlf: return "end of line (CRLF)";
    case PatternAssertion::WordBoundary: return "word boundary";
    case PatternAssertion::NotWordBoundary: return "not a word boundary";
  }
  return "assertion";
}

PatternNode PatternNode::repetition(PatternNode inner, std::uint32_t min, std::optional<std::uint32_t> max,
                                    bool greedy) {
  return pn::Repetition{min, max, greedy, grammar::Box<PatternNode>(std::move(inner))};
}

PatternNode PatternNode::capture(PatternNode inner, std::uint32_t index, std::optional<std::string> name) {
  return pn::Capture{index, std::move(name), grammar::Box<PatternNode>(std::move(inner))};
}

namespace {

bool box_equal(const grammar::Box<PatternNode>& a, const grammar::Box<PatternNode>& b) {
  if (!a.get() || !b.get()) return a.get() == b.get();
  return *a == *b;
}

}  // namespace

bool operator==(const PatternNode& a, const PatternNode& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, pn::Repetition>) {
          return x.min == y.min && x.max == y.max && x.greedy == y.greedy && box_equal(x.inner, y.inner);
        } else if constexpr (std::is_same_v<T, pn::Capture>) {
          return x.index == y.index && x.name == y.name && box_equal(x.inner, y.inner);
        } else if constexpr (std::is_same_v<T, pn::Concat> || std::is_same_v<T, pn::Alternation>) {
          return x.items == y.items;
        } else {
          return x == y;
        }
      },
      a.v_);
}

}  // namespace kestrix::json_schema
