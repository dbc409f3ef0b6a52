#include "import/phase.h"

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"

namespace kestrix::import::detail {

bool import_phase_lines_enabled() { return base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY"); }

ImportPhase::ImportPhase(bool enabled, std::string_view name) : enabled_(enabled), name_(name) {
  if (!enabled_) return;
  base::DiagLine(base::diag_prefix::kProfile, "import-phase-start").kv("name", name_).to_stderr();
  start_ = std::chrono::steady_clock::now();
}

void ImportPhase::end() {
  if (!enabled_) return;
  base::DiagLine(base::diag_prefix::kProfile, "import-phase-end").kv("name", name_).ms("elapsed_ms", elapsed_ms(start_)).to_stderr();
  enabled_ = false;
}

}  // namespace kestrix::import::detail
