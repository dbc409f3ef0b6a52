// Virtual lexer state ids: the allocator and the owner table that all
// virtual runtimes of one tokenizer share.
//
// Tokenizer state ids are u32 in 0..0x7FFFFFFF. Bit 31 is reserved: the
// dynamic mask engine tags its interned configurations with it, so a lexer
// state with bit 31 set would be taken for one. Ids below the dynamic base
// are physical states and runtime roots; ids from the base upward are handed
// out one at a time by the allocator, in increasing order, never twice, and
// each one is entered in the owner table with the index of the runtime that
// created it. The unit-repeat runtime uses neither: its states are a fixed
// range computed from its own fields.
//
// Concurrency: allocation is a lock-free compare-and-swap on `next`; the
// owner table's dynamic vector has its own mutex, held for one lookup or one
// registration and never while another lock is taken. Root lookups read an
// immutable map without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace kestrix::lexer {

inline constexpr std::uint32_t kVirtualStateIdLimit = 0x80000000u;  // first id that may never be handed out
inline constexpr std::uint32_t kNoVirtualOwner = std::numeric_limits<std::uint32_t>::max();

class VirtualStateAllocator {
 public:
  explicit VirtualStateAllocator(std::uint32_t dynamic_base) : next_(dynamic_base) {}
  // The next id, or a stop with `exhausted_message` once the id space below
  // the reserved bit is used up. Two threads never receive the same id.
  std::uint32_t allocate(std::string_view exhausted_message);
  std::uint32_t peek_next() const { return next_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> next_;
};

class VirtualRuntimeStateOwners {
 public:
  // Root i gets owner index i. None when a root is not below
  // `physical_state_count`, a root occurs twice, or there are 2^32 roots or more.
  static std::optional<std::shared_ptr<VirtualRuntimeStateOwners>> create(std::uint32_t physical_state_count,
                                                                           std::span<const std::uint32_t> roots);

  std::uint32_t physical_state_count() const { return physical_state_count_; }
  std::optional<std::uint32_t> owner_index(std::uint32_t state) const;
  // False (and nothing changed) for a state below the dynamic base or one
  // already claimed by another owner.
  bool register_virtual(std::uint32_t state, std::uint32_t owner);

 private:
  VirtualRuntimeStateOwners() = default;
  std::uint32_t physical_state_count_ = 0;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> root_owners_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> virtual_owners_;
};

// Allocates one id and registers it to `owner`; the stop messages are the
// runtime's own (exhaustion, refused registration).
std::uint32_t allocate_registered_virtual_state(VirtualStateAllocator& allocator, VirtualRuntimeStateOwners& owners,
                                                std::uint32_t owner, std::string_view exhausted_message,
                                                std::string_view refused_message);

}  // namespace kestrix::lexer
