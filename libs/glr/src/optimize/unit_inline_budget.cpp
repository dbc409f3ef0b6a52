#include "kestrix/glr/table/unit_inline_budget.h"

#include <limits>
#include <optional>
#include <string>

#include "kestrix/base/env.h"

namespace kestrix::glr::table {
namespace {

// An optional leading '+' and ASCII digits only, no blanks, fitting in 64
// bits and not 0; anything else gives the default.
std::uint64_t env_count(std::string_view name, std::uint64_t default_value) {
  const std::optional<std::string> v = base::env_get(name);
  if (!v) return default_value;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return default_value;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return default_value;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return default_value;
    n = n * 10 + digit;
  }
  return n == 0 ? default_value : n;
}

}  // namespace

std::string_view unit_inline_abort_name(UnitInlineAbort reason) {
  switch (reason) {
    case UnitInlineAbort::None: return "none";
    case UnitInlineAbort::ElapsedMs: return "elapsed_ms";
    case UnitInlineAbort::Iterations: return "iterations";
    case UnitInlineAbort::Cells: return "cells";
    case UnitInlineAbort::SyntheticStates: return "synthetic_states";
    case UnitInlineAbort::StackEffectVisits: return "stack_effect_visits";
  }
  return "none";
}

UnitInlineLimits UnitInlineLimits::from_env() {
  UnitInlineLimits l;
  // The millisecond limit is read into 64 bits: a value past that is far
  // beyond any compile and counts as unparsable, giving the default.
  l.max_ms = env_count("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", l.max_ms);
  l.max_iterations = env_count("KESTRIX_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", l.max_iterations);
  l.max_cells = env_count("KESTRIX_UNIT_REDUCTION_INLINE_MAX_CELLS", l.max_cells);
  l.max_synthetic_states = env_count("KESTRIX_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES", l.max_synthetic_states);
  l.max_stack_effect_visits = env_count("KESTRIX_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", l.max_stack_effect_visits);
  return l;
}

UnitInlineBudget::UnitInlineBudget(UnitInlineBudget&& other) noexcept
    : limits_(other.limits_),
      started_(other.started_),
      iterations_(other.iterations_.load()),
      cells_(other.cells_.load()),
      synthetic_states_(other.synthetic_states_.load()),
      stack_effect_visits_(other.stack_effect_visits_.load()),
      reason_(other.reason_.load()) {}

void UnitInlineBudget::set_reason(UnitInlineAbort reason) {
  std::uint8_t expected = 0;
  reason_.compare_exchange_strong(expected, static_cast<std::uint8_t>(reason), std::memory_order_acq_rel);
}

bool UnitInlineBudget::count(std::atomic<std::uint64_t>& counter, std::uint64_t limit, UnitInlineAbort reason) {
  const std::uint64_t now = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now > limit) {
    set_reason(reason);
    return false;
  }
  return true;
}

bool UnitInlineBudget::check_clock() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) > limits_.max_ms) {
    set_reason(UnitInlineAbort::ElapsedMs);
    return false;
  }
  return true;
}

bool UnitInlineBudget::count_visit() {
  const std::uint64_t now = stack_effect_visits_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now > limits_.max_stack_effect_visits) {
    set_reason(UnitInlineAbort::StackEffectVisits);
    return false;
  }
  if (reason() != UnitInlineAbort::None) return false;
  if (now % 1024 == 0) return check_clock();
  return true;
}

bool UnitInlineBudget::add_visits(std::uint64_t n) {
  std::uint64_t old = stack_effect_visits_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = old > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : old + n;
  } while (!stack_effect_visits_.compare_exchange_weak(old, next, std::memory_order_relaxed));
  if (next > limits_.max_stack_effect_visits) {
    set_reason(UnitInlineAbort::StackEffectVisits);
    return false;
  }
  return true;
}

void UnitInlineBudget::add_synthetic_states(std::uint64_t n) {
  std::uint64_t old = synthetic_states_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = old > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : old + n;
  } while (!synthetic_states_.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

}  // namespace kestrix::glr::table
