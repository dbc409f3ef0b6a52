// Exclusion compile plan: splits top-level exclusions and intersections of
// every terminal into internal groups of one product, after materialising
// every deeper group operation into a `Dfa` leaf.
//
// Cost: one walk per expression plus the nested compiles. Large inputs (16+
// expressions, 128+ group-operation nodes) split in parallel, each task with
// its own nested cache over the one shared duplicate cache; small inputs
// keep one cache so equal nested operations of different terminals compile
// once. The parallel split is refused while the shared cache has unfilled
// cells, because tasks would otherwise race to fill them.
#include "kestrix/base/parallel_map.h"
#include "kestrix/lexer/compile/plan.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/compile/nested_group_ops.h"

namespace kestrix::lexer {
namespace {

// Shared payloads can form a DAG whose tree unfolding is exponential in its
// size; every walk visits each payload once. `any_node` answers the same for
// a payload every time, so a payload already seen adds nothing new.
using SharedSeen = std::unordered_set<const SharedExpr*>;

template <class F>
bool any_node(const Expr& e, const F& pred, SharedSeen& seen) {
  if (pred(e)) return true;
  switch (e.kind()) {
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return any_node(*x->expr, pred, seen) || any_node(*x->intersect, pred, seen);
    }
    case Expr::Kind::Exclude: {
      const auto* x = e.as<expr::Exclude>();
      return any_node(*x->expr, pred, seen) || any_node(*x->exclude, pred, seen);
    }
    case Expr::Kind::Seq:
      for (const Expr& c : e.as<expr::Seq>()->items) {
        if (any_node(c, pred, seen)) return true;
      }
      return false;
    case Expr::Kind::Choice:
      for (const Expr& c : e.as<expr::Choice>()->items) {
        if (any_node(c, pred, seen)) return true;
      }
      return false;
    case Expr::Kind::Repeat:
      return any_node(*e.as<expr::Repeat>()->expr, pred, seen);
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (!seen.insert(node).second) return false;
      return any_node(node->expr, pred, seen);
    }
    default:
      return false;
  }
}

template <class F>
bool any_node(const Expr& e, const F& pred) {
  SharedSeen seen;
  return any_node(e, pred, seen);
}

// Counts per occurrence in the unfolding, saturating, with one memo entry
// per shared payload.
std::size_t count_ops(const Expr& e, std::unordered_map<const SharedExpr*, std::size_t>& memo);

bool is_group_op(const Expr& e) { return e.kind() == Expr::Kind::Intersect || e.kind() == Expr::Kind::Exclude; }

struct SplitResult {
  Expr base;
  std::vector<Expr> exclusions;
  std::vector<Expr> intersections;
};

SplitResult split_and_materialize(const Expr& e, NestedGroupOpCache& cache) {
  SplitGroupOps split = split_top_level_group_ops(e);
  SplitResult out;
  out.base = materialize_nested_group_ops(std::move(split.base), cache);
  for (Expr& x : split.exclusions) out.exclusions.push_back(materialize_nested_group_ops(std::move(x), cache));
  for (Expr& x : split.intersections) out.intersections.push_back(materialize_nested_group_ops(std::move(x), cache));
  return out;
}

}  // namespace

namespace {
std::size_t sat_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

std::size_t count_ops(const Expr& e, std::unordered_map<const SharedExpr*, std::size_t>& memo) {
  switch (e.kind()) {
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return sat_add(1, sat_add(count_ops(*x->expr, memo), count_ops(*x->intersect, memo)));
    }
    case Expr::Kind::Exclude: {
      const auto* x = e.as<expr::Exclude>();
      return sat_add(1, sat_add(count_ops(*x->expr, memo), count_ops(*x->exclude, memo)));
    }
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      const auto& items = e.kind() == Expr::Kind::Seq ? e.as<expr::Seq>()->items : e.as<expr::Choice>()->items;
      std::size_t n = 0;
      for (const Expr& c : items) n = sat_add(n, count_ops(c, memo));
      return n;
    }
    case Expr::Kind::Repeat:
      return count_ops(*e.as<expr::Repeat>()->expr, memo);
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (auto it = memo.find(node); it != memo.end()) return it->second;
      const std::size_t n = count_ops(node->expr, memo);
      memo.emplace(node, n);
      return n;
    }
    default:
      return 0;
  }
}
}  // namespace

std::size_t group_op_node_count(const Expr& e) {
  std::unordered_map<const SharedExpr*, std::size_t> memo;
  return count_ops(e, memo);
}

bool expr_is_shared(const Expr& e) {
  return any_node(e, [](const Expr& x) { return x.kind() == Expr::Kind::Shared; });
}

bool expr_contains_group_op(const Expr& e) { return any_node(e, is_group_op); }

SplitGroupOps split_top_level_group_ops(const Expr& expr) {
  const Expr* e = &expr;
  while (e->kind() == Expr::Kind::Shared && is_group_op(e->as<expr::Shared>()->node->expr)) {
    e = &e->as<expr::Shared>()->node->expr;
  }
  if (const auto* x = e->as<expr::Exclude>()) {
    SplitGroupOps s = split_top_level_group_ops(*x->expr);
    s.exclusions.push_back(*x->exclude);
    return s;
  }
  if (const auto* x = e->as<expr::Intersect>()) {
    SplitGroupOps s = split_top_level_group_ops(*x->expr);
    s.intersections.push_back(*x->intersect);
    return s;
  }
  return SplitGroupOps{*e, {}, {}};
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels, NestedGroupOpCache& cache) {
  const std::size_t v = exprs.size();
  if (labels && labels->size() != v) base::fail_internal_invariant("visible profile labels must match expression count");

  bool parallel = false;
  if (v >= 16) {
    std::size_t ops = 0;
    for (const Expr& e : exprs) ops += group_op_node_count(e);
    parallel = ops >= 128 && (!cache.shared_cache || cache.shared_cache->fully_prewarmed()) &&
               !base::env_present("KESTRIX_DISABLE_PARALLEL_NESTED_GROUP_PLAN");
  }

  std::vector<SplitResult> splits;
  if (!parallel) {
    splits.reserve(v);
    for (const Expr& e : exprs) splits.push_back(split_and_materialize(e, cache));
  } else {
    struct TaskOut {
      SplitResult split;
      std::uint64_t hits, misses;
      double compiled_ms, max_ms;
    };
    auto outs = base::parallel_map(v, true, [&](std::size_t i) {
      NestedGroupOpCache local;
      local.shared_cache = cache.shared_cache;
      SplitResult s = split_and_materialize(exprs[i], local);
      return TaskOut{std::move(s), local.hits, local.misses, local.compiled_ms, local.max_compile_ms};
    });
    for (TaskOut& t : outs) {
      cache.hits += t.hits;
      cache.misses += t.misses;
      cache.compiled_ms += t.compiled_ms;
      cache.max_compile_ms = std::max(cache.max_compile_ms, t.max_ms);
      splits.push_back(std::move(t.split));
    }
  }

  for (const SplitResult& s : splits) {
    if (expr_contains_group_op(s.base)) {
      base::fail_internal_invariant(
          "Expr::Exclude and Expr::Intersect are currently only supported at the top level of a terminal expression");
    }
    for (const Expr& x : s.exclusions) {
      if (expr_contains_group_op(x)) {
        base::fail_internal_invariant("nested Expr::Exclude/Expr::Intersect inside an exclusion branch is not supported");
      }
    }
    for (const Expr& x : s.intersections) {
      if (expr_contains_group_op(x)) {
        base::fail_internal_invariant(
            "nested Expr::Exclude/Expr::Intersect inside an intersection branch is not supported");
      }
    }
  }

  ExclusionCompilePlan plan;
  plan.visible_groups = static_cast<std::uint32_t>(v);
  if (labels) plan.labels.emplace();
  for (std::size_t i = 0; i < v; ++i) {
    plan.exprs.push_back(splits[i].base);
    if (labels) plan.labels->push_back({(*labels)[i], "visible", expr_is_shared(exprs[i])});
  }
  auto next = static_cast<std::uint32_t>(v);
  for (std::size_t i = 0; i < v; ++i) {
    const auto vi = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j < splits[i].exclusions.size(); ++j) {
      Expr& x = splits[i].exclusions[j];
      if (labels) {
        plan.labels->push_back({fmt::format("{}::exclude#{}", (*labels)[i], j), "internal_exclusion", expr_is_shared(x)});
      }
      plan.exprs.push_back(std::move(x));
      plan.exclusions[vi].insert(next++);
    }
    for (std::size_t j = 0; j < splits[i].intersections.size(); ++j) {
      Expr& x = splits[i].intersections[j];
      if (labels) {
        plan.labels->push_back(
            {fmt::format("{}::intersect#{}", (*labels)[i], j), "internal_intersection", expr_is_shared(x)});
      }
      plan.exprs.push_back(std::move(x));
      plan.intersections[vi].insert(next++);
    }
  }
  return plan;
}

ExclusionCompilePlan build_exclusion_compile_plan_with_labels(const std::vector<Expr>& exprs,
                                                              const std::optional<std::vector<std::string>>& labels) {
  NestedGroupOpCache cache;
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels_and_cache(exprs, labels, cache);
  if (cache.misses > 0 && base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING")) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("nested_group_ops cache_entries", cache.entries.size())
        .kv("cache_hits", cache.hits)
        .kv("cache_misses", cache.misses)
        .ms("compiled_ms", cache.compiled_ms)
        .ms("max_compile_ms", cache.max_compile_ms)
        .to_stderr();
  }
  return plan;
}

}  // namespace kestrix::lexer
