// Validation of the regex dialect: one left-to-right scan that reports the
// first construct outside the dialect (anchors, special groups,
// back-references, unsupported escapes, malformed repetitions, unbalanced
// groups), then a parse to catch anything the scan lets through. Linear in
// the pattern; the scan keeps only a count of open groups, whether the
// previous item can take a quantifier, and whether it was one.
//
// A quantifier right after another ("a++", "a{1,3}+", "a*?*") gets its own
// message: elsewhere that is a possessive or stacked form, which the dialect
// does not have, and "no preceding atom" would misdirect the reader.
#include <fmt/format.h>

#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::lexer {

namespace {

constexpr const char* kStackedQuantifier =
    "regex quantifier follows another quantifier; possessive and stacked quantifiers are not supported (put the "
    "quantified item in a group to repeat it again)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal run as a u64, or nothing on overflow; `pos` moves past the digits.
std::optional<std::uint64_t> bound(std::string_view p, std::size_t& pos) {
  std::uint64_t v = 0;
  bool overflow = false;
  while (pos < p.size() && is_digit(p[pos])) {
    const std::uint64_t d = static_cast<std::uint64_t>(p[pos] - '0');
    if (v > (~std::uint64_t{0} - d) / 10) overflow = true;
    v = v * 10 + d;
    ++pos;
  }
  if (overflow) return std::nullopt;
  return v;
}

}  // namespace

base::Result<void> validate_regular_regex(std::string_view p) {
  if (p.empty()) return {};
  std::size_t i = 0;
  std::size_t open = 0;
  bool can_quantify = false;
  bool after_quantifier = false;
  const std::size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    const bool quantifier_before = after_quantifier;
    after_quantifier = false;
    switch (c) {
      case '^':
      case '$':
        return base::err("regex anchors are not supported; KEST regexes already use full-match semantics");
      case '(': {
        ++open;
        if (open > kMaxRegexGroupDepth) {
          return base::err(fmt::format("regex groups are nested deeper than {} levels", kMaxRegexGroupDepth));
        }
        can_quantify = false;
        if (i + 1 >= n || p[i + 1] != '?') {
          i += 1;
          break;
        }
        const char* special = "lookaround, conditionals, inline flags, and other special regex groups are not supported";
        if (i + 2 >= n) return base::err(special);
        if (p[i + 2] == ':') {
          i += 3;
          break;
        }
        std::size_t name_at;
        if (p[i + 2] == '<') {
          if (i + 3 < n && (p[i + 3] == '=' || p[i + 3] == '!')) return base::err(special);
          name_at = i + 3;
        } else if (p[i + 2] == 'P' && i + 3 < n && p[i + 3] == '<') {
          name_at = i + 4;
        } else {
          return base::err(special);
        }
        const std::size_t gt = p.find('>', name_at);
        if (gt == std::string_view::npos) return base::err("unterminated named regex group");
        if (gt == name_at) return base::err("empty named regex group");
        i = gt + 1;
        break;
      }
      case ')':
        if (open == 0) return base::err("unmatched ')' in regex");
        --open;
        can_quantify = true;
        ++i;
        break;
      case '*':
      case '+':
      case '?':
        if (!can_quantify) {
          return base::err(quantifier_before ? kStackedQuantifier : "postfix regex quantifier has no preceding atom");
        }
        ++i;
        if (i < n && p[i] == '?') ++i;
        can_quantify = false;
        after_quantifier = true;
        break;
      case '{': {
        if (!can_quantify) {
          return base::err(quantifier_before ? kStackedQuantifier : "bounded regex repetition has no preceding atom");
        }
        std::size_t j = i + 1;
        if (j >= n || !is_digit(p[j])) return base::err("bounded regex repetition requires a lower bound");
        auto lower = bound(p, j);
        if (!lower) return base::err("regex repetition bound is too large");
        std::optional<std::uint64_t> upper;
        const char* malformed = "unterminated or malformed bounded regex repetition";
        if (j < n && p[j] == '}') {
          upper = lower;
          ++j;
        } else if (j < n && p[j] == ',') {
          ++j;
          if (j < n && is_digit(p[j])) {
            upper = bound(p, j);
            if (!upper) return base::err("regex repetition bound is too large");
          }
          if (j >= n || p[j] != '}') return base::err(malformed);
          ++j;
        } else {
          return base::err(malformed);
        }
        if (upper && *upper < *lower) {
          return base::err(fmt::format("regex repetition upper bound {} is smaller than lower bound {}", *upper, *lower));
        }
        if (j < n && p[j] == '?') ++j;
        can_quantify = false;
        after_quantifier = true;
        i = j;
        break;
      }
      case '[': {
        std::size_t j = i + 1;
        while (true) {
          if (j >= n) return base::err("unterminated character class");
          if (p[j] == '\\') {
            if (j + 1 >= n) return base::err("trailing backslash in character class");
            j += 2;
            continue;
          }
          if (p[j] == ']') break;
          ++j;
        }
        can_quantify = true;
        i = j + 1;
        break;
      }
      case '\\': {
        if (i + 1 >= n) return base::err("trailing backslash in regex");
        const char e = p[i + 1];
        if (is_digit(e)) return base::err("regex backreferences are not supported");
        if (std::string_view("dDsSwWnrt").find(e) != std::string_view::npos) {
          can_quantify = true;
          i += 2;
          break;
        }
        if (e == 'x' || e == 'u' || e == 'U') {
          const std::size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          auto end = require_hex(p, i + 2, count, std::string("\\") + e);
          if (!end.ok()) return base::err(end.error());
          can_quantify = true;
          i = end.value();
          break;
        }
        if (is_ascii_letter(e)) return base::err(fmt::format("unsupported regex escape \\{}", e));
        can_quantify = true;
        i += 2;
        break;
      }
      case '|':
        can_quantify = false;
        ++i;
        break;
      case '}':
        return base::err("unmatched '}' in regex");
      default:
        can_quantify = true;
        ++i;
        break;
    }
  }
  if (open > 0) return base::err("unterminated '(' group in regex");
  if (parse_alternation(p, 0, true, 0).end != n) return base::err("regex contains unsupported or malformed syntax");
  return {};
}

}  // namespace kestrix::lexer
