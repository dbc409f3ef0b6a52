#include "kestrix/base/compress.h"

#include <zstd.h>

#include <memory>

#include <fmt/format.h>

namespace kestrix::base {

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) out.clear();  // cannot happen with a bound-sized buffer
  else out.resize(n);
  return out;
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frame, std::size_t max_size) {
  // Streaming decode into a growing buffer: the frame's declared size is
  // untrusted, so it is never used to allocate.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return err("zstd: cannot create a decompression context");
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::uint8_t chunk[1 << 14];
  std::size_t last = 1;
  while (true) {
    ZSTD_outBuffer o{chunk, sizeof chunk, 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return err(fmt::format("zstd: {}", ZSTD_getErrorName(last)));
    if (out.size() + o.pos > max_size) {
      return err(fmt::format("zstd: decompressed size exceeds the limit of {} bytes", max_size));
    }
    out.insert(out.end(), chunk, chunk + o.pos);
    if (last == 0 && in.pos == in.size) break;
    if (o.pos == 0 && in.pos == in.size) return err("zstd: truncated frame");
  }
  return out;
}

}  // namespace kestrix::base
