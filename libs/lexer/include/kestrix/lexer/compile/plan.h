// The exclusion compile plan: a list of terminal expressions split into one
// visible group per expression (its top-level exclusions and intersections
// stripped) and one internal group per stripped operand, with the maps that
// say which visible group loses or needs which internal groups. Group
// operations anywhere below the top level are replaced by precompiled `Dfa`
// leaves first (nested_group_ops.h), so plan expressions hold none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

struct NestedGroupOpCache;

// A group's name in profile lines; never changes the automaton.
struct ProductComponentProfileLabel {
  std::string label;
  // "visible", "internal_exclusion" or "internal_intersection".
  std::string kind;
  bool shared = false;
  friend bool operator==(const ProductComponentProfileLabel&, const ProductComponentProfileLabel&) = default;
};

struct ExclusionCompilePlan {
  // Visible groups 0..V-1 in input order, then the internal groups.
  std::vector<Expr> exprs;
  std::optional<std::vector<ProductComponentProfileLabel>> labels;
  GroupPlanMap exclusions;
  GroupPlanMap intersections;
  std::uint32_t visible_groups = 0;
  bool local_small_product = false;
};

struct SplitGroupOps {
  Expr base;
  std::vector<Expr> exclusions;
  std::vector<Expr> intersections;
};

// Splits the left spine of top-level group operations: ((A - B) & C) - D
// gives base A, exclusions [B, D], intersections [C]. Right operands stay whole.
SplitGroupOps split_top_level_group_ops(const Expr& expr);
std::size_t group_op_node_count(const Expr& expr);
bool expr_is_shared(const Expr& expr);
bool expr_contains_group_op(const Expr& expr);

ExclusionCompilePlan build_exclusion_compile_plan_with_labels(const std::vector<Expr>& exprs,
                                                              const std::optional<std::vector<std::string>>& labels);
ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels, NestedGroupOpCache& cache);

}  // namespace kestrix::lexer
