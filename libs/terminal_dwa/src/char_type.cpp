// The character-type classifier: a partition id for every token from its
// bytes alone.
//
// What it computes: with the built-in rules, a hand-written evaluator that
// files a token as a word, a number, a punctuation run, a JSON structure
// run, a literal start or a string-key start; with rules from the
// environment, the first rule automaton that accepts the token.
//
// When it applies: every token of every vocabulary, at compile time and when
// run-time tables are rebuilt, so it stays away from the pattern machinery:
// fixed byte tests, an ASCII fast path that tests the high bit eight bytes
// at a time, UTF-8 decoding only for tokens with non-ASCII bytes, and
// Unicode property look-ups only for non-ASCII characters.
//
// What is tricky: the evaluator and the built-in rule texts are separate
// definitions and disagree on a few tokens ("+" is 1 here); tokens that are
// not valid UTF-8 are judged by their bytes, valid ones by their characters;
// lengths are byte lengths throughout.
#include <cstring>

#include <unicode/uchar.h>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::terminal_dwa {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool is_ascii_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
bool is_ascii_word(std::uint8_t b) { return is_ascii_letter(b) || (b >= '0' && b <= '9') || b == '_'; }
bool is_json_structure(std::uint8_t b) {
  return b == '"' || b == ',' || b == ':' || b == '[' || b == ']' || b == '{' || b == '}';
}

bool all_ascii(Bytes s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] >= 0x80) return false;
  }
  return true;
}

bool any_ascii_word(Bytes s) {
  for (std::uint8_t b : s) {
    if (is_ascii_word(b)) return true;
  }
  return false;
}

// Decodes valid UTF-8 (checked by the caller) one scalar at a time.
std::uint32_t decode(Bytes s, std::size_t& i) {
  const std::uint8_t b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  std::uint32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (s[i + k] & 0x3F);
  i += len;
  return c;
}

bool is_alphabetic(std::uint32_t c) {
  if (c < 0x80) return is_ascii_letter(static_cast<std::uint8_t>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(std::uint32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const std::int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_word_char(std::uint32_t c) { return c == '_' || is_alphabetic(c) || is_numeric(c); }

bool any_word_char(Bytes valid_utf8) {
  for (std::size_t i = 0; i < valid_utf8.size();) {
    if (is_word_char(decode(valid_utf8, i))) return true;
  }
  return false;
}

bool is_valid_utf8(Bytes s) {
  return base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

bool equals(Bytes s, std::string_view text) {
  return s.size() == text.size() && std::memcmp(s.data(), text.data(), s.size()) == 0;
}

}  // namespace

bool structural_boundary_lexical_partition_enabled() {
  return base::env_once([] {
    // On unless set to something other than empty, "1" or "true".
    const std::optional<std::string> value = base::env_get("KESTRIX_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION");
    if (!value) return true;
    const std::string word = base::ascii_lower(base::trim_unicode_whitespace(*value));
    return word.empty() || word == "1" || word == "true";
  });
}

bool is_json_literal_collision(Bytes bytes) {
  for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (bytes.empty()) return false;
    if (bytes.size() <= literal.size()) {
      if (std::memcmp(bytes.data(), literal.data(), bytes.size()) == 0) return true;
      continue;
    }
    if (std::memcmp(bytes.data(), literal.data(), literal.size()) != 0) continue;
    bool tail_ok = true;
    for (std::size_t i = literal.size(); i < bytes.size() && tail_ok; ++i) {
      tail_ok = is_ascii_letter(bytes[i]) || (bytes[i] >= '0' && bytes[i] <= '9');
    }
    if (tail_ok) return true;
  }
  return false;
}

std::uint8_t classify_nonalnum(Bytes t) {
  const std::uint8_t short_id = t.size() < 9 ? 5 : 6;
  if (t.size() < 2) return 5;
  const std::uint8_t first = t[0];
  bool uniform = true;
  for (std::uint8_t b : t) uniform = uniform && b == first;
  if (uniform && (first == '\n' || first == ' ' || first == ',' || first == ':' || first == '{')) return short_id;
  for (std::uint8_t b : t) {
    if (is_json_structure(b)) return 0;
  }
  return short_id;
}

std::uint8_t eval_char_type_partition(Bytes t, bool structural) {
  if (t.empty()) return 5;
  Bytes s = t;
  if (t[0] == ' ') {
    const Bytes rest = t.subspan(1);
    if (structural && (is_json_literal_collision(rest) || equals(t, " -"))) return 7;
    s = rest;
  } else {
    if (is_json_literal_collision(t)) return 2;
    if (structural && t.size() >= 2 && t[0] == '"' && (is_ascii_letter(t[1]) || t[1] == '_')) return 8;
    if (structural && t[0] == '[' && is_json_literal_collision(t.subspan(1))) return 7;
  }
  if (s.empty()) return 5;
  if (equals(s, "+") || equals(s, "-")) return 1;
  if (all_ascii(s)) {
    bool all_word = true;
    bool letter = false;
    for (std::uint8_t b : s) {
      all_word = all_word && is_ascii_word(b);
      letter = letter || is_ascii_letter(b) || b == '_';
    }
    if (all_word) return letter ? 2 : 3;
    return any_ascii_word(t) ? 1 : classify_nonalnum(t);
  }
  if (!is_valid_utf8(s)) return any_ascii_word(t) ? 1 : classify_nonalnum(t);
  bool all_word = true;
  bool alpha = false;
  bool ascii_letter = false;
  for (std::size_t i = 0; i < s.size() && all_word;) {
    const std::uint32_t c = decode(s, i);
    all_word = is_word_char(c);
    alpha = alpha || c == '_' || is_alphabetic(c);
    ascii_letter = ascii_letter || c == '_' || (c < 0x80 && is_ascii_letter(static_cast<std::uint8_t>(c)));
  }
  if (all_word) {
    if (!alpha) return 3;
    return ascii_letter ? 2 : 4;
  }
  return any_word_char(t) ? 1 : classify_nonalnum(t);
}

std::uint8_t fast_eval_char_type_regular_partition(Bytes bytes) {
  return eval_char_type_partition(bytes, structural_boundary_lexical_partition_enabled());
}

std::uint8_t classify_vocab_char_type(Bytes bytes) {
  const VocabPartitionSet& set = vocab_partition_set();
  if (!set.from_environment) return fast_eval_char_type_regular_partition(bytes);
  return set.classify_by_rules(bytes);
}

}  // namespace kestrix::terminal_dwa
