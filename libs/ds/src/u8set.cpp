// U8Set saved forms and debug text.
//
// The JSON form writes each 128-bit half as a plain JSON integer. nlohmann
// holds at most 64-bit integers and parses larger ones as floating point,
// which would silently drop bits of a byte class. So the writer formats the
// numbers itself and the text reader runs nlohmann's event parser, which hands
// over the raw text of every number it could not hold as an integer; that text
// is read as a u128 with an explicit range check.
#include "kestrix/ds/u8set.h"

#include <algorithm>

#include <fmt/format.h>

#include "json_util.h"
#include "kestrix/base/hash.h"

namespace kestrix::ds {

std::string u128_to_decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<u128> parse_u128_decimal(std::string_view text) {
  if (text.empty()) return base::err("invalid u128: empty text");
  const u128 max = ~u128{0};
  u128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::err(fmt::format("invalid u128: `{}` is not a decimal integer", text));
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (max - digit) / 10) return base::err(fmt::format("invalid value: integer `{}`, expected u128", text));
    v = v * 10 + digit;
  }
  return v;
}

U8Set U8Set::from_bytes(std::span<const std::uint8_t> bytes) {
  U8Set s;
  for (std::uint8_t b : bytes) s.insert(b);
  return s;
}

std::vector<std::uint8_t> U8Set::to_vec() const {
  std::vector<std::uint8_t> out;
  out.reserve(count());
  for (std::uint8_t b : *this) out.push_back(b);
  return out;
}

std::uint64_t U8Set::hash() const { return base::WordHasher().add_words(w_).finish(); }

std::string U8Set::debug() const {
  const std::size_t n = count();
  if (n > 16) return fmt::format("U8Set({} bytes)", n);
  return fmt::format("U8Set([{}])", fmt::join(to_vec(), ", "));
}

// ----- binary record -----

void U8Set::write_record(base::RecordWriter& w) const {
  w.u128(lo());
  w.u128(hi());
}

U8Set U8Set::read_record(base::RecordReader& r) {
  // Input ending at a field boundary is a record with too few fields; input
  // ending inside a half is a plain truncation.
  if (r.ok() && r.remaining() == 0) r.fail("invalid length 0, expected struct U8Set with 2 elements");
  const u128 lo = r.u128();
  if (r.ok() && r.remaining() == 0) r.fail("invalid length 1, expected struct U8Set with 2 elements");
  const u128 hi = r.u128();
  if (!r.ok()) return U8Set();
  return from_halves(lo, hi);
}

std::vector<std::uint8_t> U8Set::to_record_bytes() const {
  base::RecordWriter w;
  write_record(w);
  return std::move(w).take();
}

base::Result<U8Set> U8Set::from_record_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  const U8Set s = read_record(r);
  if (auto done = r.finish(); !done.ok()) return base::err(done.error());
  return s;
}

// ----- JSON -----

void U8Set::append_json(std::string& out) const {
  out += "{\"lo\":";
  out += u128_to_decimal(lo());
  out += ",\"hi\":";
  out += u128_to_decimal(hi());
  out += '}';
}

std::string U8Set::to_json_text() const {
  std::string out;
  append_json(out);
  return out;
}

namespace {

constexpr std::string_view kExpected = "struct U8Set";
constexpr std::string_view kTwoFields = "struct U8Set with 2 elements";
const char* const kFieldNames[2] = {"lo", "hi"};

base::Result<U8Set> assemble(const std::optional<base::Result<u128>> (&fields)[2]) {
  for (int i = 0; i < 2; ++i) {
    if (!fields[i]) return base::err(fmt::format("missing field `{}`", kFieldNames[i]));
    if (!fields[i]->ok()) return base::err(fields[i]->error());
  }
  return U8Set::from_halves(fields[0]->value(), fields[1]->value());
}

// Events of nlohmann's parser, reduced to the two fields of a U8Set. Nested
// values below a field are skipped (only the field's own shape matters).
class U8SetSax {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(fmt::format("boolean `{}`", v)); }
  bool number_integer(json::number_integer_t v) {
    // Non-negative integers arrive through number_unsigned.
    return value(base::err(fmt::format("invalid value: integer `{}`, expected u128", v)),
                 fmt::format("integer `{}`", v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return value(base::Result<u128>(static_cast<u128>(v)), fmt::format("integer `{}`", v));
  }
  bool number_float(json::number_float_t, const std::string& raw) {
    const bool integral = !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (integral) return value(parse_u128_decimal(raw), fmt::format("integer `{}`", raw));
    const bool negative_integral = raw.size() > 1 && raw[0] == '-' &&
                                   std::all_of(raw.begin() + 1, raw.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (negative_integral) {
      return value(base::err(fmt::format("invalid value: integer `{}`, expected u128", raw)),
                   fmt::format("integer `{}`", raw));
    }
    return value(base::err(fmt::format("invalid type: floating point `{}`, expected u128", raw)),
                 fmt::format("floating point `{}`", raw));
  }
  bool string(std::string& s) { return scalar("string " + json(s).dump()); }
  bool binary(json::binary_t&) { return scalar("bytes"); }
  bool start_object(std::size_t) { return open("map", Top::Object); }
  bool start_array(std::size_t) { return open("sequence", Top::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    slot_ = k == "lo" ? 0 : k == "hi" ? 1 : -1;
    if (slot_ >= 0 && fields[slot_]) return fail(fmt::format("duplicate field `{}`", k));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

  enum class Top { None, Object, Array, Scalar };
  Top top = Top::None;
  std::string top_desc;
  std::size_t array_len = 0;
  std::optional<base::Result<u128>> fields[2];
  std::string error;

 private:
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool scalar(std::string desc) {
    std::string message = fmt::format("invalid type: {}, expected u128", desc);
    return value(base::err(std::move(message)), std::move(desc));
  }
  // A complete value at the current depth.
  bool value(base::Result<u128> v, std::string desc) {
    if (depth_ == 0) {
      top = Top::Scalar;
      top_desc = std::move(desc);
    } else if (depth_ == 1) {
      take(std::move(v));
    }
    return true;
  }
  bool open(const char* desc, Top kind) {
    if (depth_ == 0) {
      top = kind;
    } else if (depth_ == 1) {
      take(base::err(fmt::format("invalid type: {}, expected u128", desc)));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void take(base::Result<u128> v) {
    int slot = slot_;
    if (top == Top::Array) slot = array_len++ < 2 ? static_cast<int>(array_len - 1) : -1;
    if (slot >= 0) fields[slot] = std::move(v);
    slot_ = -1;
  }

  int depth_ = 0;
  int slot_ = -1;
};

template <class Json>
base::Result<u128> half_from_node(const Json& v) {
  if (v.is_number_float()) {
    // A tree parser has already rounded an integer past 64 bits.
    return base::err(fmt::format("invalid type: floating point `{}`, expected u128", v.template get<double>()));
  }
  auto n = detail::json_unsigned(v, ~std::uint64_t{0}, "u128");
  if (!n.ok()) return base::err(n.error());
  return static_cast<u128>(n.value());
}

template <class Json>
base::Result<U8Set> u8set_from_tree(const Json& j) {
  std::optional<base::Result<u128>> fields[2];
  if (j.is_array()) {
    if (j.size() != 2) return base::err(fmt::format("invalid length {}, expected {}", j.size(), kTwoFields));
    fields[0] = half_from_node(j[0]);
    fields[1] = half_from_node(j[1]);
    return assemble(fields);
  }
  if (!j.is_object()) return base::err(detail::invalid_type(j, kExpected));
  for (int i = 0; i < 2; ++i) {
    const auto it = j.find(kFieldNames[i]);
    if (it != j.end()) fields[i] = half_from_node(*it);
  }
  return assemble(fields);
}

}  // namespace

base::Result<U8Set> U8Set::from_json_text(std::string_view text) {
  U8SetSax sax;
  const bool parsed = nlohmann::json::sax_parse(text, &sax);
  if (!sax.error.empty()) return base::err(sax.error);
  if (!parsed) return base::err("invalid JSON");
  switch (sax.top) {
    case U8SetSax::Top::Object:
      return assemble(sax.fields);
    case U8SetSax::Top::Array:
      if (sax.array_len != 2) {
        return base::err(fmt::format("invalid length {}, expected {}", sax.array_len, kTwoFields));
      }
      return assemble(sax.fields);
    case U8SetSax::Top::Scalar:
      return base::err(fmt::format("invalid type: {}, expected {}", sax.top_desc, kExpected));
    case U8SetSax::Top::None:
      break;
  }
  return base::err("invalid JSON");
}

base::Result<U8Set> U8Set::from_json(const nlohmann::json& j) { return u8set_from_tree(j); }
base::Result<U8Set> U8Set::from_json(const nlohmann::ordered_json& j) { return u8set_from_tree(j); }

}  // namespace kestrix::ds
