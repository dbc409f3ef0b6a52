// TaggedMemo<N>: a direct-mapped memo of N (key, value) slots for the cells of
// high lexer states. Virtual lexer runtimes hand out state ids that grow
// without bound, so memos indexed by state would grow with them; these stay at
// N slots whatever the ids. A colliding key simply evicts the previous one
// (no probing): a lookup costs one slot read and a miss only means the caller
// recomputes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kestrix::runtime::dynamic_mask {

template <std::size_t N>
class TaggedMemo {
 public:
  static constexpr std::uint64_t kEmptyKey = ~std::uint64_t{0};

  // Mixes the low 32 bits of the key; the multiply is taken in 32 bits on
  // purpose (only its low bits pick the slot).
  static std::size_t slot_of(std::uint64_t key) {
    const auto k = static_cast<std::uint32_t>(key);
    const std::uint32_t mixed = (k ^ (k >> 8) ^ (k >> 24)) * 177u;
    return static_cast<std::size_t>(mixed % N);
  }

  // u64::MAX marks an empty slot and is never a key: it is neither stored nor
  // found (the keys in use stay below 2^40).
  std::optional<std::uint64_t> lookup(std::uint64_t key) const {
    if (!slots_ || key == kEmptyKey) return std::nullopt;
    const Slot& s = (*slots_)[slot_of(key)];
    if (s.key != key) return std::nullopt;
    return s.value;
  }

  void insert(std::uint64_t key, std::uint64_t value) {
    if (key == kEmptyKey) return;
    if (!slots_) {
      slots_ = std::make_unique<std::array<Slot, N>>();
      slots_->fill(Slot{});
    }
    (*slots_)[slot_of(key)] = Slot{key, value};
  }

  bool made() const { return slots_ != nullptr; }

 private:
  struct Slot {
    std::uint64_t key = kEmptyKey;
    std::uint64_t value = 0;
  };
  // Made on the first insert so an unused memo costs one pointer.
  std::unique_ptr<std::array<Slot, N>> slots_;
};

}  // namespace kestrix::runtime::dynamic_mask
