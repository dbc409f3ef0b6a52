// Building the dynamic-mask vocabulary of a constraint and the run-time
// artifacts the dynamic mask walk reads from it.
//
// The runtime rebuild calls one entry, build_dynamic_mask_runtime_artifacts,
// while it holds the constraint exclusively; the lazy first-use path of
// dynamic_mask_vocab_for_runtime calls the same pieces on its own copy. The
// other functions are the steps of that entry, exposed so that the loader,
// the transfer writer and the tests can run one step alone.
#pragma once

#include <functional>
#include <memory>

#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {

// What the entry did, for the rebuild's profile line.
struct DynamicMaskArtifactsReport {
  // The constraint already held an initialised vocabulary (or one that a
  // pending source turned into one), so no fresh build ran.
  bool vocab_reused = false;
  // The authoritative segmented overlay made the slice step a no-op.
  bool slices_skipped = false;
  double vocab_ms = 0.0;
  double slice_leftovers_ms = 0.0;
  double runtime_artifacts_ms = 0.0;
};

// The one entry of the runtime rebuild. Takes the constraint's vocabulary;
// when it is not initialised, materialises its pending source or builds a
// fresh one from the token bytes (inheriting the old record's lexer data);
// prepares the slice leftovers unless the overlay makes them pointless; then
// prepares the run-time artifacts; and stores the result back into
// `dynamic_mask_vocab`. Reports no errors: a failure is a broken invariant.
//
// `after_slices`, when given, runs on the vocabulary between the slice step
// and the run-time artifacts: the place for the rebuild's own steps there
// (direct-regular terminal support, containment quotients, provers), so the
// vocabulary is stored once, complete.
using DynamicMaskVocabStep = std::function<void(const Constraint&, DynamicMaskVocab&)>;
DynamicMaskArtifactsReport build_dynamic_mask_runtime_artifacts(Constraint& constraint,
                                                                const DynamicMaskVocabStep& after_slices = {});

// A fresh vocabulary (trie and alias store, no slices) from the constraint's
// token bytes. A pure function of those bytes.
DynamicMaskVocab build_dynamic_mask_vocab(const Constraint& constraint);

// True when the slice step does nothing for this constraint: an
// authoritative segmented overlay with links, no dynamic-terminal-trie shard
// and no static-parser shard without a recursive parser automaton.
bool dynamic_mask_slice_step_skipped(const Constraint& constraint);

// Classifies every distinct token byte string against the fixed slices and
// installs them with the master admitted rows. Does nothing when the
// vocabulary already has slices.
void prepare_slice_leftovers(const Constraint& constraint, DynamicMaskVocab& vocab);

// The longest-token bound the mask tokenizer and the horizon use.
std::size_t dynamic_mask_max_token_len(const Constraint& constraint, const DynamicMaskVocab& vocab);

// Readies the tokenizer the walk steps and its fast transitions. Virtual
// residual projections are not built yet: a tokenizer with virtual runtimes
// keeps walking them directly.
void prepare_dynamic_mask_runtime_artifacts(const Constraint& constraint, DynamicMaskVocab& vocab);

// The vocabulary mask computation and commit bookkeeping read: the embedded
// one when it is initialised and needs no projection it lacks, else the
// lazily built one (built here on first need, once per constraint).
std::shared_ptr<const DynamicMaskVocab> dynamic_mask_vocab_for_runtime(const Constraint& constraint);

}  // namespace kestrix::runtime
