// The product of all group components of one plan, breadth first over byte
// classes shared by every component, with per-state finalizer and
// possible-future group sets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/lexer/assembly/product_trace.h"
#include "kestrix/lexer/compile/plan.h"
#include "kestrix/lexer/limits.h"

namespace kestrix::lexer {

struct ProductDfaResult {
  DFA dfa;
  bool direct_single_visible_group = false;
  std::optional<ProductBuildTrace> trace;
};

ProductDfaResult build_product_dfa(const std::vector<Expr>& exprs,
                                   const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                                   std::uint32_t visible_groups, const GroupPlanMap& exclusions,
                                   const GroupPlanMap& intersections, bool record_product_trace,
                                   bool local_small_product, bool share_components_with_trace);

std::string expr_profile_summary(const Expr& expr);

// Trace-mode growth of the product per coordinate: counts[i] is the number
// of distinct prefixes of length i + 1 among the recorded tuples, so the
// jump from counts[i - 1] to counts[i] shows which component multiplies the
// state count.
struct ProductGrowthTrieNode {
  std::map<std::uint32_t, std::size_t> children;
};
struct ProductGrowthRecorder {
  std::vector<ProductGrowthTrieNode> nodes{ProductGrowthTrieNode{}};
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> scratch;
  void record(std::size_t coordinates, const ProductTuple& tuple);
};

}  // namespace kestrix::lexer
