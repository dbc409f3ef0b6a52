#include "runtime/dynamic_mask/full_walk_dense/scalar_dispatch.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/full_walk_dense/union_routes.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/initial_prune_guard.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

base::Result<std::optional<PhysicalStates>> dispatch_table_states(const DynamicNfaScanCache& scan,
                                                                 std::uint32_t config) {
  PhysicalStates ps;
  if (auto r = scan.physical_states_for_config(config, ps); !r.ok()) return base::err(r.error());
  const lexer::Tokenizer& tok = scan.tokenizer();
  const std::uint32_t n = tok.num_states();
  PhysicalStates kept;
  for (const std::uint32_t s : ps) {
    if (s >= n) return std::optional<PhysicalStates>();
    if (!tok.state_has_epsilon_transitions(s)) kept.push_back(s);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return std::optional<PhysicalStates>(std::move(kept));
}

namespace {

base::DiagLine profile_line(const char* event) { return base::DiagLine(base::diag_prefix::kProfile, event); }

base::Result<std::optional<PhysicalStates>> table_states(const DynamicNfaScanCache& scan, std::uint32_t config) {
  return dispatch_table_states(scan, config);
}

base::Result<bool> factored(const ConstraintState& state, const DynamicMaskVocab& vocab, const DynamicMaskTrie& trie,
                            const DynamicBranches& branches, DynamicNfaScanCache& scan,
                            std::span<std::uint32_t> words, bool profile,
                            std::optional<std::span<const std::uint32_t>> scope) {
  const std::size_t n = words.size();
  std::vector<std::uint32_t> united(n, 0), scratch(n, 0);
  for (const DynamicBranch& branch : branches) {
    std::fill(scratch.begin(), scratch.end(), 0);
    auto blocked = InitialPruneGuard{branch.memories}.blocked_output_mask_for_vocab(state.constraint(), vocab, n);
    if (!blocked.ok()) return base::err(blocked.error());
    DynamicBranches one;
    one.push_back(branch);
    one.front().memories = nullptr;
    auto walked = try_scalar_dispatch(state, vocab, trie, one, scan, scratch, scope);
    if (!walked.ok() || !walked.value()) return walked;
    if (const SharedU32& b = blocked.value()) {
      const std::size_t m = std::min(n, b->size());
      for (std::size_t w = 0; w < m; ++w) scratch[w] &= ~(*b)[w];
    }
    for (std::size_t w = 0; w < n; ++w) united[w] |= scratch[w];
  }
  if (profile) profile_line("scalar_dispatch").kv("factored_pending_roots", branches.size()).to_stderr();
  std::copy(united.begin(), united.end(), words.begin());
  return true;
}

}  // namespace

base::Result<bool> try_scalar_dispatch(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                       const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                       std::optional<std::span<const std::uint32_t>> scope) {
  const lexer::Tokenizer& tok = scan.tokenizer();
  if (branches.empty() || trie.full_walk_max_parent_depth > kMaxParentDepth) return false;
  if (!tok.has_scalar_deterministic_dispatch()) return false;
  const bool profile = dynamic_mask_profile_enabled(state.generation);
  if (std::any_of(branches.begin(), branches.end(), [](const DynamicBranch& b) { return b.memories != nullptr; })) {
    return factored(state, vocab, trie, branches, scan, words, profile, scope);
  }
  const auto roots = tok.sorted_deterministic_dispatch_roots();
  if (!roots || roots->empty()) return false;
  const FastTokenizerTransitions::Flat16* f16 =
      vocab.mask_tokenizer_fast_transitions
          ? std::get_if<FastTokenizerTransitions::Flat16>(&vocab.mask_tokenizer_fast_transitions->form())
          : nullptr;
  if (f16 && !f16->transitions) f16 = nullptr;

  // A subset table for exactly the dispatch roots, when some walk stored
  // one; otherwise the lazy-union table interns what this walk meets.
  std::shared_ptr<const DynamicDenseSubset16> table = f16 ? vocab.cached_dense_subset16(*roots) : nullptr;
  if (table) {
    if (profile) {
      profile_line("scalar_dispatch").kv("cache", "hit").kv("roots", roots->size()).kv("rows", table->rows.size()).to_stderr();
    }
  } else if (lazy_union_route_enabled()) {
    return scalar_dispatch_lazy_route(state, vocab, trie, branches, scan, words,
                                      std::span<const std::uint32_t>(roots->data(), roots->size()), profile, scope);
  } else {
    // The lazy route switched off (tests, benchmarks): build the subset
    // table once for the vocabulary.
    if (!f16) return false;
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t depth = trie.nodes.empty() ? 0 : trie.nodes[0].subtree_max_byte_len;
    std::optional<DynamicDenseSubset16> built =
        build_dense_subset16(tok, std::span<const std::uint16_t>(*f16->transitions), *roots, depth);
    if (!built) {
      if (profile) profile_line("scalar_dispatch").kv("cache", "build_failed").kv("roots", roots->size()).to_stderr();
      return false;
    }
    table = vocab.cache_dense_subset16(std::vector<std::uint32_t>(roots->begin(), roots->end()), std::move(*built));
    if (profile) {
      profile_line("scalar_dispatch")
          .kv("cache", "build")
          .kv("roots", roots->size())
          .kv("rows", table->rows.size())
          .ms("elapsed_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count())
          .to_stderr();
    }
  }
  const std::optional<FullWalkCachedSubset16> view = FullWalkCachedSubset16::make(*f16, tok, table);
  if (!view) return false;

  // The restart state: the mask runtime's start, through its closure.
  auto start = scan.config_for_raw_start(vocab.mask_runtime_state());
  if (!start.ok()) return base::err(std::move(start).error());
  auto start_states = table_states(scan, start.value());
  if (!start_states.ok()) return base::err(std::move(start_states).error());
  if (!start_states.value()) return false;
  const std::optional<std::uint32_t> restart = dense_subset16_state_for(*table, *start_states.value());
  if (!restart) return false;

  DynamicBranches rewritten;
  for (const DynamicBranch& b : branches) {
    auto states = table_states(scan, b.config);
    if (!states.ok()) return base::err(std::move(states).error());
    if (!states.value()) return false;
    if (states.value()->empty()) continue;
    const std::optional<std::uint32_t> s = dense_subset16_state_for(*table, *states.value());
    if (!s) {
      if (profile) fmt::print(stderr, "[kestrix/profile][scalar_dispatch] missing_root_subset size={}\n", states.value()->size());
      return false;
    }
    DynamicBranch copy = b;
    copy.config = *s;
    rewritten.push_back(std::move(copy));
  }
  if (rewritten.empty()) return false;

  std::vector<std::uint32_t> out(words.size(), 0);
  const std::span<const DynamicBranch> r(rewritten.data(), rewritten.size());
  ++walk_engine_counts().walks[static_cast<std::size_t>(WalkEngine::ScalarDispatch)][rewritten.size() == 1 ? 1 : 0];
  base::Result<bool> walked =
      rewritten.size() == 1
          ? try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkCachedSubset16, true>(
                state, vocab, trie, r, out, *view, *restart, scope)
          : try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkCachedSubset16, false>(
                state, vocab, trie, r, out, *view, *restart, scope);
  if (!walked.ok()) return walked;
  if (!walked.value()) {
    if (profile) fmt::print(stderr, "[kestrix/profile][scalar_dispatch] walk_declined\n");
    return false;
  }
  if (profile) profile_line("scalar_dispatch").kv("walk", "success").to_stderr();
  std::copy(out.begin(), out.end(), words.begin());
  return true;
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
