// zstd compression of artifact parts. Decompression of saved bytes is capped:
// the caller names the largest size it accepts, and a frame that declares or
// produces more is refused rather than allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/base/result.h"

namespace kestrix::base {

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes, int level = 3);
Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frame, std::size_t max_size);

}  // namespace kestrix::base
