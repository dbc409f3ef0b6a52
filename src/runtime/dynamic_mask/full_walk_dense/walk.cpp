// The dense walk's settings, output start, finishing lines, its flat-table
// instances and the dispatch into them.
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/full_walk_dense/union_routes.h"

#include <mutex>

#include "kestrix/base/env.h"
#include "runtime/dynamic_mask/engine_selection.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace {

std::mutex g_overrides_mutex;
std::optional<DenseWalkOverrides> g_overrides;

DenseWalkSettings environment_settings() {
  static const DenseWalkSettings settings = [] {
    DenseWalkSettings s;
    s.guarded_pairs = !base::env_present("KESTRIX_DISABLE_GUARDED_BOUND_CONTINUATION");
    s.single_byte_root_walk = !switches::disable_single_byte_root_walk();
    s.force_positive = base::env_present("KESTRIX_EXPERIMENT_FORCE_POSITIVE_REBUILD");
    s.singleton_positive = !base::env_present("KESTRIX_DISABLE_SINGLETON_POSITIVE_REBUILD");
    s.effective_singleton_positive = !base::env_present("KESTRIX_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD");
    s.acceleration = switches::full_walk_acceleration();
    s.live_branch_witness = !base::env_switch("KESTRIX_DISABLE_LIVE_BRANCH_WITNESS", false);
    s.cache = DenseParserCacheSettings::from_environment();
    return s;
  }();
  return settings;
}

}  // namespace

DenseWalkSettings DenseWalkSettings::from_environment() { return environment_settings(); }

void set_dense_walk_overrides(std::optional<DenseWalkOverrides> overrides) {
  std::lock_guard<std::mutex> lock(g_overrides_mutex);
  g_overrides = std::move(overrides);
}

std::optional<DenseWalkOverrides> dense_walk_overrides() {
  std::lock_guard<std::mutex> lock(g_overrides_mutex);
  return g_overrides;
}

DenseWalkSettings dense_walk_settings() {
  DenseWalkSettings s = environment_settings();
  if (const auto o = dense_walk_overrides()) {
    if (o->compact_rows) s.cache.compact_rows = *o->compact_rows;
    if (o->compact_above) s.cache.compact_above = *o->compact_above;
    if (o->guarded_pairs) s.guarded_pairs = *o->guarded_pairs;
    if (o->acceleration) s.acceleration = *o->acceleration;
    if (o->live_branch_witness) s.live_branch_witness = *o->live_branch_witness;
  }
  return s;
}

ScopeCounters& dense_scope_counts() {
  thread_local ScopeCounters counts;
  return counts;
}

DenseAccelerationCounts& dense_acceleration_counts() {
  thread_local DenseAccelerationCounts counts;
  return counts;
}

std::optional<std::uint64_t> parse_kernel_generation(std::string_view text) { return parse_plain_u64(text); }

std::optional<std::uint64_t> kernel_profile_generation() {
  const std::optional<std::string> v = base::env_get("KESTRIX_PROFILE_DYNAMIC_KERNEL_GENERATION");
  if (!v) return std::nullopt;
  return parse_kernel_generation(*v);
}

DenseWalkReport& last_dense_walk_report() {
  thread_local DenseWalkReport report;
  return report;
}

namespace walk_detail {

namespace {

std::string bracketed(const ds::BitSet& set) {
  std::string out = "[";
  bool first = true;
  for (const auto x : set.iter()) {
    out += fmt::format("{}{}", first ? "" : ", ", x);
    first = false;
  }
  return out + "]";
}

}  // namespace

void observe_roots(const ConstraintState& state, std::span<const DynamicBranch> roots, FullWalkParserCache& cache,
                   const lexer::Tokenizer& tok) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::uint32_t lexer = roots[i].config;
    if (lexer >= tok.num_states()) {
      base::DiagLine(base::diag_prefix::kProfile, "root_lexer_observation")
          .kv("generation", state.generation)
          .kv("root", i)
          .kv("lexer", lexer)
          .kv("subset_extension", true)
          .to_stderr();
    } else {
      base::DiagLine(base::diag_prefix::kProfile, "root_lexer_observation")
          .kv("generation", state.generation)
          .kv("root", i)
          .kv("lexer", lexer)
          .kv("matched", bracketed(tok.matched_terminal_bitset(lexer)))
          .kv("futures", bracketed(tok.possible_future_terminals(lexer)))
          .to_stderr();
    }
    const ds::BitSet& admitted = cache.admitted(state.constraint(), cache.roots()[i]);
    base::DiagLine(base::diag_prefix::kProfile, "root_admitted_terminals")
        .kv("generation", state.generation)
        .kv("root", i)
        .kv("count", admitted.count_ones())
        .kv("ids", bracketed(admitted))
        .to_stderr();
  }
}

OutputMode choose_output_mode(const ConstraintState& state, const DynamicMaskVocab& vocab,
                              std::span<const DynamicBranch> roots, FullWalkParserCache& cache,
                              std::span<const std::optional<std::uint32_t>> root_sole,
                              const DenseWalkSettings& settings) {
  if (const auto o = dense_walk_overrides(); o && o->output_mode) return *o->output_mode;
  const Constraint& c = state.constraint();
  const bool ignore = c.ignore_terminal.has_value();
  bool guarded = false;
  for (const DynamicBranch& r : roots) guarded = guarded || r.memories != nullptr;

  // Every parser root admits the same one terminal: few tokens can follow,
  // so setting the accepted ones beats clearing the rest.
  bool singleton = false;
  if (settings.singleton_positive && !ignore && !guarded && !cache.roots().empty()) {
    std::optional<std::uint32_t> common;
    singleton = true;
    for (const std::uint32_t node : cache.roots()) {
      const ds::BitSet& a = cache.admitted(c, node);
      if (a.count_ones() != 1) {
        singleton = false;
        break;
      }
      std::uint32_t t = 0;
      for (const auto x : a.iter()) t = static_cast<std::uint32_t>(x);
      if (common && *common != t) {
        singleton = false;
        break;
      }
      common = t;
    }
  }
  // Every root's lexer state can only ever give one terminal, the same one,
  // and the parser takes it: the same reasoning per lexer state.
  bool effective = false;
  if (settings.effective_singleton_positive && !guarded && !roots.empty()) {
    std::optional<std::uint32_t> reference;
    effective = true;
    for (std::size_t i = 0; i < roots.size() && effective; ++i) {
      const std::optional<std::uint32_t> t = root_sole[i];
      const bool taken = t && ((c.ignore_terminal && *c.ignore_terminal == *t) ||
                               cache.admitted(c, cache.roots()[i]).contains(*t));
      effective = taken && (!reference || *reference == *t);
      if (t) reference = t;
    }
  }
  const bool force = settings.force_positive && !ignore && !guarded;
  const bool deferred_eligible = !force && !ignore && !guarded;
  if (force) return OutputMode::Positive;
  if (!vocab.grammar_quotiented && (singleton || effective)) return OutputMode::Positive;
  if ((vocab.grammar_quotiented || !(singleton || effective)) && deferred_eligible) return OutputMode::Deferred;
  if (singleton || effective) return OutputMode::Positive;
  return OutputMode::Negative;
}

void report_walk(const ConstraintState& state, const DynamicMaskTrie& trie, const FullWalkParserCache& cache,
                 const DenseOutput& out, const DenseWalkCounters& k, std::uint64_t memo_states, bool profile,
                 bool kernel, double setup_us, double walk_us, bool root_range) {
  const auto* direct = cache.direct_rows();
  std::uint64_t eager_rows = 0, eager_bytes = 0;
  for (const auto& row : cache.byte_rows()) {
    if (!row.empty()) {
      ++eager_rows;
      eager_bytes += row.size();
    }
  }
  const std::uint64_t compact_bytes = direct ? direct->row_count() * boundary_cache::kRowBytes + direct->promoted() : 0;
  DenseWalkReport& r = last_dense_walk_report();
  r.mode = out.mode();
  r.root_range = root_range;
  r.parser_nodes = cache.node_count();
  r.compact_rows = direct != nullptr;
  r.compact_row_bytes = compact_bytes;
  r.eager_row_bytes = eager_bytes;
  r.memo_states = memo_states;

  if (kernel) {
    base::DiagLine(base::diag_prefix::kProfile, "physical_boundary_direct")
        .kv("slots", direct ? 16 : 0)
        .kv("bytes", compact_bytes)
        .kv("adaptive_dense_rows", direct ? direct->dense_rows() : 0)
        .to_stderr();
    const std::uint64_t nodes = cache.node_count();
    const std::uint64_t per_node = cache.num_states();
    const std::uint64_t all_eager =
        per_node != 0 && nodes > UINT64_MAX / per_node ? UINT64_MAX : nodes * per_node;
    base::DiagLine(base::diag_prefix::kProfile, "physical_boundary_storage")
        .kv("nodes", nodes)
        .kv("allocated_rows", eager_rows)
        .kv("bytes", eager_bytes)
        .kv("eager_bytes", all_eager)
        .to_stderr();
    base::DiagLine(base::diag_prefix::kProfile, "full_walk_acceleration")
        .kv("generation", state.generation)
        .kv("enabled", dense_walk_settings().acceleration)
        .kv("memo_states", memo_states)
        .kv("memo_lookups", k.memo_lookups)
        .kv("memo_hits", k.memo_hits)
        .kv("outer_hits", k.outer_hits)
        .kv("identity_subtrees", k.identity_subtrees)
        .kv("identity_ops", k.identity_ops)
        .kv("identity_tokens", k.identity_tokens)
        .kv("canonical_hits", cache.canonical_hits())
        .to_stderr();
    base::DiagLine(base::diag_prefix::kProfile, "live_branch_witness")
        .kv("generation", state.generation)
        .kv("subtrees", k.witness_subtrees)
        .kv("rows", k.witness_rows)
        .to_stderr();
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_kernel_phases")
        .kv("generation", state.generation)
        .kv("setup_us", fmt::format("{:.1f}", setup_us))
        .kv("walk_us", fmt::format("{:.1f}", walk_us))
        .to_stderr();
    if (out.mode() == OutputMode::Deferred) {
      const DeferredCounters& d = out.deferred_counters();
      base::DiagLine(base::diag_prefix::kProfile, "dynamic_output_deferred")
          .kv("generation", state.generation)
          .kv("allowed_markers", out.accepted_markers())
          .kv("rejected_markers", out.rejected_markers())
          .kv("dead_subtrees", out.dropped_nodes())
          .kv("positive_mutations", d.positive_mutations)
          .kv("negative_mutations", d.negative_mutations)
          .kv("positive_work", d.positive_work)
          .kv("negative_work", d.negative_work)
          .to_stderr();
    }
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "full_walk_volume")
        .kv("generation", state.generation)
        .kv("ops", k.ops)
        .kv("byte_ops", k.byte_ops)
        .kv("token_endpoints", k.token_endpoints)
        .kv("finalizing_bytes", k.finalizing_bytes)
        .kv("direct_finalizers", k.direct_finalizers)
        .kv("scalar_lane_bytes", k.scalar_lane_bytes)
        .kv("two_distinct_lane_bytes", k.two_distinct_lane_bytes)
        .kv("two_same_lane_bytes", k.two_same_lane_bytes)
        .kv("multi_lane_bytes", k.multi_lane_bytes)
        .kv("multi_three_same_bytes", k.multi_three_same_bytes)
        .kv("multi_two_one_pending", k.multi_two_one_pending)
        .kv("boundary_calls", cache.boundary_calls)
        .kv("boundary_misses", cache.boundary_misses)
        .kv("parser_advance_calls", cache.parser_advance_calls)
        .kv("parser_advance_misses", cache.parser_advance_misses)
        .kv("inadmissible_finalizers", cache.inadmissible_finalizers)
        .kv("parser_nodes", cache.node_count())
        .kv("dead_tokens_cleared", k.dead_tokens_cleared)
        .kv("total_ops", trie.full_walk_ops.size())
        .kv("total_tokens", out.marker_count())
        .to_stderr();
  }
}

}  // namespace walk_detail

namespace {

// Whether every state the walk starts from is a row of the table.
template <class T>
bool dense_walk_fits(const T& table, std::uint32_t initial, const DynamicBranches& roots) {
  const std::uint32_t n = table.num_states();
  if (initial >= n) return false;
  for (const DynamicBranch& b : roots) {
    if (b.config >= n) return false;
    if (b.memories) {
      for (const auto& triple : *b.memories) {
        if (triple[0] >= n) return false;
      }
    }
  }
  return true;
}

template <class E>
std::optional<base::Result<bool>> walk_flat(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                            const DynamicMaskTrie& trie, const DynamicBranches& roots,
                                            DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                            const FastTokenizerTransitions::FlatN<E>& rows) {
  const std::optional<FullWalkFlat<E>> table = FullWalkFlat<E>::make(rows, scan.tokenizer());
  if (!table) return std::nullopt;
  auto initial = scan.config_for_raw_start(vocab.mask_runtime_state());
  if (!initial.ok()) return base::Result<bool>(base::err(std::move(initial).error()));
  if (!dense_walk_fits(*table, initial.value(), roots)) return std::nullopt;
  if constexpr (sizeof(E) == 2) {
    // Several roots on one parser stack set walk once, as one union root.
    if (roots.size() >= 2) {
      if (auto walked = try_flat16_union_route(state, vocab, trie, roots, scan, words, rows, initial.value())) {
        return walked;
      }
    }
  }
  const WalkEngine engine = sizeof(E) == 2 ? WalkEngine::DenseFlat16 : WalkEngine::DenseFlat32;
  ++walk_engine_counts().walks[static_cast<std::size_t>(engine)][roots.size() == 1 ? 1 : 0];
  const std::span<const DynamicBranch> r(roots.data(), roots.size());
  if (roots.size() == 1) {
    return try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkFlat<E>, true>(state, vocab, trie, r,
                                                                                            words, *table,
                                                                                            initial.value());
  }
  return try_full_walk_mask_with_table_from_initial_in_output_scope<FullWalkFlat<E>, false>(state, vocab, trie, r,
                                                                                           words, *table,
                                                                                           initial.value());
}

}  // namespace

std::optional<base::Result<bool>> try_dense_flat_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                      const DynamicMaskTrie& trie, const DynamicBranches& roots,
                                                      DynamicNfaScanCache& scan, std::span<std::uint32_t> words) {
  if (roots.empty() || trie.full_walk_max_parent_depth > kMaxParentDepth) return std::nullopt;
  if (!scan.epsilon_free() || !vocab.mask_tokenizer_fast_transitions) return std::nullopt;
  if (const auto o = dense_walk_overrides(); o && o->force_flat32) {
    const auto flat = FastTokenizerTransitions::flat32_for(scan.tokenizer());
    if (!flat) return std::nullopt;
    const auto* f32 = std::get_if<FastTokenizerTransitions::Flat32>(&flat->form());
    if (!f32) return std::nullopt;
    return walk_flat<std::uint32_t>(state, vocab, trie, roots, scan, words, *f32);
  }
  const auto& form = vocab.mask_tokenizer_fast_transitions->form();
  if (const auto* f16 = std::get_if<FastTokenizerTransitions::Flat16>(&form)) {
    return walk_flat<std::uint16_t>(state, vocab, trie, roots, scan, words, *f16);
  }
  if (const auto* f32 = std::get_if<FastTokenizerTransitions::Flat32>(&form)) {
    return walk_flat<std::uint32_t>(state, vocab, trie, roots, scan, words, *f32);
  }
  return std::nullopt;
}

template base::Result<bool> try_full_walk_mask_with_table<FullWalkFlat16, true>(
    const ConstraintState&, const DynamicMaskVocab&, const DynamicMaskTrie&, std::span<const DynamicBranch>,
    DynamicNfaScanCache&, std::span<std::uint32_t>, const FullWalkFlat16&);
template base::Result<bool> try_full_walk_mask_with_table<FullWalkFlat16, false>(
    const ConstraintState&, const DynamicMaskVocab&, const DynamicMaskTrie&, std::span<const DynamicBranch>,
    DynamicNfaScanCache&, std::span<std::uint32_t>, const FullWalkFlat16&);
template base::Result<bool> try_full_walk_mask_with_table<FullWalkFlat32, true>(
    const ConstraintState&, const DynamicMaskVocab&, const DynamicMaskTrie&, std::span<const DynamicBranch>,
    DynamicNfaScanCache&, std::span<std::uint32_t>, const FullWalkFlat32&);
template base::Result<bool> try_full_walk_mask_with_table<FullWalkFlat32, false>(
    const ConstraintState&, const DynamicMaskVocab&, const DynamicMaskTrie&, std::span<const DynamicBranch>,
    DynamicNfaScanCache&, std::span<std::uint32_t>, const FullWalkFlat32&);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
