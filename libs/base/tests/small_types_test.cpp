#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kestrix/base/arc.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/once_cell.h"
#include "kestrix/base/text.h"

namespace kestrix::base {
namespace {

TEST(OnceCellTest, InitialisesOnceAndCopiesItsValue) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  OnceCell<std::string> empty_copy = cell;
  int calls = 0;
  EXPECT_EQ(cell.get_or_init([&] { ++calls; return std::string("v"); }), "v");
  EXPECT_EQ(cell.get_or_init([&] { ++calls; return std::string("w"); }), "v");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(cell.set("x"));
  OnceCell<std::string> copy = cell;
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(*copy.get(), "v");
  EXPECT_EQ(empty_copy.get(), nullptr);
}

TEST(OnceCellTest, ConcurrentFirstUsesRunOneInitialisation) {
  OnceCell<int> cell;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { cell.get_or_init([&] { ++calls; return 7; }); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(*cell.get(), 7);
}

TEST(ArcTest, UniquenessAndCopyOnWrite) {
  Arc<std::vector<int>> a = Arc<std::vector<int>>::make(std::vector<int>{1, 2});
  EXPECT_TRUE(a.is_unique());
  ASSERT_NE(a.get_mut(), nullptr);
  Arc<std::vector<int>> b = a;
  EXPECT_FALSE(a.is_unique());
  EXPECT_EQ(a.get_mut(), nullptr);
  b.make_mut().push_back(3);  // copies: a keeps its value
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(b->size(), 3u);
  EXPECT_TRUE(a.is_unique());
  EXPECT_FALSE(a.same_as(b));
}

TEST(ArcTest, CountIsExactAcrossThreads) {
  auto a = Arc<int>::make(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([a] {
      for (int k = 0; k < 1000; ++k) {
        Arc<int> c = a;
        (void)c;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(a.is_unique());
}

TEST(HashTest, WordHasherDependsOnOrderAndLength) {
  EXPECT_NE(WordHasher().add(1).add(2).finish(), WordHasher().add(2).add(1).finish());
  const std::uint8_t ab[] = {'a', 'b'};
  const std::uint8_t ab0[] = {'a', 'b', 0};
  EXPECT_NE(WordHasher().add_bytes(ab).finish(), WordHasher().add_bytes(ab0).finish());
  EXPECT_EQ(WordHasher().add_bytes(ab).finish(), WordHasher().add_bytes(ab).finish());
}

TEST(TextTest, Utf8LossyAndValidation) {
  struct Case {
    std::string in;
    std::string lossy;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"a\xff" "b", "a\xef\xbf\xbd" "b", false},
      {"\xe2\x82", "\xef\xbf\xbd", false},             // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},  // overlong
      {std::string("\0x", 2), std::string("\0x", 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

TEST(TextTest, QuoteDebugAndTrim) {
  EXPECT_EQ(quote_debug("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quote_debug(std::string("\0\x01", 2)), "\"\\0\\u{1}\"");
  EXPECT_EQ(quote_debug("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(trim_unicode_whitespace(" \t x y \xe2\x80\x83"), "x y");  // em space is white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(ascii_lower("AbC\xc3\x89"), "abc\xc3\x89");
}

}  // namespace
}  // namespace kestrix::base
