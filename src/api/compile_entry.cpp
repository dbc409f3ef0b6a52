// The public compile entry: Grammar::compile_with and the source resolution
// of the dynamic road.
//
// What it computes: one runnable Constraint for a Grammar, a vocabulary and
// the build options. The optimization picks the road. FAST_BUILD re-reads the
// grammar and every bound child into one named grammar (bound children become
// named sub-grammars, bound exact tokens external terminals), so the dynamic
// engine compiles a single grammar with no composition seam; the result then
// passes the finishing steps (no open extern grammar left, the boundary
// trigger, the end tokens). The static engine and the bounded-template road
// do not exist yet, so every other optimization is refused by name.
//
// Cost: the readers and the lowering are linear in the source; the dynamic
// pipeline dominates (tokenizer, LR table and dynamic-mask vocabulary, built
// in parallel on the compile pool).
//
// What is tricky:
//   - Deep compile code reports broken invariants and resource limits by
//     unwinding; the whole entry runs under catch_internal_invariant so the
//     caller always gets an Error. An invalid strict environment switch stops
//     (base::Stop) wherever it is first read; here, and only for that stop,
//     the stop becomes a Compilation error with its message unchanged. Every
//     other stop passes on: it marks a bug, not bad input.
//   - The end tokens are checked for repeats here: the constraint's own
//     installer folds repeats away, but the public entry refuses them.
//   - Readers run on the caller's stack; their depth limits turn deep input
//     into a GrammarParse error.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/api/grammar.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"
#include "kestrix/compiler/dynamic_compile.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/import/front_door.h"
#include "kestrix/json_schema/finish.h"
#include "kestrix/runtime/dynamic_constraint.h"

namespace kestrix {

namespace {

base::Error grammar_parse(std::string message) { return base::Error::grammar_parse(std::move(message)); }
base::Error compilation(std::string message) { return base::Error::compilation(std::move(message)); }

// The LR table construction of the dynamic road, by source kind: LALR for
// schema-derived grammars (large and regular in shape, where the merged
// construction gains nothing), the core-merged construction for written ones.
glr::table::GlrTableConstruction table_construction_for(GrammarSourceKind kind) {
  return kind == GrammarSourceKind::JsonSchema ? glr::table::GlrTableConstruction::Lalr
                                               : glr::table::GlrTableConstruction::ExperimentalCoreMerged;
}

// The stop an invalid strict switch gives (base::env_flag): "invalid
// {NAME}={value}; expected one of 1/0, true/false, yes/no, or on/off".
bool is_invalid_strict_switch_stop(const std::string& message) {
  static constexpr std::string_view kTail = "; expected one of 1/0, true/false, yes/no, or on/off";
  return message.starts_with("invalid KESTRIX_") && message.ends_with(kTail);
}

// An extern grammar that reached the constraint as a placeholder slot has
// nothing to fill it on this road: a constraint with an open slot would
// refuse every token the slot stands for, so the compile is refused instead.
base::Fallible<void> check_no_open_grammar_slot(const runtime::Constraint& c) {
  if (!c.late_grammar_slots.empty()) {
    return base::Err{compilation("external grammar " + base::quote_debug(c.late_grammar_slots.front().name) +
                                 " is still unbound")};
  }
  return {};
}

// The boundary trigger the caller asked for. Both trigger kinds need the
// trigger builders of the static engine, so only NONE passes; EXACT is
// refused first with its own reason when the constraint keeps its LR table
// (no template parser), since that alone rules it out.
base::Fallible<void> apply_boundary_trigger(const runtime::Constraint& c, BoundaryTriggerDetail trigger) {
  switch (trigger) {
    case BoundaryTriggerDetail::NONE:
      return {};
    case BoundaryTriggerDetail::EXACT:
      if (c.template_parser == nullptr) {
        return base::Err{compilation(
            "Exact boundary triggers require native template components; retained-LR Dynamic is unsupported")};
      }
      [[fallthrough]];
    case BoundaryTriggerDetail::TOKENS:
      // The trigger builders come with the static engine.
      return base::Err{compilation("boundary triggers are not available yet")};
  }
  return {};
}

// The caller's end tokens: sorted, a repeat refused, each id checked against
// the widest id a mask can represent.
base::Fallible<void> apply_end_tokens(runtime::Constraint& c, std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    return base::Err{compilation("duplicate end-token ID")};
  }
  if (auto r = c.with_end_tokens(std::move(ids)); !r.ok()) return base::Err{compilation(std::move(r).error())};
  return {};
}

}  // namespace

base::Fallible<grammar::NamedGrammar> Grammar::resolve_dynamic_source(const vocab::Vocab& vocab, bool nested) const {
  switch (kind_) {
    // The front door's readers report their failures as GrammarParse.
    case GrammarSourceKind::Ebnf:
      return import::parse_ebnf_to_named(*source_);
    case GrammarSourceKind::Lark:
      return import::parse_lark_to_named(*source_);
    case GrammarSourceKind::JsonSchema: {
      auto named = import::parse_json_schema_to_named_dynamic(*source_);
      if (!named.ok()) return named;
      if (!nested) return named;
      // A top-level schema is factored and prepared by the road itself; a
      // child has no later step that would do it.
      grammar::NamedGrammar factored = grammar::factor_named_grammar(std::move(named).value());
      if (auto prepared = json_schema::prepare_named_grammar(factored); !prepared.ok()) {
        return base::Err{grammar_parse(prepared.error().message())};
      }
      return factored;
    }
    case GrammarSourceKind::Kest:
      break;
  }

  std::vector<grammar::kest::NamedSubgrammarBinding> subgrammars;
  std::vector<grammar::kest::ExactTokenBinding> terminals;
  for (const auto& [name, value] : bindings_) {  // name order
    if (const Grammar* child = value.grammar()) {
      auto resolved = child->resolve_dynamic_source(vocab, /*nested=*/true);
      if (!resolved.ok()) return base::Err{std::move(resolved).error()};
      subgrammars.push_back({name, std::move(resolved).value()});
      continue;
    }
    const vocab::ExactToken* one = value.exact_token();
    const vocab::ExactTokens* many = value.exact_tokens();
    const bool targets = one != nullptr ? one->targets(vocab) : many->targets(vocab);
    if (!targets) {
      return base::Err{
          compilation("external token " + base::quote_debug(name) + " was built for an incompatible vocabulary")};
    }
    terminals.push_back({name, one != nullptr ? std::vector<std::uint32_t>{one->token_id()} : many->token_ids()});
  }
  auto named = grammar::kest::from_kest_with_named_subgrammars_and_external_terminals(*source_, subgrammars, terminals);
  if (!named.ok()) return base::Err{grammar_parse(std::move(named).error())};
  return std::move(named).value();
}

namespace {

// FAST_BUILD: the dynamic compile of the merged source (the grammar with every
// bound child read into it), then the finishing checks.
base::Fallible<runtime::Constraint> compile_fast_build(const Grammar& g, const vocab::Vocab& vocab,
                                                       BuildOptions options) {
  auto resolved = g.resolve_dynamic_source(vocab, /*nested=*/false);
  if (!resolved.ok()) return base::Err{std::move(resolved).error()};
  grammar::NamedGrammar named = grammar::factor_named_grammar(std::move(resolved).value());
  if (g.kind() == GrammarSourceKind::JsonSchema) {
    if (auto prepared = json_schema::prepare_named_grammar(named); !prepared.ok()) {
      return base::Err{grammar_parse(prepared.error().message())};
    }
  }
  auto lowered = grammar::lower(named);
  if (!lowered.ok()) return base::Err{grammar_parse(lowered.error().message())};

  auto dc = compiler::compile_dynamic_owned_impl(std::move(lowered).value(), vocab, table_construction_for(g.kind()),
                                                 /*finalize_runtime=*/true,
                                                 runtime::DynamicParserBackend::ordinary_dynamic());
  if (!dc.ok()) return base::Err{std::move(dc).error()};
  // The ordinary pipeline yields exactly one alternative.
  runtime::Constraint c = std::move(dc).value().into_constraint();
  if (c.late_bind_vocab.get() == nullptr) c.late_bind_vocab.set(vocab);

  if (auto r = check_no_open_grammar_slot(c); !r.ok()) return base::Err{std::move(r).error()};
  if (auto r = apply_boundary_trigger(c, options.boundary_trigger.value_or(BoundaryTriggerDetail::NONE)); !r.ok()) {
    return base::Err{std::move(r).error()};
  }
  if (auto r = apply_end_tokens(c, std::move(options.end_tokens)); !r.ok()) return base::Err{std::move(r).error()};
  return c;
}

}  // namespace

base::Fallible<runtime::Constraint> Grammar::compile_with(const vocab::Vocab& vocab, BuildOptions options) const {
  // Every other optimization needs an engine that does not exist yet (the
  // bounded template parser, compile-then-link, the static engine); they are
  // refused before any work.
  if (options.optimization != Optimization::FAST_BUILD) {
    return base::Err{compilation("optimization " + std::string(to_string(options.optimization)) +
                                 " is not available yet; use FAST_BUILD")};
  }
  try {
    return base::catch_internal_invariant(
        [&]() -> base::Fallible<runtime::Constraint> { return compile_fast_build(*this, vocab, std::move(options)); });
  } catch (const base::Stop& stop) {
    if (!is_invalid_strict_switch_stop(stop.message())) throw;
    return base::Err{compilation(stop.message())};
  }
}

}  // namespace kestrix
