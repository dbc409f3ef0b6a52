#include "kestrix/parser_dwa/templates/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/env.h"

namespace kestrix::parser_dwa::templates {

std::optional<bool> env_flag(std::string_view name) {
  if (!base::env_get(name)) return std::nullopt;
  return base::env_flag_enabled(name);
}

bool commit_template_dfas_enabled() {
  if (env_flag("KESTRIX_DISABLE_COMMIT_TEMPLATE_DFAS").value_or(false)) return false;
  return env_flag("KESTRIX_ENABLE_COMMIT_TEMPLATE_DFAS").value_or(false);
}

bool compiler_template_validation_enabled() {
  return env_flag("KESTRIX_VALIDATE_COMPILER_TEMPLATES").value_or(false);
}

bool macro_parallelism_disabled() { return env_flag("KESTRIX_DISABLE_MACRO_PARALLELISM").value_or(false); }

std::optional<std::string> macro_item_timings_line(std::string_view label, std::span<const double> item_ms) {
  if (!macro_parallelism_disabled()) return std::nullopt;
  if (!base::env_present("KESTRIX_PROFILE_COMPILE") && !base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY") &&
      !base::env_present("KESTRIX_PROFILE_COMPOSE")) {
    return std::nullopt;
  }
  if (item_ms.empty()) return std::nullopt;
  std::vector<double> v(item_ms.begin(), item_ms.end());
  std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  const std::size_t n = v.size();
  double total = 0;
  for (double x : v) total += x;
  const double max = v.back();
  const double mean = total / static_cast<double>(n);
  const double p50 = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  const auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * 0.9));
  const double p90 = rank == 0 ? v[0] : v[std::min(rank, n) - 1];
  const double ideal = max > 0 ? total / max : 0;
  return fmt::format(
      "[kestrix/profile][macro_fanout] label={} count={} total_work_ms={:.3f} max_item_ms={:.3f} mean_ms={:.3f} "
      "p50_ms={:.3f} p90_ms={:.3f} ideal_parallelism={:.2f}",
      label, n, total, max, mean, p50, p90, ideal);
}

void report_macro_item_timings(std::string_view label, std::span<const double> item_ms) {
  if (auto line = macro_item_timings_line(label, item_ms)) std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace kestrix::parser_dwa::templates
