// Finishing a lowered grammar: exact subtractions and final lexer partitions.
//
// The partition of a public terminal is derived only from the partition the
// lowering gave it and from its resolved byte expression, never from the
// lowerer's records, so the pass also applies to a grammar read back from
// text. Terminals with equal expressions are one token to the lexer: they
// get the largest class any of them has (Other < Literal < Pattern), and
// among family names the byte-wise smallest, so every terminal of one
// expression lands in one partition whatever the rule order of its
// duplicates.
//
// Cost: two passes over the public terminals; the expression maps are keyed
// by pointers into the resolved map and hash and compare by content, so no
// expression is copied. They are only looked up, never iterated, so the
// output does not depend on hashing.
#include "kestrix/json_schema/finish.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "kestrix/grammar/exact_subtraction_pass.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/json_schema/config.h"

namespace kestrix::json_schema {
namespace {

using grammar::GResult;
using grammar::NamedGrammar;
using Clock = std::chrono::steady_clock;

struct ExprPtrHash {
  std::size_t operator()(const lexer::Expr* e) const { return static_cast<std::size_t>(e->hash()); }
};
struct ExprPtrEq {
  bool operator()(const lexer::Expr* a, const lexer::Expr* b) const { return *a == *b; }
};
template <class V>
using ExprMap = std::unordered_map<const lexer::Expr*, V, ExprPtrHash, ExprPtrEq>;

double ms_since(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

JsonTerminalPartitionClass class_of_partition(const std::string* name) {
  if (name == nullptr) return JsonTerminalPartitionClass::Other;
  if (*name == kJsonLiteralsPartition) return JsonTerminalPartitionClass::Literal;
  if (*name == kJsonPatternsPartition || name->starts_with(kJsonPatternPrefix)) return JsonTerminalPartitionClass::Pattern;
  return JsonTerminalPartitionClass::Other;
}

bool is_public_terminal(const grammar::NamedRule& r) { return r.is_terminal && !r.is_internal; }

const lexer::Expr& resolved_of(const ResolvedTerminalExprs& resolved, const std::string& name) {
  auto it = resolved.find(name);
  if (it == resolved.end()) base::fail_internal_invariant("resolved emitting JSON terminal expression");
  return it->second;
}

void assign_anonymous_literals(NamedGrammar& g) {
  grammar::set_literal_lexer_partition(g, std::string(kJsonLiteralsPartition), grammar::emitted_anonymous_literals(g));
}

}  // namespace

GResult<ResolvedTerminalExprs> finalize_lexer_partitions_with_options(NamedGrammar& g, bool pattern_singletons) {
  std::map<std::string, std::string> previous = std::move(g.terminal_lexer_partitions);
  g.terminal_lexer_partitions.clear();
  auto resolved_result = grammar::resolved_named_terminal_exprs(g.rules);
  if (!resolved_result.ok()) return base::Err{std::move(resolved_result).error()};
  const ResolvedTerminalExprs resolved = std::move(resolved_result).value();

  ExprMap<JsonTerminalPartitionClass> class_by_expr;
  ExprMap<std::string> family_by_expr;
  for (const auto& rule : g.rules) {
    if (!is_public_terminal(rule)) continue;
    const lexer::Expr* expr = &resolved_of(resolved, rule.name);
    auto prev = previous.find(rule.name);
    const std::string* prev_name = prev == previous.end() ? nullptr : &prev->second;
    const JsonTerminalPartitionClass cls = class_of_partition(prev_name);
    auto [it, fresh] = class_by_expr.emplace(expr, cls);
    if (!fresh) it->second = join(it->second, cls);
    if (prev_name != nullptr && prev_name->starts_with(kJsonPatternFamilyPrefix)) {
      auto [fit, ffresh] = family_by_expr.emplace(expr, *prev_name);
      if (!ffresh && *prev_name < fit->second) fit->second = *prev_name;
    }
  }

  g.default_lexer_partition.reset();
  ExprMap<std::string> singleton_by_expr;
  for (const auto& rule : g.rules) {
    if (!is_public_terminal(rule)) continue;
    const lexer::Expr* expr = &resolved_of(resolved, rule.name);
    auto cls = class_by_expr.find(expr);
    if (cls == class_by_expr.end()) base::fail_internal_invariant("no entry found for key");
    std::string partition;
    switch (cls->second) {
      case JsonTerminalPartitionClass::Other: partition = kJsonOtherPartition; break;
      case JsonTerminalPartitionClass::Literal: partition = kJsonLiteralsPartition; break;
      case JsonTerminalPartitionClass::Pattern:
        if (!pattern_singletons) {
          partition = kJsonPatternsPartition;
        } else if (auto fam = family_by_expr.find(expr); fam != family_by_expr.end()) {
          partition = fam->second;
        } else {
          auto [sit, sfresh] = singleton_by_expr.emplace(expr, std::string());
          if (sfresh) sit->second = std::string(kJsonPatternPrefix) + rule.name;
          partition = sit->second;
        }
        break;
    }
    g.terminal_lexer_partitions[rule.name] = std::move(partition);
  }
  assign_anonymous_literals(g);
  return resolved;
}

GResult<ResolvedTerminalExprs> prepare_named_grammar_impl(NamedGrammar& g) {
  const bool profile = profile_json_schema_prepare_enabled();
  const auto t_start = Clock::now();
  double exact_ms = 0;
  if (lower_exact_subtractions_enabled()) {
    const auto t0 = Clock::now();
    auto r = grammar::lower_exact_subtractions(g);
    if (!r.ok()) return base::Err{std::move(r).error()};
    exact_ms = ms_since(t0, Clock::now());
  }
  const auto t_finalize = Clock::now();
  auto resolved = finalize_lexer_partitions_with_options(g, json_pattern_singletons_enabled());
  if (!resolved.ok()) return resolved;
  if (profile) {
    const auto t_end = Clock::now();
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_prepare_named")
        .ms("simplify_ms", 0)
        .ms("exact_subtractions_ms", exact_ms)
        .ms("promote_literals_ms", 0)
        .ms("finalize_partitions_ms", ms_since(t_finalize, t_end))
        .ms("total_ms", ms_since(t_start, t_end))
        .to_stderr();
  }
  return resolved;
}

GResult<void> prepare_named_grammar(NamedGrammar& g) {
  const bool reuse = reuse_imported_partitions_enabled();
  if (lower_exact_subtractions_enabled()) {
    auto r = grammar::lower_exact_subtractions(g);
    if (!r.ok()) return base::Err{std::move(r).error()};
  }
  if (reuse && !lower_exact_subtractions_enabled()) {
    const bool singletons = json_pattern_singletons_enabled();
    if (singletons && !g.terminal_lexer_partitions.empty()) {
      bool has_plain_patterns = false;
      for (const auto& [name, partition] : g.terminal_lexer_partitions) {
        if (partition == kJsonPatternsPartition) has_plain_patterns = true;
      }
      if (!has_plain_patterns) {
        g.literal_lexer_partitions.clear();
        assign_anonymous_literals(g);
        return {};
      }
    }
  }
  auto r = prepare_named_grammar_impl(g);
  if (!r.ok()) return base::Err{std::move(r).error()};
  return {};
}

GResult<ResolvedTerminalExprs> prepare_named_grammar_for_lowering(NamedGrammar& g) {
  if (lower_exact_subtractions_enabled()) {
    auto r = grammar::lower_exact_subtractions(g);
    if (!r.ok()) return base::Err{std::move(r).error()};
  }
  return prepare_named_grammar_impl(g);
}

GResult<void> prepare_named_grammar_for_dump(NamedGrammar& g) {
  auto r = finalize_lexer_partitions_with_options(g, json_pattern_singletons_enabled());
  if (!r.ok()) return base::Err{std::move(r).error()};
  return {};
}

}  // namespace kestrix::json_schema
