#include "kestrix/terminal_dwa/equivalence_analysis/batching.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"

#include <oneapi/tbb/task_arena.h>

namespace kestrix::terminal_dwa::equivalence {

namespace {
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Unset, or "", "0" or "false" in any case after trimming: off; on otherwise.
bool on_unless_off(std::string_view name) {
  const auto raw = base::env_get(name);
  if (!raw) return false;
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(*raw));
  return !(t.empty() || t == "0" || t == "false");
}

std::optional<std::size_t> positive_env(std::string_view name) {
  const auto raw = base::env_get(name);
  if (!raw) return std::nullopt;
  const auto value = base::parse_u64(*raw);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::size_t>(*value);
}
}  // namespace

std::vector<std::size_t> states_by_transition_diversity(const Dfa& dfa, std::span<const std::size_t> states) {
  std::vector<std::pair<std::size_t, std::size_t>> keyed;  // (distinct successors, state)
  keyed.reserve(states.size());
  std::vector<std::uint32_t> row;
  for (auto s : states) {
    row.clear();
    for (std::size_t c = 0; c < dfa.num_classes; ++c) row.push_back((*dfa.transitions)[c * dfa.num_states + s]);
    std::sort(row.begin(), row.end());
    keyed.emplace_back(static_cast<std::size_t>(std::unique(row.begin(), row.end()) - row.begin()), s);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::size_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

bool diversity_state_order_enabled() { return !on_unless_off("KESTRIX_DISABLE_DIVERSITY_STATE_ORDER"); }

std::size_t default_vocab_batch_size(std::size_t states, std::size_t groups, std::size_t tokens) {
  if (states == 0) return 0;
  if (groups == 0) return std::min<std::size_t>(states, 4000);
  const std::size_t w = saturating_mul(4, groups);
  const std::size_t cap = (tokens >= 8000 && states >= 2000) ? std::max<std::size_t>(1, 786432 / w) : 4000;
  return std::min({states, cap, std::max<std::size_t>(1, 4194304 / w), std::size_t{4000}});
}

std::optional<std::size_t> vocab_batch_size_override() { return positive_env("KESTRIX_VOCAB_EQUIV_BATCH_SIZE"); }

std::optional<std::size_t> vocab_parallel_state_batch_size() {
  return positive_env("KESTRIX_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE");
}

std::size_t vocab_state_group_size(std::size_t states, std::size_t groups) {
  static const bool ungrouped = base::env_once([] { return on_unless_off("KESTRIX_VOCAB_UNGROUPED_BATCH"); });
  if (ungrouped || groups == 0 || states < 2) return states;
  return std::min(states, std::max<std::size_t>(1, 262144 / saturating_mul(4, groups)));
}

std::size_t vocab_sequential_trie_work_max() {
  const std::size_t threads = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  // One walk saves re-feeding shared prefixes at chunk boundaries, but a
  // pool of several threads walks 4096-token chunks in parallel faster
  // (JSON over 100k tokens, 8 threads: 16 ms in chunks, 27 ms as one walk),
  // so with two threads or more only small batches are walked whole.
  const std::size_t fallback = threads < 2 ? 10000000 : 40000;
  const auto raw = base::env_get("KESTRIX_VOCAB_SEQUENTIAL_TRIE_WORK_MAX");
  if (!raw) return fallback;
  const auto value = base::parse_u64(base::trim_unicode_whitespace(*raw));
  return value ? static_cast<std::size_t>(*value) : fallback;
}

bool first_transition_factor_final_single_batch_enabled() {
  return on_unless_off("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH");
}

std::optional<std::pair<std::size_t, std::size_t>> vocab_verify_token_pair_override() {
  const auto raw = base::env_get("KESTRIX_VOCAB_VERIFY_TOKEN_PAIR");
  if (!raw) return std::nullopt;
  const auto comma = raw->find(',');
  if (comma == std::string::npos || raw->find(',', comma + 1) != std::string::npos) return std::nullopt;
  const auto left = base::parse_u64(std::string_view(*raw).substr(0, comma));
  const auto right = base::parse_u64(std::string_view(*raw).substr(comma + 1));
  if (!left || !right) return std::nullopt;
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(*left), static_cast<std::size_t>(*right)};
}

std::vector<std::size_t> active_indices_in_lexical_order(std::span<const std::size_t> order,
                                                         const std::vector<bool>& active) {
  std::vector<std::size_t> out;
  for (auto t : order) {
    if (t < active.size() && active[t]) out.push_back(t);
  }
  return out;
}

}  // namespace kestrix::terminal_dwa::equivalence
