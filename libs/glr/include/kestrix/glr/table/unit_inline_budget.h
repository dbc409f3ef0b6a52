// The budget of unit-reduction inlining: a start time with a millisecond
// limit, four counters with their limits and one abort reason.
//
// Every place that does bounded work counts on a budget; the first limit
// passed sets the reason and from then on every counting place gives up, so
// the pass rolls back. Counters are atomic and the reason is set only from
// "none" by compare-and-swap, so one budget may be shared between threads
// and the first reason set stays.
//
// The time limit makes the outcome depend on machine speed; it is kept only
// as a bound on compile time (tests and comparisons raise it), while every
// other limit is deterministic.
//
// Settings, read by from_env on every call:
//   KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS (default 5000), _MAX_ITERATIONS (64),
//   _MAX_CELLS (2000000), _MAX_SYNTHETIC_STATES (4096), _MAX_STACK_VISITS
//   (100000): an optional leading '+' and digits only, no blanks; anything
//   else, an overflow or 0 gives the default.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrix::glr::table {

enum class UnitInlineAbort : std::uint8_t {
  None = 0,
  ElapsedMs = 1,
  Iterations = 2,
  Cells = 3,
  SyntheticStates = 4,
  StackEffectVisits = 5,
};

// "elapsed_ms", "iterations", "cells", "synthetic_states",
// "stack_effect_visits"; "none" for no reason.
std::string_view unit_inline_abort_name(UnitInlineAbort reason);

struct UnitInlineLimits {
  std::uint64_t max_ms = 5000;
  std::uint64_t max_iterations = 64;
  std::uint64_t max_cells = 2000000;
  std::uint64_t max_synthetic_states = 4096;
  std::uint64_t max_stack_effect_visits = 100000;

  static UnitInlineLimits from_env();
};

class UnitInlineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UnitInlineBudget(const UnitInlineLimits& limits, Clock::time_point started = Clock::now())
      : limits_(limits), started_(started) {}
  static UnitInlineBudget from_env() {
    const auto started = Clock::now();
    return UnitInlineBudget(UnitInlineLimits::from_env(), started);
  }
  // A budget with the same limits and start and fresh counters (the private
  // budget of one parallel job).
  UnitInlineBudget fresh_copy() const { return UnitInlineBudget(limits_, started_); }

  UnitInlineBudget(UnitInlineBudget&& other) noexcept;
  UnitInlineBudget(const UnitInlineBudget&) = delete;
  UnitInlineBudget& operator=(const UnitInlineBudget&) = delete;

  const UnitInlineLimits& limits() const { return limits_; }
  Clock::time_point started() const { return started_; }

  // Each adds one and compares the new value with its limit ("exceeds" is
  // strictly greater); false when this count set the reason.
  bool count_iteration() { return count(iterations_, limits_.max_iterations, UnitInlineAbort::Iterations); }
  bool count_cell() { return count(cells_, limits_.max_cells, UnitInlineAbort::Cells); }
  bool count_synthetic_state() {
    return count(synthetic_states_, limits_.max_synthetic_states, UnitInlineAbort::SyntheticStates);
  }
  // The visit rule: false means give up (the visit limit was passed, a
  // reason was already set, or the clock check made on every 1024th visit
  // failed).
  bool count_visit();
  // Adds a job's counts (saturating); false when the visit total passes its
  // limit, which sets that reason.
  bool add_visits(std::uint64_t n);
  void add_synthetic_states(std::uint64_t n);
  // Elapsed whole milliseconds above max_ms set ElapsedMs; false then.
  bool check_clock();

  // Sets the reason unless one is set already.
  void set_reason(UnitInlineAbort reason);
  UnitInlineAbort reason() const { return static_cast<UnitInlineAbort>(reason_.load(std::memory_order_acquire)); }

  std::uint64_t iterations() const { return iterations_.load(); }
  std::uint64_t cells() const { return cells_.load(); }
  std::uint64_t synthetic_states() const { return synthetic_states_.load(); }
  std::uint64_t stack_effect_visits() const { return stack_effect_visits_.load(); }

 private:
  bool count(std::atomic<std::uint64_t>& counter, std::uint64_t limit, UnitInlineAbort reason);

  UnitInlineLimits limits_;
  Clock::time_point started_;
  std::atomic<std::uint64_t> iterations_{0};
  std::atomic<std::uint64_t> cells_{0};
  std::atomic<std::uint64_t> synthetic_states_{0};
  std::atomic<std::uint64_t> stack_effect_visits_{0};
  std::atomic<std::uint8_t> reason_{0};
};

}  // namespace kestrix::glr::table
