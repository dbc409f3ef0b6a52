// The thread count of the pool a call runs in, for the size thresholds of
// the parallel steps of this library. Kept out of public headers: it reads
// the task scheduler directly.
#pragma once

#include <algorithm>
#include <cstddef>

#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/pool.h"

namespace kestrix::weighted_automata::detail {

// The pool the calling thread works in, else the process-wide pool that
// base::join enters from outside every pool.
inline std::size_t current_pool_threads() {
  if (base::thread_in_any_pool()) {
    return static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  }
  return base::process_pool().num_threads();
}

}  // namespace kestrix::weighted_automata::detail
