// Parallel map over row indices with results kept in index order.
//
// Row passes are independent per row, so running them on the work-stealing
// pool the caller works in gives exactly the sequential result; the map
// stays sequential when the pool has one thread or the input is below the
// pass's threshold. Exceptions from a task reach the caller.
#pragma once

#include <cstddef>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace kestrix::glr::detail {

inline bool pool_is_parallel() { return oneapi::tbb::this_task_arena::max_concurrency() > 1; }

// out[i] = f(i) for i in [0, n).
template <class T, class F>
std::vector<T> map_rows(std::size_t n, std::size_t threshold, F&& f) {
  std::vector<T> out(n);
  if (n >= threshold && n > 1 && pool_is_parallel()) {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(i);
                              });
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
  }
  return out;
}

// f(i) for i in [0, n), each call touching only its own row.
template <class F>
void for_each_row(std::size_t n, std::size_t threshold, F&& f) {
  if (n >= threshold && n > 1 && pool_is_parallel()) {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                              });
  } else {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
}

// Row passes of the table go parallel from this many rows on.
inline constexpr std::size_t kParallelRowThreshold = 128;

}  // namespace kestrix::glr::detail
