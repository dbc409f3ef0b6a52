// The shared virtual state-id allocator and owner table.
//
// Tricky: the allocator checks bit 31 of the value it is about to hand out,
// not of the value after it, so 0x7FFFFFFF is the last id ever given and
// the call after it stops. The stop is a typed exception: it rejects the
// commit or mask call that needed a new state and never wraps around.
#include "kestrix/lexer/automata/lexer/virtual/state_owners.h"

#include <string>

#include "kestrix/base/stop.h"

namespace kestrix::lexer {

std::uint32_t VirtualStateAllocator::allocate(std::string_view exhausted_message) {
  std::uint32_t cur = next_.load(std::memory_order_acquire);
  for (;;) {
    if ((cur & kVirtualStateIdLimit) != 0) base::stop(std::string(exhausted_message));
    if (next_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return cur;
  }
}

std::optional<std::shared_ptr<VirtualRuntimeStateOwners>> VirtualRuntimeStateOwners::create(
    std::uint32_t physical_state_count, std::span<const std::uint32_t> roots) {
  if (roots.size() > std::size_t{std::numeric_limits<std::uint32_t>::max()}) return std::nullopt;
  std::shared_ptr<VirtualRuntimeStateOwners> table(new VirtualRuntimeStateOwners());
  table->physical_state_count_ = physical_state_count;
  table->root_owners_.reserve(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (roots[i] >= physical_state_count) return std::nullopt;
    if (!table->root_owners_.emplace(roots[i], static_cast<std::uint32_t>(i)).second) return std::nullopt;
  }
  return table;
}

std::optional<std::uint32_t> VirtualRuntimeStateOwners::owner_index(std::uint32_t state) const {
  std::uint32_t v = kNoVirtualOwner;
  if (state < physical_state_count_) {
    const auto it = root_owners_.find(state);
    if (it != root_owners_.end()) v = it->second;
  } else {
    const std::lock_guard lock(mutex_);
    const std::size_t i = state - physical_state_count_;
    if (i < virtual_owners_.size()) v = virtual_owners_[i];
  }
  if (v == kNoVirtualOwner) return std::nullopt;
  return v;
}

bool VirtualRuntimeStateOwners::register_virtual(std::uint32_t state, std::uint32_t owner) {
  if (state < physical_state_count_) return false;
  const std::lock_guard lock(mutex_);
  const std::size_t i = state - physical_state_count_;
  if (i >= virtual_owners_.size()) virtual_owners_.resize(i + 1, kNoVirtualOwner);
  std::uint32_t& entry = virtual_owners_[i];
  if (entry != kNoVirtualOwner && entry != owner) return false;
  entry = owner;
  return true;
}

std::uint32_t allocate_registered_virtual_state(VirtualStateAllocator& allocator, VirtualRuntimeStateOwners& owners,
                                                std::uint32_t owner, std::string_view exhausted_message,
                                                std::string_view refused_message) {
  const std::uint32_t id = allocator.allocate(exhausted_message);
  if (!owners.register_virtual(id, owner)) base::stop(std::string(refused_message));
  return id;
}

}  // namespace kestrix::lexer
