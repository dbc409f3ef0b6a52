// CharTransitions: one state's transition row of a byte automaton, (byte,
// target) pairs sorted by byte with at most one pair per byte. Rows hold at
// most 256 pairs, so a sorted vector with binary search beats any map.
//
// Invariant: bytes strictly ascending. insert keeps it; a row built directly
// from pairs must be given them in that order, since get and insert rely on
// it. The saved-form readers check it, so a loaded row is always well formed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrix/base/record.h"
#include "kestrix/base/result.h"

namespace kestrix::ds {

template <class T>
class CharTransitions {
 public:
  using Entry = std::pair<std::uint8_t, T>;
  using Entries = std::vector<Entry>;
  using const_iterator = typename Entries::const_iterator;

  CharTransitions() = default;
  // The caller guarantees `entries` strictly ascending by byte.
  explicit CharTransitions(Entries entries) : entries(std::move(entries)) {}

  // The target stored for `byte`, or null when the row has none.
  const T* get(std::uint8_t byte) const {
    const auto it = find(byte);
    return it != entries.end() && it->first == byte ? &it->second : nullptr;
  }
  T* get(std::uint8_t byte) {
    const auto it = find(byte);
    return it != entries.end() && it->first == byte ? &it->second : nullptr;
  }

  // Sets the target for `byte`; returns the previous target, or nothing when
  // the byte was new. Appending in ascending order never searches.
  std::optional<T> insert(std::uint8_t byte, T target) {
    if (entries.empty() || entries.back().first < byte) {
      entries.emplace_back(byte, std::move(target));
      return std::nullopt;
    }
    const auto it = find(byte);
    if (it != entries.end() && it->first == byte) return std::exchange(it->second, std::move(target));
    entries.emplace(it, byte, std::move(target));
    return std::nullopt;
  }

  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  const_iterator begin() const { return entries.begin(); }
  const_iterator end() const { return entries.end(); }

  friend bool operator==(const CharTransitions& a, const CharTransitions& b) { return a.entries == b.entries; }

  // The position of the first strictly non-ascending byte, or nothing.
  static std::optional<std::size_t> first_unsorted(std::span<const Entry> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i - 1].first >= entries[i].first) return i;
    }
    return std::nullopt;
  }

  // Saved forms, for u32 targets (the only row type that is stored).
  // Binary: a u64 pair count, then each pair as the byte (u8) and target (u32).
  void write_record(base::RecordWriter& w) const;
  static CharTransitions read_record(base::RecordReader& r);
  std::vector<std::uint8_t> to_record_bytes() const;
  static base::Result<CharTransitions> from_record_bytes(std::span<const std::uint8_t> bytes);
  // JSON: {"entries": [[byte, target], ...]}.
  nlohmann::ordered_json to_json() const;
  static base::Result<CharTransitions> from_json(const nlohmann::json& j);
  static base::Result<CharTransitions> from_json(const nlohmann::ordered_json& j);
  // "CharTransitions { entries: [(3, 4), (5, 1)] }"
  std::string debug() const;

  Entries entries;

 private:
  auto find(std::uint8_t byte) const {
    return std::lower_bound(entries.begin(), entries.end(), byte,
                            [](const Entry& e, std::uint8_t b) { return e.first < b; });
  }
  auto find(std::uint8_t byte) {
    return std::lower_bound(entries.begin(), entries.end(), byte,
                            [](const Entry& e, std::uint8_t b) { return e.first < b; });
  }
};

template <>
void CharTransitions<std::uint32_t>::write_record(base::RecordWriter& w) const;
template <>
CharTransitions<std::uint32_t> CharTransitions<std::uint32_t>::read_record(base::RecordReader& r);
template <>
std::vector<std::uint8_t> CharTransitions<std::uint32_t>::to_record_bytes() const;
template <>
base::Result<CharTransitions<std::uint32_t>> CharTransitions<std::uint32_t>::from_record_bytes(
    std::span<const std::uint8_t> bytes);
template <>
nlohmann::ordered_json CharTransitions<std::uint32_t>::to_json() const;
template <>
base::Result<CharTransitions<std::uint32_t>> CharTransitions<std::uint32_t>::from_json(const nlohmann::json& j);
template <>
base::Result<CharTransitions<std::uint32_t>> CharTransitions<std::uint32_t>::from_json(
    const nlohmann::ordered_json& j);
template <>
std::string CharTransitions<std::uint32_t>::debug() const;

}  // namespace kestrix::ds
