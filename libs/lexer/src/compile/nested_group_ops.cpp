// Materialisation of nested group operations and the shared duplicate cache.
//
// A group operation below the top level of a terminal cannot be a product
// group, so it is compiled on its own (plan plus driver over just that
// operation) and spliced back as a `Dfa` leaf. Entries are keyed by the
// operation's structure, so equal operations compile once per cache.
//
// Across partitions, operations that occur at least twice are compiled once
// into once-filled cells before the partitions run in parallel (prewarm), in
// layers: an operation whose duplicated sub-operations are all done is
// ready. Inside a cell fill, nested duplicated operations must already be
// filled, which the layer order guarantees; a missing one is a broken
// invariant, not a second fill, so no two tasks wait on each other's cells.
//
// The dense exclusion product of two DFAs belongs to a later construction;
// until it lands every exclusion takes the plan road, which gives the same
// language.
#include "kestrix/base/parallel_map.h"
#include "kestrix/lexer/compile/nested_group_ops.h"

#include <algorithm>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/compile/plan.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "stopwatch.h"

namespace kestrix::lexer {
namespace {

std::shared_ptr<const DFA> compile_group_op_via_plan(const Expr& op, NestedGroupOpCache& cache) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache({op}, std::nullopt, cache);
  return std::make_shared<const DFA>(compile_with_plan_internal_options(std::move(plan), false, false).dfa);
}

void record_compile(NestedGroupOpCache& cache, double ms) {
  cache.compiled_ms += ms;
  cache.max_compile_ms = std::max(cache.max_compile_ms, ms);
}

}  // namespace

std::shared_ptr<NestedGroupOpCell> SharedDuplicateNestedGroupOpCache::cell_if_duplicated(const Expr& expr) {
  if (duplicated.empty() || !duplicated.contains(expr)) return nullptr;
  std::lock_guard lock(mutex);
  auto [it, inserted] = cells.try_emplace(expr, nullptr);
  if (inserted) it->second = std::make_shared<NestedGroupOpCell>();
  return it->second;
}

bool SharedDuplicateNestedGroupOpCache::fully_prewarmed() const {
  std::lock_guard lock(mutex);
  for (const Expr& d : duplicated) {
    auto it = cells.find(d);
    if (it == cells.end() || it->second->get() == nullptr) return false;
  }
  return true;
}

Expr materialize_nested_group_ops(Expr e, NestedGroupOpCache& cache) {
  switch (e.kind()) {
    case Expr::Kind::Seq:
      for (Expr& c : std::get<expr::Seq>(e.variant_mut()).items) c = materialize_nested_group_ops(std::move(c), cache);
      return e;
    case Expr::Kind::Choice:
      for (Expr& c : std::get<expr::Choice>(e.variant_mut()).items) {
        c = materialize_nested_group_ops(std::move(c), cache);
      }
      return e;
    case Expr::Kind::Repeat: {
      auto& r = std::get<expr::Repeat>(e.variant_mut());
      r.expr = Box(materialize_nested_group_ops(std::move(r.expr).take(), cache));
      return e;
    }
    case Expr::Kind::Shared: {
      const std::shared_ptr<const SharedExpr>& node = e.as<expr::Shared>()->node;
      if (auto it = cache.shared_memo.find(node.get()); it != cache.shared_memo.end()) return it->second.second;
      // Materialisation changes exactly the payloads holding a group operation.
      // A changed payload stays shared: returning the bare result would turn
      // a DAG of payloads into a tree as large as its unfolding.
      Expr result =
          expr_contains_group_op(node->expr) ? Expr::shared(materialize_nested_group_ops(node->expr, cache)) : e;
      cache.shared_memo.emplace(node.get(), std::make_pair(node, result));
      return result;
    }
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude:
      break;
    default:
      return e;
  }

  if (auto it = cache.entries.find(e); it != cache.entries.end()) {
    ++cache.hits;
    return Expr::dfa(it->second);
  }
  if (cache.shared_cache) {
    if (std::shared_ptr<NestedGroupOpCell> cell = cache.shared_cache->cell_if_duplicated(e)) {
      const bool was_filled = cell->get() != nullptr;
      detail::Stopwatch clock;
      if (!was_filled && cache.require_prewarmed) {
        base::fail_internal_invariant("shared nested group-op cache must be prewarmed before parallel compilation");
      }
      const std::shared_ptr<const DFA> dfa = cell->get_or_init([&] {
        NestedGroupOpCache fill;
        fill.shared_cache = cache.shared_cache;
        fill.require_prewarmed = true;
        return compile_group_op_via_plan(e, fill);
      });
      if (!was_filled) {
        ++cache.misses;
        record_compile(cache, clock.ms());
      } else {
        ++cache.hits;
      }
      cache.entries.emplace(e, dfa);
      return Expr::dfa(dfa);
    }
  }
  ++cache.misses;
  detail::Stopwatch clock;
  std::shared_ptr<const DFA> dfa = compile_group_op_via_plan(e, cache);
  record_compile(cache, clock.ms());
  cache.entries.emplace(e, dfa);
  return Expr::dfa(std::move(dfa));
}

namespace {
void count_ops_into(const Expr& e, std::unordered_map<Expr, std::size_t>& counts,
                    std::unordered_map<const SharedExpr*, int>& walks) {
  switch (e.kind()) {
    case Expr::Kind::Intersect: {
      ++counts[e];
      const auto* x = e.as<expr::Intersect>();
      count_ops_into(*x->expr, counts, walks);
      count_ops_into(*x->intersect, counts, walks);
      return;
    }
    case Expr::Kind::Exclude: {
      ++counts[e];
      const auto* x = e.as<expr::Exclude>();
      count_ops_into(*x->expr, counts, walks);
      count_ops_into(*x->exclude, counts, walks);
      return;
    }
    case Expr::Kind::Seq:
      for (const Expr& c : e.as<expr::Seq>()->items) count_ops_into(c, counts, walks);
      return;
    case Expr::Kind::Choice:
      for (const Expr& c : e.as<expr::Choice>()->items) count_ops_into(c, counts, walks);
      return;
    case Expr::Kind::Repeat:
      count_ops_into(*e.as<expr::Repeat>()->expr, counts, walks);
      return;
    case Expr::Kind::Shared: {
      // Two walks already make every operation inside count twice.
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (++walks[node] > 2) return;
      count_ops_into(node->expr, counts, walks);
      return;
    }
    default:
      return;
  }
}

void collect_dependencies(const Expr& e, const std::unordered_set<Expr>& duplicated, std::unordered_set<Expr>& out,
                          bool is_root, std::unordered_set<const SharedExpr*>& seen) {
  switch (e.kind()) {
    case Expr::Kind::Intersect:
    case Expr::Kind::Exclude: {
      if (!is_root && duplicated.contains(e)) out.insert(e);
      const bool inter = e.kind() == Expr::Kind::Intersect;
      const Expr& l = inter ? *e.as<expr::Intersect>()->expr : *e.as<expr::Exclude>()->expr;
      const Expr& r = inter ? *e.as<expr::Intersect>()->intersect : *e.as<expr::Exclude>()->exclude;
      collect_dependencies(l, duplicated, out, false, seen);
      collect_dependencies(r, duplicated, out, false, seen);
      return;
    }
    case Expr::Kind::Seq:
      for (const Expr& c : e.as<expr::Seq>()->items) collect_dependencies(c, duplicated, out, false, seen);
      return;
    case Expr::Kind::Choice:
      for (const Expr& c : e.as<expr::Choice>()->items) collect_dependencies(c, duplicated, out, false, seen);
      return;
    case Expr::Kind::Repeat:
      collect_dependencies(*e.as<expr::Repeat>()->expr, duplicated, out, false, seen);
      return;
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (seen.insert(node).second) collect_dependencies(node->expr, duplicated, out, false, seen);
      return;
    }
    default:
      return;
  }
}
}  // namespace

void count_nested_group_ops(const Expr& e, std::unordered_map<Expr, std::size_t>& counts) {
  std::unordered_map<const SharedExpr*, int> walks;
  count_ops_into(e, counts, walks);
}

std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared_duplicate_nested_group_op_cache(
    const std::vector<Expr>& exprs, const std::map<std::uint32_t, std::vector<std::size_t>>& partitions) {
  const bool timing = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  detail::Stopwatch clock(timing);
  const std::size_t p = partitions.size();
  std::size_t s = 0;
  for (const auto& [id, ids] : partitions) s += ids.size() == 1 ? 1 : 0;
  bool large = false;
  for (const auto& [id, ids] : partitions) {
    if (ids.size() < 16) continue;
    std::size_t ops = 0;
    for (std::size_t t : ids) {
      if (t >= exprs.size()) base::fail_internal_invariant("lexer partition terminal index is out of range");
      ops += group_op_node_count(exprs[t]);
    }
    if (ops >= 128) {
      large = true;
      break;
    }
  }
  const bool forced = base::env_present("KESTRIX_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS");
  if (!large && !forced && !(p >= 64 && 4 * s >= 3 * p)) return nullptr;

  std::unordered_map<Expr, std::size_t> counts;
  for (const auto& [id, ids] : partitions) {
    for (std::size_t t : ids) {
      if (t >= exprs.size()) base::fail_internal_invariant("lexer partition terminal index is out of range");
      SplitGroupOps split = split_top_level_group_ops(exprs[t]);
      count_nested_group_ops(split.base, counts);
      for (const Expr& x : split.exclusions) count_nested_group_ops(x, counts);
      for (const Expr& x : split.intersections) count_nested_group_ops(x, counts);
    }
  }
  auto cache = std::make_shared<SharedDuplicateNestedGroupOpCache>();
  for (const auto& [e, n] : counts) {
    if (n >= 2) cache->duplicated.insert(e);
  }
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("shared_duplicate_nested_ops partitions", p)
        .kv("singleton_partitions", s)
        .kv("duplicated", cache->duplicated.size())
        .ms("scan_ms", clock.ms())
        .to_stderr();
  }
  if (cache->duplicated.empty()) return nullptr;
  return cache;
}

void collect_proper_shared_dependencies(const Expr& e, const std::unordered_set<Expr>& duplicated,
                                        std::unordered_set<Expr>& out, bool is_root) {
  std::unordered_set<const SharedExpr*> seen;
  collect_dependencies(e, duplicated, out, is_root, seen);
}

std::shared_ptr<const DFA> compile_materialized_operand(const Expr& e,
                                                        const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared) {
  NestedGroupOpCache local;
  local.shared_cache = shared;
  Expr m = materialize_nested_group_ops(e, local);
  if (const auto* d = m.as<expr::Dfa>()) return d->dfa;
  return std::make_shared<const DFA>(compile_single_expr_dfa(m));
}

void prewarm_shared_duplicate_nested_group_ops(const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& cache) {
  const bool timing = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  detail::Stopwatch clock(timing);
  // Set order is not stable across runs, but layers depend only on the
  // dependency graph and each cell's content only on its expression.
  std::vector<std::pair<Expr, std::unordered_set<Expr>>> pending;
  for (const Expr& d : cache->duplicated) {
    std::unordered_set<Expr> deps;
    collect_proper_shared_dependencies(d, cache->duplicated, deps, true);
    pending.emplace_back(d, std::move(deps));
  }
  std::unordered_set<Expr> done;
  std::size_t layers = 0;
  while (!pending.empty()) {
    std::vector<Expr> ready;
    std::vector<std::pair<Expr, std::unordered_set<Expr>>> rest;
    for (auto& item : pending) {
      const bool all_done =
          std::all_of(item.second.begin(), item.second.end(), [&](const Expr& x) { return done.contains(x); });
      if (all_done) {
        ready.push_back(std::move(item.first));
      } else {
        rest.push_back(std::move(item));
      }
    }
    if (ready.empty()) base::fail_internal_invariant("duplicated nested group-op dependency graph must be acyclic");
    ++layers;
    base::parallel_map(ready.size(), true, [&](std::size_t i) {
      const Expr& d = ready[i];
      std::shared_ptr<NestedGroupOpCell> cell = cache->cell_if_duplicated(d);
      if (!cell) base::fail_internal_invariant("prewarm root must be registered as duplicated");
      if (cell->get() != nullptr) return 0;
      NestedGroupOpCache fresh;
      fresh.shared_cache = cache;
      std::shared_ptr<const DFA> dfa = compile_group_op_via_plan(d, fresh);
      cell->set(std::move(dfa));
      return 0;
    });
    for (Expr& d : ready) done.insert(std::move(d));
    pending = std::move(rest);
  }
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("shared_nested_prewarm entries", done.size())
        .kv("layers", layers)
        .ms("elapsed_ms", clock.ms())
        .to_stderr();
  }
}

std::optional<Expr> lift_single_nested_intersection(const Expr& e) {
  const auto* seq = e.as<expr::Seq>();
  if (seq == nullptr) return std::nullopt;
  std::optional<std::size_t> pos;
  const expr::Intersect* found = nullptr;
  for (std::size_t k = 0; k < seq->items.size(); ++k) {
    const Expr* c = &seq->items[k];
    if (const auto* sh = c->as<expr::Shared>()) c = &sh->node->expr;
    if (const auto* x = c->as<expr::Intersect>()) {
      if (pos) return std::nullopt;
      pos = k;
      found = x;
    }
  }
  if (!pos) return std::nullopt;
  std::vector<Expr> left = seq->items;
  std::vector<Expr> right = seq->items;
  left[*pos] = *found->expr;
  right[*pos] = *found->intersect;
  return Expr::intersect(optimize(Expr::seq(std::move(left))), optimize(Expr::seq(std::move(right))));
}

std::optional<Expr> rebuild_single_visible_group_expression(const std::vector<Expr>& exprs,
                                                            const GroupPlanMap& exclusions,
                                                            const GroupPlanMap& intersections) {
  if (exprs.empty()) return std::nullopt;
  Expr current = exprs[0];
  std::vector<bool> used(exprs.size(), false);
  used[0] = true;
  for (const auto* m : {&exclusions, &intersections}) {
    for (const auto& [k, set] : *m) {
      if (k != 0) return std::nullopt;
    }
  }
  auto apply = [&](const GroupPlanMap& m, bool exclude) -> bool {
    auto it = m.find(0);
    if (it == m.end()) return true;
    for (std::uint32_t g : it->second) {
      if (g == 0 || g >= exprs.size() || used[g]) return false;
      used[g] = true;
      current = exclude ? Expr::exclude(std::move(current), exprs[g]) : Expr::intersect(std::move(current), exprs[g]);
    }
    return true;
  };
  if (!apply(exclusions, true) || !apply(intersections, false)) return std::nullopt;
  if (std::find(used.begin(), used.end(), false) != used.end()) return std::nullopt;
  return optimize(std::move(current));
}

}  // namespace kestrix::lexer
