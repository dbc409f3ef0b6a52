// The two child maps of GSS nodes.
//
// CompactMap<V>: state (u32) -> V. Nearly every node has one to four top
// states, so the small form is an inline list in insertion order searched
// linearly; the fifth distinct key moves the map, for good, to the large,
// structure-sharing form. CompactOrdMap<T>: depth (u32) -> T, small form of
// two entries, large form ordered by depth.
//
// Equality depends on the form (a small form never equals a large one) and,
// for small forms, on the stored order: two maps are equal when they were
// filled the same way. Comparing stack sets regardless of shape is a
// different question, answered by enumerating stacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/ds/persistent_map.h"

namespace kestrix::glr::ds {

template <class V, std::size_t kInline>
class SmallOrLargeMap {
 public:
  using Small = absl::InlinedVector<std::pair<std::uint32_t, V>, kInline>;
  using Large = PersistentMap<std::uint32_t, V>;

  bool is_large() const { return large_.has_value(); }
  std::size_t size() const { return large_ ? large_->size() : small_.size(); }
  bool empty() const { return size() == 0; }

  const V* find(std::uint32_t key) const {
    if (large_) return large_->find(key);
    for (const auto& [k, v] : small_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool contains(std::uint32_t key) const { return find(key) != nullptr; }

  // Inserts or replaces in place; returns the replaced value. A new key
  // beyond the inline capacity moves every entry, in stored order, to the
  // large form first.
  std::optional<V> insert(std::uint32_t key, V value) {
    if (large_) return large_->insert(key, std::move(value));
    for (auto& [k, v] : small_) {
      if (k == key) {
        std::optional<V> old(std::move(v));
        v = std::move(value);
        return old;
      }
    }
    if (small_.size() < kInline) {
      small_.emplace_back(key, std::move(value));
      return std::nullopt;
    }
    Large large;
    for (auto& [k, v] : small_) large.insert(k, std::move(v));
    large.insert(key, std::move(value));
    small_.clear();
    large_.emplace(std::move(large));
    return std::nullopt;
  }

  std::optional<V> erase(std::uint32_t key) {
    if (large_) return large_->erase(key);
    for (auto it = small_.begin(); it != small_.end(); ++it) {
      if (it->first == key) {
        std::optional<V> old(std::move(it->second));
        small_.erase(it);
        return old;
      }
    }
    return std::nullopt;
  }

  // Appends without a search or a form switch: for builders that know their
  // keys are distinct and want one small-form pass however many there are.
  void append_unchecked(std::uint32_t key, V value) {
    if (large_) {
      large_->insert(key, std::move(value));
    } else {
      small_.emplace_back(key, std::move(value));
    }
  }

  // Visits (key, value) in the order of the current form.
  template <class F>
  void for_each(F&& f) const {
    if (large_) {
      large_->for_each(f);
    } else {
      for (const auto& [k, v] : small_) f(k, v);
    }
  }

  // Stops at the first visit that returns false; returns whether none did.
  template <class F>
  bool all_of(F&& f) const {
    if (large_) {
      for (auto it = large_->iter(); !it.done(); it.next()) {
        if (!f(it.key(), it.value())) return false;
      }
      return true;
    }
    for (const auto& [k, v] : small_) {
      if (!f(k, v)) return false;
    }
    return true;
  }

  // The single entry of a one-entry map.
  std::pair<std::uint32_t, const V*> only() const {
    if (large_) {
      auto it = large_->iter();
      return {it.key(), &it.value()};
    }
    return {small_[0].first, &small_[0].second};
  }

  bool same_large_root(const SmallOrLargeMap& o) const { return large_ && o.large_ && large_->same_root(*o.large_); }

  // Pairs of entries for a caller-driven comparison: false when the forms,
  // sizes or keys (in iteration order) differ; otherwise calls
  // eq(value_a, value_b) for each pair and gives the conjunction.
  template <class Eq>
  bool zip_equal(const SmallOrLargeMap& o, Eq&& eq) const {
    if (is_large() != o.is_large() || size() != o.size()) return false;
    if (large_) {
      if (large_->same_root(*o.large_)) return true;
      auto a = large_->iter();
      auto b = o.large_->iter();
      for (; !a.done(); a.next(), b.next()) {
        if (a.key() != b.key() || !eq(a.value(), b.value())) return false;
      }
      return true;
    }
    for (std::size_t i = 0; i < small_.size(); ++i) {
      if (small_[i].first != o.small_[i].first || !eq(small_[i].second, o.small_[i].second)) return false;
    }
    return true;
  }

  bool operator==(const SmallOrLargeMap& o) const {
    return zip_equal(o, [](const V& a, const V& b) { return a == b; });
  }

 private:
  Small small_;
  std::optional<Large> large_;
};

template <class V>
using CompactMap = SmallOrLargeMap<V, 4>;
template <class T>
using CompactOrdMap = SmallOrLargeMap<T, 2>;

}  // namespace kestrix::glr::ds
