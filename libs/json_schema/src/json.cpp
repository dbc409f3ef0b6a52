// The JSON layer of the importer: strict equality, the writer and pointers.
//
// The writer exists because the lowered grammars accept the exact bytes it
// produces for "const" and "enum" values: its text is a contract, not a
// presentation choice. Floats go through std::to_chars, which guarantees the
// shortest digit string that reads back to the same double; we only place
// the decimal point ourselves. Strings escape the minimum JSON requires.
//
// Every walk here is bounded by kMaxJsonNestingDepth (the depth measure is
// iterative), so a hostile document can neither overflow the stack nor make
// the writer or the equality run away.

#include "kestrix/json_schema/json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/base/text.h"

namespace kestrix::json_schema {

JsonKind json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return JsonKind::Null;
    case Json::value_t::boolean:
      return JsonKind::Boolean;
    case Json::value_t::number_unsigned:
      return JsonKind::Unsigned;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? JsonKind::Negative : JsonKind::Unsigned;
    case Json::value_t::number_float:
      return JsonKind::Float;
    case Json::value_t::string:
      return JsonKind::String;
    case Json::value_t::array:
      return JsonKind::Array;
    case Json::value_t::object:
      return JsonKind::Object;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  // Binary and discarded values never come out of the text reader; treat
  // them as null so that no caller has to consider them.
  return JsonKind::Null;
}

std::size_t json_nesting_depth(const Json& value, std::size_t cap) {
  struct Frame {
    const Json* value;
    std::size_t depth;
  };
  std::vector<Frame> stack{{&value, 0}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (!f.value->is_array() && !f.value->is_object()) continue;
    const std::size_t d = f.depth + 1;
    if (d > deepest) deepest = d;
    if (deepest > cap) return cap + 1;
    for (const auto& child : *f.value) stack.push_back({&child, d});
  }
  return deepest;
}

namespace {

// Builds the value the way the value type's own parser does, but finds the
// keys of large objects through a hash index instead of a member scan.
class OrderedValueBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json take() && { return std::move(root_); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    put(Json::object());
    frames_.push_back({last_, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& frame = frames_.back();
    // The member list itself: the map's own operator[] takes keys.
    Json::object_t::Container& members = *frame.value->get_ptr<Json::object_t*>();
    std::size_t at = members.size();
    if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) at = i;
      }
    } else {
      if (frame.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      }
      at = frame.index.try_emplace(k, members.size()).first->second;
    }
    if (at == members.size()) members.emplace_back(std::move(k), Json());
    slot_ = &members[at].second;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    put(Json::array());
    frames_.push_back({last_, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Objects smaller than this are searched member by member, as the value
  // type does; the index pays off only for larger ones.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;
  };

  // Stores v where the next value goes and remembers it in last_. Pointers
  // into a container stay valid while it is open: only the innermost open
  // container grows.
  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
    } else if (Json& top = *frames_.back().value; top.is_array()) {
      top.get_ptr<Json::array_t*>()->push_back(std::move(v));
      last_ = &top.get_ptr<Json::array_t*>()->back();
    } else {
      *slot_ = std::move(v);
      last_ = slot_;
    }
    return true;
  }

  Json root_;
  Json* last_ = nullptr;
  Json* slot_ = nullptr;
  std::vector<Frame> frames_;
};

}  // namespace

Json parse_json_keeping_order(std::string_view text) {
  OrderedValueBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder);
  return std::move(builder).take();
}

namespace {

std::uint64_t unsigned_value(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

bool equal_at(const Json& a, const Json& b, std::size_t depth) {
  const JsonKind ka = json_kind(a);
  if (ka != json_kind(b)) return false;
  switch (ka) {
    case JsonKind::Null:
      return true;
    case JsonKind::Boolean:
      return a.get<bool>() == b.get<bool>();
    case JsonKind::Unsigned:
      return unsigned_value(a) == unsigned_value(b);
    case JsonKind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case JsonKind::Float:
      return a.get<double>() == b.get<double>();
    case JsonKind::String:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case JsonKind::Array: {
      if (depth >= kMaxJsonNestingDepth || a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!equal_at(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      if (depth >= kMaxJsonNestingDepth || a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !equal_at(it.value(), *other, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The shortest round-trip digits of a finite double and its decimal
// exponent: value = sign × 0.d1d2...dk × 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double value) {
  ShortestDigits out;
  out.negative = std::signbit(value);
  if (value == 0) {
    out.digits.assign(1, '0');
    out.point = 1;
    return out;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

std::string positional(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  const int k = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= k) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - k), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

bool write_at(std::string& out, const Json& value, std::size_t depth) {
  switch (json_kind(value)) {
    case JsonKind::Null:
      out += "null";
      return true;
    case JsonKind::Boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case JsonKind::Unsigned:
    case JsonKind::Negative:
    case JsonKind::Float: {
      auto text = write_json_number(value);
      if (!text) return false;
      out += *text;
      return true;
    }
    case JsonKind::String: {
      const auto& s = value.get_ref<const std::string&>();
      if (!base::is_valid_utf8(s)) return false;
      append_escaped(out, s);
      return true;
    }
    case JsonKind::Array: {
      if (depth >= kMaxJsonNestingDepth) return false;
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_at(out, item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case JsonKind::Object: {
      if (depth >= kMaxJsonNestingDepth) return false;
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!base::is_valid_utf8(it.key())) return false;
        append_escaped(out, it.key());
        out.push_back(':');
        if (!write_at(out, it.value(), depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

bool json_equal(const Json& a, const Json& b) { return equal_at(a, b, 0); }

bool optional_json_equal(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || json_equal(*a, *b);
}

bool json_lists_equal(const std::optional<std::vector<Json>>& a, const std::optional<std::vector<Json>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (!json_equal((*a)[i], (*b)[i])) return false;
  }
  return true;
}

std::optional<std::string> write_json(const Json& value) {
  std::string out;
  if (!write_at(out, value, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> write_json_string(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 2);
  append_escaped(out, text);
  return out;
}

std::optional<std::string> write_json_float(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const ShortestDigits d = shortest_digits(value);
  // Positional between 1e-4 and 1e15 (decimal point positions -3 to 15),
  // exponent form outside, as compact writers commonly do.
  if (d.point > -4 && d.point <= 15) {
    std::string out = positional(d);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  const int exponent = d.point - 1;
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

std::optional<std::string> write_json_number(const Json& value) {
  switch (json_kind(value)) {
    case JsonKind::Unsigned:
      return std::to_string(unsigned_value(value));
    case JsonKind::Negative:
      return std::to_string(value.get<std::int64_t>());
    case JsonKind::Float:
      return write_json_float(value.get<double>());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> shortest_positional_decimal(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return positional(shortest_digits(value));
}

std::string escape_pointer_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Decodes one reference token; nullopt for a "~" not followed by 0 or 1.
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    const char next = token[++i];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), index);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) return std::nullopt;
  return index;
}

}  // namespace

const Json* resolve_json_pointer(const Json& root, std::string_view pointer) {
  const Json* current = &root;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    const auto token = unescape_token(pointer.substr(pos, end - pos));
    if (!token) return nullptr;
    if (current->is_object()) {
      const auto it = current->find(*token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      const auto index = array_index(*token);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return current;
    pos = end + 1;
  }
}

}  // namespace kestrix::json_schema
