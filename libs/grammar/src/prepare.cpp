// The preparation pipelines: fixed orders of the flat-grammar passes, the
// fixed-point merge loops between them, and their timing lines.
//
// Every pipeline owns its grammar and returns it; nothing persists between
// calls. The nullable-terminal set is taken before any pass; the protected
// set (named nonterminals and the start) after normalisation, so the
// inlining passes keep the names a user can see when told to.
//
// Tricky: the two merge loops stop after the first iteration that leaves the
// rule count unchanged, and that iteration's rules are kept (they may differ
// from the input even at equal count). The right-recursion elimination of the
// static pipeline numbers its new nonterminals from the count taken just
// before it runs.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/grammar/inline_single_use.h"
#include "kestrix/grammar/prepare.h"
#include "kestrix/grammar/reduction_bound.h"
#include "kestrix/grammar/terminal_passes.h"

namespace kestrix::grammar {
namespace {

bool profiling_on() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void profile_line(bool on, std::string_view stage, double ms, std::size_t before, std::size_t after,
                  std::string_view detail = {}) {
  if (!on) return;
  // The grammar-pass lines keep their own fixed shape, written in one call so
  // concurrent compiles never interleave them.
  const std::string line = fmt::format("[kestrix-profile] grammar_transform stage={} ms={:.3f} rules_before={} rules_after={}{}\n",
                                       stage, ms, before, after, detail);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

template <class F>
const F& need(const F& f, const char* name) {
  if (!f) base::fail_internal_invariant(fmt::format("grammar preparation needs the normaliser {}", name));
  return f;
}

std::set<std::uint32_t> protected_nonterminals(const GrammarDef& g) {
  std::set<std::uint32_t> out{g.start};
  for (const auto& [id, name] : g.nonterminal_names) out.insert(id);
  return out;
}

void merge_loop(GrammarDef& g, const GrammarNormalizers& n, bool profile, std::string_view pass) {
  const auto& merge = need(n.merge_identical_nonterminals, "merge_identical_nonterminals");
  for (std::size_t iteration = 1;; ++iteration) {
    const std::size_t before = g.rules.size();
    const auto t0 = Clock::now();
    g.rules = merge(g.rules, g.start);
    profile_line(profile, "merge_identical_nonterminals", ms_since(t0), before, g.rules.size(),
                 fmt::format(" pass={} iteration={}", pass, iteration));
    if (g.rules.size() == before) return;
  }
}

// Normalisation, inlining, bound, post-bound inlining: the shared middle of
// the dynamic and parser-lane roads. Returns nothing; compaction follows.
void dynamic_middle(GrammarDef& g, bool use_dynamic_normaliser, const GrammarNormalizers& n, bool profile) {
  const std::size_t before = g.rules.size();
  const auto t0 = Clock::now();
  const auto& normalize = use_dynamic_normaliser ? n.normalize_dynamic_glr_grammar : n.normalize_grammar;
  if (normalize) normalize(g.rules, g.start);
  profile_line(profile, use_dynamic_normaliser ? "normalize_dynamic_glr_grammar" : "normalize_grammar", ms_since(t0),
               before, g.rules.size());
  const auto protected_set = protected_nonterminals(g);
  inline_single_use_nonterminals(g, protected_set, g.start);
  const std::size_t bound = max_runtime_reduction_len_from_env();
  bound_runtime_reduction_length(g, bound);
  inline_post_bound_single_use_nonterminals(g, protected_set, bound, g.start);
}

}  // namespace

std::size_t max_runtime_reduction_len_from_env() {
  const auto v = base::env_get("KESTRIX_MAX_RUNTIME_REDUCTION_LEN");
  if (!v) return kDefaultMaxRuntimeReductionLen;
  // No trimming: only digits after an optional plus count.
  std::string_view digits = *v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultMaxRuntimeReductionLen;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultMaxRuntimeReductionLen;
  const auto parsed = base::parse_u64(digits);
  if (!parsed || *parsed > SIZE_MAX) return kDefaultMaxRuntimeReductionLen;
  return static_cast<std::size_t>(*parsed);
}

GrammarDef prepare_grammar_transforms_only(GrammarDef g, const GrammarNormalizers& n) {
  const bool profile = profiling_on();
  auto t0 = Clock::now();
  const auto nullable = nullable_terminals_for_grammar(g);
  const std::string nullable_detail = fmt::format(" nullable_terminals={}", nullable.size());
  profile_line(profile, "nullable_terminals_for_grammar", ms_since(t0), g.rules.size(), g.rules.size(), nullable_detail);

  std::size_t before = g.rules.size();
  t0 = Clock::now();
  expand_nullable_terminals(g, g.start, nullable);
  profile_line(profile, "expand_nullable_terminals", ms_since(t0), before, g.rules.size(), nullable_detail);

  const auto& normalize = need(n.normalize_grammar, "normalize_grammar");
  before = g.rules.size();
  t0 = Clock::now();
  normalize(g.rules, g.start);
  profile_line(profile, "normalize_grammar", ms_since(t0), before, g.rules.size());

  t0 = Clock::now();
  const auto protected_set = protected_nonterminals(g);
  profile_line(profile, "collect_protected_nonterminals", ms_since(t0), g.rules.size(), g.rules.size(),
               fmt::format(" protected_nonterminals={}", protected_set.size()));

  before = g.rules.size();
  t0 = Clock::now();
  inline_single_use_nonterminals(g, protected_set, g.start);
  profile_line(profile, "inline_single_use_nonterminals", ms_since(t0), before, g.rules.size(), " pass=pre_bound");

  const bool merging = !base::env_true_word("KESTRIX_SKIP_IDENTICAL_NT_MERGE", base::WordCase::Exact);
  if (merging) merge_loop(g, n, profile, "pre_bound");

  const std::size_t bound = max_runtime_reduction_len_from_env();
  const std::string bound_detail = fmt::format(" max_reduction_len={}", bound);
  before = g.rules.size();
  t0 = Clock::now();
  const bool bounded = bound_runtime_reduction_length(g, bound);
  profile_line(profile, "bound_runtime_reduction_length", ms_since(t0), before, g.rules.size(), bound_detail);

  before = g.rules.size();
  t0 = Clock::now();
  const bool inlined = inline_post_bound_single_use_nonterminals(g, protected_set, bound, g.start);
  profile_line(profile, "inline_post_bound_single_use_nonterminals", ms_since(t0), before, g.rules.size(),
               bound_detail);

  if (merging && (bounded || inlined)) {
    merge_loop(g, n, profile, "post_bound");
  } else {
    profile_line(profile, "merge_identical_nonterminals", 0.0, g.rules.size(), g.rules.size(),
                 " pass=post_bound skipped=unchanged");
  }

  const auto& eliminate = need(n.eliminate_right_recursion, "eliminate_right_recursion");
  const auto& indirect = need(n.has_indirect_left_recursion, "has_indirect_left_recursion");
  before = g.rules.size();
  t0 = Clock::now();
  std::uint32_t next_id = num_nonterminals(g);
  eliminate(g.rules, [&next_id] {
    if (next_id == UINT32_MAX) base::fail_compilation_resource_limit("nonterminal ids exhausted by right-recursion elimination");
    return next_id++;
  });
  if (indirect(g.rules)) normalize(g.rules, g.start);
  profile_line(profile, "post_merge_normalize", ms_since(t0), before, g.rules.size(), " pass=post_merge");

  t0 = Clock::now();
  compact_unused_terminals(g);
  profile_line(profile, "compact_unused_terminals", ms_since(t0), g.rules.size(), g.rules.size());
  return g;
}

GrammarDef prepare_dynamic_glr_transforms_impl(GrammarDef g, bool use_dynamic_normaliser, const GrammarNormalizers& n) {
  const bool profile = profiling_on();
  expand_nullable_terminals(g, g.start, nullable_terminals_for_grammar(g));
  dynamic_middle(g, use_dynamic_normaliser, n, profile);
  compact_unused_terminals(g);
  return g;
}

std::pair<GrammarDef, bool> prepare_dynamic_parser_after_terminal_domain_impl(GrammarDef g, bool use_dynamic_normaliser,
                                                                              const GrammarNormalizers& n) {
  dynamic_middle(g, use_dynamic_normaliser, n, false);
  const bool compacted = compact_unused_terminals(g);
  return {std::move(g), compacted};
}

GrammarDef prepare_grammar_for_vocab_partition(GrammarDef g, const GrammarNormalizers& n) {
  expand_nullable_terminals(g, g.start, nullable_terminals_for_grammar(g));
  g.rules = need(n.inline_null_productions, "inline_null_productions")(g.rules, num_nonterminals(g));
  g.rules = prune_unreachable_rules(g.rules, g.start);
  compact_unused_terminals(g);
  return g;
}

}  // namespace kestrix::grammar
