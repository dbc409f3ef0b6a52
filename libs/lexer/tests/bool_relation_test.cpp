// Boolean relations over pattern states and their sparse wire form: the
// relation algebra on dense and sparse forms, the shape checks of the wire
// form, and its byte reader on truncated, oversized and random input.
#include <gtest/gtest.h>

#include <random>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/virtual/bool_relation.h"

namespace kestrix::lexer {
namespace {

ds::BitSet set_of(std::size_t n, std::vector<std::uint32_t> xs) { return ds::BitSet::from_sparse_u32(n, xs); }

BoolRelation dense(std::size_t n, const std::vector<std::vector<std::uint32_t>>& rows) {
  std::vector<ds::BitSet> out;
  for (const auto& r : rows) out.push_back(set_of(n, r));
  return BoolRelation(std::move(out));
}

std::vector<std::vector<std::uint32_t>> rows_of(const BoolRelation& r) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < r.state_count(); ++i) {
    std::vector<std::uint32_t> row;
    for (std::uint64_t j : r.row_bitset(i)->iter()) row.push_back(static_cast<std::uint32_t>(j));
    out.push_back(row);
  }
  return out;
}

TEST(BoolRelation, AlgebraOnDenseAndSparseForms) {
  const BoolRelation r = dense(3, {{1}, {2}, {0, 2}});
  auto wire = SparseBoolRelationWire::from_relation(r);
  ASSERT_TRUE(wire);
  const auto sparse = std::move(*wire).into_relation(3);
  ASSERT_TRUE(sparse && sparse->sparse());
  for (const BoolRelation* x : {&r, &*sparse}) {
    EXPECT_TRUE(x->valid_for(3));
    EXPECT_FALSE(x->valid_for(4));
    EXPECT_EQ(rows_of(BoolRelation::identity(3).then(*x)), rows_of(r));
    EXPECT_EQ(rows_of(x->then(*x)), (std::vector<std::vector<std::uint32_t>>{{2}, {0, 2}, {0, 1, 2}}));
    EXPECT_EQ(rows_of(x->union_(BoolRelation::identity(3))), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {1, 2}, {0, 2}}));
    EXPECT_EQ(rows_of(*x->transpose()), (std::vector<std::vector<std::uint32_t>>{{2}, {0}, {1, 2}}));
    EXPECT_TRUE(x->apply(set_of(3, {0, 1})) == set_of(3, {1, 2}));
  }
  EXPECT_TRUE(sparse->row_bitset(2));
  EXPECT_FALSE(sparse->row_bitset(3));
  EXPECT_EQ(BoolRelation::identity(0).state_count(), 0u);
  EXPECT_EQ(BoolRelation::identity(0).transpose()->state_count(), 0u);
  // A dense apply of a member without a row stops; a sparse one skips it.
  EXPECT_THROW(r.apply(set_of(4, {3})), base::Stop);
  EXPECT_EQ(sparse->apply(set_of(4, {3})).is_zero(), true);
  try {
    (void)r.union_(dense(3, {{1}}));
    FAIL() << "expected a stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), "valid relation row");
  }
}

TEST(BoolRelation, WireShapeChecks) {
  const auto wire = [](std::uint32_t n, std::vector<std::uint32_t> off, std::vector<std::uint16_t> t) {
    return SparseBoolRelationWire{n, std::move(off), std::move(t)};
  };
  struct Case {
    const char* name;
    SparseBoolRelationWire w;
    std::uint64_t n;
    bool ok;
  };
  const Case cases[] = {
      {"well_formed", wire(2, {0, 1, 2}, {1, 0}), 2, true},
      {"other_state_count", wire(2, {0, 1, 2}, {1, 0}), 3, false},
      {"extra_offset", wire(2, {0, 1, 2, 2}, {1, 0}), 2, false},
      {"first_offset_one", wire(2, {1, 1, 2}, {1, 0}), 2, false},
      {"decreasing_offset", wire(2, {0, 2, 1}, {1}), 2, false},
      {"last_offset_not_length", wire(2, {0, 1, 1}, {1, 0}), 2, false},
      {"target_equal_to_n", wire(2, {0, 1, 2}, {2, 0}), 2, false},
  };
  for (const auto& c : cases) {
    SparseBoolRelationWire w = c.w;
    EXPECT_EQ(std::move(w).into_relation(c.n).has_value(), c.ok) << c.name;
  }
  // Sparse relations without pairs: the size limit costs no memory to test.
  const auto empty_sparse = [](std::uint64_t n) {
    auto s = std::make_shared<SparseBoolRelation>();
    s->state_count = n;
    s->row_offsets = std::make_shared<const std::vector<std::uint32_t>>(n + 1, 0);
    s->targets = std::make_shared<const std::vector<std::uint16_t>>();
    return BoolRelation(std::shared_ptr<const SparseBoolRelation>(std::move(s)));
  };
  EXPECT_TRUE(SparseBoolRelationWire::from_relation(empty_sparse(65536)));
  EXPECT_FALSE(SparseBoolRelationWire::from_relation(empty_sparse(65537)));
}

TEST(BoolRelation, WireBytesRoundTripAndRejectBadInput) {
  const auto w = *SparseBoolRelationWire::from_relation(dense(4, {{1, 3}, {}, {0}, {0, 1, 2, 3}}));
  const auto bytes = w.to_bytes();
  EXPECT_EQ(bytes.size(), 4u + 8 + 5 * 4 + 8 + 7 * 2);
  const auto back = SparseBoolRelationWire::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), w);
  // Every truncation, a trailing byte and a huge declared count are errors
  // of the Serialization kind (and allocate nothing for the count).
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const auto r = SparseBoolRelationWire::from_bytes(std::span(bytes).first(cut));
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Serialization);
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(SparseBoolRelationWire::from_bytes(longer).ok());
  auto huge = bytes;
  for (std::size_t i = 4; i < 12; ++i) huge[i] = 0xFF;
  EXPECT_FALSE(SparseBoolRelationWire::from_bytes(huge).ok());
  // Random bytes and random mutations never crash: either an error, or a
  // form that into_relation accepts only when well formed.
  std::mt19937 rng(109);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> b = round % 2 ? bytes : std::vector<std::uint8_t>(rng() % 64);
    for (auto& x : b) {
      if (round % 2 == 0 || rng() % 8 == 0) x = static_cast<std::uint8_t>(rng());
    }
    auto r = SparseBoolRelationWire::from_bytes(b);
    if (!r.ok()) continue;
    const std::uint32_t n = r.value().state_count;
    if (auto rel = std::move(r).value().into_relation(n)) {
      EXPECT_TRUE(rel->valid_for(n));
      (void)rel->transpose();
    }
  }
}

}  // namespace
}  // namespace kestrix::lexer
