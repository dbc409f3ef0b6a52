#include "kestrix/lexer/automata/lexer/virtual/bounded_code_mask_component.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kestrix/base/env.h"

namespace kestrix::lexer {

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::optional<PreparedBoundedCodeMaskComponent> prepare_bounded_code_mask_component(const Expr& expr) {
  const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  const auto start = std::chrono::steady_clock::now();
  auto oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, true);
  if (!oracle) return std::nullopt;
  if (profile) {
    std::fputs(fmt::format("[kestrix/profile][bounded_code_mask_prepare] oracle_ms={:.3f} body_states={} "
                           "pattern_states={} min={} max={}\n",
                           ms_since(start), oracle->body().num_states(), oracle->pattern().num_states(), oracle->min(),
                           oracle->max())
                   .c_str(),
               stderr);
  }
  return PreparedBoundedCodeMaskComponent(std::move(*oracle));
}

std::optional<std::pair<DFA, std::uint32_t>> PreparedBoundedCodeMaskComponent::finish_for_vocab_conservative(
    std::uint64_t n) && {
  const auto started = std::chrono::steady_clock::now();
  // A code of no bytes (or none at all) counts as one byte: the bound stays
  // finite and only gets more conservative.
  std::uint64_t shortest = oracle_.body().min_match_byte_len().value_or(1);
  if (shortest == 0) shortest = 1;
  std::uint64_t crossed = n / shortest + (n % shortest != 0 ? 1 : 0);
  crossed = crossed == std::numeric_limits<std::uint64_t>::max() ? crossed : crossed + 1;
  return std::move(*this).finish_with_crossed_boundaries(crossed, started, 0.0);
}

std::optional<std::pair<DFA, std::uint32_t>> PreparedBoundedCodeMaskComponent::finish_with_crossed_boundaries(
    std::uint64_t crossed, std::chrono::steady_clock::time_point started, double horizon_ms) && {
  const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t np = oracle_.pattern().num_states();
  std::uint64_t window = 0;
  if (__builtin_add_overflow(crossed, np, &window) || window == kMax) return std::nullopt;
  window += 1;
  std::uint64_t top = 0;
  if (__builtin_add_overflow(oracle_.min(), window, &top) || top == kMax) return std::nullopt;
  const std::uint64_t mask_max = std::min(top + 1, oracle_.max());

  const auto finite_start = std::chrono::steady_clock::now();
  auto finite = oracle_.finite_mask_dfa(mask_max);
  if (!finite) return std::nullopt;
  // Back to byte rows: every class entry becomes one transition per byte of
  // the class.
  const CompressedTransitionSegment& seg = finite->segment;
  for (std::uint32_t k = 0; k < seg.state_count; ++k) {
    const std::uint32_t s = seg.state_offset + k;
    Transitions::Entries row = seg.expanded_entries(s);
    for (auto& entry : row) entry.second += seg.state_offset;
    finite->dfa.set_transitions_from_sorted_entries(s, std::move(row));
  }
  const double finite_ms = ms_since(finite_start);
  if (profile) {
    std::fputs(fmt::format("[kestrix/profile][bounded_code_mask_component] oracle_ms=0.000 horizon_ms={:.3f} "
                           "finite_ms={:.3f} body_states={} pattern_states={} min={} max={} mask_max={} "
                           "total_ms={:.3f}\n",
                           horizon_ms, finite_ms, oracle_.body().num_states(), np, oracle_.min(), oracle_.max(),
                           mask_max, ms_since(started))
                   .c_str(),
               stderr);
  }
  return std::make_pair(std::move(finite->dfa), finite->start);
}

}  // namespace kestrix::lexer
