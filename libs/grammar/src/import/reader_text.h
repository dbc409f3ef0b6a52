// Small text helpers shared by the Lark and EBNF readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"

namespace kestrix::grammar::import_text {

// Appends the UTF-8 encoding of a Unicode scalar value.
inline void append_code_point(std::uint32_t c, std::string& out) { base::append_utf8(out, c); }

// The character whose code point is the byte's value, as UTF-8: messages
// show a stray byte this way, so a non-ASCII byte reads as Latin-1.
inline std::string byte_as_char(unsigned char b) {
  std::string out;
  append_code_point(b, out);
  return out;
}

inline std::optional<std::uint8_t> hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

inline bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_word(unsigned char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }

// Non-empty and made only of "A"-"Z", "0"-"9" and "_": a terminal's name.
inline bool is_terminal_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!((c >= 'A' && c <= 'Z') || is_digit(c) || c == '_')) return false;
  return true;
}

// The length of the UTF-8 character at `pos`. The readers check the whole
// text once up front, so a violation here is a broken invariant, reported
// with `origin_message` ("... source originated from valid UTF-8").
inline std::size_t utf8_char_len(std::string_view src, std::size_t pos, const char* origin_message) {
  if (pos >= src.size()) base::fail_internal_invariant(origin_message);
  const auto lead = static_cast<unsigned char>(src[pos]);
  std::size_t len = 1;
  if (lead < 0x80) {
    len = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  } else {
    base::fail_internal_invariant("non-ASCII byte must begin a UTF-8 character");
  }
  if (pos + len > src.size()) base::fail_internal_invariant(origin_message);
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(src[pos + i]) & 0xC0) != 0x80) base::fail_internal_invariant(origin_message);
  return len;
}

// Leaves a parser's depth counter as it found it, on every return path.
class DepthScope {
 public:
  explicit DepthScope(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  std::size_t& depth_;
};

}  // namespace kestrix::grammar::import_text
