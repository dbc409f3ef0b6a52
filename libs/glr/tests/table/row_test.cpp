#include "kestrix/glr/table/row.h"

#include <gtest/gtest.h>

namespace kestrix::glr::table {
namespace {

using IntRow = SparseRow<int>;

std::vector<std::uint32_t> keys_of(const IntRow& r) {
  std::vector<std::uint32_t> out;
  r.for_each([&](std::uint32_t k, int) { out.push_back(k); });
  return out;
}

TEST(SparseRow, InlineGrowsToLargeAndRemovalKeepsForm) {
  IntRow r;
  for (std::uint32_t k = 1; k <= 8; ++k) EXPECT_FALSE(r.insert(k, static_cast<int>(k)).has_value());
  EXPECT_EQ(r.form(), IntRow::Form::Inline);
  EXPECT_EQ(keys_of(r), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  r.insert(9, 9);
  EXPECT_EQ(r.form(), IntRow::Form::Large);
  EXPECT_EQ(r.size(), 9u);
  for (std::uint32_t k = 1; k <= 8; ++k) EXPECT_EQ(r.remove(k), std::optional<int>(static_cast<int>(k)));
  EXPECT_EQ(r.form(), IntRow::Form::Large);
  EXPECT_EQ(*r.get(9), 9);
}

TEST(SparseRow, InlineRemovalMovesLastIntoHole) {
  IntRow r = IntRow::from_pairs(std::vector<std::pair<std::uint32_t, int>>{{1, 1}, {2, 2}, {3, 3}, {4, 4}});
  EXPECT_EQ(r.remove(2), std::optional<int>(2));
  EXPECT_EQ(keys_of(r), (std::vector<std::uint32_t>{1, 4, 3}));
  EXPECT_EQ(r.insert(4, 40), std::optional<int>(4));
  EXPECT_EQ(r.size(), 3u);
}

TEST(SparseRow, EqualityIgnoresFormAndOrder) {
  std::vector<std::pair<std::uint32_t, int>> pairs;
  for (std::uint32_t k = 0; k < 12; ++k) pairs.emplace_back(k, static_cast<int>(k * 2));
  const IntRow large = IntRow::from_pairs(pairs);
  const IntRow sorted = IntRow::from_sorted(pairs);
  EXPECT_EQ(sorted.form(), IntRow::Form::Sorted);
  EXPECT_EQ(large, sorted);
  IntRow other = sorted;
  other.insert(3, 99);
  EXPECT_FALSE(large == other);
  const IntRow dup = IntRow::from_pairs(std::vector<std::pair<std::uint32_t, int>>{{5, 1}, {5, 2}});
  EXPECT_EQ(dup.size(), 1u);
  EXPECT_EQ(*dup.get(5), 2);
}

TEST(SparseRow, GotoRecordsAndTheirForms) {
  GotoRow g;
  g.insert(3, GotoEntry{7, true});
  base::RecordWriter w;
  write_goto_row(w, g);
  EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 1}));
  GotoRow nine;
  for (std::uint32_t k = 0; k < 9; ++k) nine.insert(k, GotoEntry{k, false});
  base::RecordWriter w9;
  write_goto_row(w9, nine);
  base::RecordReader r(w9.data());
  const GotoRow back = read_goto_row(r);
  EXPECT_TRUE(r.finish().ok());
  EXPECT_EQ(back.form(), GotoRow::Form::Large);
  EXPECT_EQ(back, nine);
}

Action A() { return Action::shift(1, false); }
Action B() { return Action::reduce(2, 1); }

TEST(ActionRow, DefaultCompressionDecisions) {
  ActionRow row = ActionRow::from_pairs({{0, A()}, {1, A()}, {2, A()}});
  row.compress_default(4);
  ASSERT_EQ(row.form(), ActionRow::Form::Default);
  EXPECT_EQ(row.get(3), nullptr);
  EXPECT_EQ(row.get(kEndOfInput), nullptr);
  EXPECT_EQ(row.keys(), (std::vector<std::uint32_t>{0, 1, 2}));

  struct Case {
    std::vector<std::pair<std::uint32_t, Action>> pairs;
  };
  for (const auto& pairs : std::vector<std::vector<std::pair<std::uint32_t, Action>>>{
           {{0, A()}, {1, A()}, {2, B()}},
           {{0, A()}, {1, A()}},
           {{0, A()}, {1, A()}, {2, A()}, {3, A()}, {kEndOfInput, A()}},
       }) {
    ActionRow r = ActionRow::from_pairs(pairs);
    r.compress_default(4);
    EXPECT_EQ(r.form(), ActionRow::Form::Sparse) << r.debug();
  }
}

TEST(ActionRow, EditsOfADefaultRow) {
  ActionRow row = ActionRow::from_pairs({{0, A()}, {1, B()}, {2, A()}, {3, A()}});
  row.compress_default(4);
  ASSERT_EQ(row.form(), ActionRow::Form::Default);
  EXPECT_EQ(row.insert(1, A()), std::optional<Action>(B()));  // falls back to the default
  EXPECT_EQ(row.as_default()->exceptions.size(), 0u);
  EXPECT_EQ(row.remove(2), std::optional<Action>(A()));  // adds an empty exception
  EXPECT_EQ(row.get(2), nullptr);
  EXPECT_EQ(row.remove(2), std::nullopt);
  EXPECT_EQ(row.form(), ActionRow::Form::Default);
  row.insert(kEndOfInput, Action::accept());
  EXPECT_EQ(row.form(), ActionRow::Form::Sparse);
  EXPECT_EQ(row.keys().size(), 4u);
}

TEST(ActionRow, IndexedForm) {
  std::vector<std::pair<std::uint32_t, Action>> pairs;
  for (std::uint32_t t = 0; t < 8; ++t) pairs.emplace_back(t, A());
  EXPECT_EQ(ActionRow::from_indexed_entries(pairs).form(), ActionRow::Form::Sparse);
  pairs.emplace_back(20, B());
  pairs.emplace_back(kEndOfInput, Action::accept());
  const ActionRow ix = ActionRow::from_indexed_entries(pairs);
  ASSERT_EQ(ix.form(), ActionRow::Form::Indexed);
  EXPECT_EQ(ix.get(21), nullptr);
  EXPECT_EQ(ix.get(5000), nullptr);
  EXPECT_EQ(*ix.get(20), B());
  EXPECT_EQ(*ix.get(kEndOfInput), Action::accept());

  auto repeated = pairs;
  repeated.emplace_back(3, B());
  const ActionRow sparse = ActionRow::from_indexed_entries(repeated);
  EXPECT_EQ(sparse.form(), ActionRow::Form::Sparse);
  EXPECT_EQ(*sparse.get(3), B());
  auto high = pairs;
  high.emplace_back(16384, B());
  EXPECT_EQ(ActionRow::from_indexed_entries(high).form(), ActionRow::Form::Sparse);

  ActionRow compressed = ix;
  compressed.compress_default(30);
  EXPECT_NE(compressed.form(), ActionRow::Form::Indexed);
}

std::vector<std::pair<std::uint32_t, Action>> by_key(std::vector<std::pair<std::uint32_t, Action>> v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

TEST(ActionRow, RecordsRoundTripInEveryForm) {
  std::vector<std::pair<std::uint32_t, Action>> pairs;
  for (std::uint32_t t = 0; t < 10; ++t) pairs.emplace_back(t, t == 4 ? B() : A());
  ActionRow def = ActionRow::from_pairs(pairs);
  def.compress_default(11);
  ASSERT_EQ(def.form(), ActionRow::Form::Default);
  const std::vector<ActionRow> rows = {ActionRow(), ActionRow::from_pairs(pairs), def,
                                       ActionRow::from_indexed_entries(pairs)};
  for (const ActionRow& row : rows) {
    base::RecordWriter w;
    row.write_record(w);
    EXPECT_EQ(w.size(), row.encoded_size());
    base::RecordReader r(w.data());
    const ActionRow back = ActionRow::read_record(r);
    EXPECT_TRUE(r.finish().ok()) << r.error();
    EXPECT_EQ(back.form(), row.form());
    EXPECT_EQ(by_key(back.entries()), by_key(row.entries()));
  }
  base::RecordWriter w;
  ActionRow().write_record(w);
  EXPECT_EQ(w.data(), std::vector<std::uint8_t>(12, 0));

  const std::vector<std::uint8_t> bad = {3, 0, 0, 0};
  base::RecordReader r(bad);
  (void)ActionRow::read_record(r);
  EXPECT_NE(r.error().find("variant index 0 <= i < 3"), std::string::npos);
}

}  // namespace
}  // namespace kestrix::glr::table
