// The finite mask DFA of a bounded-code oracle and the prepared mask
// components built from it, against the oracle itself on every string up to
// a small horizon: a window of counts must answer acceptance and liveness
// exactly as the real coordinates do for reads that short.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <tuple>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code_mask_component.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code_oracle.h"
#include "kestrix/lexer/automata/lexer/virtual/compressed_transition_segment.h"
#include "kestrix/lexer/automata/lexer/virtual/finite_mask.h"
#include "tests/nfa_builder.h"

namespace kestrix::lexer {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

struct Case {
  const char* name;
  const char* code;     // the bounded code
  const char* pattern;  // the other operand
  std::string alphabet;
};

BoundedCodeIntersectionOracle oracle_of(const Case& c, bool canonical = false) {
  auto o = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      Expr::intersect(parse_regex(c.code, false), parse_regex(c.pattern, false)), canonical);
  if (!o) throw std::runtime_error(std::string("no oracle for ") + c.name);
  return std::move(*o);
}

// The finite mask DFA with its class rows written back as byte rows.
DFA expanded(const FiniteMaskDfa& f) {
  DFA d = f.dfa;
  for (std::uint32_t s = 0; s < f.segment.state_count; ++s) {
    d.set_transitions_from_sorted_entries(s, f.segment.expanded_entries(s));
  }
  return d;
}

bool accepting(const DFA& d, std::uint32_t s) { return !d.states()[s].finalizers.is_zero(); }

// Reads every string up to `horizon` from DFA state `s` and from oracle
// coordinate `c` side by side; after each string the two must agree on
// whether it is accepted and whether acceptance is still reachable.
void expect_same_reads(const DFA& d, std::uint32_t s, BoundedCodeIntersectionOracle& o,
                       const BoundedCodeOracleCoordinate& c, std::size_t horizon, const std::string& alphabet) {
  const std::vector<bool> live = d.states_reaching_a_finalizer();
  for (const std::string& w : testing::all_strings(horizon, alphabet)) {
    std::optional<std::uint32_t> q = s;
    std::optional<BoundedCodeOracleCoordinate> at = c;
    for (char ch : w) {
      if (q) q = d.step(*q, static_cast<std::uint8_t>(ch));
      if (at) at = o.step_coordinate(*at, static_cast<std::uint8_t>(ch));
    }
    const bool want_accept = at && o.coordinate_accepting(*at);
    const bool want_live = at && (want_accept || o.has_future(*at));
    ASSERT_EQ(q && accepting(d, *q), want_accept) << "accept after '" << w << "'";
    ASSERT_EQ(q && live[*q], want_live) << "live after '" << w << "'";
  }
}

// Whether the parts of two DFAs reachable from their starts are the same
// automaton up to state names (both minimal, so equal languages).
bool isomorphic_from(const DFA& a, std::uint32_t sa, const DFA& b, std::uint32_t sb) {
  std::map<std::uint32_t, std::uint32_t> fwd, back;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{sa, sb}};
  fwd[sa] = sb;
  back[sb] = sa;
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    if (accepting(a, x) != accepting(b, y)) return false;
    const auto& ra = a.states()[x].transitions.entries;
    const auto& rb = b.states()[y].transitions.entries;
    if (ra.size() != rb.size()) return false;
    for (std::size_t i = 0; i < ra.size(); ++i) {
      if (ra[i].first != rb[i].first) return false;
      const auto [ta, tb] = std::make_pair(ra[i].second, rb[i].second);
      const auto f = fwd.find(ta);
      const auto g = back.find(tb);
      if (f == fwd.end() && g == back.end()) {
        fwd[ta] = tb;
        back[tb] = ta;
        queue.emplace_back(ta, tb);
      } else if (f == fwd.end() || g == back.end() || f->second != tb || g->second != ta) {
        return false;
      }
    }
  }
  return true;
}

// The oracle's own language as a byte DFA: every coordinate reachable from
// the start, stepped by every byte, then minimised.
std::pair<DFA, std::uint32_t> direct_build(const BoundedCodeIntersectionOracle& o) {
  const auto key = [](const BoundedCodeOracleCoordinate& c) {
    std::uint64_t a = 0, b = 0;
    if (const auto* e = std::get_if<BoundedCodeBody>(&c.envelope)) {
      a = e->completed;
      b = e->body_state;
    } else if (const auto* e = std::get_if<BoundedCodePrefix>(&c.envelope)) {
      a = e->next;
    } else if (const auto* e = std::get_if<BoundedCodeSuffix>(&c.envelope)) {
      a = e->next;
    }
    return std::make_tuple(c.pattern_state, c.envelope.index(), a, b);
  };
  std::vector<BoundedCodeOracleCoordinate> coords{BoundedCodeOracleCoordinate{}};
  std::map<decltype(key(coords[0])), std::uint32_t> ids{{key(coords[0]), 0}};
  std::vector<Transitions::Entries> rows;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    Transitions::Entries row;
    for (unsigned b = 0; b < 256; ++b) {
      const auto n = o.step_coordinate(coords[i], static_cast<std::uint8_t>(b));
      if (!n) continue;
      const auto [it, fresh] = ids.emplace(key(*n), static_cast<std::uint32_t>(coords.size()));
      row.emplace_back(static_cast<std::uint8_t>(b), it->second);
      if (fresh) coords.push_back(*n);
    }
    rows.push_back(std::move(row));
  }
  DFA d(coords.size());
  d.ensure_group_capacity(1);
  U8Set all;
  all.insert_range(0, 255);
  d.set_group_u8set(0, all);
  for (std::uint32_t s = 0; s < coords.size(); ++s) {
    const bool fin = o.coordinate_accepting(coords[s]);
    d.overwrite_state_metadata(s, fin ? BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}) : BitSet(1),
                               BitSet(1));
    d.set_transitions_from_sorted_entries(s, rows[s]);
  }
  auto [m, map] = d.minimize_with_state_mapping();
  return {std::move(m), map[0]};
}

const Case kSmall[] = {
    {"string_with_pattern", "\"[ab]{0,7}\"", "\"a*b?a*\"", "ab\"c"},
    {"minimum_and_escape", "\"([ab]|\\\\b){2,5}\"", "\"[^\\\\]*(\\\\b[^\\\\]*)?\"", "ab\\\""},
    {"two_byte_codes", "<(xy|z){1,6}>", "<(xy|z)*>", "xyz<>"},
    {"even_count", "'(ab|c){1,7}'", "'((ab|c)(ab|c))*'", "abc'"},
    {"max_zero", "'(a){0,0}'", "'.*'", "a'"},
    // No pattern state stays put across a code, so the full window is
    // explored in parallel chunks rather than through cached body rows.
    {"even_count_many_chunks", "'(ab|c){1,600}'", "'((ab|c)(ab|c))*'", "abc'"},
};

const Case kLarge[] = {
    {"string_with_pattern", "\"[ab]{0,1000}\"", "\"a*b?a*\"", "ab\""},
    {"minimum_and_escape", "\"([ab]|\\\\b){3,900}\"", "\"[^\\\\]*(\\\\b[^\\\\]*)?\"", "ab\\\""},
    {"two_byte_codes", "<(xy|z){2,100000}>", "<(xy|z)*>", "<xyz>"},
    {"even_count", "'(ab|c){3,1001}'", "'((ab|c)(ab|c))*'", "abc'"},
    {"count_mod_three", "'a{4,5000}'", "'(aaa)*'", "a'"},
    {"two_byte_shortest_code", "'(ab|cd){2,3000}'", "'(ab)*(cd)*'", "abcd'"},
};

TEST(FiniteMask, LayoutNumbersEveryWindowCoordinateOnce) {
  // P = 3, B = 2, L = 2, S = 3, M = 4.
  const auto layout = FiniteMaskLayout::make(3, 2, 2, 3, 4);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->prefix_span, 6u);
  EXPECT_EQ(layout->count_stride, 6u);
  EXPECT_EQ(layout->suffix_base_offset, 30u);
  EXPECT_EQ(layout->done_offset, 6u);
  EXPECT_EQ(layout->dense_state_count, 45u);
  struct Row {
    BoundedCodeOracleCoordinate c;
    std::optional<std::uint32_t> want;
  };
  const Row rows[] = {
      {{0, BoundedCodePrefix{0}}, 0},     {{2, BoundedCodePrefix{1}}, 5},   {{2, BoundedCodePrefix{2}}, std::nullopt},
      {{0, BoundedCodeBody{0, 0}}, 6},    {{0, BoundedCodeBody{4, 1}}, 33}, {{2, BoundedCodeBody{4, 1}}, 35},
      {{0, BoundedCodeBody{5, 0}}, {}},   {{0, BoundedCodeBody{0, 2}}, {}}, {{0, BoundedCodeSuffix{0}}, std::nullopt},
      {{0, BoundedCodeSuffix{1}}, 36},    {{1, BoundedCodeSuffix{2}}, 40},  {{0, BoundedCodeSuffix{3}}, std::nullopt},
      {{2, BoundedCodeDone{}}, 44},       {{3, BoundedCodeDone{}}, {}},
  };
  std::vector<bool> seen(layout->dense_state_count, false);
  for (const Row& r : rows) {
    EXPECT_EQ(layout->coordinate_local_state(r.c), r.want);
  }
  // Every coordinate of the window has its own index below the count.
  std::vector<BoundedCodeOracleCoordinate> every;
  for (std::uint32_t p = 0; p < 3; ++p) {
    for (std::uint64_t n = 0; n < 2; ++n) every.push_back({p, BoundedCodePrefix{n}});
    for (std::uint64_t c = 0; c <= 4; ++c) {
      for (std::uint32_t b = 0; b < 2; ++b) every.push_back({p, BoundedCodeBody{c, b}});
    }
    for (std::uint64_t n = 1; n < 3; ++n) every.push_back({p, BoundedCodeSuffix{n}});
    every.push_back({p, BoundedCodeDone{}});
  }
  ASSERT_EQ(every.size(), 45u);
  for (const auto& c : every) {
    const auto d = layout->coordinate_local_state(c);
    ASSERT_TRUE(d);
    EXPECT_FALSE(seen[*d]);
    seen[*d] = true;
  }
  // A one-byte suffix has no Suffix coordinates; overflow has no layout.
  EXPECT_EQ(FiniteMaskLayout::make(3, 2, 2, 1, 4)->dense_state_count, 6u + 30u + 3u);
  EXPECT_FALSE(FiniteMaskLayout::make(std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1, 1, 1));
  EXPECT_FALSE(FiniteMaskLayout::make(1, 1, 1, 1, ~std::uint64_t{0}));
}

TEST(FiniteMask, BodyRowsKeepSuffixEntriesTheBodyCannotRead) {
  // "[ab]{0,9}" against "[ab]*": at a boundary the quote starts the suffix
  // although the body has no step on it; 'a' and 'b' complete a code.
  const auto o = oracle_of({"quoted", "\"[ab]{0,9}\"", "\"a*b*\"", ""}, true);
  const ByteClasses classes = bounded_code_byte_classes(o.pattern(), o.body(), o.prefix(), o.suffix());
  const auto tables = FiniteMaskClassTransitions::make(o.pattern(), o.body(), classes);
  ASSERT_TRUE(tables);
  const std::uint32_t p = *o.pattern().step(0, '"');
  const auto row = o.finite_mask_body_row(p, 0, classes, *tables);
  std::map<char, FiniteMaskBodyTransition> by_byte;
  for (const auto& t : row) by_byte[static_cast<char>(classes[t.cls].front())] = t;
  ASSERT_EQ(by_byte.size(), 3u);
  EXPECT_TRUE(by_byte.at('"').starts_suffix);
  EXPECT_EQ(by_byte.at('"').body_target, kNone);
  EXPECT_FALSE(by_byte.at('"').completes_code);
  for (char x : {'a', 'b'}) {
    EXPECT_TRUE(by_byte.at(x).completes_code);
    EXPECT_EQ(by_byte.at(x).body_target, 0u);
    EXPECT_FALSE(by_byte.at(x).starts_suffix);
    EXPECT_EQ(by_byte.at(x).pattern_target, *o.pattern().step(p, static_cast<std::uint8_t>(x)));
  }
  // After a 'b' the pattern can no longer read 'a'.
  const std::uint32_t after_b = *o.pattern().step(p, 'b');
  const auto row_b = o.finite_mask_body_row(after_b, 0, classes, *tables);
  EXPECT_EQ(row_b.size(), 2u);
}

TEST(FiniteMask, ClassSteppingAgreesWithByteStepping) {
  for (const Case& c : kSmall) {
    SCOPED_TRACE(c.name);
    const auto o = oracle_of(c);
    const ByteClasses classes = bounded_code_byte_classes(o.pattern(), o.body(), o.prefix(), o.suffix());
    auto with_body = FiniteMaskClassTransitions::make(o.pattern(), o.body(), classes);
    auto without_body = FiniteMaskClassTransitions::make(o.pattern(), o.body(), classes);
    ASSERT_TRUE(with_body && without_body);
    ASSERT_TRUE(with_body->body);
    without_body->body.reset();  // as for a body too large for a table
    std::array<std::uint8_t, 256> cls{};
    for (std::size_t k = 0; k < classes.size(); ++k) {
      for (std::uint8_t b : classes[k]) cls[b] = static_cast<std::uint8_t>(k);
    }
    std::vector<BoundedCodeOracleCoordinate> coords{BoundedCodeOracleCoordinate{}};
    for (std::size_t i = 0; i < coords.size(); ++i) {
      for (unsigned b = 0; b < 256; ++b) {
        const auto x = static_cast<std::uint8_t>(b);
        const auto want = o.step_coordinate(coords[i], x);
        const std::uint8_t rep = classes[cls[x]].front();
        EXPECT_EQ(o.step_coordinate_class(coords[i], rep, cls[x], o.max(), *with_body), want);
        EXPECT_EQ(o.step_coordinate_class(coords[i], rep, cls[x], o.max(), *without_body), want);
        if (want && std::find(coords.begin(), coords.end(), *want) == coords.end()) coords.push_back(*want);
      }
    }
  }
  // Too many classes, or none, give no tables.
  const auto o = oracle_of(kSmall[0]);
  ByteClasses singletons;
  for (unsigned b = 0; b < 256; ++b) singletons.push_back({static_cast<std::uint8_t>(b)});
  EXPECT_TRUE(FiniteMaskClassTransitions::make(o.pattern(), o.body(), singletons));
  singletons.push_back({0});
  EXPECT_FALSE(FiniteMaskClassTransitions::make(o.pattern(), o.body(), singletons));
  EXPECT_FALSE(FiniteMaskClassTransitions::make(o.pattern(), o.body(), {}));
}

TEST(FiniteMask, FullWindowIsTheOraclesLanguage) {
  // With mask_max = max no count is folded: the class rows, written back as
  // bytes, give the same minimal DFA as stepping the oracle byte by byte,
  // and every string up to the horizon is accepted and live alike.
  for (const Case& c : kSmall) {
    for (bool canonical : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (canonical ? " canonical" : ""));
      auto o = oracle_of(c, canonical);
      const auto f = o.finite_mask_dfa(o.max());
      ASSERT_TRUE(f);
      // The class rows are the only transition store and count their bytes.
      std::uint64_t bytes = 0;
      for (std::uint32_t s = 0; s < f->segment.state_count; ++s) {
        EXPECT_TRUE(f->dfa.states()[s].transitions.entries.empty());
        bytes += f->segment.expanded_entries(s).size();
      }
      EXPECT_EQ(f->segment.state_count, f->dfa.num_states());
      EXPECT_EQ(f->segment.row_offsets->size(), f->segment.state_count + 1u);
      EXPECT_EQ(f->segment.expanded_transition_count, bytes);
      const DFA d = expanded(*f);
      const auto [direct, direct_start] = direct_build(o);
      EXPECT_TRUE(isomorphic_from(d, f->start, direct, direct_start));
      expect_same_reads(d, f->start, o, BoundedCodeOracleCoordinate{}, 6, c.alphabet);
    }
  }
}

// Builds the window DFA for `m` and checks, for every real count of
// `counts` and every pattern state that count reaches at a code boundary,
// that the state of its window coordinate reads every string up to
// `horizon` as the real coordinate does; the start as well.
void expect_window_exact(BoundedCodeIntersectionOracle& o, std::uint64_t m, std::size_t horizon,
                         const std::string& alphabet, const std::vector<std::uint64_t>& counts) {
  const auto f = o.finite_mask_dfa(m);
  ASSERT_TRUE(f);
  const auto layout = FiniteMaskLayout::make(o.pattern().num_states(), o.body().num_states(), o.prefix().size(),
                                             o.suffix().size(), m);
  ASSERT_TRUE(layout);
  ASSERT_EQ(f->local_to_mask_state.size(), layout->dense_state_count);
  ASSERT_EQ(o.finite_mask_dense_state_count(m), layout->dense_state_count);
  const DFA d = expanded(*f);
  const std::uint64_t z = m - o.min() < 1 ? 0 : m - o.min() - 1;
  const auto window = [&](std::uint64_t r) {
    if (r < o.min()) return r;
    if (r + z + 1 <= o.max()) return o.min();
    return m - (o.max() - r);
  };
  // The prefix is read before the first count.
  std::uint32_t p0 = 0;
  for (std::uint8_t x : o.prefix()) p0 = *o.pattern().step(p0, x);
  ds::BitSet s0(o.pattern().num_states());
  s0.set(p0);
  for (std::uint64_t r : counts) {
    const ds::BitSet at = BoundedCodeIntersectionOracle::apply_exact_count(o.exact_powers(), s0, r);
    for (std::uint64_t p : at.iter()) {
      SCOPED_TRACE("real count " + std::to_string(r) + " pattern state " + std::to_string(p));
      const BoundedCodeOracleCoordinate real{static_cast<std::uint32_t>(p), BoundedCodeBody{r, 0}};
      const auto dense = layout->coordinate_local_state(
          BoundedCodeOracleCoordinate{static_cast<std::uint32_t>(p), BoundedCodeBody{window(r), 0}});
      ASSERT_TRUE(dense);
      const std::uint32_t s = f->local_to_mask_state[*dense];
      ASSERT_NE(s, kNone);
      expect_same_reads(d, s, o, real, horizon, alphabet);
    }
  }
  expect_same_reads(d, f->start, o, BoundedCodeOracleCoordinate{}, horizon, alphabet);
}

TEST(FiniteMask, FoldedWindowAnswersShortReadsFromEveryRealCount) {
  // A window of k + P + 2 counts past min answers reads that cross at most k
  // codes exactly, from a boundary at any real count: low counts keep their
  // value, the top keeps its distance to max, the rest fold onto min.
  constexpr std::size_t kHorizon = 4;
  for (const Case& c : kLarge) {
    SCOPED_TRACE(c.name);
    auto o = oracle_of(c);
    const std::uint64_t k = kHorizon + 1;  // codes are at least one byte long
    const std::uint64_t m = std::min(o.min() + k + o.pattern().num_states() + 2, o.max());
    ASSERT_LT(m, o.max());
    const std::uint64_t z = m - o.min() - 1;
    const std::uint64_t mid = (o.min() + o.max()) / 2;
    expect_window_exact(o, m, kHorizon, c.alphabet,
                        {0, 1, o.min(), o.min() + 1, mid, o.max() - z - 1, o.max() - z, o.max() - 1, o.max()});
  }
}

TEST(FiniteMask, EveryWideEnoughWindowIsExactFromEveryCount) {
  // Small count ranges, every window from the narrowest exact one up to max,
  // every real count: the seams between low, folded and top counts move
  // through the whole range.
  constexpr std::size_t kHorizon = 3;
  struct Range {
    std::uint64_t min, max;
  };
  for (const Range& range : {Range{0, 30}, Range{1, 25}, Range{4, 28}, Range{7, 7}, Range{2, 21}}) {
    const std::string code = "'(ab|c){" + std::to_string(range.min) + "," + std::to_string(range.max) + "}'";
    const Case c{"mod_three", code.c_str(), "'((ab|c)(ab|c)(ab|c))*'", "abc'"};
    SCOPED_TRACE(code);
    auto o = oracle_of(c);
    std::vector<std::uint64_t> counts;
    for (std::uint64_t r = 0; r <= range.max; ++r) counts.push_back(r);
    const std::uint64_t narrowest = range.min + (kHorizon + 1) + o.pattern().num_states() + 1;
    for (std::uint64_t m = std::min(narrowest, range.max); m <= range.max; ++m) {
      SCOPED_TRACE("mask_max " + std::to_string(m));
      expect_window_exact(o, m, kHorizon, c.alphabet, counts);
    }
  }
}

TEST(FiniteMask, RefusesWindowsOutsideTheCountRange) {
  auto o = oracle_of(kLarge[1]);  // min 3, max 900
  EXPECT_FALSE(o.finite_mask_dfa(2));
  EXPECT_FALSE(o.finite_mask_dfa(901));
  EXPECT_FALSE(o.finite_mask_dense_state_count(2));
  EXPECT_FALSE(o.finite_mask_dense_state_count(901));
  EXPECT_TRUE(o.finite_mask_dense_state_count(3));
  // mask_max = min: the middle and the top seed share window count min, so
  // every pattern state some count from min to max reaches is seeded there.
  const auto f = o.finite_mask_dfa(3);
  ASSERT_TRUE(f);
  const auto layout = FiniteMaskLayout::make(o.pattern().num_states(), o.body().num_states(), o.prefix().size(),
                                             o.suffix().size(), 3);
  std::uint32_t p0 = 0;
  for (std::uint8_t x : o.prefix()) p0 = *o.pattern().step(p0, x);
  ds::BitSet s0(o.pattern().num_states());
  s0.set(p0);
  const ds::BitSet at_min = BoundedCodeIntersectionOracle::apply_exact_count(o.exact_powers(), s0, 3);
  const ds::BitSet any_count = o.apply_up_to(at_min, o.max() - 3);
  ASSERT_FALSE(any_count.is_zero());
  for (std::uint32_t p = 0; p < o.pattern().num_states(); ++p) {
    const auto d = layout->coordinate_local_state({p, BoundedCodeBody{3, 0}});
    ASSERT_TRUE(d);
    EXPECT_EQ(f->local_to_mask_state[*d] != kNone, any_count.contains(p)) << p;
  }
  // Beyond 8,388,608 dense coordinates there is no window DFA.
  auto big = oracle_of({"long", "\"[ab]{0,10000000}\"", "\"a*b?a*\"", ""});
  const std::uint64_t per_count = big.pattern().num_states() * big.body().num_states();
  const std::uint64_t too_wide = 8388608 / per_count + 1;
  ASSERT_LE(too_wide, big.max());
  ASSERT_GT(big.finite_mask_dense_state_count(too_wide).value_or(0), 8388608u);
  EXPECT_FALSE(big.finite_mask_dfa(too_wide));
}

TEST(FiniteMask, CompactHeadroomIsTheLongestWayToTheSuffixPlusTwo) {
  // Brute force: the fewest whole codes from each pattern state to a
  // suffix-accepting one, by applying the one-code relation forward.
  for (const Case& c : kLarge) {
    SCOPED_TRACE(c.name);
    auto o = oracle_of(c);
    const std::uint64_t np = o.pattern().num_states();
    std::uint64_t longest = 0;
    for (std::uint32_t p = 0; p < np; ++p) {
      ds::BitSet set(np);
      set.set(p);
      for (std::uint64_t n = 0; n <= np; ++n) {
        bool hit = false;
        for (std::uint64_t q : set.iter()) hit = hit || o.suffix_accepting().contains(q);
        if (hit) {
          longest = std::max(longest, n);
          break;
        }
        set = o.exact_powers()[0].apply(set);
      }
    }
    const std::uint64_t want = np == 1 ? 2 : std::min(np + 1, longest + 2);
    EXPECT_EQ(o.compact_finite_mask_future_repeat_headroom(), want);
    EXPECT_EQ(o.compact_finite_mask_future_repeat_headroom(), want);  // memoised
  }
  // One pattern state: 2 without a search.
  auto one = oracle_of({"any", "\"[ab]{0,9000}\"", "\"[ab]*\"", ""}, true);
  ASSERT_EQ(one.pattern().num_states(), 1u);
  EXPECT_EQ(one.compact_finite_mask_future_repeat_headroom(), 2u);
}

TEST(PreparedBoundedCodeMaskComponent, FinishedDfaIsExactForEveryTokenLength) {
  constexpr std::size_t kLongestToken = 4;
  for (const Case& c : kLarge) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare_bounded_code_mask_component(
        Expr::intersect(parse_regex(c.code, false), parse_regex(c.pattern, false)));
    ASSERT_TRUE(prepared);
    auto o = oracle_of(c, true);
    auto finished = std::move(*prepared).finish_for_vocab_conservative(kLongestToken);
    ASSERT_TRUE(finished);
    expect_same_reads(finished->first, finished->second, o, BoundedCodeOracleCoordinate{}, kLongestToken, c.alphabet);
  }
  // When the window reaches max the finished DFA is the whole terminal
  // (here for tokens as long as the longest string read).
  for (const Case& c : kSmall) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare_bounded_code_mask_component(
        Expr::intersect(parse_regex(c.code, false), parse_regex(c.pattern, false)));
    ASSERT_TRUE(prepared);
    auto o = oracle_of(c, true);
    auto finished = std::move(*prepared).finish_for_vocab_conservative(7);
    ASSERT_TRUE(finished);
    expect_same_reads(finished->first, finished->second, o, BoundedCodeOracleCoordinate{}, 7, c.alphabet);
  }
  EXPECT_FALSE(prepare_bounded_code_mask_component(parse_regex("\"a{0,9}\"", false)));
  // A window that overflows gives none.
  auto prepared = prepare_bounded_code_mask_component(
      Expr::intersect(parse_regex(kLarge[0].code, false), parse_regex(kLarge[0].pattern, false)));
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(std::move(*prepared).finish_with_crossed_boundaries(~std::uint64_t{0} - 1,
                                                                   std::chrono::steady_clock::now(), 0.0));
}

TEST(CompressedTransitionSegment, ExpandsClassRowsAndRejectsBrokenParts) {
  CompressedTransitionSegment seg;
  seg.state_offset = 10;
  seg.state_count = 2;
  seg.class_members = std::make_shared<const ByteClasses>(ByteClasses{{'a', 'c'}, {'b'}, {'z'}});
  seg.row_offsets = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 2, 2});
  seg.entries = CompressedTransitionEntries::from_parts({1, 0}, {1, 0});
  EXPECT_EQ(seg.expanded_entries(10), (Transitions::Entries{{'a', 0}, {'b', 1}, {'c', 0}}));
  EXPECT_TRUE(seg.expanded_entries(11).empty());
  EXPECT_THROW(seg.expanded_entries(9), base::Stop);
  EXPECT_THROW(seg.expanded_entries(12), base::Stop);
  EXPECT_THROW(CompressedTransitionEntries::from_parts({0, 1}, {0}), base::Stop);
}

}  // namespace
}  // namespace kestrix::lexer
