// BitSet operations and saved forms.
//
// Every binary operation is one pass over the common words in index order.
// What is easy to get wrong is the treatment of operands of different
// lengths: the receiver's length and word count never change (except through
// truncate), the argument's words past the receiver's are ignored, and the
// receiver's words past the argument's are kept as they are, by intersections
// and differences too. Callers depend on exactly this, so nothing here
// normalises lengths.
//
// The readers are the other tricky part: saved forms are untrusted, so the
// word count must match the length and the bits past the length must be clear
// before a set is handed out; otherwise get/set on an index below len could
// reach a word that does not exist.
#include "kestrix/ds/bitset.h"

#include <algorithm>

#include <fmt/format.h>

#include "json_util.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/stop.h"

namespace kestrix::ds {

BitSet BitSet::all(std::uint64_t len) {
  BitSet s(len);
  std::fill(s.words_.begin(), s.words_.end(), ~std::uint64_t{0});
  s.clear_tail();
  return s;
}

BitSet BitSet::from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids) {
  BitSet s(len);
  for (std::uint32_t id : ids) s.set(id);
  return s;
}

std::optional<BitSet> BitSet::from_dense_words(std::uint64_t len, std::span<const std::uint64_t> words) {
  if (!check_words(len, words).empty()) return std::nullopt;
  BitSet s;
  s.words_.assign(words.begin(), words.end());
  s.len_ = len;
  return s;
}

std::string BitSet::check_words(std::uint64_t len, std::span<const std::uint64_t> words) {
  const std::size_t need = word_count_for(len);
  if (words.size() != need) {
    return fmt::format("BitSet word count {} does not match its length {} (needs {})", words.size(), len, need);
  }
  if (len % 64 != 0 && (words.back() >> (len % 64)) != 0) {
    return fmt::format("BitSet has a bit set at or past its length {}", len);
  }
  return {};
}

bool BitSet::is_zero() const {
  return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; });
}

std::uint64_t BitSet::count_ones() const {
  std::uint64_t n = 0;
  for (std::uint64_t w : words_) n += static_cast<std::uint64_t>(std::popcount(w));
  return n;
}

std::vector<std::uint64_t> BitSet::to_vec() const {
  std::vector<std::uint64_t> out;
  out.reserve(count_ones());
  for (std::uint64_t i : iter()) out.push_back(i);
  return out;
}

bool BitSet::is_disjoint(const BitSet& other) const {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((words_[i] & other.words_[i]) != 0) return false;
  }
  return true;
}

bool BitSet::is_subset_of_extended(const BitSet& other) const {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((words_[i] & ~other.words_[i]) != 0) return false;
  }
  return true;
}

void BitSet::clear_all() { std::fill(words_.begin(), words_.end(), 0); }

void BitSet::truncate(std::uint64_t new_len) {
  if (new_len > len_) base::stop("BitSet::truncate cannot grow the domain");
  words_.resize(word_count_for(new_len));
  len_ = new_len;
  clear_tail();
}

void BitSet::union_with(const BitSet& other) {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] |= other.words_[i];
}

bool BitSet::union_with_changed(const BitSet& other) {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t before = words_[i];
    words_[i] |= other.words_[i];
    changed |= words_[i] != before;
  }
  return changed;
}

BitSet BitSet::union_with_delta(const BitSet& other) {
  BitSet delta(len_);
  const std::size_t n = std::min({delta.words_.size(), words_.size(), other.words_.size()});
  for (std::size_t i = 0; i < n; ++i) {
    delta.words_[i] = other.words_[i] & ~words_[i];
    words_[i] |= other.words_[i];
  }
  return delta;
}

bool BitSet::union_intersection_with(const BitSet& a, const BitSet& b) {
  const std::size_t n = std::min({words_.size(), a.words_.size(), b.words_.size()});
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t both = a.words_[i] & b.words_[i];
    words_[i] |= both;
    any |= both != 0;
  }
  return any;
}

void BitSet::intersect_with(const BitSet& other) {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] &= other.words_[i];
}

BitSet BitSet::union_(const BitSet& other) const {
  BitSet out = *this;
  out.union_with(other);
  return out;
}

BitSet BitSet::intersection(const BitSet& other) const {
  BitSet out = *this;
  out.intersect_with(other);
  return out;
}

BitSet BitSet::difference(const BitSet& other) const {
  BitSet out = *this;
  const std::size_t n = std::min(out.words_.size(), other.words_.size());
  for (std::size_t i = 0; i < n; ++i) out.words_[i] &= ~other.words_[i];
  out.clear_tail();
  return out;
}

BitSet BitSet::complement() const {
  BitSet out = *this;
  for (std::uint64_t& w : out.words_) w = ~w;
  out.clear_tail();
  return out;
}

std::uint64_t BitSet::hash() const {
  base::WordHasher h;
  h.add(words_.size());
  h.add_words(words());
  h.add(len_);
  return h.finish();
}

std::string BitSet::debug() const {
  return fmt::format("BitSet {{ words: [{}], len: {} }}", fmt::join(words_, ", "), len_);
}

// ----- binary record -----

namespace {
constexpr const char* kTwoFields = "struct BitSet with 2 elements";
}

void BitSet::write_record(base::RecordWriter& w) const {
  w.len(words_.size());
  for (std::uint64_t word : words_) w.u64(word);
  w.u64(len_);
}

BitSet BitSet::read_record(base::RecordReader& r) {
  // Input that ends exactly at a field boundary is a record with too few
  // fields; input that ends inside a field is a plain truncation.
  if (r.ok() && r.remaining() == 0) r.fail(fmt::format("invalid length 0, expected {}", kTwoFields));
  const std::size_t n = r.count(8);
  Words words;
  words.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) words.push_back(r.u64());
  if (r.ok() && r.remaining() == 0) r.fail(fmt::format("invalid length 1, expected {}", kTwoFields));
  const std::uint64_t len = r.u64();
  if (!r.ok()) return BitSet();
  if (std::string bad = check_words(len, {words.data(), words.size()}); !bad.empty()) {
    r.fail(std::move(bad));
    return BitSet();
  }
  BitSet s;
  s.words_ = std::move(words);
  s.len_ = len;
  return s;
}

std::vector<std::uint8_t> BitSet::to_record_bytes() const {
  base::RecordWriter w;
  write_record(w);
  return std::move(w).take();
}

base::Result<BitSet> BitSet::from_record_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  BitSet s = read_record(r);
  if (auto done = r.finish(); !done.ok()) return base::err(done.error());
  return s;
}

// ----- JSON -----

nlohmann::ordered_json BitSet::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["words"] = std::vector<std::uint64_t>(words_.begin(), words_.end());
  j["len"] = len_;
  return j;
}

namespace {

template <class Json>
base::Result<BitSet> bitset_from_fields(const Json& words_json, const Json& len_json) {
  if (!words_json.is_array()) return base::err(detail::invalid_type(words_json, "a sequence"));
  std::vector<std::uint64_t> words;
  words.reserve(words_json.size());
  for (const auto& w : words_json) {
    auto v = detail::json_unsigned(w, ~std::uint64_t{0}, "u64");
    if (!v.ok()) return base::err(v.error());
    words.push_back(v.value());
  }
  auto len = detail::json_unsigned(len_json, ~std::uint64_t{0}, "u64");
  if (!len.ok()) return base::err(len.error());
  auto s = BitSet::from_dense_words(len.value(), words);
  if (!s) return base::err(BitSet::check_words(len.value(), words));
  return std::move(*s);
}

template <class Json>
base::Result<BitSet> bitset_from_json(const Json& j) {
  if (j.is_array()) {
    if (j.size() != 2) return base::err(fmt::format("invalid length {}, expected {}", j.size(), kTwoFields));
    return bitset_from_fields(j[0], j[1]);
  }
  if (!j.is_object()) return base::err(detail::invalid_type(j, "struct BitSet"));
  const auto words = j.find("words");
  if (words == j.end()) return base::err("missing field `words`");
  const auto len = j.find("len");
  if (len == j.end()) return base::err("missing field `len`");
  return bitset_from_fields(*words, *len);
}

}  // namespace

base::Result<BitSet> BitSet::from_json(const nlohmann::json& j) { return bitset_from_json(j); }
base::Result<BitSet> BitSet::from_json(const nlohmann::ordered_json& j) { return bitset_from_json(j); }

}  // namespace kestrix::ds
