// Helpers shared by the regex parse and validation passes.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::lexer::detail {
std::vector<std::uint8_t> utf8_encode(std::uint32_t scalar);
// The character at pos, or the single byte there when pos does not start a
// well-formed character; `valid` tells which.
std::pair<std::uint32_t, std::size_t> lenient_char_at(std::string_view p, std::size_t pos, bool* valid);
}  // namespace kestrix::lexer::detail
