// Virtual lexer runtimes: the shared state-id space, the unit-repeat
// runtime, its installs into a tokenizer, its mask tokenizer and the
// descriptors that select it. Tokenizers with an installed runtime are
// checked against materialised DFAs and the brute-force longest match.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/virtual/state_owners.h"
#include "kestrix/lexer/compile/repeat_shape.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

using testing::to_set;

constexpr std::string_view kExhausted = "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag";
constexpr std::string_view kRefused = "virtual repeat state owner index must follow shared allocator";

// ---------------------------------------------------------------------------
// State ids and owners

TEST(VirtualStateOwners, RootsAndRegistrations) {
  const std::uint32_t roots[] = {98, 99};
  auto table = VirtualRuntimeStateOwners::create(100, roots);
  ASSERT_TRUE(table);
  auto& t = **table;
  EXPECT_EQ(t.owner_index(98), 0u);
  EXPECT_EQ(t.owner_index(99), 1u);
  EXPECT_EQ(t.owner_index(50), std::nullopt);
  EXPECT_EQ(t.owner_index(100), std::nullopt);
  EXPECT_TRUE(t.register_virtual(105, 1));
  EXPECT_EQ(t.owner_index(103), std::nullopt);
  EXPECT_EQ(t.owner_index(105), 1u);
  EXPECT_TRUE(t.register_virtual(105, 1));
  EXPECT_FALSE(t.register_virtual(105, 0));
  EXPECT_EQ(t.owner_index(105), 1u);
  EXPECT_FALSE(t.register_virtual(99, 0));

  const std::uint32_t at_base[] = {100};
  const std::uint32_t twice[] = {7, 7};
  EXPECT_FALSE(VirtualRuntimeStateOwners::create(100, at_base));
  EXPECT_FALSE(VirtualRuntimeStateOwners::create(100, twice));
}

TEST(VirtualStateOwners, AllocationStopsBelowTheReservedBit) {
  auto table = *VirtualRuntimeStateOwners::create(0x7FFFFFFFu, {});
  VirtualStateAllocator alloc(0x7FFFFFFFu);
  EXPECT_EQ(allocate_registered_virtual_state(alloc, *table, 0, kExhausted, kRefused), 0x7FFFFFFFu);
  EXPECT_EQ(table->owner_index(0x7FFFFFFFu), 0u);
  try {
    alloc.allocate(kExhausted);
    FAIL() << "expected a stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), kExhausted);
  }
  // A registration another owner holds stops with the runtime's message.
  VirtualStateAllocator again(0x7FFFFFFFu);
  try {
    allocate_registered_virtual_state(again, *table, 1, kExhausted, kRefused);
    FAIL() << "expected a stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), kRefused);
  }
}

TEST(VirtualStateOwners, ConcurrentAllocationGivesDistinctIds) {
  const std::uint32_t roots[] = {0, 1, 2, 3};
  auto table = *VirtualRuntimeStateOwners::create(10, roots);
  VirtualStateAllocator alloc(10);
  constexpr int kPer = 2000;
  std::vector<std::vector<std::uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (std::uint32_t w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPer; ++i) got[w].push_back(allocate_registered_virtual_state(alloc, *table, w, kExhausted, kRefused));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> all;
  for (std::uint32_t w = 0; w < 4; ++w) {
    for (std::uint32_t id : got[w]) {
      EXPECT_TRUE(all.insert(id).second);
      EXPECT_EQ(table->owner_index(id), w);
    }
  }
  EXPECT_EQ(all.size(), 4u * kPer);
  EXPECT_EQ(*all.begin(), 10u);
  EXPECT_EQ(*all.rbegin(), 10u + 4 * kPer - 1);
}

// ---------------------------------------------------------------------------
// The unit-repeat runtime

TEST(UnitRepeatRuntime, CountStatesAndTheirTerminals) {
  const auto r = *VirtualZeroMinUnitRepeatRuntime::create(U8Set::from_byte('a'), 0, 3, 0, 1, 10, 4);
  EXPECT_TRUE(r.is_virtual_state(12));
  EXPECT_FALSE(r.is_virtual_state(13));
  EXPECT_FALSE(r.is_virtual_state(4));
  for (std::uint32_t s : {10u, 11u, 12u}) EXPECT_EQ(to_set(*r.finalizers(s)), std::set<std::uint32_t>{0}) << s;
  EXPECT_TRUE(r.finalizers(13)->is_zero());
  EXPECT_EQ(r.finalizers(4), nullptr);
  EXPECT_EQ(r.finalizer_list(4), std::nullopt);
  EXPECT_EQ(r.finalizer_list(11), std::vector<std::uint32_t>{0});
  EXPECT_EQ(r.finalizer_list(13), std::vector<std::uint32_t>{});
  EXPECT_FALSE(r.futures(4)->is_zero());
  EXPECT_FALSE(r.futures(11)->is_zero());
  EXPECT_TRUE(r.futures(12)->is_zero());
  EXPECT_TRUE(r.futures(13)->is_zero());
  EXPECT_EQ(r.futures(5), nullptr);
  EXPECT_EQ(r.step(4, 'a'), 10u);
  EXPECT_EQ(r.step(11, 'a'), 12u);
  EXPECT_EQ(r.step(12, 'a'), std::nullopt);
  EXPECT_EQ(r.step(10, 'b'), std::nullopt);

  const auto two = *VirtualZeroMinUnitRepeatRuntime::create(U8Set::from_byte('a'), 2, 3, 0, 1, 10, 4);
  EXPECT_TRUE(two.finalizers(10)->is_zero());
  EXPECT_FALSE(two.finalizers(11)->is_zero());
}

TEST(UnitRepeatRuntime, RefusesBadArguments) {
  const U8Set a = U8Set::from_byte('a');
  struct Case {
    const char* name;
    U8Set body;
    std::uint64_t min, max;
    std::uint32_t terminal, count, physical, root;
    bool ok;
  };
  const Case cases[] = {
      {"max_zero", a, 0, 0, 0, 1, 10, 4, false},
      {"empty_body", U8Set(), 0, 3, 0, 1, 10, 4, false},
      {"min_above_max", a, 4, 3, 0, 1, 10, 4, false},
      {"root_at_base", a, 0, 3, 0, 1, 10, 10, false},
      {"terminal_out_of_range", a, 0, 3, 1, 1, 10, 4, false},
      {"last_id_past_limit", a, 0, 0x80000001ull - 10, 0, 1, 10, 4, false},
      {"last_id_at_limit", a, 0, 0x80000000ull - 10, 0, 1, 10, 4, true},
      {"max_not_u32", a, 0, 0x100000000ull, 0, 1, 10, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VirtualZeroMinUnitRepeatRuntime::create(c.body, c.min, c.max, c.terminal, c.count, c.physical, c.root)
                  .has_value(),
              c.ok)
        << c.name;
  }
}

TEST(UnitRepeatRuntime, ProjectionDescriptorIsTheTenFieldsLittleEndian) {
  VirtualZeroMinUnitRepeatMaskProjection p;
  p.full_min = 1;
  p.full_max = 0x01020304;
  const auto bytes = p.observation_descriptor();
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4], 4);
  EXPECT_EQ(bytes[7], 1);
  for (std::size_t i = 16; i < 20; ++i) EXPECT_EQ(bytes[i], 0xFF);  // deep_lower_state absent
  for (std::size_t i = 28; i < 32; ++i) EXPECT_EQ(bytes[i], 0xFF);  // interior_state absent
}

// ---------------------------------------------------------------------------
// Installs

TEST(UnitRepeatInstall, OneTerminalTokenizer) {
  Tokenizer t = Tokenizer::from_parts(DFA(1), 1, nullptr);
  ASSERT_TRUE(t.install_virtual_unit_repeat(U8Set::from_byte('a'), 0, 3));
  EXPECT_EQ(t.num_states(), 1u);
  EXPECT_EQ(t.transitions_from(0).size_hint().first, 1u);
  EXPECT_EQ(t.dfa().states()[0].transitions.size(), 0u);
  EXPECT_EQ(t.dfa().group_id_to_u8set()[0], U8Set::from_byte('a'));
  EXPECT_TRUE(t.state_finalizers(0).is_zero());
  EXPECT_EQ(to_set(t.state_futures(0)), std::set<std::uint32_t>{0});
  for (std::uint32_t s : {1u, 2u, 3u}) EXPECT_TRUE(t.state_is_virtual_runtime(s)) << s;
  EXPECT_FALSE(t.state_is_virtual_runtime(4));
  EXPECT_TRUE(t.contains_runtime_state(3));
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(3, 'a'), std::nullopt);
  EXPECT_EQ(testing::to_vec(t.matched_terminals_slice(2)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(t.state_first_bytes(2), U8Set::from_byte('a'));
  EXPECT_TRUE(t.state_first_bytes(3).is_empty());
  EXPECT_FALSE(t.has_scalar_deterministic_dispatch());
}

TEST(UnitRepeatInstall, RefusalsLeaveTheTokenizerUnchanged) {
  const U8Set a = U8Set::from_byte('a');
  struct Case {
    const char* name;
    Tokenizer t;
    bool component;
    std::uint64_t min, max;
  };
  std::vector<Case> cases;
  cases.push_back({"two_states", testing::hand_tokenizer(1, {{{}, {}, {}}, {{}, {}, {}}}), false, 0, 3});
  cases.push_back({"two_terminals", Tokenizer::from_parts(DFA(1), 2, nullptr), false, 0, 3});
  cases.push_back({"byte_move", testing::hand_tokenizer(1, {{{{'a', 0}}, {}, {}}}), false, 0, 3});
  cases.push_back({"whole_max_zero", Tokenizer::from_parts(DFA(1), 1, nullptr), false, 0, 0});
  cases.push_back({"component_max_zero", testing::hand_tokenizer(2, {{{{'b', 1}}, {}, {}}, {{}, {}, {1}}}), true, 0, 0});
  cases.push_back({"component_min_above_max", testing::hand_tokenizer(2, {{{{'b', 1}}, {}, {}}, {{}, {}, {1}}}), true, 5, 3});
  cases.push_back({"component_past_id_limit", testing::hand_tokenizer(2, {{{{'b', 1}}, {}, {}}, {{}, {}, {1}}}), true, 0,
                   0x80000000ull - 2});
  for (auto& c : cases) {
    const DFA before = c.t.dfa();
    const bool ok = c.component ? c.t.install_virtual_unit_repeat_component(a, c.min, c.max, 0)
                                : c.t.install_virtual_unit_repeat(a, c.min, c.max);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(c.t.dfa() == before) << c.name;
    EXPECT_FALSE(c.t.has_virtual_runtimes()) << c.name;
  }
  Tokenizer t = testing::hand_tokenizer(2, {{{{'b', 1}}, {}, {}}, {{}, {}, {1}}});
  ASSERT_TRUE(t.install_virtual_unit_repeat_component(a, 0, 0x80000000ull - 3, 0));
  const DFA before = t.dfa();
  EXPECT_FALSE(t.install_virtual_unit_repeat_component(a, 0, 3, 0));
  EXPECT_FALSE(t.install_virtual_unit_repeat_component(a, 0, 3, 1));
  EXPECT_TRUE(t.dfa() == before);
  EXPECT_TRUE(t.state_is_virtual_runtime(0x7FFFFFFFu));
}

// The tokenizer of several terminals, one of them a unit repeat: the others
// are compiled into components under state 0 (the repeat's own terminal
// blanked), then the runtime is installed as a component.
Tokenizer with_component(const std::vector<testing::TerminalSpec>& terms, std::uint32_t repeat_terminal) {
  std::vector<testing::TerminalSpec> blanked = terms;
  blanked[repeat_terminal].pattern = "[^\\x00-\\xff]";
  Tokenizer t = Tokenizer::from_parts(testing::dispatched_dfa(blanked), static_cast<std::uint32_t>(terms.size()), nullptr);
  const auto d = virtual_unit_repeat_descriptor(terms[repeat_terminal].expr());
  EXPECT_TRUE(d);
  EXPECT_TRUE(t.install_virtual_unit_repeat_component(d->bytes, d->min, d->max, repeat_terminal));
  return t;
}

TEST(UnitRepeatInstall, ComponentRunsAgreeWithBruteForceLongestMatch) {
  struct Case {
    const char* name;
    std::vector<testing::TerminalSpec> terms;
    std::uint32_t repeat;
    std::string alphabet;
  };
  const Case cases[] = {
      {"repeat_and_literals", {{"x{2,5}", {}, {}}, {"xy", {}, {}}, {"[xy]+y", {}, {}}}, 0, "xy"},
      {"zero_min_class", {{"ab", {}, {}}, {"[ab]{0,4}", {}, {}}}, 1, "abc"},
      {"overlapping_classes", {{"a+", {}, {}}, {"[ab]{1,3}", {}, {}}, {"b", {}, {}}}, 1, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Expr> exprs;
    for (const auto& term : c.terms) exprs.push_back(term.expr());
    const auto n = static_cast<std::uint32_t>(exprs.size());
    const Tokenizer t = with_component(c.terms, c.repeat);
    EXPECT_TRUE(t.deterministic_dispatch_roots().has_value());
    EXPECT_FALSE(t.has_scalar_deterministic_dispatch());
    const auto suffixes = testing::all_strings(3, c.alphabet);
    for (const auto& s : testing::all_strings(6, c.alphabet)) {
      const StateList end = t.execute_from_state_end_only(s, 0);
      BitSet fin(n), fut(n);
      for (std::uint32_t q : end) {
        fin.union_with(t.state_finalizers(q));
        fut.union_with(t.state_futures(q));
      }
      std::set<std::uint32_t> want_fut;
      for (const auto& u : suffixes) {
        if (u.empty()) continue;
        for (std::uint32_t g : testing::oracle_matches(exprs, s + u)) want_fut.insert(g);
      }
      EXPECT_EQ(to_set(fin), s.empty() ? std::set<std::uint32_t>{} : testing::oracle_matches(exprs, s)) << s;
      if (!s.empty()) EXPECT_EQ(to_set(fut), want_fut) << s;
      std::map<std::uint32_t, std::uint64_t> want;
      for (std::size_t w = 1; w <= s.size(); ++w) {
        for (std::uint32_t g : testing::oracle_matches(exprs, s.substr(0, w))) want[g] = w;
      }
      std::map<std::uint32_t, std::uint64_t> got;
      for (const auto& m : t.execute_from_state(s, 0).matches) {
        got[m.id] = m.width;
        EXPECT_TRUE(t.state_finalizers(m.end_state).get(m.id)) << s;
      }
      EXPECT_EQ(got, want) << s;
    }
  }
}

// x{min,max} on the runtime against its materialised DFA, on every prefix
// of random strings of x and a few other bytes.
TEST(UnitRepeatInstall, RuntimeAgreesWithMaterialisedDfa) {
  struct Case {
    std::uint64_t min, max;
  };
  std::mt19937 rng(56);
  for (const Case c : {Case{0, 5000}, Case{3, 40}, Case{17, 17}, Case{0, 1}}) {
    const std::string pattern = "[x]{" + std::to_string(c.min) + "," + std::to_string(c.max) + "}";
    SCOPED_TRACE(pattern);
    const Expr e = parse_regex(pattern, false);
    const auto virt = build_virtual_unit_repeat_tokenizer({e});
    ASSERT_TRUE(virt);
    const Tokenizer phys = Tokenizer::from_parts(compile_expr_to_dfa(e), 1, nullptr);
    for (int round = 0; round < 6; ++round) {
      std::string s(std::uniform_int_distribution<std::size_t>(0, c.max + 2)(rng), 'x');
      if (round % 2 == 1 && !s.empty()) s[std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng)] = 'y';
      std::optional<std::uint32_t> a = 0, b = 0;
      for (char ch : s) {
        a = virt->step(*a, static_cast<std::uint8_t>(ch));
        b = phys.step(*b, static_cast<std::uint8_t>(ch));
        // The materialised DFA may keep a dead sink where the runtime has no state.
        const bool phys_alive = b && (!phys.state_finalizers(*b).is_zero() || !phys.state_futures(*b).is_zero());
        ASSERT_EQ(a.has_value(), phys_alive);
        if (!a) break;
        ASSERT_EQ(to_set(virt->state_finalizers(*a)), to_set(phys.state_finalizers(*b)));
        ASSERT_EQ(to_set(virt->state_futures(*a)), to_set(phys.state_futures(*b)));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The mask tokenizer

struct MaskLayoutCase {
  const char* name;
  std::uint64_t min, max, horizon;
  VirtualZeroMinUnitRepeatMaskProjection want;  // P = 1 (one-terminal tokenizer)
};

TEST(UnitRepeatMaskTokenizer, LayoutsAndExactOnEveryShortString) {
  constexpr std::uint32_t N = 0xFFFFFFFFu;
  const MaskLayoutCase cases[] = {
      {"x0_5_h2", 0, 5, 2, {0, 5, 1, 5, N, 1, 1, 1, 3, 2}},
      {"x10_12_h3", 10, 12, 3, {10, 12, 1, 8, 1, 7, 2, N, 10, 5}},
      {"x2_3_h100", 2, 3, 100, {2, 3, 1, 4, N, 1, 1, N, 2, 2}},
      {"x4_30_h3", 4, 30, 3, {4, 30, 1, 9, N, 1, 1, 4, 27, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer t = *build_virtual_unit_repeat_tokenizer(
        {Expr::repeat(Expr::u8class(U8Set::from_byte('x')), c.min, c.max)});
    const auto built = t.virtual_unit_repeat_mask_tokenizer(c.horizon);
    ASSERT_TRUE(built);
    const auto& [mask, proj] = *built;
    EXPECT_EQ(proj, c.want);
    EXPECT_EQ(mask.num_states(), proj.mask_state_count);
    EXPECT_FALSE(mask.has_virtual_runtimes());
    const auto strings = testing::all_strings(c.horizon > 4 ? 4 : c.horizon, "xy");
    for (std::uint64_t k = 0; k <= c.max; ++k) {
      const std::uint32_t exact0 = k == 0 ? 0 : t.virtual_unit_repeat()->state_of_count(k);
      const std::uint32_t mask0 = k == 0 ? 0 : proj.mask_state_of_count(k);
      for (const auto& s : strings) {
        std::optional<std::uint32_t> a = exact0, b = mask0;
        for (char ch : s) {
          a = t.step(*a, static_cast<std::uint8_t>(ch));
          b = mask.step(*b, static_cast<std::uint8_t>(ch));
          ASSERT_EQ(a.has_value(), b.has_value()) << k << " " << s;
          if (!a) break;
          ASSERT_EQ(to_set(t.state_finalizers(*a)), to_set(mask.state_finalizers(*b))) << k << " " << s;
          ASSERT_EQ(to_set(t.state_futures(*a)), to_set(mask.state_futures(*b))) << k << " " << s;
        }
      }
    }
  }
  EXPECT_FALSE(Tokenizer::from_parts(DFA(1), 1, nullptr).virtual_unit_repeat_mask_tokenizer(2));
  EXPECT_FALSE(build_virtual_unit_repeat_tokenizer({parse_regex("[x]{0,5}", false)})
                   ->virtual_unit_repeat_mask_tokenizer(0x100000000ull));
}

// ---------------------------------------------------------------------------
// Descriptors

TEST(VirtualDescriptors, LargeRepeatTestAndUnitRepeats) {
  struct Case {
    const char* pattern;
    bool large;
    std::optional<VirtualUnitRepeatDescriptor> unit;
  };
  U8Set az;
  az.insert_range('a', 'z');
  const Case cases[] = {
      {"x{0,4095}", false, VirtualUnitRepeatDescriptor{U8Set::from_byte('x'), 0, 4095}},
      {"x{0,4096}", true, VirtualUnitRepeatDescriptor{U8Set::from_byte('x'), 0, 4096}},
      {"(y{0,5000})*", true, std::nullopt},
      {"a|b{0,5000}", true, std::nullopt},
      {"[a-z]{3,10}", false, VirtualUnitRepeatDescriptor{az, 3, 10}},
      {"[a-z]{0,0}", false, std::nullopt},
      {"[a-z]{0,2147483648}", true, std::nullopt},
      {"[a-z]{0,2147483647}", true, VirtualUnitRepeatDescriptor{az, 0, 2147483647}},
      {"[a-z]+", false, std::nullopt},
      {"(ab){0,10}", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const Expr e = parse_regex(c.pattern, false);
    EXPECT_EQ(expression_contains_large_bounded_repeat(e), c.large) << c.pattern;
    EXPECT_EQ(virtual_unit_repeat_descriptor(e), c.unit) << c.pattern;
  }
  const Expr excl = Expr::exclude(parse_regex("a*", false), parse_regex("a{0,9000}", false));
  EXPECT_TRUE(expression_contains_large_bounded_repeat(excl));
  const Expr inside_dfa = Expr::dfa(std::make_shared<const DFA>(compile_expr_to_dfa(parse_regex("a{0,5000}", false))));
  EXPECT_FALSE(expression_contains_large_bounded_repeat(inside_dfa));
}

TEST(VirtualDescriptors, RepeatIntersectionDescriptors) {
  const Expr ab = parse_regex("(ab){0,5000}", false);
  const auto single = virtual_large_bounded_repeat_descriptor(ab);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->left.base_dfa, single->right.base_dfa);
  EXPECT_EQ(single->left.max, 5000u);
  EXPECT_EQ(single->bytes, U8Set::from_bytes(std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(parse_regex("((ab){0,5000}){0,5000}", false)));
  EXPECT_FALSE(virtual_large_bounded_repeat_descriptor(parse_regex("(a|ab){0,5000}", false)));

  const auto inter = [](const char* a, const char* b) {
    return virtual_binary_bounded_repeat_intersection_descriptor(
        Expr::intersect(parse_regex(a, false), parse_regex(b, false)));
  };
  const auto d = inter("(ab){0,5000}", "[a-z]{0,6000}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, U8Set::from_bytes(std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(d->right.max, 6000u);
  EXPECT_FALSE(inter("(ab){1,5000}", "[a-z]{0,6000}"));
  EXPECT_FALSE(inter("x{0,100}", "y{0,200}"));
  EXPECT_FALSE(inter("[a-c]{0,5000}", "[x-z]{0,5000}"));
}

TEST(VirtualDescriptors, WholeTokenizerUnitRepeat) {
  EXPECT_TRUE(build_virtual_unit_repeat_tokenizer({Expr::shared(parse_regex("[a-z]{0,5000}", false))}));
  EXPECT_FALSE(build_virtual_unit_repeat_tokenizer({parse_regex("a{0,5}", false), parse_regex("b", false)}));
  for (const char* p : {"(ab){0,5000}", "[a-z]{0,0}", "[a-z]{0,2147483648}"}) {
    EXPECT_FALSE(build_virtual_unit_repeat_tokenizer({parse_regex(p, false)})) << p;
  }
  EXPECT_FALSE(build_virtual_unit_repeat_tokenizer({Expr::repeat(Expr::u8class(U8Set::from_byte('a')), 3, 2)}));
  const auto big = build_virtual_unit_repeat_tokenizer({parse_regex("a{0,1000000}", false)});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->num_states(), 1u);
  EXPECT_EQ(big->execute_from_state(std::string(1000000, 'a'), 0).matches.at(0).width, 1000000u);
  EXPECT_TRUE(big->execute_from_state_end_only(std::string(1000001, 'a'), 0).empty());
}

// ---------------------------------------------------------------------------
// Repeat intersections

// The descriptor of one bounded repeat (any maximum) described as its
// intersection with itself, or of the intersection of two.
VirtualBinaryRepeatIntersectionDescriptor single_descriptor(const char* pattern) {
  const Expr e = parse_regex(pattern, false);
  const auto spec = virtual_bounded_repeat_spec_with_minimum(e, 0);
  EXPECT_TRUE(spec) << pattern;
  return {*spec, *spec, expr_u8set(e)};
}
VirtualBinaryRepeatIntersectionDescriptor pair_descriptor(const char* a, const char* b) {
  const Expr ea = parse_regex(a, false), eb = parse_regex(b, false);
  const auto l = virtual_bounded_repeat_spec_with_minimum(ea, 0), r = virtual_bounded_repeat_spec_with_minimum(eb, 0);
  EXPECT_TRUE(l && r) << a << " & " << b;
  return {*l, *r, expr_u8set(ea).intersection(expr_u8set(eb))};
}

// A one-terminal tokenizer (state 0 dispatching to the runtime's root).
Tokenizer intersection_tokenizer(VirtualBinaryRepeatIntersectionDescriptor d) {
  Tokenizer t = Tokenizer::from_parts(DFA(1), 1, nullptr);
  EXPECT_TRUE(t.install_virtual_binary_repeat_intersection_component(std::move(d), 0));
  return t;
}

TEST(RepeatIntersectionRuntime, WorkedPairsAndTheRoot) {
  const Tokenizer t = intersection_tokenizer(single_descriptor("(ab){0,3}"));
  const auto& r = *t.virtual_repeat_intersections()->front();
  EXPECT_EQ(r.root_state(), 1u);
  EXPECT_EQ(r.physical_state_count(), 2u);
  EXPECT_TRUE(t.state_finalizers(1).is_zero());
  EXPECT_FALSE(t.state_futures(1).is_zero());
  EXPECT_FALSE(t.state_futures(0).is_zero());
  const auto a = t.step(1, 'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2u);
  EXPECT_TRUE(t.state_is_virtual_runtime(*a));
  EXPECT_EQ(r.residual_for_state(*a), (ProductResidual{{0, 1}, {0, 1}}));
  const auto ab = t.step(*a, 'b');
  ASSERT_TRUE(ab);
  EXPECT_EQ(r.residual_for_state(*ab), (ProductResidual{{1, 0}, {1, 0}}));
  EXPECT_FALSE(t.state_finalizers(*ab).is_zero());
  // Cached: the same step again allocates nothing.
  const std::size_t interned = r.interned_state_count();
  EXPECT_EQ(t.step(*a, 'b'), ab);
  EXPECT_EQ(t.step(*a, 'a'), std::nullopt);
  EXPECT_EQ(t.step(*a, 'a'), std::nullopt);
  EXPECT_EQ(r.interned_state_count(), interned);
  const StateList end = t.execute_from_state_end_only("ababab", 0);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_FALSE(t.state_finalizers(end[0]).is_zero());
  EXPECT_TRUE(t.state_futures(end[0]).is_zero());
  EXPECT_TRUE(t.execute_from_state_end_only("abababa", 0).empty());
  // States nobody owns, and physical states other than the root.
  EXPECT_EQ(r.finalizers(0), nullptr);
  EXPECT_EQ(r.step(0, 'a'), std::nullopt);
  EXPECT_EQ(r.transitions(999), std::nullopt);
  EXPECT_FALSE(t.contains_runtime_state(999));
}

TEST(RepeatIntersectionInstall, RootsBaseAndRefusals) {
  Tokenizer t = Tokenizer::from_parts(DFA(10), 6, nullptr);
  std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> list;
  list.emplace_back(single_descriptor("(ab){0,5000}"), 2);
  list.emplace_back(pair_descriptor("(ab){0,5000}", "[a-z]{0,6000}"), 5);
  ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_components(std::move(list)));
  const auto& rs = *t.virtual_repeat_intersections();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]->root_state(), 10u);
  EXPECT_EQ(rs[1]->root_state(), 11u);
  EXPECT_EQ(rs[0]->runtime_index(), 0u);
  EXPECT_EQ(rs[1]->runtime_index(), 1u);
  EXPECT_EQ(rs[0]->physical_state_count(), 12u);
  EXPECT_EQ(t.dfa().states()[0].epsilon_targets, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(to_set(t.state_futures(0)), (std::set<std::uint32_t>{2, 5}));
  // The two runtimes share the id space: each id belongs to one of them.
  const auto x = t.step(10, 'a'), y = t.step(11, 'a');
  ASSERT_TRUE(x && y);
  EXPECT_NE(*x, *y);
  EXPECT_EQ(rs[0]->owner_index(*y), 1u);
  EXPECT_EQ(rs[0]->transitions(*y), std::nullopt);

  struct Refusal {
    const char* name;
    Tokenizer t;
    std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> list;
  };
  std::vector<Refusal> refusals;
  refusals.push_back({"empty_list", Tokenizer::from_parts(DFA(3), 2, nullptr), {}});
  refusals.push_back({"terminal_twice", Tokenizer::from_parts(DFA(3), 2, nullptr),
                      {{single_descriptor("(ab){0,9}"), 1}, {single_descriptor("(ab){0,9}"), 1}}});
  refusals.push_back({"terminal_out_of_range", Tokenizer::from_parts(DFA(3), 2, nullptr), {{single_descriptor("(ab){0,9}"), 2}}});
  refusals.push_back({"min_not_zero_not_identical", Tokenizer::from_parts(DFA(3), 2, nullptr),
                      {{pair_descriptor("(ab){1,9}", "[ab]{0,9}"), 0}}});
  refusals.push_back({"after_unit_repeat", *build_virtual_unit_repeat_tokenizer({parse_regex("a{0,9}", false)}),
                      {{single_descriptor("(ab){0,9}"), 0}}});
  for (auto& r : refusals) {
    const DFA before = r.t.dfa();
    const bool had = r.t.has_virtual_runtimes();
    EXPECT_FALSE(r.t.install_virtual_binary_repeat_intersection_components(std::move(r.list))) << r.name;
    EXPECT_TRUE(r.t.dfa() == before) << r.name;
    EXPECT_EQ(r.t.has_virtual_runtimes(), had) << r.name;
  }
  // Identical specs with a non-zero minimum are accepted (lockstep sides).
  EXPECT_TRUE(Tokenizer::from_parts(DFA(1), 1, nullptr)
                  .install_virtual_binary_repeat_intersection_component(single_descriptor("(ab){2,9}"), 0));
  Tokenizer with_runtime = intersection_tokenizer(single_descriptor("(ab){0,9}"));
  EXPECT_FALSE(with_runtime.install_virtual_unit_repeat_component(U8Set::from_byte('a'), 0, 3, 0));
}

TEST(RepeatIntersectionRuntime, BodyProductLimit) {
  const auto chain = [](std::uint32_t n) {
    DFA d(n);
    d.ensure_group_capacity(1);
    for (std::uint32_t s = 0; s + 1 < n; ++s) d.add_transition(s, 'a', s + 1);
    d.overwrite_state_metadata(n - 1, BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}), BitSet(1));
    d.recompute_possible_futures();
    return d;
  };
  EXPECT_FALSE(VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(chain(300), chain(300)));
  const auto ok = VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(chain(256), chain(256));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}}));
}

// Runtime tokenizers against the materialised DFA of the same terminal, on
// every prefix of random strings over the terminal's bytes and one other.
TEST(RepeatIntersectionRuntime, AgreesWithMaterialisedDfa) {
  struct Case {
    const char* name;
    VirtualBinaryRepeatIntersectionDescriptor d;
    testing::TerminalSpec materialised;
    std::string alphabet;
    std::size_t max_len;
  };
  std::vector<Case> cases;
  cases.push_back({"single_zero_min", single_descriptor("(ab){0,5000}"), {"(ab){0,5000}", {}, {}}, "abc", 10003});
  cases.push_back({"single_lockstep", single_descriptor("(a|bc){3,40}"), {"(a|bc){3,40}", {}, {}}, "abcd", 90});
  cases.push_back({"two_repeats", pair_descriptor("(ab){0,30}", "[a-c]{0,41}"), {"(ab){0,30}", {}, "[a-c]{0,41}"}, "abc", 70});
  cases.push_back({"two_bodies", pair_descriptor("(ab|c){0,9}", "(abc|ca|b){0,12}"), {"(ab|c){0,9}", {}, "(abc|ca|b){0,12}"},
                   "abc", 40});
  std::mt19937 rng(103);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer virt = intersection_tokenizer(c.d);
    const Tokenizer phys = Tokenizer::from_parts(testing::product_dfa({c.materialised}), 1, nullptr);
    for (int round = 0; round < 40; ++round) {
      // Mostly strings of the language's shape, with a stray byte now and then.
      std::string s;
      const std::size_t len = std::uniform_int_distribution<std::size_t>(0, c.max_len)(rng);
      std::optional<std::uint32_t> walk = 0;
      while (s.size() < len) {
        const auto p = phys.execute_from_state_end_only(s, 0);
        std::string ok;
        for (char ch : c.alphabet) {
          if (!p.empty() && phys.step(p[0], static_cast<std::uint8_t>(ch))) ok.push_back(ch);
        }
        const bool stray = ok.empty() || std::uniform_int_distribution<int>(0, 30)(rng) == 0;
        const std::string& from = stray ? c.alphabet : ok;
        s.push_back(from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)]);
        if (stray) break;
      }
      std::optional<std::uint32_t> a = 0, b = 0;
      for (char ch : s) {
        a = virt.step_all(virt.singleton_epsilon_closure(*a), static_cast<std::uint8_t>(ch)).empty()
                ? std::nullopt
                : std::optional<std::uint32_t>(virt.step_all(virt.singleton_epsilon_closure(*a), static_cast<std::uint8_t>(ch))[0]);
        b = phys.step(*b, static_cast<std::uint8_t>(ch));
        const bool phys_alive = b && (!phys.state_finalizers(*b).is_zero() || !phys.state_futures(*b).is_zero());
        const bool virt_alive = a && (!virt.state_finalizers(*a).is_zero() || !virt.state_futures(*a).is_zero());
        ASSERT_EQ(virt_alive, phys_alive) << s;
        if (!a || !b) break;
        ASSERT_EQ(to_set(virt.state_finalizers(*a)), to_set(phys.state_finalizers(*b))) << s;
        ASSERT_EQ(to_set(virt.state_futures(*a)), to_set(phys.state_futures(*b))) << s;
      }
    }
  }
}

// Mask tokenizers against the exact runtime: from every exact state reached
// by strings of the language up to a length, every string of at most H
// bytes gives the same matched and possible-future terminals.
TEST(RepeatIntersectionMaskTokenizer, ExactOnEveryShortString) {
  struct Case {
    const char* name;
    VirtualBinaryRepeatIntersectionDescriptor d;
    std::uint64_t horizon;
    std::string alphabet;
    std::size_t depth;
  };
  std::vector<Case> cases;
  cases.push_back({"single_zero_min", single_descriptor("(ab){0,12}"), 3, "abx", 26});
  cases.push_back({"single_zero_min_two_bodies", single_descriptor("(ab|c){0,9}"), 3, "abcx", 14});
  cases.push_back({"lockstep", single_descriptor("(a|bc){4,11}"), 2, "abc", 24});
  cases.push_back({"two_repeats", pair_descriptor("(ab){0,9}", "[ab]{0,13}"), 3, "ab", 16});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer t = intersection_tokenizer(c.d);
    const auto built = t.virtual_binary_repeat_intersections_mask_tokenizer(c.horizon);
    ASSERT_TRUE(built);
    const auto& [mask, projections] = *built;
    ASSERT_EQ(projections.size(), 1u);
    EXPECT_FALSE(mask.has_virtual_runtimes());
    // The exact states reachable within `depth` bytes (breadth first).
    std::vector<std::uint32_t> frontier{t.virtual_repeat_intersections()->front()->root_state()};
    std::set<std::uint32_t> seen(frontier.begin(), frontier.end());
    for (std::size_t d = 0; d < c.depth; ++d) {
      std::vector<std::uint32_t> next;
      for (std::uint32_t q : frontier) {
        for (char ch : c.alphabet) {
          if (const auto n = t.step(q, static_cast<std::uint8_t>(ch)); n && seen.insert(*n).second) next.push_back(*n);
        }
      }
      frontier = std::move(next);
    }
    const auto strings = testing::all_strings(c.horizon, c.alphabet);
    for (std::uint32_t q : seen) {
      const auto m0 = projections[0].project(q);
      ASSERT_TRUE(m0) << q;
      for (const auto& s : strings) {
        std::optional<std::uint32_t> a = q, b = *m0;
        for (char ch : s) {
          a = t.step(*a, static_cast<std::uint8_t>(ch));
          b = mask.step(*b, static_cast<std::uint8_t>(ch));
          ASSERT_EQ(a.has_value(), b.has_value()) << q << " " << s;
          if (!a) break;
          ASSERT_EQ(to_set(t.state_finalizers(*a)), to_set(mask.state_finalizers(*b))) << q << " " << s;
          ASSERT_EQ(to_set(t.state_futures(*a)), to_set(mask.state_futures(*b))) << q << " " << s;
        }
      }
    }
    // Deterministic description: a second build gives the same bytes.
    const auto again = t.virtual_binary_repeat_intersections_mask_tokenizer(c.horizon);
    EXPECT_EQ(again->second[0].observation_descriptor(), projections[0].observation_descriptor());
  }
  const Tokenizer t = intersection_tokenizer(single_descriptor("(ab){0,12}"));
  EXPECT_FALSE(t.virtual_binary_repeat_intersections_mask_tokenizer(0xFFFFFFFFull));
  EXPECT_FALSE(Tokenizer::from_parts(DFA(1), 1, nullptr).virtual_binary_repeat_intersections_mask_tokenizer(3));
}

// One bounded repeat served as its intersection with itself: its sides
// never differ, so the projection needs one key per capped count and body
// state, not one per pair of counts. With a long horizon the mask
// tokenizer stays linear in it (a grid of count pairs would need hundreds
// of thousands of states here), and still covers every exact state.
TEST(RepeatIntersectionMaskTokenizer, SingleRepeatProjectionIsLinearInTheHorizon) {
  const Tokenizer t = intersection_tokenizer(single_descriptor("(ab|c){0,50000}"));
  const std::uint64_t horizon = 300;
  const auto built = t.virtual_binary_repeat_intersections_mask_tokenizer(horizon);
  ASSERT_TRUE(built);
  const auto& [mask, projections] = *built;
  const std::uint64_t far = projections[0].far;
  EXPECT_GE(far, horizon);
  // Two body states (between repetitions, after 'a') per capped count.
  EXPECT_LE(mask.num_states(), t.num_states() + 2 * (far + 1));
  std::optional<std::uint32_t> q = t.virtual_repeat_intersections()->front()->root_state();
  const std::string text = "abcabccabababcabcccab";
  for (int round = 0; round < 20; ++round) {
    for (char ch : text) {
      q = t.step(*q, static_cast<std::uint8_t>(ch));
      ASSERT_TRUE(q);
      ASSERT_TRUE(projections[0].project(*q)) << round;
    }
  }
}

TEST(RepeatIntersectionRuntime, ConcurrentStepsInternEachPairOnce) {
  const Tokenizer t = intersection_tokenizer(single_descriptor("(ab|c){0,5000}"));
  const std::string text = "abcabccabababcabcccab";
  std::vector<std::vector<std::uint32_t>> paths(4);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::uint32_t> path;
        std::uint32_t s = 1;
        for (std::size_t i = 0; i < text.size(); ++i) {
          const std::size_t at = (i + w * 5 + round) % text.size();
          const auto n = t.step(s, static_cast<std::uint8_t>(text[at]));
          if (!n) break;
          s = *n;
          if (round == 0 && w == 0) path.push_back(s);
        }
        if (round == 0 && w == 0) paths[w] = path;
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto& r = *t.virtual_repeat_intersections()->front();
  std::set<ProductResidual, decltype([](const ProductResidual& a, const ProductResidual& b) {
             return std::tie(a.left.completed, a.left.body_state, a.right.completed, a.right.body_state) <
                    std::tie(b.left.completed, b.left.body_state, b.right.completed, b.right.body_state);
           })>
      pairs;
  for (std::uint32_t id = r.physical_state_count(); id < r.physical_state_count() + r.interned_state_count(); ++id) {
    const auto p = r.residual_for_state(id);
    ASSERT_TRUE(p) << id;
    EXPECT_TRUE(pairs.insert(*p).second) << id;
  }
}

}  // namespace
}  // namespace kestrix::lexer