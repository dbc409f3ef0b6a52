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

}  // namespace
}  // namespace kestrix::lexer
