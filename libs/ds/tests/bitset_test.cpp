#include "kestrix/ds/bitset.h"

#include <functional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrix/base/stop.h"

namespace kestrix::ds {
namespace {

BitSet S(std::uint64_t len, std::vector<std::uint32_t> ids) { return BitSet::from_sparse_u32(len, ids); }

std::vector<std::uint8_t> le64s(std::vector<std::uint64_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t v : values) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(BitSet, Constructors) {
  for (BitSet s : {BitSet(0), BitSet::all(0), S(0, {1, 2})}) {
    EXPECT_TRUE(s.words().empty());
    EXPECT_TRUE(s.is_empty());
    EXPECT_TRUE(s.to_vec().empty());
    EXPECT_TRUE(s.complement().words().empty());
  }
  EXPECT_EQ(BitSet::all(64).words().size(), 1u);
  EXPECT_EQ(BitSet::all(64).words()[0], ~0ULL);
  ASSERT_EQ(BitSet::all(65).words().size(), 2u);
  EXPECT_EQ(BitSet::all(65).words()[1], 1u);
  EXPECT_EQ(S(10, {3, 12, 3}).to_vec(), std::vector<std::uint64_t>{3});
  EXPECT_EQ(BitSet::all(70).count_ones(), 70u);

  const std::uint64_t one_word[] = {0};
  const std::uint64_t bit65[] = {0, 2};
  const std::uint64_t bit64[] = {0, 1};
  EXPECT_FALSE(BitSet::from_dense_words(65, one_word).has_value());
  EXPECT_FALSE(BitSet::from_dense_words(65, bit65).has_value());
  ASSERT_TRUE(BitSet::from_dense_words(65, bit64).has_value());
  EXPECT_EQ(*BitSet::from_dense_words(65, bit64), S(65, {64}));
}

TEST(BitSet, IndicesAtOrPastTheLengthAreIgnored) {
  BitSet s(70);
  s.set(70);
  s.set(1000);
  EXPECT_EQ(s, BitSet(70));
  EXPECT_FALSE(s.get(70));
  s.set(69);
  EXPECT_TRUE(s.contains(69));
  s.clear(70);
  EXPECT_TRUE(s.get(69));
  s.clear(69);
  EXPECT_TRUE(s.is_zero());
}

TEST(BitSet, IterationIsAscendingAcrossWords) {
  EXPECT_EQ(S(131, {130, 64, 0, 63}).to_vec(), (std::vector<std::uint64_t>{0, 63, 64, 130}));
  std::vector<std::uint64_t> seen;
  const BitSet sparse = S(200, {199, 5});
  for (std::uint64_t i : sparse.iter_ones()) seen.push_back(i);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 199}));
}

TEST(BitSet, Truncate) {
  BitSet s = S(130, {5, 70, 129});
  BitSet same = s;
  same.truncate(130);
  EXPECT_EQ(same, s);
  try {
    s.truncate(131);
    FAIL() << "truncate grew the domain";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), "BitSet::truncate cannot grow the domain");
  }
  s.truncate(70);
  EXPECT_EQ(s.len(), 70u);
  EXPECT_EQ(s.words().size(), 2u);
  EXPECT_EQ(s, S(70, {5}));
}

TEST(BitSet, ComplementAndDifferenceClearBitsPastTheLength) {
  EXPECT_EQ(S(70, {0, 69}).complement(), BitSet::all(70).difference(S(70, {0, 69})));
  EXPECT_EQ(S(70, {0, 69}).complement().count_ones(), 68u);
  // A receiver whose tail was dirtied through words_mut comes back clean.
  BitSet dirty(70);
  dirty.words_mut()[1] = ~0ULL;
  EXPECT_EQ(dirty.difference(BitSet(70)), S(70, {64, 65, 66, 67, 68, 69}));
}

// Every binary operation on operands of different lengths: a 128-bit set
// against a 64-bit one and the reverse. The receiver's length and word count
// never change; the receiver's words past the argument keep their bits.
struct MixedCase {
  std::string name;
  BitSet receiver;
  BitSet argument;
  std::function<BitSet(BitSet&, const BitSet&)> op;  // returns the set to check
  BitSet expected;
};

const BitSet kLong = S(128, {1, 2, 64, 100});
const BitSet kShort = S(64, {2, 3, 63});

BitSet in_place(BitSet& self, void (BitSet::*f)(const BitSet&), const BitSet& other) {
  (self.*f)(other);
  return self;
}

class BitSetMixedLengths : public testing::TestWithParam<MixedCase> {};

TEST_P(BitSetMixedLengths, KeepsReceiverShape) {
  MixedCase c = GetParam();
  const BitSet got = c.op(c.receiver, c.argument);
  EXPECT_EQ(got, c.expected) << got.debug() << " vs " << c.expected.debug();
  EXPECT_EQ(got.len(), c.expected.len());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitSetMixedLengths,
    testing::Values(
        MixedCase{"long_union_with", kLong, kShort,
                  [](BitSet& s, const BitSet& o) { return in_place(s, &BitSet::union_with, o); },
                  S(128, {1, 2, 3, 63, 64, 100})},
        MixedCase{"long_union", kLong, kShort, [](BitSet& s, const BitSet& o) { return s.union_(o); },
                  S(128, {1, 2, 3, 63, 64, 100})},
        MixedCase{"long_intersect_with", kLong, kShort,
                  [](BitSet& s, const BitSet& o) { return in_place(s, &BitSet::intersect_with, o); },
                  S(128, {2, 64, 100})},
        MixedCase{"long_intersection", kLong, kShort,
                  [](BitSet& s, const BitSet& o) { return s.intersection(o); }, S(128, {2, 64, 100})},
        MixedCase{"long_difference", kLong, kShort, [](BitSet& s, const BitSet& o) { return s.difference(o); },
                  S(128, {1, 64, 100})},
        MixedCase{"long_union_with_delta_delta", kLong, kShort,
                  [](BitSet& s, const BitSet& o) { return s.union_with_delta(o); }, S(128, {3, 63})},
        MixedCase{"long_union_with_delta_receiver", kLong, kShort,
                  [](BitSet& s, const BitSet& o) {
                    (void)s.union_with_delta(o);
                    return s;
                  },
                  S(128, {1, 2, 3, 63, 64, 100})},
        MixedCase{"long_union_intersection_with", kLong, S(64, {5, 7}),
                  [](BitSet& s, const BitSet& o) {
                    (void)s.union_intersection_with(o, S(128, {5, 70}));
                    return s;
                  },
                  S(128, {1, 2, 5, 64, 100})},
        MixedCase{"short_union_with", kShort, kLong,
                  [](BitSet& s, const BitSet& o) { return in_place(s, &BitSet::union_with, o); },
                  S(64, {1, 2, 3, 63})},
        MixedCase{"short_union", kShort, kLong, [](BitSet& s, const BitSet& o) { return s.union_(o); },
                  S(64, {1, 2, 3, 63})},
        MixedCase{"short_intersect_with", kShort, kLong,
                  [](BitSet& s, const BitSet& o) { return in_place(s, &BitSet::intersect_with, o); },
                  S(64, {2})},
        MixedCase{"short_intersection", kShort, kLong,
                  [](BitSet& s, const BitSet& o) { return s.intersection(o); }, S(64, {2})},
        MixedCase{"short_difference", kShort, kLong, [](BitSet& s, const BitSet& o) { return s.difference(o); },
                  S(64, {3, 63})},
        MixedCase{"short_union_with_delta_delta", kShort, kLong,
                  [](BitSet& s, const BitSet& o) { return s.union_with_delta(o); }, S(64, {1})},
        MixedCase{"short_union_with_delta_receiver", kShort, kLong,
                  [](BitSet& s, const BitSet& o) {
                    (void)s.union_with_delta(o);
                    return s;
                  },
                  S(64, {1, 2, 3, 63})},
        MixedCase{"short_union_intersection_with", kShort, kLong,
                  [](BitSet& s, const BitSet& o) {
                    (void)s.union_intersection_with(o, S(128, {1, 64, 100}));
                    return s;
                  },
                  S(64, {1, 2, 3, 63})},
        MixedCase{"short_complement", kShort, kLong, [](BitSet& s, const BitSet&) { return s.complement(); },
                  BitSet::all(64).difference(kShort)}),
    [](const testing::TestParamInfo<MixedCase>& info) { return info.param.name; });

struct PredicateCase {
  std::string name;
  BitSet a;
  BitSet b;
  std::function<bool(BitSet&, const BitSet&)> op;
  bool expected;
};

class BitSetPredicates : public testing::TestWithParam<PredicateCase> {};

TEST_P(BitSetPredicates, Answer) {
  PredicateCase c = GetParam();
  EXPECT_EQ(c.op(c.a, c.b), c.expected);
}

const auto kDisjoint = [](BitSet& a, const BitSet& b) { return a.is_disjoint(b); };
const auto kSubset = [](BitSet& a, const BitSet& b) { return a.is_subset_of_extended(b); };
const auto kChanged = [](BitSet& a, const BitSet& b) { return a.union_with_changed(b); };
const auto kUnionIntersection = [](BitSet& a, const BitSet& b) { return a.union_intersection_with(b, b); };

INSTANTIATE_TEST_SUITE_P(
    Table, BitSetPredicates,
    testing::Values(
        PredicateCase{"disjoint_long_short", S(128, {5, 70}), S(64, {6}), kDisjoint, true},
        PredicateCase{"disjoint_long_short_shared", S(128, {5, 70}), S(64, {5}), kDisjoint, false},
        PredicateCase{"disjoint_short_long", S(64, {6}), S(128, {5, 70}), kDisjoint, true},
        PredicateCase{"subset_long_ignores_extra_words", S(128, {2, 100}), S(64, {2}), kSubset, true},
        PredicateCase{"subset_long_outside", S(128, {1, 100}), S(64, {2}), kSubset, false},
        PredicateCase{"subset_short_in_long", S(64, {2}), S(128, {2, 64}), kSubset, true},
        PredicateCase{"subset_short_outside_long", S(64, {63}), S(128, {62, 127}), kSubset, false},
        PredicateCase{"changed_long_short", S(128, {1}), S(64, {1, 2}), kChanged, true},
        PredicateCase{"unchanged_when_subset", S(128, {1, 2, 64}), S(64, {1, 2}), kChanged, false},
        PredicateCase{"unchanged_short_ignores_extra_words", S(64, {2}), S(128, {2, 64}), kChanged, false},
        PredicateCase{"union_intersection_true_when_already_held", S(64, {1}), S(128, {1, 64}),
                      kUnionIntersection, true},
        PredicateCase{"union_intersection_false_when_disjoint_pair", S(64, {1}), S(128, {64}),
                      kUnionIntersection, false}),
    [](const testing::TestParamInfo<PredicateCase>& info) { return info.param.name; });

TEST(BitSet, UnionWithDeltaOfHeldBitsIsEmptyOfReceiverLength) {
  BitSet s = S(100, {3, 80});
  const BitSet delta = s.union_with_delta(S(100, {80}));
  EXPECT_EQ(delta, BitSet(100));
}

TEST(BitSet, EqualityAndHashFollowLengthAndWords) {
  EXPECT_NE(S(64, {1}), S(63, {1}));
  EXPECT_NE(BitSet(64), BitSet(65));
  EXPECT_EQ(S(200, {1, 150}).hash(), S(200, {150, 1}).hash());
  EXPECT_NE(BitSet(63).hash(), BitSet(64).hash());
  absl::flat_hash_set<BitSet> set = {S(70, {1}), S(70, {1}), S(71, {1})};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(S(70, {0, 65}).debug(), "BitSet { words: [1, 2], len: 70 }");
}

TEST(BitSet, RecordFormIsByteExact) {
  const BitSet s = S(70, {0, 65});
  const auto bytes = s.to_record_bytes();
  EXPECT_EQ(bytes, le64s({2, 1, 2, 70}));
  EXPECT_EQ(bytes.size(), 32u);
  auto back = BitSet::from_record_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), s);
  EXPECT_EQ(BitSet(0).to_record_bytes(), le64s({0, 0}));
}

struct BadInput {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::string message;
};

class BitSetRecordErrors : public testing::TestWithParam<BadInput> {};

TEST_P(BitSetRecordErrors, Message) {
  auto r = BitSet::from_record_bytes(GetParam().bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, std::vector<std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitSetRecordErrors,
    testing::Values(
        BadInput{"empty", {}, "invalid length 0, expected struct BitSet with 2 elements"},
        BadInput{"no_len", le64s({0}), "invalid length 1, expected struct BitSet with 2 elements"},
        BadInput{"count_past_input", le64s({5, 1}), "invalid length 5 at offset 0: only 8 bytes remain"},
        BadInput{"huge_count", le64s({~0ULL, 1}),
                 "invalid length 18446744073709551615 at offset 0: only 8 bytes remain"},
        BadInput{"len_cut", cat(le64s({0}), {70, 0, 0, 0}),
                 "unexpected end of input: u64 needs 8 bytes at offset 8, 4 remain"},
        BadInput{"too_few_words", le64s({1, 1, 70}), "BitSet word count 1 does not match its length 70 (needs 2)"},
        BadInput{"too_many_words", le64s({2, 1, 0, 64}),
                 "BitSet word count 2 does not match its length 64 (needs 1)"},
        BadInput{"words_for_empty", le64s({1, 0, 0}), "BitSet word count 1 does not match its length 0 (needs 0)"},
        BadInput{"bit_past_len", le64s({2, 0, 1ULL << 6, 70}), "BitSet has a bit set at or past its length 70"},
        BadInput{"trailing", cat(le64s({0, 0}), {9}), "trailing bytes: 1 unread after offset 16"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

TEST(BitSet, ReadRecordKeepsFailureInTheReader) {
  const auto bytes = le64s({1, 8, 3});
  base::RecordReader r(bytes);
  const BitSet s = BitSet::read_record(r);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "BitSet has a bit set at or past its length 3");
  EXPECT_EQ(s, BitSet());
}

TEST(BitSet, JsonForm) {
  const BitSet s = S(70, {0, 65});
  EXPECT_EQ(s.to_json().dump(), R"({"words":[1,2],"len":70})");
  auto back = BitSet::from_json(nlohmann::json::parse(s.to_json().dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), s);
  auto from_array = BitSet::from_json(nlohmann::ordered_json::parse("[[1, 2], 70]"));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(from_array.value(), s);
  auto big = BitSet::from_json(nlohmann::json::parse(R"({"words":[18446744073709551615],"len":64})"));
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big.value(), BitSet::all(64));
}

struct BadJson {
  std::string name;
  std::string text;
  std::string message;
};

class BitSetJsonErrors : public testing::TestWithParam<BadJson> {};

TEST_P(BitSetJsonErrors, Message) {
  auto r = BitSet::from_json(nlohmann::json::parse(GetParam().text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitSetJsonErrors,
    testing::Values(
        BadJson{"scalar", "5", "invalid type: integer `5`, expected struct BitSet"},
        BadJson{"string", R"("x")", "invalid type: string \"x\", expected struct BitSet"},
        BadJson{"short_array", "[[1]]", "invalid length 1, expected struct BitSet with 2 elements"},
        BadJson{"missing_words", R"({"len":3})", "missing field `words`"},
        BadJson{"missing_len", R"({"words":[1]})", "missing field `len`"},
        BadJson{"words_not_array", R"({"words":"x","len":3})", "invalid type: string \"x\", expected a sequence"},
        BadJson{"negative_word", R"({"words":[-1],"len":3})", "invalid value: integer `-1`, expected u64"},
        BadJson{"float_len", R"({"words":[1],"len":3.5})", "invalid type: floating point `3.5`, expected u64"},
        BadJson{"word_count", R"({"words":[1,2],"len":64})",
                "BitSet word count 2 does not match its length 64 (needs 1)"},
        BadJson{"bit_past_len", R"({"words":[8],"len":3})", "BitSet has a bit set at or past its length 3"}),
    [](const testing::TestParamInfo<BadJson>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix::ds
