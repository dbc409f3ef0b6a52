#include "kestrix/base/hash.h"

#include <cstring>

namespace kestrix::base {

WordHasher& WordHasher::add_bytes(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    add(w);
  }
  if (i < bytes.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, bytes.size() - i);
    add(w);
  }
  return add(bytes.size());
}

}  // namespace kestrix::base
