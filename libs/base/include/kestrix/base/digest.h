// BLAKE3 content digests (vocabulary digests, observation keys).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrix::base {

using Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  Blake3& update(std::span<const std::uint8_t> bytes);
  Blake3& update(std::string_view bytes) {
    return update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest blake3(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrix::base
