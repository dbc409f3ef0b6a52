// Group operations below the top level of a terminal expression are compiled
// on their own and spliced back as `Dfa` leaves (materialisation). Equal
// operations compile once per NestedGroupOpCache; operations repeated across
// the partitions of one build compile once through the shared duplicate
// cache, which is filled ahead of the parallel partition compiles in
// dependency layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrix/base/once_cell.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

// Filled exactly once; concurrent fillers wait for the one computation.
using NestedGroupOpCell = base::OnceCell<std::shared_ptr<const DFA>>;

struct SharedDuplicateNestedGroupOpCache {
  std::unordered_set<Expr> duplicated;
  mutable std::mutex mutex;
  // Guarded by `mutex`; cells are filled outside the lock.
  std::unordered_map<Expr, std::shared_ptr<NestedGroupOpCell>> cells;

  std::shared_ptr<NestedGroupOpCell> cell_if_duplicated(const Expr& expr);
  // Every duplicated expression has a cell and every cell is filled.
  bool fully_prewarmed() const;
};

struct NestedGroupOpCache {
  std::unordered_map<Expr, std::shared_ptr<const DFA>> entries;
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_cache;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  double compiled_ms = 0.0;
  double max_compile_ms = 0.0;
  bool require_prewarmed = false;
  // Materialised form of each shared payload met so far, so a DAG of shared
  // payloads is walked once per payload rather than once per path.
  std::unordered_map<const SharedExpr*, std::pair<std::shared_ptr<const SharedExpr>, Expr>> shared_memo;
};

Expr materialize_nested_group_ops(Expr expr, NestedGroupOpCache& cache);
// Counts per occurrence; a shared payload is walked at most twice, so counts
// of operations inside shared payloads are exact up to 2 and lower bounds
// past it (only "at least twice" is ever asked).
void count_nested_group_ops(const Expr& expr, std::unordered_map<Expr, std::size_t>& counts);
std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    const std::vector<Expr>& exprs, const std::map<std::uint32_t, std::vector<std::size_t>>& partitions);
void prewarm_shared_duplicate_nested_group_ops(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache);
void collect_proper_shared_dependencies(const Expr& expr, const std::unordered_set<Expr>& duplicated,
                                        std::unordered_set<Expr>& out, bool is_root);
std::shared_ptr<const DFA> compile_materialized_operand(const Expr& expr,
                                                        const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared);
std::optional<Expr> lift_single_nested_intersection(const Expr& expr);
std::optional<Expr> rebuild_single_visible_group_expression(const std::vector<Expr>& exprs,
                                                            const GroupPlanMap& exclusions,
                                                            const GroupPlanMap& intersections);

}  // namespace kestrix::lexer
