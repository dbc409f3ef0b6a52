// Parse actions: the content of one cell of the GLR parse table, and the
// stack effects that the optimiser precomputes by inlining reductions.
//
// The variant order is also the record tag and must not change: saved tables
// embed these records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/hash.h"
#include "kestrix/base/record.h"

namespace kestrix::glr::table {

// The end-of-input column of action rows.
inline constexpr std::uint32_t kEndOfInput = 0xFFFFFFFFu;

struct StackShift {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  friend bool operator==(const StackShift&, const StackShift&) = default;
  friend auto operator<=>(const StackShift&, const StackShift&) = default;
};

struct StackShiftGuard {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> states;  // ascending, no duplicates
  friend bool operator==(const StackShiftGuard&, const StackShiftGuard&) = default;
  friend auto operator<=>(const StackShiftGuard&, const StackShiftGuard&) = default;
};

struct GuardedStackShift {
  std::vector<StackShiftGuard> guards;
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  friend bool operator==(const GuardedStackShift&, const GuardedStackShift&) = default;
  friend auto operator<=>(const GuardedStackShift&, const GuardedStackShift&) = default;
};

using ShiftTarget = std::pair<std::uint32_t, bool>;       // (target state, replace-top)
using ReduceEntry = std::pair<std::uint32_t, std::uint32_t>;  // (nonterminal, pop count)

namespace act {
struct Shift {
  std::uint32_t target = 0;
  bool replace = false;
  friend bool operator==(const Shift&, const Shift&) = default;
};
struct StackShifts {
  std::vector<StackShift> effects;
  friend bool operator==(const StackShifts&, const StackShifts&) = default;
};
struct GuardedStackShifts {
  std::vector<GuardedStackShift> effects;
  friend bool operator==(const GuardedStackShifts&, const GuardedStackShifts&) = default;
};
struct Reduce {
  std::uint32_t nonterminal = 0;
  std::uint32_t length = 0;
  friend bool operator==(const Reduce&, const Reduce&) = default;
};
struct Split {
  std::optional<ShiftTarget> shift;
  std::vector<ReduceEntry> reduces;
  bool accept = false;
  friend bool operator==(const Split&, const Split&) = default;
};
struct Accept {
  friend bool operator==(const Accept&, const Accept&) = default;
};
// Copies share the state list; equality compares contents.
struct ReplaceShifts {
  std::shared_ptr<const std::vector<std::uint32_t>> states;
  friend bool operator==(const ReplaceShifts& a, const ReplaceShifts& b) {
    if (a.states == b.states) return true;
    if (!a.states || !b.states) return false;
    return *a.states == *b.states;
  }
};
struct Skip {
  friend bool operator==(const Skip&, const Skip&) = default;
};
}  // namespace act

class Action {
 public:
  enum class Kind : std::uint32_t {
    Shift = 0,
    StackShifts = 1,
    GuardedStackShifts = 2,
    Reduce = 3,
    Split = 4,
    Accept = 5,
    ReplaceShifts = 6,
    Skip = 7,
  };
  using Variant = std::variant<act::Shift, act::StackShifts, act::GuardedStackShifts, act::Reduce,
                               act::Split, act::Accept, act::ReplaceShifts, act::Skip>;

  Action() : v_(act::Accept{}) {}
  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, Action>>>
  Action(V&& v) : v_(std::forward<V>(v)) {}

  static Action shift(std::uint32_t target, bool replace) { return act::Shift{target, replace}; }
  static Action reduce(std::uint32_t nt, std::uint32_t len) { return act::Reduce{nt, len}; }
  static Action accept() { return act::Accept{}; }
  static Action skip() { return act::Skip{}; }
  static Action replace_shifts(std::vector<std::uint32_t> states) {
    return act::ReplaceShifts{std::make_shared<const std::vector<std::uint32_t>>(std::move(states))};
  }
  static Action split(std::optional<ShiftTarget> shift, std::vector<ReduceEntry> reduces, bool accept) {
    return act::Split{shift, std::move(reduces), accept};
  }
  static Action stack_shifts(std::vector<StackShift> effects) { return act::StackShifts{std::move(effects)}; }
  static Action guarded_stack_shifts(std::vector<GuardedStackShift> effects) {
    return act::GuardedStackShifts{std::move(effects)};
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* as_mut() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Action& a, const Action& b) { return a.v_ == b.v_; }

  // Feeds the variant index and every field in declaration order; lists feed
  // their length first, optionals 0 or 1 first.
  void hash_into(base::WordHasher& h) const;
  std::uint64_t hash() const {
    base::WordHasher h;
    hash_into(h);
    return h.finish();
  }

  // Debug text, e.g. "Shift(5, false)", "Split { shift: None, reduces: [(2, 1)], accept: true }".
  std::string debug() const;

  void write_record(base::RecordWriter& w) const;
  // On bad input records the failure in `r` and returns Accept.
  static Action read_record(base::RecordReader& r);
  std::size_t encoded_size() const;

 private:
  Variant v_;
};

std::string debug_stack_shift(const StackShift& s);
std::string debug_guarded_stack_shift(const GuardedStackShift& s);

struct ActionHash {
  std::size_t operator()(const Action& a) const { return static_cast<std::size_t>(a.hash()); }
};

}  // namespace kestrix::glr::table
