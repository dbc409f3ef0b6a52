// The unit-repeat runtime's queries and its mask projection record.
//
// Every query is a constant-time comparison of the state against the
// runtime's fields; nothing is cached, so the runtime is immutable and
// shared freely between threads.
#include "kestrix/lexer/automata/lexer/virtual/unit_repeat.h"

#include <limits>

namespace kestrix::lexer {

std::optional<VirtualZeroMinUnitRepeatRuntime> VirtualZeroMinUnitRepeatRuntime::create(
    ds::U8Set body, std::uint64_t min, std::uint64_t max, std::uint32_t terminal, std::uint32_t terminal_count,
    std::uint32_t physical_state_count, std::uint32_t root_state) {
  if (max > std::numeric_limits<std::uint32_t>::max() || max == 0 || min > max) return std::nullopt;
  if (body.is_empty()) return std::nullopt;
  if (root_state >= physical_state_count) return std::nullopt;
  if (physical_state_count >= 0x80000000u) return std::nullopt;
  if (std::uint64_t{physical_state_count} + max > 0x80000000ull) return std::nullopt;
  if (terminal >= terminal_count) return std::nullopt;
  VirtualZeroMinUnitRepeatRuntime r;
  r.body_ = body;
  r.min_ = min;
  r.max_ = max;
  r.physical_state_count_ = physical_state_count;
  r.root_state_ = root_state;
  r.terminal_ = terminal;
  r.accepting_ = ds::BitSet(terminal_count);
  r.accepting_.set(terminal);
  r.live_ = r.accepting_;
  r.dead_ = ds::BitSet(terminal_count);
  r.accepting_list_ = {terminal};
  return r;
}

std::optional<std::uint32_t> VirtualZeroMinUnitRepeatRuntime::step(std::uint32_t state, std::uint8_t byte) const {
  if (!body_.contains(byte)) return std::nullopt;
  if (state == root_state_) return physical_state_count_;
  if (!is_virtual_state(state)) return std::nullopt;
  const std::uint64_t k = std::uint64_t{state - physical_state_count_} + 1;
  if (k >= max_) return std::nullopt;
  return state + 1;
}

const ds::BitSet* VirtualZeroMinUnitRepeatRuntime::finalizers(std::uint32_t state) const {
  if (state < physical_state_count_) return nullptr;
  const std::uint64_t d = state - physical_state_count_;
  return d < max_ && d + 1 >= min_ ? &accepting_ : &dead_;
}

std::optional<std::vector<std::uint32_t>> VirtualZeroMinUnitRepeatRuntime::finalizer_list(std::uint32_t state) const {
  const ds::BitSet* f = finalizers(state);
  if (f == nullptr) return std::nullopt;
  return f == &accepting_ ? accepting_list_ : std::vector<std::uint32_t>{};
}

const ds::BitSet* VirtualZeroMinUnitRepeatRuntime::futures(std::uint32_t state) const {
  if (state == root_state_) return &live_;
  if (state < physical_state_count_) return nullptr;
  const std::uint64_t d = state - physical_state_count_;
  if (d >= max_) return &dead_;
  return d + 1 < max_ ? &live_ : &dead_;
}

std::uint32_t VirtualZeroMinUnitRepeatMaskProjection::mask_state_of_count(std::uint64_t k) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t out;
  if (k < full_min) {
    out = k < lower_start ? deep_lower_state : k - lower_start + lower_offset;
  } else {
    out = k < upper_start ? interior_state : k - upper_start + upper_offset;
  }
  return out > kMax ? static_cast<std::uint32_t>(kMax) : static_cast<std::uint32_t>(out);
}

std::array<std::uint8_t, 40> VirtualZeroMinUnitRepeatMaskProjection::observation_descriptor() const {
  const std::uint32_t fields[10] = {full_min,     full_max,    full_physical_state_count, mask_state_count,
                                    deep_lower_state, lower_start, lower_offset, interior_state,
                                    upper_start,  upper_offset};
  std::array<std::uint8_t, 40> out{};
  for (std::size_t i = 0; i < 10; ++i) {
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(fields[i] >> (8 * b));
  }
  return out;
}

}  // namespace kestrix::lexer
