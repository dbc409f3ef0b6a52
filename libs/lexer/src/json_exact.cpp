#include "json_exact.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kestrix::lexer::detail {

class ExactSax {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string& raw) {
    const bool digits =
        !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return scalar(json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end())));
    return scalar(json(v));
  }
  bool string(std::string& s) { return scalar(json(std::move(s))); }
  bool binary(json::binary_t& b) { return scalar(json::binary(b)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (!duplicate && !stack_.empty() && stack_.back()->contains(k)) duplicate = k;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

  json root;
  std::string error;
  std::optional<std::string> duplicate;

 private:
  json* insert(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool scalar(json v) {
    insert(std::move(v));
    return true;
  }
  bool open(json v) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = fmt::format("JSON nesting exceeds the depth limit of {}", kMaxJsonDepth);
      return false;
    }
    stack_.push_back(insert(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<json*> stack_;
  std::string key_;
};


std::string describe(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", j.get<double>());
    case nlohmann::json::value_t::string:
      return "string " + j.dump();
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      return fmt::format("integer `{}`", std::string(b.begin(), b.end()));
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace kestrix::lexer::detail

namespace kestrix::lexer {

base::Result<ExactJson> parse_json_exact_document(std::string_view text) {
  detail::ExactSax sax;
  const bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!sax.error.empty()) return base::err(sax.error);
  if (!ok) return base::err("invalid JSON");
  return ExactJson{std::move(sax.root), std::move(sax.duplicate)};
}

}  // namespace kestrix::lexer

namespace kestrix::lexer::detail {

base::Result<nlohmann::json> parse_json_exact(std::string_view text) {
  auto doc = parse_json_exact_document(text);
  if (!doc.ok()) return base::Err{std::move(doc).error()};
  return std::move(doc.value().root);
}

namespace {
base::Result<ds::u128> half(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<ds::u128>(v.get<std::uint64_t>());
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return ds::parse_u128_decimal(std::string(b.begin(), b.end()));
  }
  if (v.is_number_integer()) return base::err(fmt::format("invalid value: {}, expected u128", describe(v)));
  return base::err(fmt::format("invalid type: {}, expected u128", describe(v)));
}
}  // namespace

base::Result<ds::U8Set> u8set_from_json_exact(const nlohmann::json& j) {
  const nlohmann::json* lo = nullptr;
  const nlohmann::json* hi = nullptr;
  if (j.is_array()) {
    if (j.size() != 2) return base::err(fmt::format("invalid length {}, expected struct U8Set with 2 elements", j.size()));
    lo = &j[0];
    hi = &j[1];
  } else if (j.is_object()) {
    auto a = j.find("lo");
    auto b = j.find("hi");
    if (a == j.end()) return base::err("missing field `lo`");
    if (b == j.end()) return base::err("missing field `hi`");
    lo = &*a;
    hi = &*b;
  } else {
    return base::err(fmt::format("invalid type: {}, expected struct U8Set", describe(j)));
  }
  auto l = half(*lo);
  if (!l.ok()) return base::err(l.error());
  auto h = half(*hi);
  if (!h.ok()) return base::err(h.error());
  return ds::U8Set::from_halves(l.value(), h.value());
}

}  // namespace kestrix::lexer::detail
