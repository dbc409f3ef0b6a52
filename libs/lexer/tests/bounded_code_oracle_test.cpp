// The bounded-code intersection oracle against brute force on small
// patterns: its steps accept exactly the terminal's language (checked
// against the materialised intersection), and its liveness answer equals
// exhaustive reachability over the (finite) coordinate space, with and
// without the boundary table.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code_oracle.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

std::string key(const BoundedCodeOracleCoordinate& c) {
  std::string out = std::to_string(c.pattern_state) + "/" + std::to_string(c.envelope.index()) + "/";
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, BoundedCodeBody>) {
          out += std::to_string(e.completed) + "," + std::to_string(e.body_state);
        } else if constexpr (!std::is_same_v<T, BoundedCodeDone>) {
          out += std::to_string(e.next);
        }
      },
      c.envelope);
  return out;
}

struct Case {
  const char* name;
  const char* code;     // the bounded code, e.g. "\"[ab]{0,7}\""
  const char* pattern;  // the other operand
  std::string alphabet;
};

TEST(BoundedCodeOracle, StepsAndLivenessAgreeWithBruteForce) {
  const Case cases[] = {
      {"string_with_pattern", "\"[ab]{0,7}\"", "\"a*b?a*\"", "ab\"c"},
      {"minimum_and_escape", "\"([ab]|\\\\b){2,5}\"", "\"[^\\\\]*(\\\\b[^\\\\]*)?\"", "ab\\\""},
      {"any_string", "<(xy|z){1,6}>", "<(xy|z)*>", "xyz<>"},
      {"max_zero", "'(a){0,0}'", "'.*'", "a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Expr e = Expr::intersect(parse_regex(c.code, false), parse_regex(c.pattern, false));
    auto oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(e, false);
    ASSERT_TRUE(oracle);
    // Language: every string up to a length, against the materialised DFA.
    const DFA phys = testing::product_dfa({{c.code, std::nullopt, c.pattern}});
    for (const auto& s : testing::all_strings(7, c.alphabet)) {
      std::optional<BoundedCodeOracleCoordinate> at = BoundedCodeOracleCoordinate{};
      for (char ch : s) {
        if (at) at = oracle->step_coordinate(*at, static_cast<std::uint8_t>(ch));
      }
      std::optional<std::uint32_t> q = 0;
      for (char ch : s) {
        if (q) q = phys.step(*q, static_cast<std::uint8_t>(ch));
      }
      const bool want = q && !phys.states()[*q].finalizers.is_zero();
      EXPECT_EQ(at && oracle->coordinate_accepting(*at), want) << s;
    }
    // Liveness: the coordinate space is finite; reachability of an accepting
    // coordinate by breadth-first search over every byte.
    std::map<std::string, BoundedCodeOracleCoordinate> all;
    std::map<std::string, std::vector<std::string>> succ;
    std::deque<BoundedCodeOracleCoordinate> queue{BoundedCodeOracleCoordinate{}};
    all.emplace(key(queue.front()), queue.front());
    while (!queue.empty()) {
      const auto cur = queue.front();
      queue.pop_front();
      for (unsigned b = 0; b < 256; ++b) {
        const auto n = oracle->step_coordinate(cur, static_cast<std::uint8_t>(b));
        if (!n) continue;
        succ[key(cur)].push_back(key(*n));
        if (all.emplace(key(*n), *n).second) queue.push_back(*n);
      }
    }
    std::set<std::string> live;
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [k, coord] : all) {
        if (live.count(k)) continue;
        for (const auto& n : succ[k]) {
          if (live.count(n) || oracle->coordinate_accepting(all.at(n))) {
            live.insert(k);
            changed = true;
            break;
          }
        }
      }
    }
    const auto table = oracle->body_boundary_future_sets();
    ASSERT_TRUE(table);
    for (const auto& [k, coord] : all) {
      EXPECT_EQ(oracle->has_future(coord), live.count(k) == 1) << k;
      EXPECT_EQ(oracle->has_future_with_boundary_table(coord, *table), live.count(k) == 1) << k;
      EXPECT_EQ(oracle->has_future_for_slice_proof(coord, nullptr), live.count(k) == 1) << k;
    }
  }
}

TEST(BoundedCodeOracle, ConstructionRefusalsAndLimits) {
  const auto build = [](const Expr& e) { return BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(e, false); };
  // Not an intersection, no envelope, a nullable or non-prefix-free body, a
  // body whose start steps on the first suffix byte, a giant elsewhere.
  EXPECT_FALSE(build(parse_regex("\"a{0,9}\"", false)));
  EXPECT_FALSE(build(Expr::intersect(parse_regex("a*", false), parse_regex("b*", false))));
  EXPECT_FALSE(build(Expr::intersect(parse_regex("\"(a?){0,9}\"", false), parse_regex("\".*\"", false))));
  EXPECT_FALSE(build(Expr::intersect(parse_regex("\"(a|ab){0,9}\"", false), parse_regex("\".*\"", false))));
  EXPECT_FALSE(build(Expr::intersect(parse_regex("\"[a\"]{0,9}\"", false), parse_regex("\".*\"", false))));
  EXPECT_FALSE(build(Expr::intersect(parse_regex("\"a{0,9}\"", false), parse_regex("\"b{0,5000}\"", false))));
  // A JSON-like string of up to 100,000 characters: a few powers, no giant DFA.
  auto big = build(Expr::intersect(parse_regex("\"[a-z]*\"", false), parse_regex("\"[a-z]{0,100000}\"", false)));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->exact_powers().size(), 17u);  // bit length of 100001
  EXPECT_EQ(big->prefix_sums().size(), 17u);
  EXPECT_FALSE(big->body_boundary_future_sets());
  BoundedCodeOracleCoordinate c{};
  c = *big->step_coordinate(c, '"');
  for (int i = 0; i < 1000; ++i) c = *big->step_coordinate(c, 'q');
  EXPECT_TRUE(big->has_future(c));
  EXPECT_TRUE(big->step_coordinate(c, '"').has_value());
  // At the maximum only the closing quote remains.
  BoundedCodeOracleCoordinate at_max{c.pattern_state, BoundedCodeBody{100000, 0}};
  EXPECT_TRUE(big->has_future(at_max));
  EXPECT_FALSE(big->step_coordinate(at_max, 'q'));
  // Canonical oracles of equal languages have equal DFAs.
  const auto a = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      Expr::intersect(parse_regex("\"[ab]{0,9}\"", false), parse_regex("\"(a|b)*a\"", false)), true);
  const auto b = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      Expr::intersect(parse_regex("\"[ba]{0,9}\"", false), parse_regex("\"(b|a)*a\"", false)), true);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->pattern() == b->pattern());
  EXPECT_TRUE(a->body() == b->body());
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

BoundedCodeIntersectionOracle small_oracle() {
  return *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      Expr::intersect(parse_regex("\"([ab]|\\\\b){0,9}\"", false), parse_regex("\"a*(b|\\\\b)?a*\"", false)), false);
}

// Every coordinate reachable from the root (breadth first over `alphabet`).
std::vector<BoundedCodeOracleCoordinate> coordinates(const BoundedCodeIntersectionOracle& o, std::string_view alphabet) {
  std::vector<BoundedCodeOracleCoordinate> out{BoundedCodeOracleCoordinate{}};
  for (std::size_t i = 0; i < out.size() && out.size() < 400; ++i) {
    for (char ch : alphabet) {
      if (const auto n = o.step_coordinate(out[i], static_cast<std::uint8_t>(ch))) {
        if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
      }
    }
  }
  return out;
}

TEST(BoundedCodeOracleWire, RoundTripsInBothFormsAndAnswersTheSame) {
  auto o = small_oracle();
  const auto sparse = o.serialized_sparse_wire();
  ASSERT_GE(sparse.size(), 4u);
  EXPECT_EQ(std::string(sparse.begin(), sparse.begin() + 4), "BCO2");
  for (const auto& bytes : {sparse, o.serialized_dense_wire()}) {
    auto back = BoundedCodeIntersectionOracle::from_wire_bytes(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    auto& b = back.value();
    EXPECT_TRUE(b.pattern() == o.pattern());
    EXPECT_EQ(b.serialized_sparse_wire(), sparse);
    for (const auto& c : coordinates(o, "ab\\\"")) {
      EXPECT_EQ(b.step_coordinate(c, 'a'), o.step_coordinate(c, 'a'));
      EXPECT_EQ(b.has_future(c), o.has_future(c));
    }
  }
  // The first three bytes of the magic are not the current form.
  EXPECT_FALSE(BoundedCodeIntersectionOracle::from_wire_bytes(std::span(sparse).first(3)).ok());
}

TEST(BoundedCodeOracleWire, RefusesInvalidForms) {
  auto o = small_oracle();
  const auto dense = o.serialized_dense_wire();
  // min above max: patch the two u64 fields in place (their offset follows
  // from the records before them).
  {
    auto bytes = o.serialized_sparse_wire();
    const std::size_t at = 4 + o.pattern().to_record_bytes().value().size() + o.body().to_record_bytes().value().size() +
                           8 + o.body().num_states() + 8 + o.prefix().size() + 8 + o.suffix().size();
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = i == 0 ? 5 : 0;       // min = 5
    for (std::size_t i = 0; i < 8; ++i) bytes[at + 8 + i] = i == 0 ? 3 : 0;   // max = 3
    const auto r = BoundedCodeIntersectionOracle::from_wire_bytes(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid bounded-code oracle form: max is below min");
  }
  // Truncations and a trailing byte are errors of the Serialization kind.
  for (const auto& bytes : {o.serialized_sparse_wire(), dense}) {
    for (std::size_t cut = 0; cut + 1 < bytes.size(); cut += 7) {
      const auto r = BoundedCodeIntersectionOracle::from_wire_bytes(std::span(bytes).first(cut));
      ASSERT_FALSE(r.ok()) << cut;
      EXPECT_EQ(r.error().kind(), base::ErrorKind::Serialization);
    }
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(BoundedCodeIntersectionOracle::from_wire_bytes(longer).ok());
  }
  // Random mutations never crash or stop: either refused, or an oracle
  // whose queries run.
  std::mt19937 rng(111);
  const auto sparse = o.serialized_sparse_wire();
  for (int round = 0; round < 2000; ++round) {
    auto b = round % 2 ? sparse : dense;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    auto r = BoundedCodeIntersectionOracle::from_wire_bytes(b);
    if (!r.ok()) continue;
    auto& back = r.value();
    for (const auto& c : coordinates(back, "ab\\\"")) (void)back.has_future(c);
  }
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

// A one-byte slice over {a, b}: start 0 -[ab]-> 1 (accepting); everything
// else goes to 2, which is not live.
struct OneByteSlice {
  std::vector<std::uint32_t> classes = std::vector<std::uint32_t>(256, 1);
  std::vector<std::uint32_t> table = {0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> accepting = {0, 1, 0};
  std::vector<std::uint8_t> live = {1, 1, 0};
  OneByteSlice() {
    classes['a'] = classes['b'] = 0;
    table = {1, 2, 2, 2, 2, 2};
  }
  SliceAutomaton view() const { return {0, 2, classes, table, accepting, live}; }
};

BoundedCodeIntersectionOracle oracle_of(const char* code, const char* other) {
  return *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      Expr::intersect(parse_regex(code, false), parse_regex(other, false)), false);
}

TEST(BoundedCodeOracleSlices, RepeatRadii) {
  // The unbounded twin of the code is dropped: the pattern accepts all.
  auto o = oracle_of("\"[ab]{0,20}\"", "\"[ab]*\"");
  ASSERT_EQ(o.pattern().num_states(), 1u);
  const OneByteSlice slice;
  EXPECT_TRUE(o.slice_atom_is_exact_body_code(slice.view()));
  SliceApplicationMemo memo;
  const BoundedCodeOracleCoordinate near_max{0, BoundedCodeBody{17, 0}};
  EXPECT_EQ(o.uniform_slice_repeat_radius(near_max, true, 7, memo, nullptr, slice.view(), 100), 3u);
  EXPECT_EQ(memo.size(), 1u);
  SliceApplicationMemo untouched;
  EXPECT_EQ(o.uniform_slice_repeat_radius(near_max, true, 7, untouched, nullptr, slice.view(), 0), 0u);
  EXPECT_TRUE(untouched.empty());
  EXPECT_EQ(o.uniform_slice_repeat_radius(near_max, false, 7, memo, nullptr, slice.view(), 100), std::nullopt);
  EXPECT_EQ(o.uniform_slice_repeat_radius({0, BoundedCodePrefix{0}}, true, 7, memo, nullptr, slice.view(), 100),
            std::nullopt);
  const auto table = o.body_boundary_future_sets();
  ASSERT_TRUE(table);
  EXPECT_EQ(o.uniform_slice_repeat_radius({0, BoundedCodeBody{2, 0}}, true, 7, memo, &*table, slice.view(), 100), 18u);
  EXPECT_EQ(o.invariant_body_repeat_radius({0, BoundedCodeBody{5, 0}}, true, true, 1000), 15u);
  EXPECT_EQ(o.invariant_body_repeat_radius({0, BoundedCodeBody{5, 0}}, true, false, 1000), std::nullopt);

  // A slice that accepts after one byte of a two-byte code cannot apply.
  auto two = oracle_of("\"(ab){0,20}\"", "\"(ab)*\"");
  EXPECT_FALSE(two.slice_atom_is_exact_body_code(slice.view()));
  SliceApplicationMemo memo2;
  EXPECT_EQ(two.uniform_slice_repeat_radius({0, BoundedCodeBody{0, 0}}, true, 1, memo2, nullptr, slice.view(), 9), 0u);
  ASSERT_EQ(memo2.size(), 1u);
  EXPECT_FALSE(memo2.begin()->second.has_value());
  EXPECT_EQ(two.uniform_slice_repeat_radius({0, BoundedCodeBody{0, 1}}, true, 1, memo2, nullptr, slice.view(), 9),
            std::nullopt);

  // Whole codes move this pattern from its state after the quote: no invariant.
  auto moving = oracle_of("\"[ab]{0,20}\"", "\"a[ab]*\"");
  const auto after_quote = moving.step_coordinate(BoundedCodeOracleCoordinate{}, '"');
  ASSERT_TRUE(after_quote);
  EXPECT_EQ(moving.invariant_body_repeat_radius(*after_quote, true, true, 1000), std::nullopt);

  // Malformed slices are not exact body codes.
  OneByteSlice bad = slice;
  bad.live.pop_back();
  EXPECT_FALSE(o.slice_atom_is_exact_body_code(bad.view()));
  OneByteSlice short_table = slice;
  short_table.table.pop_back();
  EXPECT_FALSE(o.slice_atom_is_exact_body_code(short_table.view()));
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

// The selection tests of tokenizer assembly: the cheap one is necessary for
// the exact one, and can hold where no oracle results.
TEST(BoundedCodeResidualSelection, CheapTestIsNecessaryForTheExactOne) {
  struct Case {
    const char* name;
    Expr e;
    bool may, supports;
  };
  const auto inter = [](const char* a, const char* b) { return Expr::intersect(parse_regex(a, false), parse_regex(b, false)); };
  const Case cases[] = {
      // The FAST_BUILD lowering of a JSON string with maxLength 32767.
      {"json_string_32767", inter("\"([^\"\\\\]|\\\\[\"\\\\/bfnrt])*\"", "\"([^\"\\\\]|\\\\[\"\\\\/bfnrt]){0,32767}\""), true,
       true},
      {"no_intersection", parse_regex("\"a{0,9000}\"", false), false, false},
      {"body_not_prefix_free", inter("\"(a|ab){0,9}\"", "\".*\""), true, false},
      {"giant_in_the_pattern", inter("\"a{0,9}\"", "\"b{0,5000}\""), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expression_may_support_bounded_code_residual_runtime(c.e), c.may) << c.name;
    EXPECT_EQ(expression_supports_bounded_code_residual_runtime(c.e), c.supports) << c.name;
  }
}

}  // namespace
}  // namespace kestrix::lexer
