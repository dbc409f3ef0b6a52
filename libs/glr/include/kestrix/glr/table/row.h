// Table rows: the small keyed map of one row (`SparseRow`), the goto entry,
// and the action row of one parser state (`ActionRow`) with its plain,
// default-compressed and indexed forms.
//
// A `SparseRow` holds up to eight entries in place and moves to a hash map
// on the ninth key. The hash map uses a fixed (unseeded) hasher, but callers
// must still not rely on its iteration order; the record writer emits the
// entries of a hashed row in ascending key order so that saved bytes never
// depend on hash order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/record.h"
#include "kestrix/glr/table/action.h"

namespace kestrix::glr::table {

// A fixed mixing function for u32 keys (splitmix64 finaliser): the layout of
// a hashed row is then the same on every run.
struct RowKeyHash {
  std::size_t operator()(std::uint32_t k) const {
    std::uint64_t z = static_cast<std::uint64_t>(k) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};

template <class V>
class SparseRow {
 public:
  enum class Form : std::uint8_t { Inline, Sorted, Large };
  static constexpr std::size_t kInlineCap = 8;
  using Entry = std::pair<std::uint32_t, V>;

  SparseRow() = default;

  Form form() const { return form_; }
  std::size_t size() const {
    switch (form_) {
      case Form::Inline:
        return inline_.size();
      case Form::Sorted:
        return sorted_.size();
      case Form::Large:
        return large_.size();
    }
    return 0;
  }
  bool empty() const { return size() == 0; }

  const V* get(std::uint32_t key) const { return const_cast<SparseRow*>(this)->get_mut(key); }
  V* get_mut(std::uint32_t key) {
    switch (form_) {
      case Form::Inline:
        for (auto& e : inline_)
          if (e.first == key) return &e.second;
        return nullptr;
      case Form::Sorted: {
        auto it = lower(key);
        return it != sorted_.end() && it->first == key ? &it->second : nullptr;
      }
      case Form::Large: {
        auto it = large_.find(key);
        return it == large_.end() ? nullptr : &it->second;
      }
    }
    return nullptr;
  }

  std::optional<V> insert(std::uint32_t key, V value) {
    switch (form_) {
      case Form::Inline: {
        for (auto& e : inline_) {
          if (e.first == key) return std::exchange(e.second, std::move(value));
        }
        if (inline_.size() < kInlineCap) {
          inline_.emplace_back(key, std::move(value));
          return std::nullopt;
        }
        large_.reserve(kInlineCap + 1);
        for (auto& e : inline_) large_.emplace(e.first, std::move(e.second));
        inline_.clear();
        large_.emplace(key, std::move(value));
        form_ = Form::Large;
        return std::nullopt;
      }
      case Form::Sorted: {
        auto it = lower(key);
        if (it != sorted_.end() && it->first == key) return std::exchange(it->second, std::move(value));
        sorted_.insert(it, Entry{key, std::move(value)});
        return std::nullopt;
      }
      case Form::Large: {
        auto [it, fresh] = large_.try_emplace(key, std::move(value));
        if (fresh) return std::nullopt;
        return std::exchange(it->second, std::move(value));
      }
    }
    return std::nullopt;
  }

  std::optional<V> remove(std::uint32_t key) {
    switch (form_) {
      case Form::Inline:
        for (std::size_t i = 0; i < inline_.size(); ++i) {
          if (inline_[i].first == key) {
            V out = std::move(inline_[i].second);
            if (i + 1 != inline_.size()) inline_[i] = std::move(inline_.back());
            inline_.pop_back();
            return out;
          }
        }
        return std::nullopt;
      case Form::Sorted: {
        auto it = lower(key);
        if (it == sorted_.end() || it->first != key) return std::nullopt;
        V out = std::move(it->second);
        sorted_.erase(it);
        return out;
      }
      case Form::Large: {
        auto it = large_.find(key);
        if (it == large_.end()) return std::nullopt;
        V out = std::move(it->second);
        large_.erase(it);
        return out;
      }
    }
    return std::nullopt;
  }

  // Visits (key, value) in storage order: insertion order (Inline),
  // ascending key (Sorted), hash order (Large).
  template <class F>
  void for_each(F&& f) const {
    switch (form_) {
      case Form::Inline:
        for (const auto& e : inline_) f(e.first, e.second);
        break;
      case Form::Sorted:
        for (const auto& e : sorted_) f(e.first, e.second);
        break;
      case Form::Large:
        for (const auto& e : large_) f(e.first, e.second);
        break;
    }
  }
  template <class F>
  void for_each_mut(F&& f) {
    switch (form_) {
      case Form::Inline:
        for (auto& e : inline_) f(e.first, e.second);
        break;
      case Form::Sorted:
        for (auto& e : sorted_) f(e.first, e.second);
        break;
      case Form::Large:
        for (auto& e : large_) f(e.first, e.second);
        break;
    }
  }

  // Entries in storage order.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    out.reserve(size());
    for_each([&](std::uint32_t k, const V& v) { out.emplace_back(k, v); });
    return out;
  }
  // Entries in ascending key order, whatever the form.
  std::vector<Entry> sorted_entries() const {
    std::vector<Entry> out = entries();
    if (form_ != Form::Sorted)
      std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    return out;
  }

  // Pairs inserted one by one; a repeated key keeps its last value. Never
  // produces the Sorted form.
  template <class Range>
  static SparseRow from_pairs(Range&& pairs) {
    SparseRow row;
    for (auto&& [k, v] : pairs) row.insert(k, v);
    return row;
  }
  // Entries already ascending by key, without repeats: Inline up to eight,
  // Sorted beyond.
  static SparseRow from_sorted(std::vector<Entry> entries) {
    SparseRow row;
    if (entries.size() <= kInlineCap) {
      for (auto& e : entries) row.inline_.push_back(std::move(e));
    } else {
      row.form_ = Form::Sorted;
      row.sorted_ = std::move(entries);
    }
    return row;
  }
  // An empty Large row with room for n entries (the record reader's form).
  static SparseRow large_with_capacity(std::size_t n) {
    SparseRow row;
    row.form_ = Form::Large;
    row.large_.reserve(n);
    return row;
  }
  // Appends without looking for the key (the record reader's Inline form
  // keeps a repeated key twice, as the layout allows).
  void push_inline_unchecked(std::uint32_t key, V value) { inline_.emplace_back(key, std::move(value)); }

  // Same entries, whatever the form or order.
  friend bool operator==(const SparseRow& a, const SparseRow& b) {
    if (a.size() != b.size()) return false;
    bool equal = true;
    a.for_each([&](std::uint32_t k, const V& v) {
      if (!equal) return;
      const V* w = b.get(k);
      if (w == nullptr || !(*w == v)) equal = false;
    });
    return equal;
  }

 private:
  typename std::vector<Entry>::iterator lower(std::uint32_t key) {
    return std::lower_bound(sorted_.begin(), sorted_.end(), key,
                            [](const Entry& e, std::uint32_t k) { return e.first < k; });
  }

  Form form_ = Form::Inline;
  absl::InlinedVector<Entry, kInlineCap> inline_;
  std::vector<Entry> sorted_;
  absl::flat_hash_map<std::uint32_t, V, RowKeyHash> large_;
};

struct GotoEntry {
  std::uint32_t target = 0;
  bool replace = false;
  friend bool operator==(const GotoEntry&, const GotoEntry&) = default;
};

using GotoRow = SparseRow<GotoEntry>;
using OptAction = std::optional<Action>;

// ----- record forms of sparse rows -----
// u64 count, then per entry the u32 key and the value record. A hashed row
// is written in ascending key order.
template <class V, class W>
void write_sparse_row(base::RecordWriter& w, const SparseRow<V>& row, W&& write_value) {
  w.len(row.size());
  if (row.form() == SparseRow<V>::Form::Large) {
    for (const auto& [k, v] : row.sorted_entries()) {
      w.u32(k);
      write_value(w, v);
    }
  } else {
    row.for_each([&](std::uint32_t k, const V& v) {
      w.u32(k);
      write_value(w, v);
    });
  }
}

template <class V, class R>
SparseRow<V> read_sparse_row(base::RecordReader& r, std::size_t min_value_size, R&& read_value) {
  const std::size_t n = r.count(4 + min_value_size);
  if (!r.ok()) return {};
  if (n <= SparseRow<V>::kInlineCap) {
    SparseRow<V> row;
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
      const std::uint32_t k = r.u32();
      V v = read_value(r);
      row.push_inline_unchecked(k, std::move(v));
    }
    return row;
  }
  auto row = SparseRow<V>::large_with_capacity(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    const std::uint32_t k = r.u32();
    V v = read_value(r);
    row.insert(k, std::move(v));
  }
  return row;
}

void write_goto_row(base::RecordWriter& w, const GotoRow& row);
GotoRow read_goto_row(base::RecordReader& r);
std::size_t goto_row_encoded_size(const GotoRow& row);
std::string debug_goto_row(const GotoRow& row);

// ----- action rows -----

struct DefaultActionRow {
  Action default_action;
  SparseRow<OptAction> exceptions;
  std::uint32_t num_terminals = 0;
};

struct IndexedActionRow {
  static constexpr std::uint8_t kNoSlot = 255;
  static constexpr std::size_t kMaxEntries = 254;
  static constexpr std::uint32_t kMaxTerminal = 16383;
  std::vector<std::uint8_t> slots;
  std::uint8_t eof_slot = kNoSlot;
  std::vector<std::pair<std::uint32_t, Action>> entries;
};

class ActionRow {
 public:
  enum class Form : std::uint32_t { Sparse = 0, Default = 1, Indexed = 2 };
  using Sparse = SparseRow<Action>;

  ActionRow() = default;
  explicit ActionRow(Sparse row) : v_(std::move(row)) {}

  // Pairs inserted in order; a repeated terminal keeps its last action.
  static ActionRow from_pairs(const std::vector<std::pair<std::uint32_t, Action>>& pairs) {
    return ActionRow(Sparse::from_pairs(pairs));
  }
  // Indexed when the pairs fit that form, else Sparse.
  static ActionRow from_indexed_entries(std::vector<std::pair<std::uint32_t, Action>> entries);

  Form form() const { return static_cast<Form>(v_.index()); }
  const Sparse* as_sparse() const { return std::get_if<Sparse>(&v_); }
  const DefaultActionRow* as_default() const { return std::get_if<DefaultActionRow>(&v_); }
  const IndexedActionRow* as_indexed() const { return std::get_if<IndexedActionRow>(&v_); }

  const Action* get(std::uint32_t terminal) const;
  std::optional<Action> insert(std::uint32_t terminal, Action action);
  std::optional<Action> remove(std::uint32_t terminal);

  // The row's (terminal, action) pairs in the form's order: the sparse row's
  // storage order, the stored order of an indexed row (end of input
  // included), ascending terminals for a default row (never end of input).
  template <class F>
  void for_each(F&& f) const {
    if (const auto* s = std::get_if<Sparse>(&v_)) {
      s->for_each(f);
    } else if (const auto* d = std::get_if<DefaultActionRow>(&v_)) {
      for (std::uint32_t t = 0; t < d->num_terminals; ++t) {
        if (const Action* a = default_lookup(*d, t)) f(t, *a);
      }
    } else {
      for (const auto& [t, a] : std::get<IndexedActionRow>(v_).entries) f(t, a);
    }
  }
  // The terminals that for_each visits, in the same order.
  std::vector<std::uint32_t> keys() const;
  // The pairs in for_each order.
  std::vector<std::pair<std::uint32_t, Action>> entries() const;
  std::size_t entry_count() const;

  // Turns a sparse row into the default form when that stores fewer items.
  void compress_default(std::uint32_t num_terminals);
  void expand_default_to_sparse();
  void expand_runtime_rows_to_sparse();
  // Expands to the sparse form, then calls f(Action&) on every action.
  template <class F>
  void for_each_value_mut(F&& f) {
    expand_runtime_rows_to_sparse();
    auto* s = std::get_if<Sparse>(&v_);
    if (s == nullptr) unreachable_runtime_row();
    s->for_each_mut([&](std::uint32_t, Action& a) { f(a); });
  }

  std::string debug() const;
  void write_record(base::RecordWriter& w) const;
  static ActionRow read_record(base::RecordReader& r);
  std::size_t encoded_size() const;

 private:
  static const Action* default_lookup(const DefaultActionRow& d, std::uint32_t t);
  [[noreturn]] static void unreachable_runtime_row();

  std::variant<Sparse, DefaultActionRow, IndexedActionRow> v_;
};

}  // namespace kestrix::glr::table
