#include "kestrix/glr/ds/stack_vecs.h"

#include <gtest/gtest.h>

#include "kestrix/base/stop.h"

namespace kestrix::glr::ds {
namespace {

using V = std::vector<std::uint32_t>;

TEST(StackVecs, KindFromValueIsExactComparison) {
  struct Row {
    std::optional<std::string> value;
    Variant kind;
  };
  const Row rows[] = {
      {"arc", Variant::Shared}, {"arc_array", Variant::Shared}, {"ARC", Variant::Plain},
      {" arc", Variant::Plain}, {"arc ", Variant::Plain},       {"", Variant::Plain},
      {"vec", Variant::Plain},  {std::nullopt, Variant::Plain},
  };
  for (const Row& r : rows) EXPECT_EQ(variant_from_value(r.value), r.kind) << r.value.value_or("<unset>");
}

TEST(StackVecs, TakeCopiesPlainAndSharesSharedBlocks) {
  for (Variant kind : {Variant::Plain, Variant::Shared}) {
    DynStackVec run = DynStackVec::from_vec_as(kind, {1, 2, 3});
    EXPECT_EQ(run.take(10).to_vector(), (V{1, 2, 3}));
    EXPECT_EQ(run.take(2).to_vector(), (V{1, 2}));
    EXPECT_TRUE(run.take(0).empty());
    EXPECT_EQ(run.take(3).same_block(run), kind == Variant::Shared);
  }
}

TEST(StackVecs, SoleOwnerPushTruncatesStaleStates) {
  DynStackVec longer = DynStackVec::from_vec_as(Variant::Shared, {1, 2, 3, 4, 5});
  DynStackVec view = longer.take(3);
  longer = DynStackVec();
  ASSERT_TRUE(view.try_push(9));
  EXPECT_EQ(view.to_vector(), (V{1, 2, 3, 9}));
}

TEST(StackVecs, SharedBlockIsNeverWrittenInPlace) {
  DynStackVec a = DynStackVec::from_vec_as(Variant::Shared, {1, 2});
  DynStackVec b = a;
  EXPECT_FALSE(b.try_push(3));
  EXPECT_EQ(a.to_vector(), (V{1, 2}));
  EXPECT_EQ(b.to_vector(), (V{1, 2}));
  EXPECT_TRUE(b.try_harder_push(3));
  EXPECT_EQ(b.to_vector(), (V{1, 2, 3}));
  EXPECT_EQ(a.to_vector(), (V{1, 2}));
  EXPECT_FALSE(a.same_block(b));
}

TEST(StackVecs, AppendAndEquality) {
  DynStackVec a = DynStackVec::from_vec_as(Variant::Shared, {1, 2});
  DynStackVec empty = DynStackVec::from_vec_as(Variant::Shared, {});
  EXPECT_TRUE(DynStackVec::try_append(a, empty).same_block(a));
  EXPECT_EQ(DynStackVec::try_append(a, DynStackVec::from_vec_as(Variant::Shared, {3})).to_vector(), (V{1, 2, 3}));
  EXPECT_EQ(DynStackVec::try_append(DynStackVec::from_vec_as(Variant::Plain, {1}),
                                    DynStackVec::from_vec_as(Variant::Plain, {2}))
                .to_vector(),
            (V{1, 2}));
  EXPECT_TRUE(a == DynStackVec::from_vec_as(Variant::Shared, {1, 2}));
  EXPECT_FALSE(a == a.take(1));
  EXPECT_FALSE(a == DynStackVec::from_vec_as(Variant::Plain, {1, 2}));
  try {
    DynStackVec::try_append(a, DynStackVec::from_vec_as(Variant::Plain, {3}));
    FAIL() << "mixed kinds must stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "DynStackVec: variant mismatch in try_append");
  }
}

}  // namespace
}  // namespace kestrix::glr::ds
