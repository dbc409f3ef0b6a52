// The accumulator interface of the GSS.
//
// Every path of a GSS carries an accumulator. When the GSS joins two paths it
// needs two things of the accumulator type A (found by argument-dependent
// lookup, so each accumulator type states them beside itself):
//   A merge(const A& a, const A& b)      the accumulator of the joined path,
//                                        first operand first;
//   bool subsumes(const A& a, const A& b) joining b into a gives a again, so
//                                        the node carrying a can be kept.
// plus equality (uniformity decides promotion) and std::hash<A>.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>

namespace kestrix::glr::accumulator {

template <class A>
concept Merge = std::copyable<A> && std::equality_comparable<A> && requires(const A& a, const A& b) {
  { merge(a, b) } -> std::same_as<A>;
  { subsumes(a, b) } -> std::same_as<bool>;
  { std::hash<A>{}(a) } -> std::convertible_to<std::size_t>;
};

// The accumulator of GSS values that carry none: every value is the same.
struct NoAcc {
  bool operator==(const NoAcc&) const = default;
};
inline NoAcc merge(const NoAcc&, const NoAcc&) { return {}; }
inline bool subsumes(const NoAcc&, const NoAcc&) { return true; }

}  // namespace kestrix::glr::accumulator

template <>
struct std::hash<kestrix::glr::accumulator::NoAcc> {
  std::size_t operator()(const kestrix::glr::accumulator::NoAcc&) const { return 0; }
};
