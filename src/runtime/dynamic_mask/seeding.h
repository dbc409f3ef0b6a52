// Seeding a dynamic walk: turns a state's map of lexer states to parser
// stacks into the walk's roots (`DynamicBranch`), with the scan cache the walk
// steps configurations through. See seeding.cpp for the phases.
//
// A root is one lexer configuration to start from, one plain GSS (parser
// stacks without accumulators), the pending terminal triples the stripped
// accumulators carried, and a few flags the engines use to skip work.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/result.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/parser_admission.h"
#include "runtime/dynamic_mask/scan_cache.h"

namespace kestrix::runtime::dynamic_mask {

// The identity of a GSS: its root node's address (stable while a handle to
// the graph is held). Two roots are "the same GSS" when these are equal.
inline const void* gss_identity(const Gss& g) { return static_cast<const void*>(g.root().get()); }

// (mask state, source state, terminal): reading from the mask state, the
// walk must not complete `terminal` next. The mask state is the walk
// tokenizer's state the root reads from; the source state the lexer state
// the parser recorded the obligation with.
using PendingTerminalTriple = std::array<std::uint32_t, 3>;
// Sorted ascending, without duplicates, never empty (absent instead).
using PendingTerminalTriples = std::shared_ptr<const std::vector<PendingTerminalTriple>>;

struct DynamicBranch {
  // The lexer state the branch starts in (the seeding always sets it).
  std::optional<std::uint32_t> exact;
  // The one terminal whose completion from here lands on a state an initial
  // branch already covers; the walk may skip that completion.
  std::optional<std::uint32_t> first_match;
  // Parser stacks with every accumulator empty (what they carried is in
  // `memories`).
  PlainGss gss;
  // Shared by every branch on the same GSS object; absent when the memo is
  // switched off.
  RootAdmissionMemoRef admission_memo;
  PendingTerminalTriples memories;
  // Configuration id in the scan cache's id space (interned or raw-tagged;
  // a plain lexer state when the walk tokenizer is epsilon-free).
  std::uint32_t config = 0;
  // `config` was narrowed by an exact parser admission.
  bool filtered = false;
  // `filtered`, and every terminal the start can match now or later is
  // admitted: the narrowing removed nothing the parser would take.
  bool transparent = false;
};

using DynamicBranches = absl::InlinedVector<DynamicBranch, 4>;

// What a seeded walk starts from. The scan cache is created here and must
// not move once a transition table refers to it: keep the seed in place.
struct DynamicWalkSeed {
  std::unique_ptr<DynamicNfaScanCache> scan;
  DynamicBranches branches;
};

// The tokenizer the walk steps: the vocabulary's determinised mask tokenizer,
// else its mask tokenizer, else the constraint's own.
std::shared_ptr<const lexer::Tokenizer> walk_tokenizer_for(const Constraint& constraint,
                                                           const DynamicMaskVocab& vocab);

// The walk tokenizer's state that stands for lexer state `state`: the mask
// projection, then the determinised layer's state for it when it has one.
std::uint32_t projected_walk_state(const DynamicMaskVocab& vocab, std::uint32_t state);

// The triples of an accumulator read from lexer states that the walk reads
// through `projected_walk_state`: absent when it holds no pair.
PendingTerminalTriples pending_triples_for(const glr::accumulator::TerminalsDisallowed& acc,
                                           const DynamicMaskVocab& vocab);

// Seeds the walk of `state` over `vocab`. `profile` prints the per-seed
// lines. Errors come from the scan cache (configuration interning).
base::Result<DynamicWalkSeed> seed_dynamic_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                bool profile);

}  // namespace kestrix::runtime::dynamic_mask
