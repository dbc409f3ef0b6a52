// Small text helpers shared by every library: UTF-8 validation and lossy
// decoding, and the debug quoting used in messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrix::base {

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value (below 0x110000).
void append_utf8(std::string& out, std::uint32_t scalar);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with
// U+FFFD, so token bytes can always be shown.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The value in double quotes with the usual escapes (\", \\, \n, \r, \t, \0,
// other control characters as \u{..}); invalid UTF-8 is decoded lossily first.
std::string quote_debug(std::string_view text);

// Leading and trailing Unicode white space removed (the value stays UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

// ASCII letters A-Z folded to lower case; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace kestrix::base
