// Switch readers of the selected-terminal compile (the compile itself is a
// template over the prepared program type, in the header).
#include "kestrix/parser_dwa/templates/native/compile_selected.h"

#include "kestrix/base/env.h"
#include "kestrix/base/pool.h"

namespace kestrix::parser_dwa::templates::native {

bool native_flag(const char* name) { return base::env_flag_enabled(name); }

bool native_parallel() {
  if (macro_parallelism_disabled()) return false;
  // Inside a pool the fan-out joins on that pool; outside, on the process pool.
  return base::thread_in_any_pool() || base::process_pool().num_threads() > 1;
}

}  // namespace kestrix::parser_dwa::templates::native
