// Finishing a lowering: the root and start rules, the grammar assembled from
// the registered rules (moved, never copied), optional pruning of rules the
// start rule cannot reach, terminal and expression simplification, terminal
// resolution, lexer partition classes, the repeated single-byte terminal
// audit, the literal partition and the name-provenance sidecar.
//
// Pruning only runs for grammars headed for the dynamic runtime; every other
// step runs on every road. The walks are iterative: rule bodies can be deep
// and the reference graph is cyclic for recursive schemas.
#include <chrono>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/simplify.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Times one step only when profiling, so the clock is never read otherwise.
class StepTimer {
 public:
  explicit StepTimer(bool on) : on_(on) {
    if (on_) start_ = Clock::now();
  }
  double ms() const { return on_ ? ms_between(start_, Clock::now()) : 0.0; }

 private:
  bool on_;
  Clock::time_point start_;
};

std::string fixed3(double v) { return fmt::format("{:.3f}", v); }

}  // namespace

void references(const GrammarExpr& expr, std::vector<std::string>& out) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (const auto* ref = e->as<grammar::gx::Ref>()) {
      out.push_back(ref->name);
      continue;
    }
    // Children pushed in reverse keep the walk in source order.
    const std::size_t mark = stack.size();
    grammar::for_each_child(*e, [&](const GrammarExpr* child) { stack.push_back(child); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

void prune_generated_rules_in_place(std::vector<NamedRule>& rules) {
  std::unordered_map<std::string_view, const GrammarExpr*> index;
  index.reserve(rules.size());
  for (const auto& rule : rules) index.insert_or_assign(rule.name, &rule.expr);
  std::unordered_set<std::string> visited;
  std::vector<std::string> stack{"start"};
  while (!stack.empty()) {
    std::string name = std::move(stack.back());
    stack.pop_back();
    auto body = index.find(name);
    if (!visited.insert(name).second || body == index.end()) continue;
    references(*body->second, stack);
  }
  std::erase_if(rules, [&](const NamedRule& rule) { return !visited.contains(rule.name); });
}

SchemaResult<JsonSchemaNamedGrammar> Lowerer::finish_with_early_rule_pruning(bool early_rule_prune) && {
  const bool profiling = base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_DYNAMIC_TOP");
  StepTimer root_timer(profiling);

  const std::string root_name = fresh_rule_name("schema_root");
  ref_rules.insert_or_assign("#", root_name);
  auto root = lower_schema(document->root);
  if (!root.ok()) return base::Err{root.error()};
  add_nonterminal_rule(root_name, std::move(root).value());
  add_nonterminal_rule("start", r(root_name));
  const double root_lower_ms = root_timer.ms();

  if (std::optional<FixedObjectProfile> profile = std::exchange(fixed_object_profile, std::nullopt)) {
    std::string shapes;
    for (const auto& [shape, p] : profile->shapes) {
      if (!shapes.empty()) shapes += "; ";
      shapes += fmt::format("{}p/{}r:calls={} symbols_ms={} graph_ms={} detmin_ms={} total_ms={}", shape.first,
                            shape.second, p.calls, fixed3(p.symbols_ms), fixed3(p.graph_ms), fixed3(p.detmin_ms),
                            fixed3(p.total_ms));
    }
    base::DiagLine(base::diag_prefix::kProfile, "fixed_object_lower")
        .kv("calls", profile->calls)
        .kv("total_items", profile->total_items)
        .kv("template_hits", profile->template_hits)
        .kv("template_misses", profile->template_misses)
        .kv("shapes", "[" + shapes + "]")
        .to_stderr();
  }
  if (structural_memo_enabled && profile_json_schema_prepare_enabled()) {
    std::size_t entries = 0;
    for (const auto& [hash, list] : structural_memo) entries += list.size();
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_structural_memo")
        .kv("hits", memo_hits)
        .kv("misses", memo_misses)
        .kv("entries", entries)
        .to_stderr();
  }

  StepTimer finish_timer(profiling);
  grammar::NamedGrammar grammar;
  grammar.rules = std::move(rules);
  grammar.start = "start";
  if (early_rule_prune) prune_generated_rules_in_place(grammar.rules);

  StepTimer terminal_timer(profiling);
  for (auto& rule : grammar.rules) {
    if (rule.is_terminal) rule.expr = simplify_terminal_expr(GrammarExpr(rule.expr));
  }
  const double terminal_simplify_ms = terminal_timer.ms();

  StepTimer expr_timer(profiling);
  (void)grammar::simplify_named_grammar_expressions(grammar);
  const double expr_simplify_ms = expr_timer.ms();

  StepTimer resolve_timer(profiling);
  auto resolved = grammar::resolved_named_terminal_exprs(grammar.rules);
  if (!resolved.ok()) return schema_err(resolved.error().display());
  const double resolve_terminals_ms = resolve_timer.ms();

  StepTimer partition_timer(profiling);
  grammar.terminal_lexer_partitions =
      build_json_lexer_partition_classes(grammar.rules, resolved.value(), terminal_classes, pattern_partition_keys);
  const double partition_ms = partition_timer.ms();

  StepTimer audit_timer(profiling);
  for (const auto& hazard : find_repeated_single_byte_terminal_hazards(grammar, resolved.value())) {
    const std::string line = repeated_single_byte_warning_line(hazard);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const double audit_ms = audit_timer.ms();

  StepTimer literals_timer(profiling);
  grammar::set_literal_lexer_partition(grammar, std::string(kJsonLiteralsPartition),
                                       grammar::emitted_anonymous_literals(grammar));
  const double literals_ms = literals_timer.ms();

  if (profiling) {
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_lower_finish")
        .ms("root_lower_ms", root_lower_ms)
        .ms("simplify_ms", finish_timer.ms())
        .ms("terminal_simplify_ms", terminal_simplify_ms)
        .ms("expr_simplify_ms", expr_simplify_ms)
        .ms("resolve_terminals_ms", resolve_terminals_ms)
        .ms("partition_ms", partition_ms)
        .ms("repeated_single_byte_terminal_audit_ms", audit_ms)
        .ms("literals_ms", literals_ms)
        .kv("rules", grammar.rules.size())
        .to_stderr();
  }

  JsonNameProvenanceSidecar sidecar;
  if (name_provenance) {
    std::lock_guard<std::mutex> lock(name_provenance->mutex);
    sidecar.predicates = name_provenance->predicates;
    sidecar.rule_provenance = name_provenance->rule_provenance;
  }
  if (early_rule_prune) sidecar = sidecar.projected_to_named_grammar(grammar);
  return JsonSchemaNamedGrammar{std::move(grammar), std::move(sidecar)};
}

}  // namespace kestrix::json_schema
