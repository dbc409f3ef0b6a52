// Private helpers of the terminal compiler and the tokenizer assembly: an
// order-keeping fork-join map and a millisecond clock that is read only when
// a profile switch asks for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/base/pool.h"

namespace kestrix::lexer::detail {

// f(i) for every i < n, results in index order whatever the scheduling.
// Splits in halves through base::join so every worker steals whole ranges.
template <class R, class F>
void parallel_fill(std::vector<std::optional<R>>& out, std::size_t lo, std::size_t hi, const F& f) {
  if (hi - lo == 1) {
    out[lo].emplace(f(lo));
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  base::join([&] { parallel_fill<R>(out, lo, mid, f); }, [&] { parallel_fill<R>(out, mid, hi, f); });
}

template <class F>
auto parallel_map(std::size_t n, bool parallel, const F& f) -> std::vector<decltype(f(std::size_t{0}))> {
  using R = decltype(f(std::size_t{0}));
  std::vector<R> results;
  results.reserve(n);
  if (!parallel || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) results.push_back(f(i));
    return results;
  }
  std::vector<std::optional<R>> slots(n);
  parallel_fill<R>(slots, 0, n, f);
  for (auto& s : slots) results.push_back(std::move(*s));
  return results;
}

class Stopwatch {
 public:
  explicit Stopwatch(bool on = true) : on_(on) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  double ms() const {
    if (!on_) return 0.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrix::lexer::detail
