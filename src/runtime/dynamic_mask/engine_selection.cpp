// Walk engine selection.
//
// What it decides: a state without roots needs no walk (its mask is the
// special-token finish over zeros); roots carrying pending terminal triples
// are walked one at a time, after settling up front the tokens their triples
// block, unless they qualify for one joint walk; everything else goes to one
// engine in one walk.
//
// Engines, in the order they are tried: the scalar dispatch, the dense walk
// over flat lexer tables (tries of parent depth at most 254; passed over
// only while the configuration master may give a verdict and the dense
// walk's own one-root master is switched off), the generic walk over flat
// tables, and the generic walk over lexer configurations.
// The configuration walk accepts every tokenizer and takes everything else.
//
// Cost: one walk, or one walk per guarded root plus one blocked-mask analysis
// per distinct set of triples (cached in the vocabulary). Per-root walks hand
// later roots the tokens already settled once those cover a quarter of the
// output, for the engines that can skip them.
//
// Tricky: a per-root walk strips the root's triples only because the blocked
// mask then removes exactly the tokens those triples would have killed in
// the walk: a remembered terminal keeps stepping through later resets, so a
// token that matches it again anywhere is dead on every branch of the root.
#include "runtime/dynamic_mask/engine_selection.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_walk_table.h"
#include "runtime/dynamic_mask/full_walk.h"
#include "runtime/dynamic_mask/full_walk_dense/scalar_dispatch.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/initial_prune_guard.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "runtime/dynamic_mask/parser_admission.h"
#include "runtime/dynamic_mask/switches.h"
#include "runtime/dynamic_mask/walk_instances.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

std::size_t count_bits(std::span<const std::uint32_t> words) {
  std::size_t n = 0;
  for (std::uint32_t w : words) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

std::string triples_debug(const PendingTerminalTriples& memories) {
  if (!memories) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < memories->size(); ++i) {
    const auto& [m, s, t] = (*memories)[i];
    out += fmt::format("{}({}, {}, {})", i ? ", " : "", m, s, t);
  }
  return out + "])";
}

template <bool ONE_ROOT, bool DEFER_FINALIZER>
base::Result<bool> run_config_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                   const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                   FullWalkConfigTransitions& table, std::span<std::uint32_t> out) {
  return try_full_walk_mask_with_table<FullWalkConfigTransitions, ONE_ROOT, DEFER_FINALIZER>(
      state, vocab, trie, std::span<const DynamicBranch>(branches.data(), branches.size()), out, table);
}

std::atomic<WalkEngineRoute> g_route{WalkEngineRoute::Automatic};

// The generic walk over a flat table, in the form the deferred-finalizer
// switch picks at this call.
template <class T, bool ONE_ROOT>
base::Result<bool> try_full_walk_mask_with_table_dispatch(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                          const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                                          std::span<std::uint32_t> out, T& table) {
  const std::span<const DynamicBranch> seeds(branches.data(), branches.size());
  if (switches::direct_residual_defer_finalizer()) {
    return try_full_walk_mask_with_table<T, ONE_ROOT, true>(state, vocab, trie, seeds, out, table);
  }
  return try_full_walk_mask_with_table<T, ONE_ROOT, false>(state, vocab, trie, seeds, out, table);
}

// Whether every state a flat walk starts from is a row of the table: the
// roots, the reset state and the states of the roots' pending triples. The
// rows were built for the walk tokenizer, so this holds by construction; a
// request where it does not is walked over configurations rather than
// read out of bounds.
template <class T>
bool flat_walk_fits(const T& table, const DynamicMaskVocab& vocab, const DynamicBranches& branches) {
  const std::uint32_t n = table.num_states();
  if (full_walk_flat_root_state(vocab) >= n) return false;
  for (const DynamicBranch& b : branches) {
    if (b.config >= n) return false;
    if (b.memories) {
      for (const auto& triple : *b.memories) {
        if (triple[0] >= n) return false;
      }
    }
  }
  return true;
}

// The generic walk over the vocabulary's flat rows, or none when the
// request has no flat rows that fit (the caller then walks configurations).
template <class E>
std::optional<base::Result<bool>> flat_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                            const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                            const DynamicNfaScanCache& scan,
                                            const FastTokenizerTransitions::FlatN<E>& rows,
                                            std::span<std::uint32_t> out) {
  std::optional<FullWalkFlat<E>> table = FullWalkFlat<E>::make(rows, scan.tokenizer(), vocab);
  if (!table || !flat_walk_fits(*table, vocab, branches)) return std::nullopt;
  const WalkEngine engine = sizeof(E) == 2 ? WalkEngine::Flat16 : WalkEngine::Flat32;
  ++walk_engine_counts().walks[static_cast<std::size_t>(engine)][branches.size() == 1 ? 1 : 0];
  if (branches.size() == 1) {
    return try_full_walk_mask_with_table_dispatch<FullWalkFlat<E>, true>(state, vocab, trie, branches, out, *table);
  }
  return try_full_walk_mask_with_table_dispatch<FullWalkFlat<E>, false>(state, vocab, trie, branches, out, *table);
}

// The configuration walk, the engine of last resort.
base::Result<bool> config_walk(const ConstraintState& state, const DynamicMaskVocab& vocab, const DynamicMaskTrie& trie,
                               const DynamicBranches& branches, DynamicNfaScanCache& scan,
                               std::span<std::uint32_t> out) {
  const std::uint32_t max_len = trie.nodes.empty() ? 0 : trie.nodes[0].subtree_max_byte_len;
  FullWalkConfigTransitions table(scan, max_len, state.generation);
  const bool one_root = branches.size() == 1;
  ++walk_engine_counts().walks[static_cast<std::size_t>(WalkEngine::Config)][one_root ? 1 : 0];
  const bool defer = switches::direct_residual_defer_finalizer();
  base::Result<bool> walked =
      one_root ? (defer ? run_config_walk<true, true>(state, vocab, trie, branches, table, out)
                        : run_config_walk<true, false>(state, vocab, trie, branches, table, out))
               : (defer ? run_config_walk<false, true>(state, vocab, trie, branches, table, out)
                        : run_config_walk<false, false>(state, vocab, trie, branches, table, out));
  if (!walked.ok()) return walked;
  if (auto error = table.finish()) return base::err(*error);
  return walked;
}

base::Result<bool> per_root_guarded_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                         const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                         DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                         std::optional<std::span<const std::uint32_t>> known) {
  const std::size_t n = out.size();
  const bool acceleration = switches::full_walk_acceleration();
  std::vector<std::uint32_t> accumulated(n, 0);
  std::vector<std::uint32_t> root_out(n, 0);
  std::vector<std::uint32_t> known_words;
  if (acceleration) known_words.assign(n, 0);

  const auto diag_generation = switches::diag_guarded_root_generation();
  const bool diag = diag_generation && *diag_generation == state.generation;
  if (diag) {
    for (std::size_t i = 0; i < branches.size(); ++i) {
      const DynamicBranch& b = branches[i];
      base::DiagLine(base::diag_prefix::kProfile, "guarded_root")
          .kv("generation", state.generation)
          .kv("index", i)
          .kv("config", b.config)
          .kv("exact", b.exact ? fmt::format("Some({})", *b.exact) : std::string("None"))
          .kv("gss", reinterpret_cast<std::uintptr_t>(gss_identity(b.gss)))
          .kv("filtered", b.filtered)
          .kv("transparent", b.transparent)
          .kv("memories", triples_debug(b.memories))
          .to_stderr();
    }
  }

  for (std::size_t i = 0; i < branches.size(); ++i) {
    const DynamicBranch& branch = branches[i];
    std::fill(root_out.begin(), root_out.end(), 0);
    auto blocked = InitialPruneGuard{branch.memories}.blocked_output_mask_for_vocab(state.constraint(), vocab, n);
    if (!blocked.ok()) return base::err(blocked.error());
    const SharedU32& blocked_words = blocked.value();

    DynamicBranches one;
    one.push_back(branch);
    one.front().memories = nullptr;

    std::optional<std::span<const std::uint32_t>> inner_known = known;
    if (acceleration && !branch.transparent) {
      for (std::size_t w = 0; w < n; ++w) {
        std::uint32_t k = accumulated[w];
        if (blocked_words && w < blocked_words->size()) k |= (*blocked_words)[w];
        if (known && w < known->size()) k |= (*known)[w];
        known_words[w] = k;
      }
      inner_known = count_bits(known_words) >= n * 8 ? std::optional<std::span<const std::uint32_t>>(known_words)
                                                     : std::nullopt;
    }
    auto walked = try_full_walk_mask_in_output_scope(state, vocab, trie, one, scan, root_out, inner_known);
    if (!walked.ok()) return walked;
    if (!walked.value()) return false;
    if (blocked_words) {
      const std::size_t m = std::min(n, blocked_words->size());
      for (std::size_t w = 0; w < m; ++w) root_out[w] &= ~(*blocked_words)[w];
    }
    if (diag) {
      std::size_t fresh = 0;
      for (std::size_t w = 0; w < n; ++w) fresh += static_cast<std::size_t>(std::popcount(root_out[w] & ~accumulated[w]));
      base::DiagLine(base::diag_prefix::kProfile, "guarded_root_output")
          .kv("generation", state.generation)
          .kv("index", i)
          .kv("allowed", count_bits(root_out))
          .kv("previous", count_bits(accumulated))
          .kv("new", fresh)
          .to_stderr();
    }
    for (std::size_t w = 0; w < n; ++w) accumulated[w] |= root_out[w];
  }
  std::copy(accumulated.begin(), accumulated.end(), out.begin());
  return true;
}

// Whether the configuration master may give a verdict where the dense
// walk's would not: one exact root without memories, the master slices
// prepared, and some terminal whose bytes cover the non-empty safe-string
// or whitespace slice (the master's first condition), with the dense walk's
// one-root master switched off. The generic walks then go first: inside
// strings their verdict skips most of the trie, which the dense walk would
// enter byte by byte. With its own master the dense walk is the faster one
// there too (JSON through the public entry, measured in
// bench/dynamic_mask_bench).
bool config_master_may_apply(const DynamicMaskVocab& vocab, const DynamicBranches& branches,
                             const DynamicNfaScanCache& scan) {
  if (!switches::disable_generic_master_proof()) return false;
  if (switches::disable_config_master() || vocab.grammar_quotiented) return false;
  if (branches.size() != 1 || branches[0].memories || !branches[0].exact) return false;
  const DynamicMaskSliceTrie* safe = master_slice(vocab, DynamicMaskSliceTrie::kSafeStringSlice);
  const DynamicMaskSliceTrie* space = master_slice(vocab, DynamicMaskSliceTrie::kWhitespaceSlice);
  if (!master_slice(vocab, DynamicMaskSliceTrie::kMasterSlice) || !safe || !space) return false;
  const auto& support = scan.tokenizer().dfa().group_id_to_u8set();
  const auto covers = [](const ds::U8Set& slice, const ds::U8Set& bytes) {
    return !slice.is_empty() && slice.is_subset_of(bytes);
  };
  return std::any_of(support.begin(), support.end(), [&](const ds::U8Set& bytes) {
    return covers(safe->slice_token_bytes, bytes) || covers(space->slice_token_bytes, bytes);
  });
}

}  // namespace

void set_walk_engine_route(WalkEngineRoute route) { g_route.store(route, std::memory_order_relaxed); }
WalkEngineRoute walk_engine_route() { return g_route.load(std::memory_order_relaxed); }

WalkEngineCounts& walk_engine_counts() {
  thread_local WalkEngineCounts counts;
  return counts;
}

bool joint_initial_guard_walk_enabled(const DynamicBranches& branches, std::uint32_t s) {
  if (branches.size() < 2 || branches.size() > 8) return false;
  if (!switches::full_walk_acceleration()) return false;
  for (const DynamicBranch& b : branches) {
    if (b.transparent) return false;
    if (b.memories) {
      if (b.exact == s) return false;
    } else if (b.exact && *b.exact != s) {
      return false;
    }
  }
  return true;
}

base::Result<bool> try_full_walk_mask_in_output_scope(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                      const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                                      DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                                      std::optional<std::span<const std::uint32_t>> known) {
  if (branches.empty()) {
    std::fill(out.begin(), out.end(), 0);
    special_token_finish(state, out);
    return true;
  }
  const bool guarded = std::any_of(branches.begin(), branches.end(), [](const DynamicBranch& b) { return b.memories != nullptr; });
  if (guarded && !joint_initial_guard_walk_enabled(branches, 0)) {
    return per_root_guarded_walk(state, vocab, trie, branches, scan, out, known);
  }
  // Scalar dispatch: tried first when not switched off, for walk
  // tokenizers with epsilon transitions and a scalar deterministic dispatch
  // (the dense walk over a table of sets of the dispatch roots); a decline
  // falls through. Flat tables: an epsilon-free walk tokenizer with Flat16
  // or Flat32 fast transitions takes the dense walk when the trie's parent
  // depth is at most 254, else the generic walk over the flat table; their
  // answer is final. Both dense engines are passed over while only the
  // configuration master may give a verdict.
  const WalkEngineRoute route = g_route.load(std::memory_order_relaxed);
  const bool dense = route == WalkEngineRoute::DenseWalk ||
                     (route == WalkEngineRoute::Automatic && !config_master_may_apply(vocab, branches, scan));
  if (dense && !scan.epsilon_free() && !switches::disable_scalar_dispatch_full_walk() &&
      trie.full_walk_max_parent_depth <= full_walk_dense::kMaxParentDepth &&
      scan.tokenizer().has_scalar_deterministic_dispatch()) {
    auto walked = full_walk_dense::try_scalar_dispatch(state, vocab, trie, branches, scan, out, known);
    if (!walked.ok() || walked.value()) return walked;
  }
  if (dense) {
    if (auto walked = full_walk_dense::try_dense_flat_walk(state, vocab, trie, branches, scan, out)) {
      return std::move(*walked);
    }
  }
  if (route != WalkEngineRoute::ConfigWalk && scan.epsilon_free() && vocab.mask_tokenizer_fast_transitions) {
    const auto& form = vocab.mask_tokenizer_fast_transitions->form();
    std::optional<base::Result<bool>> walked;
    if (const auto* f16 = std::get_if<FastTokenizerTransitions::Flat16>(&form)) {
      walked = flat_walk<std::uint16_t>(state, vocab, trie, branches, scan, *f16, out);
    } else if (const auto* f32 = std::get_if<FastTokenizerTransitions::Flat32>(&form)) {
      walked = flat_walk<std::uint32_t>(state, vocab, trie, branches, scan, *f32, out);
    }
    if (walked) return std::move(*walked);
  }
  return config_walk(state, vocab, trie, branches, scan, out);
}

}  // namespace kestrix::runtime::dynamic_mask
