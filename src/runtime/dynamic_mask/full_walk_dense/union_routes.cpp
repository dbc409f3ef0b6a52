#include "runtime/dynamic_mask/full_walk_dense/union_routes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/scalar_dispatch.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace {

// 0: default (on), 1: off, 2: on.
std::atomic<int> g_lazy_route{0};

base::DiagLine profile_line(const char* event) { return base::DiagLine(base::diag_prefix::kProfile, event); }

// The one root branch standing for all of `roots` at table state `s`: the
// first branch's parser stacks and admission memo, nothing else.
DynamicBranches union_root(const DynamicBranches& roots, std::uint32_t s) {
  DynamicBranch b;
  b.gss = roots.front().gss;
  b.admission_memo = roots.front().admission_memo;
  b.config = s;
  DynamicBranches out;
  out.push_back(std::move(b));
  return out;
}

std::span<const DynamicBranch> as_span(const DynamicBranches& b) { return {b.data(), b.size()}; }

base::Result<bool> walk_subset(const ConstraintState& state, const DynamicMaskVocab& vocab, const DynamicMaskTrie& trie,
                               const DynamicBranches& roots, std::span<std::uint32_t> words,
                               const FastTokenizerTransitions::Flat16& flat, const lexer::Tokenizer& tok,
                               std::shared_ptr<const DynamicDenseSubset16> table, std::uint32_t root,
                               std::uint32_t initial) {
  const std::optional<FullWalkCachedSubset16> view = FullWalkCachedSubset16::make(flat, tok, std::move(table));
  if (!view) return false;
  ++union_route_counts().subset_walks;
  const DynamicBranches one = union_root(roots, root);
  return try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkCachedSubset16, true>(
      state, vocab, trie, as_span(one), words, *view, initial);
}

// Clears the lazy-union cache after a walk that set the invalid flag; the
// table (and its lock) must be gone.
void clear_after_invalid(const DynamicMaskVocab& vocab) {
  std::unique_lock<std::mutex> lock = vocab.lock_lazy_union_cache();
  FullWalkLazyUnion::clear_cache(vocab.lazy_union_cache->value);
  ++union_route_counts().invalid_walks;
}

}  // namespace

UnionRouteCounts& union_route_counts() {
  thread_local UnionRouteCounts counts;
  return counts;
}

void set_lazy_union_route_override(std::optional<bool> enabled) {
  g_lazy_route.store(enabled ? (*enabled ? 2 : 1) : 0, std::memory_order_relaxed);
}
bool lazy_union_route_enabled() { return g_lazy_route.load(std::memory_order_relaxed) != 1; }

std::optional<base::Result<bool>> try_flat16_union_route(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                         const DynamicMaskTrie& trie, const DynamicBranches& roots,
                                                         DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                                         const FastTokenizerTransitions::Flat16& flat,
                                                         std::uint32_t initial) {
  if (!scan.subset_union_mode || roots.size() < 2 || !flat.transitions) return std::nullopt;
  for (const DynamicBranch& b : roots) {
    if (b.memories || !b.gss.root().same_as(roots.front().gss.root())) return std::nullopt;
  }
  const lexer::Tokenizer& tok = scan.tokenizer();
  std::vector<std::uint32_t> list;
  for (const DynamicBranch& b : roots) list.push_back(b.config);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());

  // A table that interned exactly this set, whatever it was built for.
  if (const auto found = vocab.cached_dense_subset16_state_for_subset(list)) {
    return walk_subset(state, vocab, trie, roots, words, flat, tok, found->first, found->second, initial);
  }

  if (list.size() >= 2 && list.size() <= 4 && lazy_union_route_enabled() && vocab.lazy_union_cache) {
    std::optional<std::unique_lock<std::mutex>> lock = vocab.try_lock_lazy_union_cache();
    if (!lock) {
      ++union_route_counts().busy;
      return std::nullopt;  // the plain walk over the branches
    }
    std::uint8_t invalid = 0;
    std::optional<base::Result<bool>> walked;
    {
      LazyUnionPhysical physical;
      physical.flat16 = *flat.transitions;
      if (flat.finalizer_code) physical.finalizer_code = *flat.finalizer_code;
      if (flat.single_finalizer_continues) physical.continues = *flat.single_finalizer_continues;
      FullWalkLazyUnion::Options options;
      options.use_pair_memo = &tok != state.constraint().tokenizer.get();
      auto made = FullWalkLazyUnion::make(tok, physical, vocab, std::move(*lock), list, invalid, options);
      if (made) {
        ++union_route_counts().lazy_walks;
        const DynamicBranches one = union_root(roots, made->second);
        walked = try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkLazyUnion, true>(
            state, vocab, trie, as_span(one), words, made->first, initial);
      }
    }  // the table and its lock end here
    if (invalid) clear_after_invalid(vocab);
    if (walked) {
      // A walk that met an invalid union or a full cache is redone over
      // the plain table.
      if (invalid) return std::nullopt;
      return walked;
    }
    // No table for these roots: the subset table below.
  }

  // The subset table of this root set, built once per vocabulary.
  std::shared_ptr<const DynamicDenseSubset16> table = vocab.cached_dense_subset16(list);
  if (!table) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t depth = trie.nodes.empty() ? 0 : trie.nodes[0].subtree_max_byte_len;
    std::optional<DynamicDenseSubset16> built = build_dense_subset16(tok, *flat.transitions, list, depth);
    if (dynamic_mask_profile_enabled(state.generation)) {
      profile_line("dense_subset16_build")
          .kv("roots", list.size())
          .kv("rows", built ? built->rows.size() : 0)
          .ms("elapsed_ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count())
          .to_stderr();
    }
    if (!built) return std::nullopt;
    ++union_route_counts().subset_builds;
    table = vocab.cache_dense_subset16(list, std::move(*built));
  }
  return walk_subset(state, vocab, trie, roots, words, flat, tok, table, table->root_state, initial);
}

base::Result<bool> scalar_dispatch_lazy_route(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                              const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                              DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                              std::span<const std::uint32_t> dispatch_roots, bool profile,
                                              std::optional<std::span<const std::uint32_t>> scope) {
  if (!vocab.lazy_union_cache) return false;
  const lexer::Tokenizer& tok = scan.tokenizer();
  LazyUnionPhysical physical;
  if (vocab.mask_tokenizer_fast_transitions) {
    const auto& form = vocab.mask_tokenizer_fast_transitions->form();
    if (const auto* f16 = std::get_if<FastTokenizerTransitions::Flat16>(&form)) {
      if (f16->transitions) physical.flat16 = *f16->transitions;
      if (f16->finalizer_code) physical.finalizer_code = *f16->finalizer_code;
      if (f16->single_finalizer_continues) physical.continues = *f16->single_finalizer_continues;
    } else if (const auto* f32 = std::get_if<FastTokenizerTransitions::Flat32>(&form)) {
      if (f32->transitions) physical.flat32 = *f32->transitions;
      if (f32->finalizer_code) physical.finalizer_code = *f32->finalizer_code;
      if (f32->single_finalizer_continues) physical.continues = *f32->single_finalizer_continues;
    }
  }
  // The restart state's physical states, read before the lock is taken
  // (the scan cache has its own locking).
  auto start = scan.config_for_raw_start(vocab.mask_runtime_state());
  if (!start.ok()) return base::err(std::move(start).error());
  auto start_states = dispatch_table_states(scan, start.value());
  if (!start_states.ok()) return base::err(std::move(start_states).error());
  if (!start_states.value() || start_states.value()->empty()) return false;
  std::vector<PhysicalStates> branch_states;
  for (const DynamicBranch& b : branches) {
    auto states = dispatch_table_states(scan, b.config);
    if (!states.ok()) return base::err(std::move(states).error());
    if (!states.value()) return false;
    branch_states.push_back(std::move(*states.value()));
  }

  std::optional<std::unique_lock<std::mutex>> lock = vocab.try_lock_lazy_union_cache();
  if (!lock) {
    ++union_route_counts().busy;
    if (profile) profile_line("scalar_dispatch").kv("cache", "lazy_busy").to_stderr();
    return false;
  }
  std::uint8_t invalid = 0;
  std::vector<std::uint32_t> out(words.size(), 0);
  base::Result<bool> walked = false;
  {
    FullWalkLazyUnion::Options options;
    options.use_pair_memo = &tok != state.constraint().tokenizer.get();
    auto made = FullWalkLazyUnion::make(tok, physical, vocab, std::move(*lock), dispatch_roots, invalid, options);
    if (made) {
      const FullWalkLazyUnion& table = made->first;
      const PhysicalStates& ss = *start_states.value();
      const std::optional<std::uint32_t> restart =
          table.intern_states(std::span<const std::uint32_t>(ss.data(), ss.size()));
      DynamicBranches rewritten;
      bool missing = !restart;
      for (std::size_t i = 0; i < branches.size() && !missing; ++i) {
        const PhysicalStates& s = branch_states[i];
        if (s.empty()) continue;
        const auto id = table.intern_states(std::span<const std::uint32_t>(s.data(), s.size()));
        if (!id) {
          missing = true;
          break;
        }
        DynamicBranch copy = branches[i];
        copy.config = *id;
        rewritten.push_back(std::move(copy));
      }
      if (!missing && !rewritten.empty()) {
        ++union_route_counts().lazy_walks;
        ++walk_engine_counts().walks[static_cast<std::size_t>(WalkEngine::ScalarDispatch)][rewritten.size() == 1 ? 1 : 0];
        const std::span<const DynamicBranch> r(rewritten.data(), rewritten.size());
        walked = rewritten.size() == 1
                     ? try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkLazyUnion, true>(
                           state, vocab, trie, r, out, table, *restart, scope)
                     : try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkLazyUnion, false>(
                           state, vocab, trie, r, out, table, *restart, scope);
      }
    }
  }  // the table and its lock end here
  if (invalid) {
    clear_after_invalid(vocab);
    if (profile) profile_line("scalar_dispatch").kv("cache", "lazy_invalid").to_stderr();
    return false;
  }
  if (!walked.ok() || !walked.value()) return walked;
  if (profile) profile_line("scalar_dispatch").kv("cache", "lazy_walk_success").to_stderr();
  std::copy(out.begin(), out.end(), words.begin());
  return true;
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
