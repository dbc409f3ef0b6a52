// Lowering every exact alternative subtraction of a named grammar (`A - B`
// with A a nonterminal rule and B naming alternatives of A) into helper rules
// that derive exactly the alternatives of A that remain.
//
// Per left rule A, alternatives removed by the same subtractions form one
// partition rule ("__exact_sub_{A}_part"); a balanced tree of shared choice
// rules ("__exact_sub_{A}_tree") lies over the partitions, and each distinct
// subtraction becomes one result rule ("__exact_sub_{A}_result") that refers
// to the tree nodes covering its surviving partitions. Many subtractions of
// one large rule thus share most of their rules, each result naming a
// logarithmic number of nodes. Generated names never clash with existing
// ones; generated rules are internal nonterminals appended after all rules.
#pragma once

#include <cstdint>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/error.h"

namespace kestrix::grammar {

struct ExactSubtractionStats {
  std::uint64_t sites = 0;
  std::uint64_t lhs_rules = 0;
  std::uint64_t partition_rules = 0;
  std::uint64_t tree_rules = 0;
  std::uint64_t result_rules = 0;

  friend bool operator==(const ExactSubtractionStats&, const ExactSubtractionStats&) = default;
};

// Rewrites the grammar in place. Fails with "unknown rule referenced in
// exact alternative subtraction: {}" when a right operand names no rule; the
// grammar is then unchanged. Subtractions inside terminal rules, and those
// whose left operand is not a reference to a nonterminal rule, stay.
GResult<ExactSubtractionStats> lower_exact_subtractions(NamedGrammar& grammar);

// Every character other than an ASCII letter or digit becomes "_"; an empty
// name becomes "rule".
std::string sanitize_name_component(std::string_view name);

}  // namespace kestrix::grammar
