// Grammar rewrites before table construction: rule deduplication,
// null-production inlining, and the short normalisation of dynamic-engine
// grammars. Rule order is part of every result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::glr::analysis {

using grammar::Rule;
using grammar::Symbol;

// Right sides are compared after expanding single-production nonterminals up
// to this many symbols.
inline constexpr std::size_t kMaxDedupExpansion = 4096;
// A production with more separate nullable positions than this is refused.
inline constexpr std::size_t kMaxNullablePositions = 20;
// Nesting of non-nullable copies made while inlining null productions.
inline constexpr std::size_t kMaxNullCopyDepth = 512;

// Removes every rule that says the same as an earlier rule of its left side.
void dedup_rules(std::vector<Rule>& rules);

// One more than the largest nonterminal id in the rules (lhs and rhs), or 1
// when there is none.
std::uint32_t nonterminal_id_bound(const std::vector<Rule>& rules);

// Runs of two or more adjacent nullable nonterminals, as (start, end) with
// end inclusive, ascending.
std::vector<std::pair<std::size_t, std::size_t>> find_nullable_runs(const std::vector<Symbol>& rhs,
                                                                   const std::set<std::uint32_t>& nullable);
// The nonterminals below `count` that derive some non-empty terminal string.
std::set<std::uint32_t> compute_nonempty_productive(const std::vector<Rule>& rules, std::uint32_t count);

// Rewrites the rules so that no production is empty and every nonterminal
// keeps exactly its non-empty strings. Throws CompilationResourceLimit for a
// production with more than kMaxNullablePositions nullable positions.
std::vector<Rule> inline_null_productions(const std::vector<Rule>& rules, std::uint32_t count);
// Replaces the rules by their null-inlined form and resyncs the count.
void replace_rules_with_resync(std::vector<Rule>& rules, std::uint32_t& count);

// Merges every group of nonterminals that derive one another through unit
// productions into one member (the start when it is in the group, else the
// smallest id) and drops the productions `A : A` this leaves. The language
// of every remaining nonterminal is unchanged.
void remove_unit_cycles(std::vector<Rule>& rules, std::uint32_t start);

// Null-production inlining, unit-cycle removal, removal of rules the start
// cannot reach, and deduplication. The result has no empty production and
// no unit cycle, so no chain of reductions on one terminal can go on forever.
void normalize_dynamic_glr_grammar(std::vector<Rule>& rules, std::uint32_t start);
void remove_unreachable_rules(std::vector<Rule>& rules, std::uint32_t start);

}  // namespace kestrix::glr::analysis
