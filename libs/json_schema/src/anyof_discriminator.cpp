// The ordered string discriminator: an anyOf of closed objects that each
// hold exactly two required properties, a tag first (one plain constant
// string, distinct per branch) and a payload second, lowered to one small
// automaton: the tag key, one edge per tag value, then the payload key and
// that tag's payload.
//
// When it applies. The combinator lowering tries it early for a bare anyOf,
// and the closed-variant road tries it before collecting variants. Any other
// shape declines before anything is registered, so the caller's next road
// starts from a clean grammar.
//
// What it costs. One automaton state per tag plus three before
// determinisation. Payloads dominate: from kDiscriminatorParallelPayloads of
// them, when none holds a reference and the caller's pool has more than one
// thread, they are lowered in up to four chunks in parallel.
//
// What is tricky. Each chunk runs in an isolated fragment lowerer whose
// fresh names start at 1,000,000,000 + chunk index * 1,000,000, so names made
// in different chunks cannot collide, and the chunks are merged back in
// chunk order, which keeps rule order and names the same on every run
// whatever the thread timing. Payloads that hold a reference stay on the
// calling thread: reference rules are shared through the lowerer that owns
// them, which a fragment lowerer does not see.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "anyof_support.h"

namespace kestrix::json_schema {

using anyof_detail::Stopwatch;

std::optional<std::string> plain_singleton_string_enum_value(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || !a->types || a->types->empty()) return std::nullopt;
  for (SchemaType t : *a->types) {
    if (t != SchemaType::String) return std::nullopt;
  }
  if (!a->enum_values || a->enum_values->size() != 1 || !a->enum_values->front().is_string()) return std::nullopt;
  if (a->const_value || a->object || a->array || a->number || a->not_schema || !a->any_of.empty() ||
      !a->one_of.empty() || !a->all_of.empty()) {
    return std::nullopt;
  }
  if (a->string && (a->string->max_length || a->string->min_length != 0 || a->string->pattern || a->string->format)) {
    return std::nullopt;
  }
  return a->enum_values->front().get<std::string>();
}

bool schema_contains_any_ref(const Schema& schema) {
  // An explicit stack: schema trees are bounded by the loader, but nothing
  // here needs the call stack.
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (s->is_ref()) return true;
    const SchemaAssertions* a = s->as_assertions();
    if (!a) continue;
    anyof_detail::push_nested_schemas(*a, stack);
  }
  return false;
}

namespace {

// The two properties of a branch that fits, or nothing.
const ObjectSchema* discriminated_branch_object(const Schema& branch) {
  const SchemaAssertions* a = branch.as_assertions();
  if (!a || a->const_value || a->enum_values || a->array || a->string || a->number || !a->any_of.empty() ||
      !a->one_of.empty() || !a->all_of.empty() || a->not_schema || !a->types || a->types->empty() ||
      !anyof_detail::type_is_object_only(*a) || !a->object) {
    return nullptr;
  }
  const ObjectSchema& o = *a->object;
  if (!std::holds_alternative<AdditionalForbidden>(o.additional_properties) || !o.pattern_properties.empty() ||
      o.property_names || !o.dependent_required.empty() || o.max_properties || o.min_properties != 0 ||
      o.properties.size() != 2 || o.required.size() != 2 || !o.required.contains(o.properties[0].name) ||
      !o.required.contains(o.properties[1].name)) {
    return nullptr;
  }
  return &o;
}

struct ChunkOut {
  std::vector<GrammarExpr> payloads;
  std::vector<double> durations;
  std::vector<NamedRule> rules;
  std::map<std::string, JsonTerminalPartitionClass> classes;
  std::map<std::string, JsonPatternPartitionKey> keys;
};

SchemaResult<GrammarExpr> lower_payload(Lowerer& lowerer, const Schema& schema) {
  auto lowered = lowerer.lower_schema(schema);
  if (!lowered.ok()) return lowered;
  return lowerer.wrap_programmatic_value_expr(std::move(lowered).value());
}

// Lowers entries [begin, end) in `lowerer`, timing each when asked.
SchemaResult<void> lower_payload_range(Lowerer& lowerer, const std::vector<DiscriminatorEntry>& entries,
                                       std::size_t begin, std::size_t end, std::vector<GrammarExpr>& out,
                                       std::vector<double>* durations) {
  for (std::size_t i = begin; i < end; ++i) {
    Stopwatch watch(durations != nullptr);
    auto expr = lower_payload(lowerer, *entries[i].payload);
    if (!expr.ok()) return base::Err{expr.error()};
    out.push_back(std::move(expr).value());
    if (durations) durations->push_back(watch.ms());
  }
  return {};
}

std::size_t caller_pool_threads() {
  if (base::thread_in_any_pool()) return static_cast<std::size_t>(oneapi::tbb::this_task_arena::max_concurrency());
  return base::process_pool().num_threads();
}

SchemaResult<std::vector<GrammarExpr>> lower_payloads_timed(Lowerer& lowerer,
                                                           const std::vector<DiscriminatorEntry>& entries,
                                                           std::vector<double>* durations) {
  std::vector<GrammarExpr> out;
  out.reserve(entries.size());
  const std::size_t n = entries.size();
  bool serial = n < kDiscriminatorParallelPayloads;
  std::size_t threads = 1;
  if (!serial) {
    serial = std::any_of(entries.begin(), entries.end(),
                         [](const DiscriminatorEntry& e) { return schema_contains_any_ref(*e.payload); });
  }
  if (!serial) {
    threads = std::min(caller_pool_threads(), n);
    serial = threads <= 1;
  }
  if (serial) {
    auto done = lower_payload_range(lowerer, entries, 0, n, out, durations);
    if (!done.ok()) return base::Err{done.error()};
    return out;
  }

  const std::size_t c = std::min(kDiscriminatorMaxChunks, threads);
  const std::size_t chunk = (n + c - 1) / c;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::optional<SchemaResult<ChunkOut>>> results(chunks);
  auto run_chunk = [&](std::size_t i) {
    Lowerer child = lowerer.isolated_fragment_lowerer(1'000'000'000ULL + i * 1'000'000ULL);
    ChunkOut chunk_out;
    const std::size_t begin = i * chunk;
    const std::size_t end = std::min(n, begin + chunk);
    auto done = lower_payload_range(child, entries, begin, end, chunk_out.payloads,
                                    durations ? &chunk_out.durations : nullptr);
    if (!done.ok()) {
      results[i].emplace(base::Err{done.error()});
      return;
    }
    chunk_out.rules = std::move(child.rules);
    chunk_out.classes = std::move(child.terminal_classes);
    chunk_out.keys = std::move(child.pattern_partition_keys);
    results[i].emplace(std::move(chunk_out));
  };
  // Halves of the chunk range fork-join until one chunk is left; each task
  // writes only its own slot.
  auto run_range = [&](auto& self, std::size_t lo, std::size_t hi) -> void {
    if (hi - lo == 1) {
      run_chunk(lo);
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    base::join([&] { self(self, lo, mid); }, [&] { self(self, mid, hi); });
  };
  run_range(run_range, 0, chunks);

  for (auto& result : results) {
    if (!result->ok()) return base::Err{result->error()};
  }
  for (auto& result : results) {
    ChunkOut& part = result->value();
    auto merged = lowerer.append_isolated_rules(std::move(part.rules), std::move(part.classes), std::move(part.keys));
    if (!merged.ok()) return schema_err(merged.error());
    for (auto& e : part.payloads) out.push_back(std::move(e));
    if (durations) durations->insert(durations->end(), part.durations.begin(), part.durations.end());
  }
  return out;
}

struct SlowPayload {
  double ms = 0;
  std::string tag;
  std::optional<std::pair<std::size_t, std::size_t>> shape;  // (properties, required)
};

std::string slowest_payloads_text(std::vector<SlowPayload> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SlowPayload& a, const SlowPayload& b) { return a.ms > b.ms; });
  if (records.size() > 20) records.resize(20);
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SlowPayload& p = records[i];
    if (i) out += ", ";
    out += fmt::format("({:.3}, {}", p.ms, base::quote_debug(p.tag));
    // An absent shape (the payload has no object keywords) is left out.
    if (p.shape) out += fmt::format(", ({}, {})", p.shape->first, p.shape->second);
    out += ")";
  }
  return out + "]";
}

}  // namespace

SchemaResult<std::vector<GrammarExpr>> Lowerer::lower_discriminator_payloads(
    const std::vector<DiscriminatorEntry>& entries) {
  return lower_payloads_timed(*this, entries, nullptr);
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_ordered_string_discriminator_closed_anyof(
    const std::vector<Schema>& branches) {
  using Out = std::optional<GrammarExpr>;
  if (branches.size() < 2) return Out{};
  const bool profiling = branches.size() >= kAnyOfProfileMinBranches &&
                         (base::env_present(anyof_detail::kProfileCompile) ||
                          base::env_present(anyof_detail::kProfileCompileSummary));
  Stopwatch total(profiling);

  std::vector<DiscriminatorEntry> entries;
  std::set<std::string> seen;
  std::string tag_name, payload_name;
  for (const Schema& branch : branches) {
    const ObjectSchema* o = discriminated_branch_object(branch);
    if (!o) return Out{};
    auto tag = plain_singleton_string_enum_value(o->properties[0].schema);
    if (!tag) return Out{};
    if (entries.empty()) {
      tag_name = o->properties[0].name;
      payload_name = o->properties[1].name;
    }
    if (o->properties[0].name != tag_name || o->properties[1].name != payload_name) return Out{};
    if (!seen.insert(*tag).second) return Out{};
    entries.push_back({std::move(*tag), &o->properties[1].schema});
  }
  const double validation_ms = total.ms();

  Stopwatch payload_watch(profiling);
  grammar::ExprNfaBuilder builder;
  const std::uint32_t final_state = builder.add_state();
  const std::uint32_t after_tag_key = builder.add_state();
  builder.add_transition(0, lower_literal_key_colon_with_prefix("", tag_name), after_tag_key);
  const GrammarExpr payload_key = lower_literal_key_colon_with_prefix(", ", payload_name);

  std::vector<double> durations;
  auto payloads = lower_payloads_timed(*this, entries, profiling ? &durations : nullptr);
  if (!payloads.ok()) return base::Err{payloads.error()};

  std::vector<SlowPayload> slow;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t s = builder.add_state();
    builder.add_transition(after_tag_key, lower_string_literal(entries[i].tag), s);
    add_expr_nfa_symbol_path(builder, s, {payload_key, std::move(payloads.value()[i])}, final_state);
    if (profiling) {
      SlowPayload record{durations[i], entries[i].tag, std::nullopt};
      const SchemaAssertions* a = entries[i].payload->as_assertions();
      if (a && a->object) record.shape = std::make_pair(a->object->properties.size(), a->object->required.size());
      slow.push_back(std::move(record));
    }
  }
  const double payload_lower_ms = payload_watch.ms();

  Stopwatch finalize_watch(profiling);
  builder.nfa.states[final_state].is_accepting = true;
  grammar::ExprNFA automaton = grammar::into_determinized_and_minimized(std::move(builder).build());
  std::string name = fresh_rule_name(anyof_detail::kAnyOfObjectBodyBase);
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(automaton)));
  const double nfa_finalize_ms = finalize_watch.ms();

  if (profiling) {
    base::DiagLine(base::diag_prefix::kProfile, "ordered_discriminator")
        .kv("branches", branches.size())
        .ms("validation_ms", validation_ms)
        .ms("payload_lower_ms", payload_lower_ms)
        .ms("nfa_finalize_ms", nfa_finalize_ms)
        .ms("elapsed_ms", total.ms())
        .to_stderr();
    base::DiagLine(base::diag_prefix::kProfile, "ordered_discriminator_slowest_payloads")
        .kv("payloads", slowest_payloads_text(std::move(slow)))
        .to_stderr();
  }
  return Out(seq({lit("{"), r(std::move(name)), lit("}")}));
}

}  // namespace kestrix::json_schema
