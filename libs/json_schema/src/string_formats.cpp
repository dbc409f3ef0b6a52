// The recognised "format" table, string literal values and the written forms
// of plain literal characters.
//
// Formats: each recognised name maps to one fixed body regex in the lexer's
// dialect. Two tables exist because "date" and "date-time" are validated
// exactly (day counts, 29 February only in leap years) when a literal is
// checked, but lowered with range-only regexes: the exact calendar costs many
// lexer states for a check that only rejects a handful of impossible days.
//
// Literal characters: a pattern such as ^abc$ lowers to one expression per
// byte, each accepting every spelling JSON allows for that character. Cost is
// constant per character.
#include <array>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

struct FormatRow {
  std::string_view name;
  std::string_view regex;
};

constexpr std::string_view kDateValidation =
    R"RX((?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29))RX";

constexpr std::array<FormatRow, 8> kValidationFormats = {{
    {"date-time",
     R"RX((?:[0-9]{4}-(?:(?:0[13578]|1[02])-(?:0[1-9]|[12][0-9]|3[01])|(?:0[469]|11)-(?:0[1-9]|[12][0-9]|30)|02-(?:0[1-9]|1[0-9]|2[0-8]))|(?:[0-9]{2}(?:0[48]|[2468][048]|[13579][26])|(?:[02468][048]|[13579][26])00)-02-29)[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60)(\.[0-9]+)?([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9]))RX"},
    {"date", kDateValidation},
    {"uri",
     R"RX([A-Za-z][A-Za-z0-9+.-]*:(?://(?:(?:[A-Za-z0-9._~!$&'()*+,;=:-]|%[0-9A-Fa-f]{2})*@)?(?:\[(?:(?:[A-Fa-f0-9][A-Fa-f0-9:.]*|:[A-Fa-f0-9:.]*[A-Fa-f0-9][A-Fa-f0-9:.]*)|v[0-9A-Fa-f]+\.[A-Za-z0-9._~!$&'()*+,;=:-]+)\]|(?:[A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)(?::[0-9]*)?(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*|(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?|(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})+(?:/(?:[A-Za-z0-9._~:@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)*)?(?:\?(?:[A-Za-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?(?:#(?:[A-Za-z0-9._~:/?@!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)?)RX"},
    {"uuid", R"RX([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})RX"},
    {"ipv4", R"RX((?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3})RX"},
    {"ipv6",
     R"RX((?:(?:[A-Fa-f0-9]{1,4}:){7}[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,7}:|(?:[A-Fa-f0-9]{1,4}:){1,6}:[A-Fa-f0-9]{1,4}|(?:[A-Fa-f0-9]{1,4}:){1,5}(?::[A-Fa-f0-9]{1,4}){1,2}|(?:[A-Fa-f0-9]{1,4}:){1,4}(?::[A-Fa-f0-9]{1,4}){1,3}|(?:[A-Fa-f0-9]{1,4}:){1,3}(?::[A-Fa-f0-9]{1,4}){1,4}|(?:[A-Fa-f0-9]{1,4}:){1,2}(?::[A-Fa-f0-9]{1,4}){1,5}|[A-Fa-f0-9]{1,4}:(?::[A-Fa-f0-9]{1,4}){1,6}|:(?:(?::[A-Fa-f0-9]{1,4}){1,7}|:)))RX"},
    {"email",
     R"RX([A-Za-z0-9!#$%&'*+/=?^_`{|}~-][A-Za-z0-9!#$%&'*+/=?^_`{|}~-]*(?:\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@(?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)(?:\.(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?))*|\[(?:(?:[0-9]|[1-9][0-9]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\.){3}(?:[0-9]|[1-9][0-9]|25[0-5]|(?:2[0-4]|1[0-9])[0-9])\]))RX"},
    {"hostname", R"RX([A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)RX"},
}};

constexpr std::string_view kDateLowering = R"RX([0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01]))RX";
constexpr std::string_view kDateTimeLowering =
    R"RX([0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])[Tt](?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5][0-9]|60)(?:\.[0-9]+)?(?:[Zz]|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9]))RX";

// Bytes of a "^...$" pattern that stand for themselves in a regex and need
// no JSON escape.
bool plain_literal_byte(unsigned char c) {
  if (c < 0x21 || c > 0x7E) return false;
  constexpr std::string_view kSpecial = "\"$()*+.?[\\]^{|}";
  return kSpecial.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> recognized_string_format_body_regex(const std::optional<std::string>& format) {
  if (!format) return std::nullopt;
  for (const FormatRow& row : kValidationFormats) {
    if (row.name == *format) return row.regex;
  }
  return std::nullopt;
}

std::optional<std::string_view> recognized_string_format_body_regex_for_lowering(
    const std::optional<std::string>& format) {
  if (format && *format == "date") return kDateLowering;
  if (format && *format == "date-time") return kDateTimeLowering;
  return recognized_string_format_body_regex(format);
}

std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
  const std::string_view inner = pattern.substr(1, pattern.size() - 2);
  for (const char c : inner) {
    if (!plain_literal_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(inner);
}

GrammarExpr exact_hex_digit_expr(std::uint8_t d) {
  if (d < 10) return lit(std::string(1, static_cast<char>('0' + d)));
  return choice({lit(std::string(1, static_cast<char>('A' + d - 10))),
                 lit(std::string(1, static_cast<char>('a' + d - 10)))});
}

GrammarExpr plain_ascii_pattern_char_expr(std::uint8_t ch, JsonStringCompatMode compat, bool first) {
  const bool standard = compat == JsonStringCompatMode::Standard;
  GrammarExpr raw = ch == '/' && standard ? choice({lit("/"), lit("\\/")}) : lit(std::string(1, static_cast<char>(ch)));
  if (!standard && !first) return raw;
  GrammarExpr escaped = seq({lit("\\u00"), exact_hex_digit_expr(ch >> 4), exact_hex_digit_expr(ch & 15)});
  return choice({std::move(raw), std::move(escaped)});
}

const std::string& json_string_char_regex(JsonStringCompatMode mode) {
  return mode == JsonStringCompatMode::Compat ? kJsonCompatStringCharRegex : kJsonStringCharRegex;
}

std::string bounded_json_string_body_regex(std::string_view char_regex, std::uint64_t min,
                                           std::optional<std::uint64_t> max) {
  std::string u = "(?:";
  u += char_regex;
  u += ")";
  if (!max) {
    if (min == 0) return u + "*";
    if (min == 1) return u + "+";
    return u + "{" + std::to_string(min) + ",}";
  }
  if (*max == min) return u + "{" + std::to_string(min) + "}";
  return u + "{" + std::to_string(min) + "," + std::to_string(*max) + "}";
}

std::string quoted_body_regex(std::string_view body) {
  std::string out = "\"(?:";
  out += body;
  out += ")\"";
  return out;
}

GrammarExpr Lowerer::literal_quote_expr() const {
  if (split_literal_terminals_enabled()) return r(std::string(kJsonQuote));
  return lit("\"");
}

GrammarExpr Lowerer::lower_string_literal(const std::string& text) {
  // The one writer of the importer: a string that is not UTF-8 cannot come
  // out of the loader, but the stand-in keeps this total.
  const std::string json = write_json_string(text).value_or("\"\"");
  const bool open = config.literal_value_merge_open;
  const bool close = config.literal_value_merge_close;
  std::vector<GrammarExpr> parts;
  if (!open) parts.push_back(literal_quote_expr());
  const std::size_t s = open ? 0 : 1;
  const std::size_t e = close ? json.size() : json.size() - 1;
  if (e > s) parts.push_back(lit(json.substr(s, e - s)));
  if (!close) parts.push_back(literal_quote_expr());
  return seq(std::move(parts));
}

}  // namespace kestrix::json_schema
