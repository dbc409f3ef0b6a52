// The dynamic runtime rebuild: every table the dynamic mask engine reads,
// brought into a consistent state after a dynamic compile, a link or a load.
//
// What: the parser table's side indexes, the dynamic-mask vocabulary with
// its slices and run-time artifacts, the fast tokenizer table, the
// direct-regular terminal support, observation classes and hot frontiers.
// When: once per constraint, before it is shared, under exclusive access.
// Cost: dominated by the vocabulary build on a fresh compile; a loaded or
// already rebuilt constraint keeps its initialised vocabulary, so a second
// call redoes only the cheap tables.
// Tricky: the vocabulary job and the tokenizer table run as the two sides
// of one fork-join. The vocabulary side rewrites only `dynamic_mask_vocab`;
// the table side reads only the tokenizer, taken by reference before the
// fork. Results are stored after the join, so the values are the same
// whether the sides ran in parallel or in order.
//
// Steps of the full preparation that have nothing to build on this road
// keep their place and their empty result: the containment quotients (no
// quotient machinery yet; the master provers are built from the tokenizer's
// residual coordinates when it carries them), the terminal observation
// classes (kept as the vocabulary holds them), and the direct-regular hot
// frontiers (the queries answer without them).
#include <chrono>

#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/pool.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/direct_regular_support.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/master_proofs.h"

namespace kestrix::runtime {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Small grammars skip the fork-join: its overhead outweighs the work. A
// pure automaton grammar is never small, since its support build is the
// expensive side.
constexpr std::uint32_t kSmallTokenizerStates = 64;
constexpr std::uint32_t kSmallParserStates = 32;

}  // namespace

void Constraint::rebuild_dynamic_runtime_caches() {
  tokenizer_has_epsilon_transitions = tokenizer->has_epsilon_transitions();

  glr::table::GLRTable* lr = nullptr;
  if (!template_parser) {
    if (!table.table) stop_lr_runtime_access_forbidden();
    lr = &*table.table;
    bool consistent = lr->unconditional_advance.size() == lr->num_states;
    for (const auto& row : lr->unconditional_advance) consistent = consistent && row.len() == lr->num_terminals;
    if (!consistent) lr->rebuild_unconditional_advance_rows();
  }

  const bool profile = base::env_present("KESTRIX_PROFILE_COMPILE") ||
                       base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const auto t_total = Clock::now();

  terminal_live_states.clear();
  terminal_live_states.shrink_to_fit();

  double guarded_shift_ms = 0;
  if (lr) {
    const auto t0 = Clock::now();
    if (lr->guarded_shift_index.size() != lr->num_states) {
      if (lr->has_guarded_stack_shifts()) {
        lr->rebuild_guarded_shift_index();
      } else {
        lr->guarded_shift_index.clear();
      }
    }
    if (profile) guarded_shift_ms = ms_since(t0);
  }

  const bool pure_direct_regular = uses_sparse_direct_regular_runtime();
  const std::uint32_t parser_states = lr ? lr->num_states : 0;
  const bool small = dynamic_mask_vocab && dynamic_mask_vocab->initialized &&
                     tokenizer->num_states() <= kSmallTokenizerStates && parser_states <= kSmallParserStates &&
                     !pure_direct_regular;
  const bool serial = oneapi::tbb::this_task_arena::max_concurrency() <= 1 || small;

  // Side A: the vocabulary, its slices and its run-time artifacts, stored
  // back into `dynamic_mask_vocab`. Side B: the fast tokenizer table.
  const lexer::Tokenizer& tok = *tokenizer;
  double tokenizer_fast_ms = 0;
  DynamicMaskArtifactsReport report;
  FastTokenizerTransitions fast;
  // The prepared master provers, between the slices and the rest of the
  // vocabulary's run-time artifacts, when the tokenizer pins terminals by
  // residual coordinates (the quotient road has no quotients to run on).
  const DynamicMaskVocabStep provers = [](const Constraint& c, DynamicMaskVocab& vocab) {
    if (!c.tokenizer || !c.tokenizer->terminal_residual_coordinates()) return;
    if (!base::env_flag_enabled_by_default("KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS") &&
        !base::env_flag_enabled("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS")) {
      return;
    }
    const DynamicMaskSliceTrie* safe = vocab.slice_by_cache_id(DynamicMaskSliceTrie::kSafeStringSlice);
    const DynamicMaskSliceTrie* space = vocab.slice_by_cache_id(DynamicMaskSliceTrie::kWhitespaceSlice);
    if (!safe || !space || !safe->dfa || !space->dfa) return;
    vocab.prepare_master_provers_from_residual_coordinates(*c.tokenizer, c.tokenizer->num_states(), *safe->dfa,
                                                           *space->dfa, safe->slice_token_bytes,
                                                           vocab.master_max_safe_chars);
    // A check for test runs: every prepared answer against the search from
    // its source state.
    if (base::env_present("KESTRIX_VERIFY_PREPARED_MASTER_PROVERS")) {
      dynamic_mask::verify_prepared_master_provers(vocab, *c.tokenizer, *safe->dfa, *space->dfa,
                                                   vocab.master_max_safe_chars);
    }
  };
  const auto vocab_side = [&] { report = build_dynamic_mask_runtime_artifacts(*this, provers); };
  const auto fast_side = [&] {
    const auto t0 = Clock::now();
    fast = FastTokenizerTransitions::for_constraint(tok);
    if (profile) tokenizer_fast_ms = ms_since(t0);
  };
  if (serial) {
    vocab_side();
    fast_side();
  } else {
    base::join(vocab_side, fast_side);
  }

  // Side C, the direct-regular terminal support: built for a constraint on
  // the sparse automaton runtime, empty for every other; a vocabulary whose
  // support differs is replaced by a copy, so two rebuilds agree.
  double support_ms = 0;
  if (dynamic_mask_vocab) {
    const auto t0 = Clock::now();
    std::shared_ptr<const DirectRegularTerminalSupport> support;
    if (pure_direct_regular) {
      support = std::make_shared<const DirectRegularTerminalSupport>(
          DirectRegularTerminalSupport::build(*direct_regular_automaton, lr->num_terminals));
    }
    if (support || dynamic_mask_vocab->direct_regular_terminal_support) {
      auto vocab = std::make_shared<DynamicMaskVocab>(dynamic_mask_vocab->clone());
      vocab->set_direct_regular_terminal_support(std::move(support));
      dynamic_mask_vocab = std::move(vocab);
    }
    if (profile) support_ms = ms_since(t0);
  }

  direct_regular_dynamic_hot_frontiers.clear();
  tokenizer_fast_transitions = std::move(fast);

  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_runtime_finalize")
        .ms("guarded_shift_ms", guarded_shift_ms)
        .ms("dynamic_vocab_ms", report.vocab_ms)
        .ms("tokenizer_fast_ms", tokenizer_fast_ms)
        .ms("direct_regular_support_ms", support_ms)
        .ms("slice_leftovers_ms", report.slice_leftovers_ms)
        .ms("terminal_observation_ms", 0.0)
        .ms("hot_frontier_ms", 0.0)
        .kv("hot_frontiers", direct_regular_dynamic_hot_frontiers.size())
        .ms("total_ms", ms_since(t_total))
        .to_stderr();
  }
}

}  // namespace kestrix::runtime
