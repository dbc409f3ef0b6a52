// The door from the mask entry to the dynamic engine, and the self-check
// that compares static masks with it.
//
// What: ConstraintState::fill_mask_dynamic guards Static-backend constraints
// against unplanned fallbacks (the strict-static trap), sends recursive
// compositions to their shared provider, and otherwise asks the dynamic
// engine. The equivalence check recomputes a mask dynamically and reports
// the differences.
// When: the Dynamic backend's every computed mask; static fallbacks; the
// equivalence check after every static mask when its switch is on.
// Cost: a whole dynamic mask per call; the check doubles a static mask's
// work, so it is off by default.
// Tricky: the check's own dynamic call runs under a strict-static permit, or
// the trap would fire on the check rather than on a real fallback.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/mask/entry.h"
#include "runtime/mask/switches.h"

namespace kestrix::runtime {

void ConstraintState::fill_mask_dynamic(std::span<std::uint32_t> words) const {
  const Constraint& c = constraint();
  if (c.runtime_backend == ConstraintRuntimeBackend::Static &&
      dynamic_mask::strict_static_permit_dynamic_depth() == 0 && mask::switches::strict_static_trap_dynamic()) {
    base::fail_internal_invariant(
        "KESTRIX_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback 'ConstraintState::fill_mask_dynamic' fired on a "
        "strict-static path");
  }
  if (mask::has_recursive_parser_layout(c)) {
    auto shared = dynamic_mask::try_fill_recursive_mask_shared(*this, words);
    if (!shared.ok()) {
      base::fail_internal_invariant(
          fmt::format("shared recursive dynamic mask generation failed: {}", shared.error()));
    }
    if (!shared.value()) base::fail_internal_invariant("recursive composition declined its shared mask provider");
    return;
  }
  dynamic_mask::fill_mask_dynamic(*this, words);
}

}  // namespace kestrix::runtime

namespace kestrix::runtime::mask {

std::string bracketed_list(const std::vector<std::uint32_t>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

void assert_dynamic_mask_equivalence(const ConstraintState& state, std::span<const std::uint32_t> words) {
  if (!switches::dynamic_mask_equivalence_assert_enabled()) return;
  check_dynamic_mask_equivalence(state, words);
}

void check_dynamic_mask_equivalence(const ConstraintState& state, std::span<const std::uint32_t> words) {
  const std::size_t body = body_word_count(state.constraint());
  std::vector<std::uint32_t> reference(body, 0);
  {
    dynamic_mask::StrictStaticDynamicPermit permit;
    state.fill_mask_dynamic(reference);
  }
  if (words.size() == body && std::equal(words.begin(), words.end(), reference.begin())) return;
  std::uint64_t differing = 0;
  std::vector<std::uint32_t> first_ids;
  const std::size_t n = std::min(words.size(), body);
  for (std::size_t w = 0; w < n; ++w) {
    std::uint32_t diff = words[w] ^ reference[w];
    differing += static_cast<std::uint64_t>(std::popcount(diff));
    while (diff != 0 && first_ids.size() < 64) {
      first_ids.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(std::countr_zero(diff))));
      diff &= diff - 1;
    }
  }
  std::vector<std::uint32_t> keys;
  keys.reserve(state.parser_states.size());
  for (const auto& entry : state.parser_states) keys.push_back(entry.first);
  base::fail_internal_invariant(fmt::format(
      "dynamic/static mask mismatch at generation {}: differing_tokens={} first_differing_token_ids={} "
      "parser_state_keys={}",
      state.generation, differing, bracketed_list(first_ids), bracketed_list(keys)));
}

}  // namespace kestrix::runtime::mask
