// The dynamic compile: a lowered flat grammar and a vocabulary to a
// DynamicConstraint of one alternative.
//
// What it computes: the tokenizer, the LR table and the dynamic-mask
// vocabulary, built concurrently, then one assembly in a fixed order (the
// special-token list sorted, the constraint built from parts, the quotient
// installed, the run-time tables rebuilt, the composition metadata set).
//
// When it applies: FAST_BUILD and every dynamic import road.
//
// Costs: the tokenizer usually dominates. The early-overlap road (65 rules
// or more, cheap terminals) builds it while the parser side finishes the
// grammar preparation and builds the table, at the price of a second build
// when that preparation renumbers the terminals. The ordinary road prepares
// first and then runs tokenizer, table and vocabulary as three lanes; a tiny
// grammar runs them one after the other on the one-thread pool, which is
// cheaper than waking the compile pool.
//
// Tricky: nothing a lane produces depends on the lane order or the thread
// that ran it, and timing is only read when profiling is on, so the thread
// count and the profiling switches never change the constraint. Stops and
// limits raised in a lane cross the join unchanged (both sides finish first).
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "kestrix/ds/u8set.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/stop.h"
#include "kestrix/compiler/dynamic_compile.h"
#include "kestrix/compiler/grammar_preparation.h"
#include "kestrix/compiler/runtime_dynamic_vocab.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/grammar/terminal_passes.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/lexer/compile/repeat_shape.h"
#include "runtime/dynamic_constraint/remainder_trace.h"

namespace kestrix::compiler {

namespace {

using runtime::DynamicConstraint;
using runtime::DynamicMaskVocab;
using Clock = std::chrono::steady_clock;
namespace trace = runtime::remainder_trace;
using u128 = unsigned __int128;
constexpr u128 kU128Max = ~u128{0};

// Timings are read only when profiling is on, so a compile without
// profiling reads no clock.
struct Timer {
  bool on;
  Clock::time_point now() const { return on ? Clock::now() : Clock::time_point{}; }
  double ms(Clock::time_point t0) const {
    return on ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 0.0;
  }
};

u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

bool any_large_repeat(const std::vector<lexer::Expr>& exprs) {
  return std::any_of(exprs.begin(), exprs.end(),
                     [](const lexer::Expr& e) { return lexer::expression_contains_large_bounded_repeat(e); });
}

std::vector<std::string> terminal_names(const grammar::GrammarDef& g) {
  std::vector<std::string> names;
  names.reserve(g.terminals.size());
  for (std::uint32_t t = 0; t < g.terminals.size(); ++t) names.push_back(grammar::terminal_display_name(g, t));
  return names;
}

// One SpecialTokenTerminal per special-token terminal, by (token id,
// terminal id); equal keys are equal entries, so any sort gives one order.
std::vector<runtime::SpecialTokenTerminal> special_token_terminals(const grammar::GrammarDef& g) {
  std::vector<runtime::SpecialTokenTerminal> out;
  for (const auto& t : g.terminals) {
    if (const auto* s = t.as<grammar::term::SpecialToken>()) out.push_back({s->id, s->token_id});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.token_id != b.token_id ? a.token_id < b.token_id : a.terminal_id < b.terminal_id;
  });
  return out;
}

// Every id a mask of this constraint will carry fits in a mask: the
// vocabulary's entries and the special tokens the grammar names ("@token(N)",
// bound exact tokens). Checked before any work, so such an id is a
// Compilation error with the message the end tokens get rather than a stop at
// the first mask, and no table is ever sized by it: a vocabulary's largest id
// is its last entry, one look-up whatever the ids.
base::Fallible<void> check_mask_token_ids(const grammar::GrammarDef& g, const vocab::Vocab& vocab) {
  const auto refuse = [](const base::Result<void>& r) -> base::Fallible<void> {
    return base::Err{base::Error::compilation(r.error())};
  };
  if (!vocab.iter().empty()) {
    if (auto r = runtime::check_mask_token_id(vocab.max_token_id(), "vocabulary"); !r.ok()) return refuse(r);
  }
  for (const auto& t : g.terminals) {
    if (const auto* s = t.as<grammar::term::SpecialToken>()) {
      if (auto r = runtime::check_mask_token_id(s->token_id, "special"); !r.ok()) return refuse(r);
    }
  }
  return {};
}

[[noreturn]] void stop_precondition_violations(const std::string& violations) {
  base::stop(fmt::format("[kestrix] grammar precondition violations:\n{}", violations));
}

struct TableResult {
  glr::table::GLRTable table;
  double analysis_ms = 0;
  double table_ms = 0;
};

// Analysis, normal-form check and table build of a prepared grammar.
TableResult build_lr_table(const grammar::GrammarDef& g, bool executable,
                           glr::table::GlrTableConstruction construction, const Timer& timer) {
  TableResult out;
  auto t0 = timer.now();
  std::optional<glr::analysis::AnalyzedGrammar> analysis = glr::analysis::AnalyzedGrammar::from_grammar_def(g);
  if (auto r = analysis->check_dynamic_table_build_normal_form(); !r.ok()) stop_precondition_violations(r.error());
  out.analysis_ms = timer.ms(t0);
  t0 = timer.now();
  out.table = executable ? glr::table::GLRTable::build_executable_with_default_construction(*analysis, construction)
                         : glr::table::GLRTable::build_with_default_construction(*analysis, construction);
  out.table_ms = timer.ms(t0);
  {
    trace::Span span("temporary_grammar_analysis.destroy");
    analysis.reset();
  }
  return out;
}

DynamicMaskVocab vocabulary_lane(const vocab::Vocab& vocab, bool finalize_runtime) {
  return finalize_runtime ? runtime_dynamic_vocab_for_vocab(vocab) : DynamicMaskVocab();
}

struct TokenizerSide {
  DynamicTokenizerTriple triple;
  double factor_ms = 0;
};

// Factoring (unless given), the large-repeat test and the tokenizer lane.
base::Fallible<TokenizerSide> tokenizer_side(const grammar::GrammarDef& g,
                                             const std::vector<lexer::Expr>* prefactored,
                                             const vocab::Vocab& vocab, bool finalize_runtime, const Timer& timer) {
  TokenizerSide out;
  std::vector<lexer::Expr> factored;
  if (!prefactored) {
    const auto t0 = timer.now();
    factored = prepare_factored_terminal_expressions(g);
    out.factor_ms = timer.ms(t0);
    prefactored = &factored;
  }
  const bool large = any_large_repeat(*prefactored);
  auto triple = build_dynamic_tokenizer_lane(g, *prefactored, large, vocab, finalize_runtime, timer.on);
  if (!triple.ok()) return base::Err{triple.error()};
  out.triple = std::move(triple.value());
  return out;
}

// Runs f on the pool (directly when already one of its workers), or on the
// calling thread without a pool.
template <class F>
auto run_on(base::ThreadPool* pool, F&& f) {
  return pool ? pool->install(std::forward<F>(f)) : std::forward<F>(f)();
}

// ----- assembly (both roads) -----

struct AssemblyInput {
  grammar::GrammarDef grammar;
  glr::table::GLRTable table;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  std::vector<std::string> names;
  DynamicTokenizerTriple triple;
  DynamicMaskVocab dynamic_mask_vocab;
};

base::Fallible<DynamicConstraint> assemble(AssemblyInput in, const vocab::Vocab& vocab, bool ordinary,
                                           bool finalize_runtime, bool start_nullable) {
  auto specials = special_token_terminals(in.grammar);
  // The quotient goes into the vocabulary before it moves into the
  // constraint: the same record either way, and no shared handle to unshare.
  if (in.triple.mask_token_quotient) {
    in.dynamic_mask_vocab.set_mask_tokenizer_quotient(std::move(in.triple.mask_token_quotient->first),
                                                     std::move(in.triple.mask_token_quotient->second));
  }
  const auto ignore = in.grammar.ignore_terminal;
  auto made = DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
      ordinary, std::move(in.table), std::move(in.names), std::move(in.triple.tokenizer),
      std::move(in.direct_regular_automaton), ignore, std::move(specials), vocab, std::move(in.dynamic_mask_vocab));
  if (!made.ok()) return base::Err{made.error()};
  DynamicConstraint dc = std::move(made.value());
  runtime::Constraint& c = dc.constraints_mut()[0].get();
  if (finalize_runtime) {
    trace::Span span("dynamic.runtime_caches");
    c.rebuild_dynamic_runtime_caches();
  }
  {
    trace::Span span("dynamic.source_and_composition_metadata");
    runtime::set_composition_start_nullable(c, start_nullable);
    dc.set_composition_grammar(std::move(in.grammar));
  }
  if (finalize_runtime) dc.cache_external_vocab_artifact_for_save();
  return dc;
}

// ----- the early-overlap road -----

struct ParserSide {
  grammar::GrammarDef grammar;
  TableResult table;
  bool terminal_domain_changed = false;
  double parser_prepare_ms = 0;
};

base::Fallible<DynamicConstraint> compile_early_overlap(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                        glr::table::GlrTableConstruction construction,
                                                        bool finalize_runtime, bool ordinary, bool start_nullable) {
  trace::Session session("dynamic.early_overlap");
  const Timer timer{base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY")};
  const auto total0 = timer.now();

  auto t0 = timer.now();
  {
    grammar::drop_unproductive(grammar);
    const auto nullable = grammar::nullable_terminals_for_grammar(grammar);
    grammar::expand_nullable_terminals(grammar, grammar.start, nullable);
    grammar.rules = grammar::prune_unreachable_rules(grammar.rules, grammar.start);
    grammar::compact_unused_terminals(grammar);
  }
  const double shared_ms = timer.ms(t0);
  t0 = timer.now();
  const grammar::GrammarDef clone = grammar;
  const double clone_ms = timer.ms(t0);

  const auto parent = trace::current_span_id();
  auto tok_side = [&]() -> base::Fallible<TokenizerSide> {
    trace::Span span("dynamic.early_tokenizer.worker", parent);
    return tokenizer_side(clone, nullptr, vocab, finalize_runtime, timer);
  };
  auto parser_side = [&]() -> ParserSide {
    trace::Span span("dynamic.early_parser.worker", parent);
    ParserSide out;
    const auto p0 = timer.now();
    auto [prepared, changed] = grammar::prepare_dynamic_parser_after_terminal_domain_impl(
        std::move(grammar), ordinary, available_grammar_normalizers());
    out.parser_prepare_ms = timer.ms(p0);
    out.grammar = std::move(prepared);
    out.terminal_domain_changed = changed;
    // The early road keeps the plain table build whatever the backend.
    out.table = build_lr_table(out.grammar, false, construction, timer);
    return out;
  };
  auto joined = run_on(base::compile_thread_pool(), [&] {
    return base::macro_join_if(true, "dynamic_early_tokenizer_and_parser", tok_side, parser_side);
  });
  { trace::Span span("dynamic.early_join.return"); }
  if (!joined.first.ok()) return base::Err{joined.first.error()};
  TokenizerSide tok = std::move(joined.first.value());
  ParserSide parsed = std::move(joined.second);

  if (parsed.terminal_domain_changed) {
    auto again = tokenizer_side(parsed.grammar, nullptr, vocab, finalize_runtime, timer);
    if (!again.ok()) return base::Err{again.error()};
    const double factor_ms = tok.factor_ms + again->factor_ms;
    const double tokenizer_ms = tok.triple.tokenizer_ms + again->triple.tokenizer_ms;
    tok = std::move(again.value());
    tok.factor_ms = factor_ms;
    tok.triple.tokenizer_ms = tokenizer_ms;
  }

  t0 = timer.now();
  DynamicMaskVocab dmv = vocabulary_lane(vocab, finalize_runtime);
  const double dynamic_vocab_ms = timer.ms(t0);
  auto names = terminal_names(parsed.grammar);
  const auto finalize0 = timer.now();
  const double tokenizer_ms = tok.triple.tokenizer_ms;
  auto result = assemble(AssemblyInput{std::move(parsed.grammar), std::move(parsed.table.table), std::nullopt,
                                       std::move(names), std::move(tok.triple), std::move(dmv)},
                         vocab, ordinary, finalize_runtime, start_nullable);
  const double finalize_ms = timer.ms(finalize0);
  if (timer.on && result.ok()) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_early_overlap")
        .ms("shared_ms", shared_ms)
        .ms("clone_ms", clone_ms)
        .kv("terminal_domain_changed", parsed.terminal_domain_changed)
        .ms("factor_ms", tok.factor_ms)
        .ms("parser_prepare_ms", parsed.parser_prepare_ms)
        .ms("analysis_ms", parsed.table.analysis_ms)
        .ms("tokenizer_ms", tokenizer_ms)
        .ms("table_ms", parsed.table.table_ms)
        .ms("dynamic_vocab_ms", dynamic_vocab_ms)
        .ms("finalize_ms", finalize_ms)
        .ms("total_ms", timer.ms(total0))
        .to_stderr();
  }
  return result;
}

// ----- the ordinary road -----

// The diagnostic quotient probe. The synthetic tokenizer plan does not exist
// yet (no plan is ever made), so the probe always reports no pair.
void quotient_probe() {
  const auto t0 = Clock::now();
  const auto ms = [](Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  };
  const double plan_ms = ms(t0);
  base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_quotient_probe")
      .kv("selected", false)
      .kv("planned", false)
      .ms("plan_ms", plan_ms)
      .ms("pair_ms", 0.0)
      .ms("total_ms", ms(t0))
      .to_stderr();
}

struct CoreInput {
  grammar::GrammarDef grammar;
  std::optional<std::vector<lexer::Expr>> prefactored;
  bool tiny_single_thread = false;
  bool deferred_factoring = false;
  bool quotient_requested = false;
  bool large_repeat = false;
  u128 total_volume = kU128Max;
  u128 max_volume = kU128Max;
  double prepare_ms = 0;
  Clock::time_point total0;
};

base::Fallible<DynamicConstraint> ordinary_core(CoreInput in, const vocab::Vocab& vocab,
                                                glr::table::GlrTableConstruction construction, bool finalize_runtime,
                                                bool ordinary, bool start_nullable, const Timer& timer) {
  if (in.quotient_requested && !in.large_repeat) quotient_probe();

  std::optional<grammar::DirectRegularAutomaton> moved_direct;
  if (!ordinary && in.grammar.direct_regular_automaton) {
    moved_direct = std::move(in.grammar.direct_regular_automaton);
    in.grammar.direct_regular_automaton.reset();
  }
  auto names = terminal_names(in.grammar);
  const bool parallel = !in.tiny_single_thread;
  if (timer.on) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_core_schedule")
        .kv("tiny_single_thread", in.tiny_single_thread)
        .kv("parallel", parallel)
        .kv("terminals", in.grammar.terminals.size())
        .kv("rules", in.grammar.rules.size())
        .kv("direct_states",
            moved_direct ? fmt::format("Some({})", moved_direct->states.size()) : std::string("None"))
        .kv("estimated_total_states", ds::u128_to_decimal(in.total_volume))
        .kv("estimated_max_states", ds::u128_to_decimal(in.max_volume))
        .to_stderr();
  }

  const grammar::GrammarDef& g = in.grammar;
  const std::vector<lexer::Expr>* prefactored = in.prefactored ? &*in.prefactored : nullptr;
  auto tok_lane = [&] { return tokenizer_side(g, prefactored, vocab, finalize_runtime, timer); };
  auto table_lane = [&]() -> TableResult {
    if (moved_direct) {
      // The automaton is the parser: the table is an empty shell sized for it.
      TableResult out;
      out.table.num_states = static_cast<std::uint32_t>(moved_direct->states.size() + 1);
      out.table.num_terminals = static_cast<std::uint32_t>(g.terminals.size());
      return out;
    }
    return build_lr_table(g, ordinary, construction, timer);
  };
  auto vocab_lane = [&] {
    const auto t0 = timer.now();
    DynamicMaskVocab dmv = vocabulary_lane(vocab, finalize_runtime);
    return std::make_pair(std::move(dmv), timer.ms(t0));
  };
  auto lanes = base::macro_join_if(parallel, "dynamic_tokenizer_and_table_vocab", tok_lane, [&] {
    return base::macro_join_if(parallel, "dynamic_table_and_vocab", table_lane, vocab_lane);
  });
  if (!lanes.first.ok()) return base::Err{lanes.first.error()};
  TokenizerSide tok = std::move(lanes.first.value());
  TableResult table = std::move(lanes.second.first);
  const double dynamic_vocab_ms = lanes.second.second.second;

  if (timer.on && in.deferred_factoring) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_factor_overlap")
        .ms("factor_ms", tok.factor_ms)
        .ms("analysis_ms", table.analysis_ms)
        .kv("table_overlap", true)
        .to_stderr();
  }
  const auto finalize0 = timer.now();
  const double tokenizer_ms = tok.triple.tokenizer_ms;
  auto result = assemble(AssemblyInput{std::move(in.grammar), std::move(table.table), std::move(moved_direct),
                                       std::move(names), std::move(tok.triple),
                                       std::move(lanes.second.second.first)},
                         vocab, ordinary, finalize_runtime, start_nullable);
  const double finalize_ms = timer.ms(finalize0);
  if (timer.on && result.ok()) {
    const double wall = std::max(tok.factor_ms + tokenizer_ms,
                                 std::max(table.analysis_ms + table.table_ms, dynamic_vocab_ms));
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_compile")
        .kv("finalize_runtime", finalize_runtime)
        .ms("prepare_ms", in.prepare_ms)
        .ms("analysis_ms", table.analysis_ms)
        .ms("tokenizer_ms", tokenizer_ms)
        .ms("table_ms", table.table_ms)
        .ms("dynamic_vocab_ms", dynamic_vocab_ms)
        .ms("finalize_ms", finalize_ms)
        .ms("parallel_core_wall_ms", wall)
        .ms("total_ms", timer.ms(in.total0))
        .to_stderr();
  }
  return result;
}

base::Fallible<DynamicConstraint> compile_ordinary(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                   glr::table::GlrTableConstruction construction,
                                                   bool finalize_runtime, bool ordinary, bool start_nullable) {
  const Timer timer{base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY")};
  CoreInput in;
  in.total0 = timer.now();
  const auto prepare0 = timer.now();
  const bool force_cfg = base::env_present("KESTRIX_DYNAMIC_FORCE_CFG_RUNTIME");
  if (timer.on) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_path")
        .kv("input_direct_regular", grammar.direct_regular_automaton.has_value())
        .kv("force_cfg_runtime", force_cfg)
        .to_stderr();
  }
  if (force_cfg) grammar.direct_regular_automaton.reset();
  // Rules and automaton edges that can never finish a sentence would leave
  // their prefixes allowed by the mask; they go before anything is built.
  grammar::drop_unproductive(grammar);
  if (!grammar.direct_regular_automaton) grammar = prepare_dynamic_grammar(std::move(grammar), ordinary);
  in.prepare_ms = timer.ms(prepare0);

  const bool tiny = is_tiny_dynamic_grammar(grammar);
  in.quotient_requested = base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK_QUOTIENT");
  in.deferred_factoring = !tiny && !in.quotient_requested;
  if (!in.deferred_factoring) {
    in.prefactored = prepare_factored_terminal_expressions(grammar);
    in.large_repeat = any_large_repeat(*in.prefactored);
    if (tiny && !in.large_repeat) {
      in.total_volume = 0;
      in.max_volume = 0;
      for (const auto& e : *in.prefactored) {
        const u128 v = estimated_synthesis_state_volume(e);
        in.total_volume = saturating_add(in.total_volume, v);
        in.max_volume = std::max(in.max_volume, v);
      }
    }
  }
  if (tiny && !in.prefactored) base::fail_internal_invariant("tiny dynamic compile prefactors terminal expressions");
  in.tiny_single_thread = is_tiny_single_thread(tiny, in.large_repeat, in.total_volume, in.max_volume);
  in.grammar = std::move(grammar);

  base::ThreadPool* pool = in.tiny_single_thread ? base::single_thread_compile_pool() : nullptr;
  if (!pool) pool = base::compile_thread_pool();
  return run_on(pool, [&] {
    return ordinary_core(std::move(in), vocab, construction, finalize_runtime, ordinary, start_nullable, timer);
  });
}

}  // namespace

base::Fallible<DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                             glr::table::GlrTableConstruction construction,
                                                             bool finalize_runtime, bool ordinary) {
  // The template parser backend is a later stage: refuse before any work.
  if (!ordinary) return base::Err{base::Error::compilation("the template parser backend is not available yet")};
  if (auto r = check_mask_token_ids(grammar, vocab); !r.ok()) return base::Err{std::move(r).error()};
  trace::Session session("dynamic.core");
  if (!grammar::derives_some_string(grammar)) return base::Err{empty_language_error(grammar)};
  bool start_nullable = false;
  {
    trace::Span span("grammar.source_nullability");
    start_nullable = grammar::start_is_nullable(grammar);
  }
  if (takes_early_overlap_road(grammar)) {
    return compile_early_overlap(std::move(grammar), vocab, construction, finalize_runtime, ordinary,
                                 start_nullable);
  }
  return compile_ordinary(std::move(grammar), vocab, construction, finalize_runtime, ordinary, start_nullable);
}

}  // namespace kestrix::compiler
