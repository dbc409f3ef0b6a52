// The profile module: the `bool_env` rule, the read-once cells and the
// profile-line writers.
//
// Cost: a cell is one load after its first read. Tricky: the file writer
// reads its variable at every call (a run may start writing mid-process) and
// must never fail the mask request that prints: open and write errors are
// dropped.
#include "runtime/mask/profile.h"

#include <cstdio>
#include <string>

#include "kestrix/base/env.h"
#include "kestrix/base/file_append.h"

namespace kestrix::runtime::mask::profile {

bool bool_env(std::string_view name) { return base::env_true_word(name, base::WordCase::Folded); }

bool mask_queue_debug_enabled() {
  return base::env_once([] { return bool_env("KESTRIX_DEBUG_MASK_QUEUE"); });
}
bool mask_delta_profile_enabled() {
  return base::env_once([] { return bool_env("KESTRIX_PROFILE_MASK_DELTA"); });
}
bool mask_inner_profile_enabled() {
  return base::env_once([] { return bool_env("KESTRIX_PROFILE_MASK_INNER"); });
}
bool mask_queue_merge_profile_enabled() {
  return base::env_once([] { return bool_env("KESTRIX_PROFILE_MASK_QUEUE_MERGE"); });
}
bool mask_fast_conversion_profile_enabled() {
  return base::env_once([] { return bool_env("KESTRIX_PROFILE_MASK_FAST_CONVERSION"); });
}
bool mask_single_path_to_stacks_fallback_disabled() {
  return base::env_once([] { return bool_env("KESTRIX_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK"); });
}

void initialize_runtime_config() {
  (void)mask_queue_debug_enabled();
  (void)mask_delta_profile_enabled();
  (void)mask_inner_profile_enabled();
  (void)mask_queue_merge_profile_enabled();
  (void)mask_fast_conversion_profile_enabled();
  (void)mask_single_path_to_stacks_fallback_disabled();
}

namespace {

void append_to_named_file(std::string_view line, std::string_view file_variable) {
  const auto path = base::env_get(file_variable);
  if (!path) return;
  (void)base::append_line_to_file(*path, line);
}

}  // namespace

void emit_line_with_optional_file(std::string_view line, std::string_view file_variable) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  append_to_named_file(line, file_variable);
}

void emit_mask_fast_conversion_profile_line(std::string_view line) {
  append_to_named_file(line, "KESTRIX_PROFILE_MASK_FAST_CONVERSION_FILE");
}

}  // namespace kestrix::runtime::mask::profile
