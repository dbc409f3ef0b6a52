// Switches of the template code, read from the environment on every call
// (never cached, so a change between two compiles of one process counts),
// and the timing line of the template fan-outs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrix::parser_dwa::templates {

// None when unset; else false for "", "0", "no", "off", "false" (trimmed,
// ASCII case folded) and true for anything else.
std::optional<bool> env_flag(std::string_view name);

// Commit-template DFAs are off unless KESTRIX_ENABLE_COMMIT_TEMPLATE_DFAS is
// on; KESTRIX_DISABLE_COMMIT_TEMPLATE_DFAS wins over it.
bool commit_template_dfas_enabled();
bool compiler_template_validation_enabled();
// KESTRIX_DISABLE_MACRO_PARALLELISM: the template fan-outs run serially.
bool macro_parallelism_disabled();

// "[kestrix/profile][macro_fanout] label=... count=... total_work_ms=...
// max_item_ms=... mean_ms=... p50_ms=... p90_ms=... ideal_parallelism=..."
// for a serial fan-out under a compile profile switch (present, any value);
// none in parallel runs, without a profile switch, or without items.
std::optional<std::string> macro_item_timings_line(std::string_view label, std::span<const double> item_ms);
// Prints that line (with a newline) to standard error when there is one.
void report_macro_item_timings(std::string_view label, std::span<const double> item_ms);

}  // namespace kestrix::parser_dwa::templates
