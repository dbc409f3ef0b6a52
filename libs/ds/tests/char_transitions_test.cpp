#include "kestrix/ds/char_transitions.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrix::ds {
namespace {

using Row = CharTransitions<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

TEST(CharTransitions, InsertKeepsBytesSortedAndReplacesTargets) {
  Row row;
  EXPECT_EQ(row.insert(5, 1), std::nullopt);
  EXPECT_EQ(row.insert(3, 2), std::nullopt);
  EXPECT_EQ(row.insert(9, 3), std::nullopt);
  EXPECT_EQ(row.insert(3, 4), std::optional<std::uint32_t>(2));
  EXPECT_EQ(row.entries, (Row::Entries{{3, 4}, {5, 1}, {9, 3}}));
  EXPECT_EQ(row.insert(7, 8), std::nullopt);
  EXPECT_EQ(row.insert(0, 6), std::nullopt);
  EXPECT_EQ(row.entries, (Row::Entries{{0, 6}, {3, 4}, {5, 1}, {7, 8}, {9, 3}}));
  EXPECT_EQ(row.debug(), "CharTransitions { entries: [(0, 6), (3, 4), (5, 1), (7, 8), (9, 3)] }");
}

TEST(CharTransitions, Get) {
  EXPECT_EQ(Row().get(0), nullptr);
  Row row(Row::Entries{{3, 30}, {9, 90}, {255, 7}});
  ASSERT_NE(row.get(9), nullptr);
  EXPECT_EQ(*row.get(9), 90u);
  EXPECT_EQ(*row.get(255), 7u);
  EXPECT_EQ(row.get(5), nullptr);
  EXPECT_EQ(row.get(0), nullptr);
  *row.get(3) = 31;
  EXPECT_EQ(*row.get(3), 31u);
}

TEST(CharTransitions, RecordForm) {
  const Row row(Row::Entries{{3, 1}, {200, 0x01020304}});
  const Bytes expected = {2, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 200, 4, 3, 2, 1};
  EXPECT_EQ(row.to_record_bytes(), expected);
  auto back = Row::from_record_bytes(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), row);
}

struct BadRecord {
  std::string name;
  Bytes bytes;
  std::string message;
};

class CharTransitionsRecordErrors : public testing::TestWithParam<BadRecord> {};

TEST_P(CharTransitionsRecordErrors, Message) {
  auto r = Row::from_record_bytes(GetParam().bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharTransitionsRecordErrors,
    testing::Values(
        BadRecord{"empty", {}, "invalid length 0, expected struct CharTransitions with 1 element"},
        BadRecord{"count_past_input", {2, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0},
                  "invalid length 2 at offset 0: only 5 bytes remain"},
        BadRecord{"cut_in_pair", {1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0},
                  "invalid length 1 at offset 0: only 4 bytes remain"},
        BadRecord{"descending", {2, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 3, 2, 0, 0, 0},
                  "CharTransitions entries are not strictly ascending by byte: byte 3 at index 1 follows 9"},
        BadRecord{"repeated", {2, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 9, 2, 0, 0, 0},
                  "CharTransitions entries are not strictly ascending by byte: byte 9 at index 1 follows 9"},
        BadRecord{"trailing", {0, 0, 0, 0, 0, 0, 0, 0, 1}, "trailing bytes: 1 unread after offset 8"}),
    [](const testing::TestParamInfo<BadRecord>& info) { return info.param.name; });

TEST(CharTransitions, JsonForm) {
  const Row row(Row::Entries{{3, 1}, {200, 4000000000u}});
  EXPECT_EQ(row.to_json().dump(), R"({"entries":[[3,1],[200,4000000000]]})");
  auto back = Row::from_json(nlohmann::json::parse(row.to_json().dump()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), row);
  auto as_array = Row::from_json(nlohmann::ordered_json::parse("[[[3,1],[200,4000000000]]]"));
  ASSERT_TRUE(as_array.ok()) << as_array.error();
  EXPECT_EQ(as_array.value(), row);
}

struct BadJson {
  std::string name;
  std::string text;
  std::string message;
};

class CharTransitionsJsonErrors : public testing::TestWithParam<BadJson> {};

TEST_P(CharTransitionsJsonErrors, Message) {
  auto r = Row::from_json(nlohmann::json::parse(GetParam().text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CharTransitionsJsonErrors,
    testing::Values(
        BadJson{"scalar", "1", "invalid type: integer `1`, expected struct CharTransitions"},
        BadJson{"empty_array", "[]", "invalid length 0, expected struct CharTransitions with 1 element"},
        BadJson{"missing", "{}", "missing field `entries`"},
        BadJson{"entries_not_array", R"({"entries":{}})", "invalid type: map, expected a sequence"},
        BadJson{"pair_not_array", R"({"entries":[3]})", "invalid type: integer `3`, expected a tuple of size 2"},
        BadJson{"pair_too_long", R"({"entries":[[3,1,2]]})", "invalid length 3, expected a tuple of size 2"},
        BadJson{"byte_range", R"({"entries":[[256,1]]})", "invalid value: integer `256`, expected u8"},
        BadJson{"target_range", R"({"entries":[[1,4294967296]]})",
                "invalid value: integer `4294967296`, expected u32"},
        BadJson{"target_negative", R"({"entries":[[1,-2]]})", "invalid value: integer `-2`, expected u32"},
        BadJson{"descending", R"({"entries":[[5,1],[4,1]]})",
                "CharTransitions entries are not strictly ascending by byte: byte 4 at index 1 follows 5"}),
    [](const testing::TestParamInfo<BadJson>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix::ds
