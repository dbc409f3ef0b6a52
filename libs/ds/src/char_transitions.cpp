// Saved forms of u32 transition rows.
//
// Saved rows are untrusted: get and insert binary-search the row, so a row
// with bytes out of order or repeated would answer wrongly (and insert could
// build a second pair for one byte). The readers refuse such rows instead of
// re-sorting them, since a stored row that is out of order means the bytes
// are not what was written.
#include "kestrix/ds/char_transitions.h"

#include <fmt/format.h>

#include "json_util.h"

namespace kestrix::ds {

namespace {

using Row = CharTransitions<std::uint32_t>;

constexpr std::string_view kExpected = "struct CharTransitions";
constexpr std::string_view kOneField = "struct CharTransitions with 1 element";

std::string unsorted_message(const Row::Entries& entries, std::size_t at) {
  return fmt::format("CharTransitions entries are not strictly ascending by byte: byte {} at index {} follows {}",
                     entries[at].first, at, entries[at - 1].first);
}

template <class Json>
base::Result<Row> row_from_entries(const Json& list) {
  if (!list.is_array()) return base::err(detail::invalid_type(list, "a sequence"));
  Row::Entries entries;
  entries.reserve(list.size());
  for (const auto& pair : list) {
    if (!pair.is_array()) return base::err(detail::invalid_type(pair, "a tuple of size 2"));
    if (pair.size() != 2) return base::err(fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
    auto byte = detail::json_unsigned(pair[0], 0xff, "u8");
    if (!byte.ok()) return base::err(byte.error());
    auto target = detail::json_unsigned(pair[1], 0xffffffff, "u32");
    if (!target.ok()) return base::err(target.error());
    entries.emplace_back(static_cast<std::uint8_t>(byte.value()), static_cast<std::uint32_t>(target.value()));
  }
  if (auto at = Row::first_unsorted(entries)) return base::err(unsorted_message(entries, *at));
  return Row(std::move(entries));
}

template <class Json>
base::Result<Row> row_from_json(const Json& j) {
  if (j.is_array()) {
    if (j.size() != 1) return base::err(fmt::format("invalid length {}, expected {}", j.size(), kOneField));
    return row_from_entries(j[0]);
  }
  if (!j.is_object()) return base::err(detail::invalid_type(j, kExpected));
  const auto it = j.find("entries");
  if (it == j.end()) return base::err("missing field `entries`");
  return row_from_entries(*it);
}

}  // namespace

template <>
void Row::write_record(base::RecordWriter& w) const {
  w.len(entries.size());
  for (const auto& [byte, target] : entries) {
    w.u8(byte);
    w.u32(target);
  }
}

template <>
Row Row::read_record(base::RecordReader& r) {
  if (r.ok() && r.remaining() == 0) r.fail(fmt::format("invalid length 0, expected {}", kOneField));
  const std::size_t n = r.count(5);
  Entries entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    const std::uint8_t byte = r.u8();
    const std::uint32_t target = r.u32();
    entries.emplace_back(byte, target);
  }
  if (!r.ok()) return Row();
  if (auto at = first_unsorted(entries)) {
    r.fail(unsorted_message(entries, *at));
    return Row();
  }
  return Row(std::move(entries));
}

template <>
std::vector<std::uint8_t> Row::to_record_bytes() const {
  base::RecordWriter w;
  write_record(w);
  return std::move(w).take();
}

template <>
base::Result<Row> Row::from_record_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  Row row = read_record(r);
  if (auto done = r.finish(); !done.ok()) return base::err(done.error());
  return row;
}

template <>
nlohmann::ordered_json Row::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [byte, target] : entries) list.push_back({byte, target});
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["entries"] = std::move(list);
  return j;
}

template <>
base::Result<Row> Row::from_json(const nlohmann::json& j) {
  return row_from_json(j);
}

template <>
base::Result<Row> Row::from_json(const nlohmann::ordered_json& j) {
  return row_from_json(j);
}

template <>
std::string Row::debug() const {
  std::string out = "CharTransitions { entries: [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].first, entries[i].second);
  }
  out += "] }";
  return out;
}

}  // namespace kestrix::ds
