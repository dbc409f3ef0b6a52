#include "kestrix/ds/u8set.h"

#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrix::ds {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(U8Set, RangesAndBytes) {
  EXPECT_TRUE(U8Set::from_range(10, 9).is_empty());
  EXPECT_EQ(U8Set::from_range(200, 200).to_vec(), Bytes{200});
  const U8Set full = U8Set::from_range(0, 255);
  EXPECT_EQ(full, U8Set::full());
  EXPECT_EQ(full.count(), 256u);
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(full.to_vec(), all);
  EXPECT_EQ(U8Set::from_bytes(Bytes{200, 3, 3, 64}).to_vec(), (Bytes{3, 64, 200}));
  EXPECT_TRUE(U8Set::from_bytes(Bytes{}).is_empty());

  U8SetIter it = U8Set::from_range(126, 129).iter();
  Bytes seen;
  while (auto b = it.next()) seen.push_back(*b);
  EXPECT_EQ(seen, (Bytes{126, 127, 128, 129}));
}

TEST(U8Set, SetAlgebra) {
  const U8Set a = U8Set::from_bytes(Bytes{1, 100, 130, 255});
  const U8Set b = U8Set::from_bytes(Bytes{100, 200, 255});
  EXPECT_EQ((a | b).to_vec(), (Bytes{1, 100, 130, 200, 255}));
  EXPECT_EQ((a & b).to_vec(), (Bytes{100, 255}));
  EXPECT_EQ((a - b).to_vec(), (Bytes{1, 130}));
  EXPECT_EQ((~a).count(), 252u);
  EXPECT_FALSE((~a).contains(130));
  EXPECT_TRUE(a.intersects(b));
  EXPECT_TRUE(a.is_disjoint(U8Set::from_byte(2)));
  EXPECT_EQ(b.first(), 100);
  EXPECT_EQ(U8Set::from_byte(192).first(), 192);
  EXPECT_FALSE(U8Set::empty().first().has_value());

  U8Set c = U8Set::from_range(60, 70);
  c.remove(64);
  EXPECT_EQ(c.count(), 10u);
  EXPECT_FALSE(c.contains(64));
  EXPECT_TRUE(c.contains(63));
  EXPECT_TRUE(c.contains(65));

  EXPECT_EQ(U8Set::from_halves(a.lo(), a.hi()), a);
  absl::flat_hash_set<U8Set> sets = {a, b, a | U8Set::empty()};
  EXPECT_EQ(sets.size(), 2u);
  EXPECT_EQ(a.hash(), U8Set::from_bytes(Bytes{255, 130, 100, 1}).hash());
}

TEST(U8Set, DebugForm) {
  EXPECT_EQ(U8Set::empty().debug(), "U8Set([])");
  EXPECT_EQ(U8Set::from_range(0, 15).debug(),
            "U8Set([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])");
  EXPECT_EQ(U8Set::from_range(0, 16).debug(), "U8Set(17 bytes)");
}

TEST(U8Set, RecordFormIsTheMembershipBitmap) {
  const auto bytes = U8Set::from_bytes(Bytes{0, 255}).to_record_bytes();
  Bytes expected(32, 0);
  expected[0] = 1;
  expected[31] = 128;
  EXPECT_EQ(bytes, expected);

  const U8Set s = U8Set::from_bytes(Bytes{7, 64, 127, 128, 200});
  const auto round = U8Set::from_record_bytes(s.to_record_bytes());
  ASSERT_TRUE(round.ok()) << round.error();
  EXPECT_EQ(round.value(), s);
  EXPECT_EQ(s.to_record_bytes()[127 / 8], 1 << (127 % 8));
}

struct BadRecord {
  std::string name;
  Bytes bytes;
  std::string message;
};

class U8SetRecordErrors : public testing::TestWithParam<BadRecord> {};

TEST_P(U8SetRecordErrors, Message) {
  auto r = U8Set::from_record_bytes(GetParam().bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, U8SetRecordErrors,
    testing::Values(BadRecord{"empty", {}, "invalid length 0, expected struct U8Set with 2 elements"},
                    BadRecord{"lo_only", Bytes(16, 0), "invalid length 1, expected struct U8Set with 2 elements"},
                    BadRecord{"cut_in_lo", Bytes(4, 0),
                              "unexpected end of input: u64 needs 8 bytes at offset 0, 4 remain"},
                    BadRecord{"cut_in_hi", Bytes(20, 0),
                              "unexpected end of input: u64 needs 8 bytes at offset 16, 4 remain"},
                    BadRecord{"trailing", Bytes(33, 0), "trailing bytes: 1 unread after offset 32"}),
    [](const testing::TestParamInfo<BadRecord>& info) { return info.param.name; });

TEST(U8Set, JsonTextKeepsAll128Bits) {
  EXPECT_EQ(U8Set::full().to_json_text(),
            R"({"lo":340282366920938463463374607431768211455,"hi":340282366920938463463374607431768211455})");
  EXPECT_EQ(U8Set::from_bytes(Bytes{0, 129}).to_json_text(), R"({"lo":1,"hi":2})");
  for (const U8Set s : {U8Set::empty(), U8Set::full(), U8Set::from_bytes(Bytes{63, 64, 127, 128, 191, 192, 255})}) {
    auto back = U8Set::from_json_text(s.to_json_text());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), s);
  }
  auto array = U8Set::from_json_text(" [ 18446744073709551616 , 0 ] ");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array.value(), U8Set::from_byte(64));
  auto extra = U8Set::from_json_text(R"({"hi":1,"note":{"lo":[5]},"lo":4})");
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ(extra.value(), U8Set::from_bytes(Bytes{2, 128}));
}

TEST(U8Set, U128Text) {
  EXPECT_EQ(u128_to_decimal(0), "0");
  EXPECT_EQ(u128_to_decimal(~u128{0}), "340282366920938463463374607431768211455");
  auto max = parse_u128_decimal("340282366920938463463374607431768211455");
  ASSERT_TRUE(max.ok());
  EXPECT_TRUE(max.value() == ~u128{0});
  EXPECT_EQ(parse_u128_decimal("340282366920938463463374607431768211456").error(),
            "invalid value: integer `340282366920938463463374607431768211456`, expected u128");
  EXPECT_EQ(parse_u128_decimal("").error(), "invalid u128: empty text");
  EXPECT_EQ(parse_u128_decimal("1e5").error(), "invalid u128: `1e5` is not a decimal integer");
}

struct BadJson {
  std::string name;
  std::string text;
  std::string message;
};

class U8SetJsonErrors : public testing::TestWithParam<BadJson> {};

TEST_P(U8SetJsonErrors, Message) {
  auto r = U8Set::from_json_text(GetParam().text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, U8SetJsonErrors,
    testing::Values(
        BadJson{"scalar", "7", "invalid type: integer `7`, expected struct U8Set"},
        BadJson{"null", "null", "invalid type: null, expected struct U8Set"},
        BadJson{"short_array", "[1]", "invalid length 1, expected struct U8Set with 2 elements"},
        BadJson{"long_array", "[1,2,3]", "invalid length 3, expected struct U8Set with 2 elements"},
        BadJson{"missing_hi", R"({"lo":1})", "missing field `hi`"},
        BadJson{"missing_lo", R"({"hi":1})", "missing field `lo`"},
        BadJson{"duplicate", R"({"lo":1,"lo":2,"hi":0})", "duplicate field `lo`"},
        BadJson{"over_u128", R"({"lo":340282366920938463463374607431768211456,"hi":0})",
                "invalid value: integer `340282366920938463463374607431768211456`, expected u128"},
        BadJson{"negative", R"({"lo":-1,"hi":0})", "invalid value: integer `-1`, expected u128"},
        BadJson{"big_negative", R"({"lo":0,"hi":-99999999999999999999})",
                "invalid value: integer `-99999999999999999999`, expected u128"},
        BadJson{"float", R"({"lo":1.5,"hi":0})", "invalid type: floating point `1.5`, expected u128"},
        BadJson{"string", R"({"lo":"1","hi":0})", "invalid type: string \"1\", expected u128"},
        BadJson{"nested", R"({"lo":[1],"hi":0})", "invalid type: sequence, expected u128"}),
    [](const testing::TestParamInfo<BadJson>& info) { return info.param.name; });

TEST(U8Set, JsonSyntaxErrorIsAnErrorValue) {
  auto r = U8Set::from_json_text(R"({"lo":1,)");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
}

TEST(U8Set, JsonTreeReaderRefusesRoundedHalves) {
  auto small = U8Set::from_json(nlohmann::json::parse(R"({"lo":5,"hi":1})"));
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small.value(), U8Set::from_bytes(Bytes{0, 2, 128}));
  // nlohmann parses an integer past 64 bits as floating point.
  auto big = U8Set::from_json(nlohmann::json::parse(R"({"lo":18446744073709551616,"hi":0})"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "invalid type: floating point `1.8446744073709552e+19`, expected u128");
  EXPECT_EQ(U8Set::from_json(nlohmann::json::parse("[1]")).error(),
            "invalid length 1, expected struct U8Set with 2 elements");
  EXPECT_EQ(U8Set::from_json(nlohmann::json::parse("true")).error(),
            "invalid type: boolean `true`, expected struct U8Set");
}

}  // namespace
}  // namespace kestrix::ds
