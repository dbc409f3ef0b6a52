#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {
namespace {

BitSet bits(std::uint64_t len, std::vector<std::uint32_t> ids) { return BitSet::from_sparse_u32(len, ids); }

DFA accepting(std::size_t groups, std::vector<std::uint32_t> fins) {
  DFA d(1);
  d.ensure_group_capacity(groups);
  d.overwrite_state_metadata(0, bits(groups, fins), BitSet(groups));
  return d;
}

TEST(GroupAlgebra, Exclusions) {
  struct Case {
    GroupPlanMap map;
    std::vector<std::uint32_t> fins;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{{0, {1}}}, {0, 1}, {1}},
      {{{0, {1}}}, {0}, {0}},
      {{{0, {1}}, {1, {0}}}, {0, 1}, {}},
      {{{0, {1}}, {1, {2}}}, {0, 1, 2}, {2}},
  };
  for (const Case& c : cases) {
    DFA d = accepting(3, c.fins);
    d.apply_group_exclusions(c.map);
    EXPECT_EQ(d.state(0).finalizers.to_vec(), c.want);
  }
  DFA untouched = accepting(2, {0});
  (void)untouched.min_match_byte_len();
  EXPECT_FALSE(untouched.apply_group_exclusions({{0, {1}}}));
  EXPECT_TRUE(untouched.min_len_cached());
}

TEST(GroupAlgebra, Intersections) {
  struct Case {
    GroupPlanMap map;
    std::vector<std::uint32_t> fins;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{{0, {1}}}, {0}, {}},
      {{{0, {1}}}, {0, 1}, {0, 1}},
      {{{0, {}}}, {0}, {0}},
      {{{0, {9}}}, {0}, {}},
  };
  for (const Case& c : cases) {
    DFA d = accepting(2, c.fins);
    d.apply_group_intersections(c.map);
    EXPECT_EQ(d.state(0).finalizers.to_vec(), c.want);
  }
}

TEST(GroupAlgebra, Projection) {
  DFA d = accepting(4, {1, 3});
  DFA p = d.project_groups(2);
  EXPECT_EQ(p.state(0).finalizers, bits(2, {1}));
  EXPECT_EQ(p.num_groups(), 2u);
  EXPECT_EQ(d.num_groups(), 4u);

  DFA q = accepting(2, {0});
  (void)q.structural_hash();
  q.project_groups_in_place(2);
  EXPECT_FALSE(q.hash_cached());
  EXPECT_EQ(q.state(0).finalizers, bits(2, {0}));
  try {
    q.project_groups_in_place(3);
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "assertion failed: num_groups <= self.num_groups()");
  }
}

TEST(Composition, AppendRebasesStatesAndGroups) {
  DFA whole(10);
  whole.ensure_group_capacity(6);
  DFA part(4);
  part.ensure_group_capacity(2);
  part.set_group_u8set(0, U8Set::from_byte('x'));
  part.add_transition(3, 'a', 1);
  part.overwrite_state_metadata(3, bits(2, {0, 1}), bits(2, {1}));
  const std::vector<std::uint32_t> globals{5, 2};
  EXPECT_EQ(whole.append_rebased_component_ref(part, globals), 10u);
  EXPECT_EQ(whole.step(13, 'a'), 11u);
  EXPECT_EQ(whole.state(13).finalizers, bits(6, {2, 5}));
  EXPECT_EQ(whole.state(13).possible_future_group_ids, bits(6, {2}));
  EXPECT_EQ(whole.group_id_to_u8set()[5], U8Set::from_byte('x'));
  EXPECT_EQ(whole.append_rebased_component(part, globals), 14u);

  // The identity mapping leaves the sets as they are.
  DFA same(1);
  same.ensure_group_capacity(2);
  const std::vector<std::uint32_t> id{0, 1};
  same.append_rebased_component(part, id);
  EXPECT_EQ(same.state(4).finalizers, bits(2, {0, 1}));

  DFA empty_part(0);
  empty_part.ensure_group_capacity(1);
  empty_part.set_group_u8set(0, U8Set::from_byte('q'));
  const std::vector<std::uint32_t> one{0};
  EXPECT_EQ(same.append_rebased_component(empty_part, one), same.num_states());
  EXPECT_EQ(same.group_id_to_u8set()[0], U8Set::from_byte('q'));

  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> bad = {
      {{1}, "one global group ID is required per component group"},
      {{0, 7}, "global lexer group ID is out of range"},
  };
  for (const auto& [g, message] : bad) {
    try {
      same.append_rebased_component_ref(part, g);
      FAIL() << message;
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), message);
    }
  }
}

TEST(Composition, ParallelAndSerialRebaseAgree) {
  DFA part(5000);
  part.ensure_group_capacity(2);
  for (std::uint32_t s = 0; s + 1 < 5000; ++s) {
    part.add_transition(s, static_cast<std::uint8_t>(s % 251), s + 1);
    if (s % 7 == 0) part.add_epsilon_transition(s, (s * 31) % 5000);
    part.overwrite_state_metadata(s, bits(2, {s % 2}), bits(2, {(s + 1) % 2}));
  }
  const std::vector<std::uint32_t> globals{3, 1};
  auto build = [&] {
    DFA whole(7);
    whole.ensure_group_capacity(4);
    whole.append_rebased_component_ref(part, globals);
    whole.append_rebased_component(part, globals);
    return whole;
  };
  const DFA parallel = build();
  setenv("KESTRIX_SERIAL_APPEND_REBASE", "", 1);
  const DFA serial = build();
  unsetenv("KESTRIX_SERIAL_APPEND_REBASE");
  EXPECT_EQ(parallel, serial);
  EXPECT_EQ(parallel.step(7 + 5000 + 3, 3), 7u + 5000u + 4u);
  EXPECT_EQ(parallel.state(7 + 1).finalizers, bits(4, {1}));
}

TEST(Composition, SingleGroupBatch) {
  DFA whole(2);
  whole.ensure_group_capacity(3);
  (void)whole.structural_hash();
  EXPECT_EQ(whole.append_rebased_single_group_component_refs_batch({}), std::vector<std::uint32_t>{});
  EXPECT_TRUE(whole.hash_cached());

  DFA a(2);
  a.ensure_group_capacity(1);
  a.add_transition(0, 'z', 1);
  a.overwrite_state_metadata(1, bits(1, {0}), BitSet(1));
  const std::vector<std::pair<const DFA*, std::uint32_t>> list{{&a, 2}, {&a, 1}};
  auto bases = whole.append_rebased_single_group_component_refs_batch(list);
  ASSERT_TRUE(bases.has_value());
  EXPECT_EQ(*bases, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(whole.step(4, 'z'), 5u);
  EXPECT_EQ(whole.state(5).finalizers, bits(3, {1}));

  DFA two(1);
  two.ensure_group_capacity(2);
  const std::vector<std::pair<const DFA*, std::uint32_t>> bad{{&two, 0}};
  EXPECT_FALSE(whole.append_rebased_single_group_component_refs_batch(bad).has_value());
}

TEST(BulkConstructors, CompactSingleGroup) {
  const std::vector<std::uint32_t> offsets{0, 1, 1};
  const std::vector<std::uint8_t> bytes{'a'};
  const std::vector<std::uint16_t> targets{1};
  const std::vector<std::uint64_t> fin{0b10}, fut{0b01};
  auto d = DFA::new_from_compact_single_group(2, offsets, bytes, targets, fin, fut, U8Set::from_byte('a'));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->step(0, 'a'), 1u);
  EXPECT_TRUE(d->state(1).finalizers.get(0));
  EXPECT_TRUE(d->state(0).possible_future_group_ids.get(0));

  EXPECT_FALSE(DFA::new_from_compact_single_group(0, std::vector<std::uint32_t>{0}, {}, {}, {}, {}, U8Set()));
  EXPECT_FALSE(DFA::new_from_compact_single_group(65536, std::vector<std::uint32_t>(65537, 0), {}, {},
                                                  std::vector<std::uint64_t>(1024), std::vector<std::uint64_t>(1024),
                                                  U8Set()));
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, std::vector<std::uint32_t>{1, 1, 1}, bytes, targets, fin, fut, U8Set()));
  const std::vector<std::uint16_t> out_of_range{2};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, offsets, bytes, out_of_range, fin, fut, U8Set()));
  const std::vector<std::uint32_t> two_in_row{0, 2, 2};
  const std::vector<std::uint8_t> repeated{7, 7};
  const std::vector<std::uint16_t> two_targets{0, 1};
  EXPECT_FALSE(DFA::new_from_compact_single_group(2, two_in_row, repeated, two_targets, fin, fut, U8Set()));
}

TEST(BulkConstructors, SparseAndFlags) {
  const std::vector<std::uint32_t> one{0};
  EXPECT_EQ(DFA::new_from_sparse_metadata({}, one, {}, one, {}, one, {}).num_states(), 0u);
  const std::vector<std::uint32_t> eps_off{0, 1, 1}, eps{1}, fin_off{0, 0, 2}, fin{0, 7}, fut_off{0, 1, 1}, fut{0};
  DFA d = DFA::new_from_sparse_metadata({U8Set(), U8Set()}, eps_off, eps, fin_off, fin, fut_off, fut);
  EXPECT_EQ(d.state(0).epsilon_targets, std::vector<std::uint32_t>{1});
  EXPECT_EQ(d.state(1).finalizers, bits(2, {0}));
  EXPECT_EQ(d.state(0).possible_future_group_ids, bits(2, {0}));
  const std::vector<std::uint32_t> broken{0, 5, 1};
  EXPECT_THROW(DFA::new_from_sparse_metadata({}, broken, eps, fin_off, fin, fut_off, fut), base::InternalInvariantViolation);

  const bool f[] = {true, false};
  const bool u[] = {false, true};
  DFA flags = DFA::new_with_single_group_metadata(f, u, U8Set::from_byte('k'));
  EXPECT_TRUE(flags.state(0).finalizers.get(0));
  EXPECT_TRUE(flags.state(1).possible_future_group_ids.get(0));
  EXPECT_THROW(DFA::new_with_single_group_metadata(std::span<const bool>(f, 2), std::span<const bool>(u, 1), U8Set()),
               base::Stop);
}

}  // namespace
}  // namespace kestrix::lexer
