// Single-use nonterminal inlining: a nonterminal defined by exactly one rule
// that is used once, or whose right side is one symbol, adds nothing but a
// name and one more reduction at run time, so it is replaced by its right
// side wherever it occurs.
//
// Two passes: the pre-bound pass inlines every surviving candidate of an
// iteration at once and repeats until none is left; the post-bound pass runs
// after the reduction-length bound and inlines single-use nonterminals one
// at a time, only where the grown right side stays within the bound.
//
// Settings (read at every call): KESTRIX_INLINE_PROTECTED_NONTERMINALS (on
// unless "", "0", "no", "off", "false"; off keeps the protected set whole),
// KESTRIX_DISABLE_INLINE_CANDIDATE_SCC and KESTRIX_VALIDATE_INLINE_CANDIDATE_SCC
// (presence) choose and cross-check the pruning of cyclic candidates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::grammar {

// Per-nonterminal facts of one rule list. Ids are keys of hash maps rather
// than indices of arrays sized by the largest id: flat grammars are
// untrusted and may use sparse, huge ids.
struct SingleUseInlineIndexes {
  struct Entry {
    std::optional<std::size_t> rule_of_lhs;  // the last rule defining it
    bool has_multiple_rules = false;
    std::size_t use_count = 0;               // occurrences on right sides
    std::optional<std::size_t> single_use_site;  // present while use_count == 1
  };
  // Every id occurring as a left side or on a right side, ascending.
  std::vector<std::uint32_t> ids;
  std::unordered_map<std::uint32_t, Entry> entries;
  // (y, lhs) for every rule lhs: y ... that begins with nonterminal y.
  std::set<std::pair<std::uint32_t, std::uint32_t>> leading_pairs;

  static SingleUseInlineIndexes build(const std::vector<Rule>& rules);
};

// Candidate id -> (index of its defining rule, its right side).
using InlineCandidates = std::map<std::uint32_t, std::pair<std::size_t, std::vector<Symbol>>>;

void inline_single_use_nonterminals(GrammarDef& grammar, const std::set<std::uint32_t>& protected_nonterminals,
                                    std::uint32_t start);

// Removes every candidate that reaches itself through the right sides of
// candidates (the reference method, one search per candidate).
void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates);
// The same result through strongly connected components (the default).
void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates);

// Returns whether at least one nonterminal was inlined.
bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar,
                                               const std::set<std::uint32_t>& protected_nonterminals,
                                               std::size_t max_reduction_len, std::uint32_t start);

}  // namespace kestrix::grammar
