// Stack labels: the i32 alphabet of template automata, stack NWAs and parser
// DWAs. A stack symbol is an LR state id; s alone pops s (reads s inside the
// READ phase), s | 0x80000000 pushes s, 0x7ffffffe is DEFAULT (pop one
// symbol, POP phase only) and 0x7ffffffd - k is POP class k. Stacks are read
// top first.
#pragma once

#include <cstdint>

namespace kestrix::parser_dwa {

inline constexpr std::int32_t kDefaultLabel = 0x7ffffffe;
inline constexpr std::int32_t kFirstClassLabel = 0x7ffffffd;
inline constexpr std::uint32_t kPushBit = 0x80000000u;

inline constexpr std::int32_t pop_label(std::uint32_t symbol) { return static_cast<std::int32_t>(symbol); }
inline constexpr std::int32_t push_label(std::uint32_t symbol) { return static_cast<std::int32_t>(symbol | kPushBit); }
inline constexpr bool is_push_label(std::int32_t label) { return label < 0; }
inline constexpr std::uint32_t pushed_symbol(std::int32_t label) {
  return static_cast<std::uint32_t>(label) & ~kPushBit;
}

}  // namespace kestrix::parser_dwa
