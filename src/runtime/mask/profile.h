// The profile module of the mask road: the `bool_env` parse rule, the
// once-per-process cells of the hot profiling and tuning switches, and the
// two writers of profile lines.
//
// The cells are read by the static evaluators (queue walk, work queue,
// single-path evaluator); they are read once so that a mask request never
// touches the environment on its hot path. A cell keeps its first answer for
// the life of the process.
#pragma once

#include <string_view>

namespace kestrix::runtime::mask::profile {

// True exactly for "1", "on", "yes" and "true" after trimming white space and
// folding ASCII case; false when unset, not valid UTF-8, empty or anything
// else.
bool bool_env(std::string_view name);

// The cells (each `bool_env`, read at first use).
bool mask_queue_debug_enabled();                       // KESTRIX_DEBUG_MASK_QUEUE
bool mask_delta_profile_enabled();                     // KESTRIX_PROFILE_MASK_DELTA
bool mask_inner_profile_enabled();                     // KESTRIX_PROFILE_MASK_INNER
bool mask_queue_merge_profile_enabled();               // KESTRIX_PROFILE_MASK_QUEUE_MERGE
bool mask_fast_conversion_profile_enabled();           // KESTRIX_PROFILE_MASK_FAST_CONVERSION
bool mask_single_path_to_stacks_fallback_disabled();   // KESTRIX_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK

// Forces every cell; the start of a state calls it so that the first mask
// request does not pay for the environment reads.
void initialize_runtime_config();

// Prints the line (plus a newline) to standard output and, when the variable
// `file_variable` names a file, appends it there too (created 0666 before the
// umask). Failures to open or write the file are ignored.
void emit_line_with_optional_file(std::string_view line, std::string_view file_variable);
// Only the file half, with KESTRIX_PROFILE_MASK_FAST_CONVERSION_FILE: the
// fast-conversion line is never printed.
void emit_mask_fast_conversion_profile_line(std::string_view line);

}  // namespace kestrix::runtime::mask::profile
