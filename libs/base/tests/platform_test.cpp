// Smoke tests of the installed platform libraries against published vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/base/alloc.h"
#include "kestrix/base/compress.h"
#include "kestrix/base/digest.h"

namespace kestrix::base {
namespace {

TEST(PlatformTest, Blake3PublishedVectors) {
  // The BLAKE3 test vectors: input byte i is i % 251.
  EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::vector<std::uint8_t> one = {0};
  EXPECT_EQ(to_hex(blake3(one)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  std::vector<std::uint8_t> input(1024);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(to_hex(blake3(input)), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7");
  // Incremental updates give the same digest.
  Blake3 h;
  h.update(std::span(input).first(100)).update(std::span(input).subspan(100));
  EXPECT_EQ(h.finalize(), blake3(input));
}

TEST(PlatformTest, ZstdRoundTripAndLimits) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "kestrix ";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto frame = zstd_compress(bytes);
  ASSERT_GE(frame.size(), 4u);
  EXPECT_EQ(frame[0], 0x28);  // the zstd frame magic 0xFD2FB528, little-endian
  EXPECT_EQ(frame[3], 0xFD);
  EXPECT_LT(frame.size(), text.size() / 10);
  auto back = zstd_decompress(frame, text.size());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(std::string(back->begin(), back->end()), text);

  auto capped = zstd_decompress(frame, text.size() - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "zstd: decompressed size exceeds the limit of 7999 bytes");

  auto truncated = zstd_decompress(std::span(frame).first(frame.size() - 3), text.size());
  EXPECT_FALSE(truncated.ok());
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(zstd_decompress(garbage, 100).ok());
}

TEST(PlatformTest, MimallocAllocatesAndTakesOptions) {
  ASSERT_TRUE(allocator_available());
  std::vector<int, MiAllocator<int>> v;
  for (int i = 0; i < 10000; ++i) v.push_back(i);
  long sum = 0;
  for (int x : v) sum += x;
  EXPECT_EQ(sum, 49995000);
  configure_allocator_at_startup();
  EXPECT_FALSE(allocator_purge_decommits());
  allocator_collect(false);
}

}  // namespace
}  // namespace kestrix::base
