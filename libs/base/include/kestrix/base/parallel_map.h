// An order-keeping fork-join map over [0, n).
//
// Compile passes fan out independent per-item work (terminals, DFA rows,
// partitions) and must return results in index order whatever the scheduling,
// so that compiled artifacts never depend on thread timing. The range is split
// in halves through base::join, so idle workers steal whole sub-ranges and the
// recursion depth stays log2(n).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/base/pool.h"

namespace kestrix::base {

namespace detail {

template <class R, class F>
void parallel_fill(std::vector<std::optional<R>>& out, std::size_t lo, std::size_t hi, const F& f) {
  if (hi - lo == 1) {
    out[lo].emplace(f(lo));
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  join([&] { parallel_fill<R>(out, lo, mid, f); }, [&] { parallel_fill<R>(out, mid, hi, f); });
}

}  // namespace detail

// f(i) for every i < n, results in index order. With `parallel` false (or a
// single item) the calls run in order on the calling thread.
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
  detail::parallel_fill<R>(slots, 0, n, f);
  for (auto& s : slots) results.push_back(std::move(*s));
  return results;
}

}  // namespace kestrix::base
