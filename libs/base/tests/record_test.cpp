#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/base/record.h"

namespace kestrix::base {
namespace {

TEST(RecordTest, FixedWidthLittleEndianLayout) {
  RecordWriter w;
  w.u8(1);
  w.u16(0x0203);
  w.u32(0x04050607);
  w.i32(-1);
  w.len(2);
  w.option_tag(true);
  w.variant(1);
  const std::vector<std::uint8_t> expected = {1,    0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0xff, 0xff, 0xff, 0xff,
                                              2,    0,    0,    0,    0,    0,    0,    0,    1,    1,    0,
                                              0,    0};
  EXPECT_EQ(w.data(), expected);
}

TEST(RecordTest, RoundTrip) {
  RecordWriter w;
  w.u64(0x0102030405060708ULL);
  w.i64(-5);
  w.f64(2.5);
  w.u128((static_cast<unsigned __int128>(3) << 64) | 9);
  w.string("tok\0en");
  w.string(std::string("a\0b", 3));
  w.boolean(true);
  w.option_tag(false);
  w.variant(3);
  RecordReader r(w.data());
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.i64(), -5);
  EXPECT_EQ(r.f64(), 2.5);
  EXPECT_TRUE(r.u128() == ((static_cast<unsigned __int128>(3) << 64) | 9));
  EXPECT_EQ(r.string(), "tok");
  EXPECT_EQ(r.string(), std::string("a\0b", 3));
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.option_tag());
  EXPECT_EQ(r.variant(4), 3u);
  EXPECT_TRUE(r.finish().ok());
}

TEST(RecordTest, ErrorsForBadInput) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string (*read)(RecordReader&);
    std::string message;
  };
  const Case cases[] = {
      {{1, 2, 3},
       [](RecordReader& r) { r.u32(); return r.error(); },
       "unexpected end of input: u32 needs 4 bytes at offset 0, 3 remain"},
      // A declared length far beyond the input is refused before any allocation.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1},
       [](RecordReader& r) { r.bytes(); return r.error(); },
       "invalid length 9223372036854775807 at offset 0: only 1 bytes remain"},
      {{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
       [](RecordReader& r) { r.count(4); return r.error(); },
       "invalid length 3 at offset 0: only 8 bytes remain"},
      {{2}, [](RecordReader& r) { r.option_tag(); return r.error(); },
       "invalid value: integer `2`, expected option tag 0 or 1 at offset 0"},
      {{5, 0, 0, 0}, [](RecordReader& r) { r.variant(2); return r.error(); },
       "invalid value: integer `5`, expected variant index 0 <= i < 2 at offset 0"},
      {{7}, [](RecordReader& r) { r.boolean(); return r.error(); },
       "invalid value: integer `7`, expected a boolean (0 or 1) at offset 0"},
      {{1, 0}, [](RecordReader& r) { r.u8(); return r.finish().error(); },
       "trailing bytes: 1 unread after offset 1"},
  };
  for (const auto& c : cases) {
    RecordReader r(c.bytes);
    EXPECT_EQ(c.read(r), c.message);
    EXPECT_FALSE(r.ok());
  }
}

TEST(RecordTest, FirstErrorSticksAndLaterReadsAreZero) {
  const std::vector<std::uint8_t> bytes = {9, 9};
  RecordReader r(bytes);
  EXPECT_EQ(r.u32(), 0u);
  const std::string first = r.error();
  EXPECT_EQ(r.u8(), 0u);
  EXPECT_EQ(r.count(1), 0u);
  r.fail("later failure");
  EXPECT_EQ(r.error(), first);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(RecordTest, CountAcceptsExactFit) {
  RecordWriter w;
  w.len(2);
  w.u32(1);
  w.u32(2);
  RecordReader r(w.data());
  EXPECT_EQ(r.count(4), 2u);
  EXPECT_EQ(r.u32() + r.u32(), 3u);
  EXPECT_TRUE(r.finish().ok());
}

}  // namespace
}  // namespace kestrix::base
