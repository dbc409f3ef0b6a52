// Helpers shared by the live normaliser, the reference normaliser and the
// merge of identical nonterminals.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrix/glr/analysis/normalization.h"

namespace kestrix::glr::analysis::detail {

using Clock = std::chrono::steady_clock;

// KESTRIX_PROFILE_COMPILE or KESTRIX_PROFILE_COMPILE_SUMMARY present.
bool normalizer_profiling();
double ms_since(Clock::time_point t0);
// "[kestrix-profile] normalize_grammar stage=... [iteration=...] ms=..."
void normalizer_line(std::string_view stage, std::optional<std::size_t> iteration, double ms, std::size_t before,
                     std::size_t after, std::string_view suffix);

struct SymbolsHash {
  std::size_t operator()(std::span<const Symbol> s) const;
};
// A rule compared by contents; the right side is borrowed.
struct RuleKey {
  std::uint32_t lhs;
  std::span<const Symbol> rhs;
};
struct RuleKeyHash {
  std::size_t operator()(const RuleKey& k) const;
};
struct RuleKeyEq {
  bool operator()(const RuleKey& a, const RuleKey& b) const;
};

[[noreturn]] void fail_too_many_rules();
[[noreturn]] void fail_too_many_symbols();
// Counts rules and symbols a pass produces against the normaliser's budget.
struct GrowthBudget {
  std::size_t rules = 0;
  std::size_t symbols = 0;
  void add(std::size_t rhs_len, std::size_t existing_rules) {
    ++rules;
    symbols += rhs_len;
    if (rules + existing_rules > kMaxNormalizedRules) fail_too_many_rules();
    if (symbols > kMaxNormalizedSymbols) fail_too_many_symbols();
  }
};
// max_nt + 1, refusing to wrap.
std::uint32_t counter_after(std::uint32_t max_nt);
bool is_reflexive_unit(const Rule& r);

// Strongly connected components of two or more nodes (Kosaraju, explicit
// stacks), numbered in discovery order; nodes of smaller ones get none.
std::vector<std::optional<std::uint32_t>> nontrivial_components(const std::vector<std::vector<std::uint32_t>>& edges);

}  // namespace kestrix::glr::analysis::detail
