// The dynamic-mask vocabulary of a constraint and its run-time artifacts.
//
// What it computes: the vocabulary as a partitioned radix trie over the
// distinct token byte strings (byte-identical tokens merged into one alias),
// the slices the tokens are classified into (safe string, whitespace, the
// master trie keyed by safe character count, and on request a bounded word
// slice) with the master admitted rows, and the walk tokenizer with its fast
// transitions: a tokenizer with epsilon transitions is determinised up to
// the longest token so the walk tracks one state instead of a set.
//
// When it applies: the dynamic runtime rebuild runs the whole sequence on
// the constraint it holds exclusively; a constraint that reaches mask time
// without a usable embedded vocabulary builds one lazily, once, into its
// once-cell.
//
// What it costs: one sort of the token list, one trie build for the
// vocabulary and two for the slices, one automaton run per distinct string
// and slice, and the bounded determinisation.
//
// What is tricky: nothing here changes which tokens a mask allows; the
// slices and the determinised tokenizer only let the walk skip work. The
// embedded slot is replaced only while the constraint is held exclusively;
// the lazy slot is a once-cell, safe to fill from any thread.
#include "runtime/constraint/dynamic_mask_artifacts.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"
#include "kestrix/compiler/vocab_slices.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::runtime {
namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::span<const std::uint8_t> as_bytes(const Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

bool compile_profile_on() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

// Off only for the exact words "0", "no", "off" and "false" after trimming;
// unset, other values and text that is not valid all leave the switch on.
bool on_unless_exact_off(std::string_view name) {
  const auto value = base::env_get(name);
  if (!value) return true;
  const std::string_view v = base::trim_unicode_whitespace(*value);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool by_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::lexicographical_compare(a, b);
}

// Master and leftover trie entries: the empty string first, then key, then
// bytes, then alias id.
void sort_partitioned(std::vector<PartitionedTokenRef>& refs) {
  std::sort(refs.begin(), refs.end(), [](const PartitionedTokenRef& a, const PartitionedTokenRef& b) {
    if (a.bytes.empty() != b.bytes.empty()) return a.bytes.empty();
    if (a.class_id != b.class_id) return a.class_id < b.class_id;
    if (by_bytes(a.bytes, b.bytes)) return true;
    if (by_bytes(b.bytes, a.bytes)) return false;
    return a.token_index < b.token_index;
  });
}

void set_token_bits(std::vector<std::uint32_t>& words, std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids) {
    if (id / 32 < words.size()) words[id / 32] |= std::uint32_t{1} << (id % 32);
  }
}

std::span<const std::uint32_t> canonical_ids(const DynamicMaskVocab& vocab, std::size_t alias) {
  const auto& offs = *vocab.canonical_original_token_offsets;
  const auto& ids = *vocab.canonical_original_tokens;
  if (alias + 1 >= offs.size() || offs[alias] > offs[alias + 1] || offs[alias + 1] > ids.size()) {
    base::fail_internal_invariant("index out of range: canonical original tokens of an alias");
  }
  return std::span<const std::uint32_t>(ids).subspan(offs[alias], offs[alias + 1] - offs[alias]);
}

// The bounded word slice's length limit N: L, or min(L, the variable) when
// it holds a non-zero decimal; none when the slice is not requested.
std::optional<std::size_t> bounded_slice_limit(std::size_t longest) {
  if (longest == 0 || !base::env_present("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE")) return std::nullopt;
  const std::uint64_t n = base::env_u64("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES", 0);
  if (n == 0) return longest;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, longest));
}

}  // namespace

DynamicMaskVocab build_dynamic_mask_vocab(const Constraint& constraint) {
  const bool profile = compile_profile_on();
  const auto t_total = Clock::now();

  auto t0 = Clock::now();
  auto tokens = constraint.token_bytes_iter();
  const double collect_ms = ms_since(t0);

  t0 = Clock::now();
  std::sort(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
    const auto x = as_bytes(*a.second), y = as_bytes(*b.second);
    if (by_bytes(x, y)) return true;
    if (by_bytes(y, x)) return false;
    return a.first < b.first;
  });
  const double sort_ms = ms_since(t0);

  t0 = Clock::now();
  std::vector<std::optional<PackedDynamicMaskTokenAliases>> entries;
  std::vector<PartitionedTokenRef> unique;
  std::size_t many = 0;
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t j = i + 1;
    while (j < tokens.size() && *tokens[j].second == *tokens[i].second) ++j;
    const auto alias = static_cast<std::uint32_t>(entries.size());
    if (j - i == 1) {
      entries.push_back(PackedDynamicMaskTokenAliases{tokens[i].first});
    } else {
      std::vector<std::uint32_t> ids;
      for (std::size_t k = i; k < j; ++k) ids.push_back(tokens[k].first);
      entries.push_back(PackedDynamicMaskTokenAliases{std::move(ids)});
      ++many;
    }
    const auto bytes = as_bytes(*tokens[i].second);
    // The empty string becomes the root's own token ahead of every class;
    // keying it 0 keeps the list ordered by class for the trie builder.
    const auto cls = bytes.empty() ? 0 : terminal_dwa::classify_vocab_char_type(bytes);
    unique.push_back({static_cast<std::uint16_t>(cls), alias, bytes});
    i = j;
  }
  const double aliases_ms = ms_since(t0);

  t0 = Clock::now();
  sort_partitioned(unique);
  auto trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_partitioned_token_refs(unique));
  const double trie_ms = ms_since(t0);

  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "runtime_dynamic_vocab")
        .kv("tokens", tokens.size())
        .kv("unique_bytes", unique.size())
        .kv("aliases", entries.size())
        .kv("alias_many", many)
        .ms("collect_ms", collect_ms)
        .ms("sort_ms", sort_ms)
        .ms("aliases_ms", aliases_ms)
        .ms("trie_ms", trie_ms)
        .kv("trie_nodes", trie->nodes.size())
        .kv("trie_edges", trie->edges.size())
        .kv("trie_bytes", trie->edge_bytes.size())
        .ms("total_ms", ms_since(t_total))
        .to_stderr();
  }
  DynamicMaskAliasStore store{DynamicMaskAliasStore::Packed{
      std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(std::move(entries))}};
  return DynamicMaskVocab::from_alias_store_with_slices(std::move(trie), std::move(store), nullptr);
}

bool dynamic_mask_slice_step_skipped(const Constraint& constraint) {
  // An authoritative segmented overlay with links answers every slice
  // question through its components. The overlay carries no segmented
  // components yet, so no constraint qualifies and the slices are always
  // prepared; the composition road adds the test when it fills the overlay.
  (void)constraint;
  return false;
}

void prepare_slice_leftovers(const Constraint& constraint, DynamicMaskVocab& vocab) {
  if (!vocab.slice_leftovers->empty()) return;
  const auto safe = compiler::safe_string_slice_dfa();
  const auto whitespace = compiler::whitespace_slice_dfa();
  const std::size_t longest = vocab.trie->nodes.empty() ? 0 : vocab.trie->nodes[0].subtree_max_byte_len;
  const auto limit = bounded_slice_limit(longest);
  const auto bounded = limit ? compiler::bounded_word_slice_dfa(*limit) : nullptr;

  const std::size_t w = vocab.all_original_token_words->size();
  std::vector<std::uint32_t> safe_words(w, 0), ws_words(w, 0), bounded_words(w, 0);
  ds::U8Set safe_bytes, ws_bytes, bounded_bytes;
  std::uint32_t safe_max = 0, ws_max = 0, bounded_max = 0;
  std::uint16_t k_max = 0;
  std::vector<PartitionedTokenRef> master, leftover;
  std::vector<std::uint16_t> key_of;  // per alias; only read for aliases with tokens

  const std::size_t aliases = vocab.canonical_token_count();
  key_of.assign(aliases, 0);
  for (std::size_t i = 0; i < aliases; ++i) {
    const auto ids = canonical_ids(vocab, i);
    if (ids.empty()) continue;
    const Bytes* text = constraint.token_bytes_of(ids.front());
    if (text == nullptr) continue;
    const auto bytes = as_bytes(*text);
    const auto facts = compiler::slice_token_facts(bytes, *safe, *whitespace, bounded.get());
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    k_max = std::max(k_max, facts.chars);
    const auto key = static_cast<std::uint16_t>((facts.whitespace ? 0x8000 : 0) | facts.chars);
    key_of[i] = key;
    master.push_back({key, i, bytes});
    auto add = [&](std::vector<std::uint32_t>& words, ds::U8Set& set, std::uint32_t& max_len) {
      max_len = std::max(max_len, len);
      for (std::uint8_t b : bytes) set.insert(b);
      set_token_bits(words, ids);
    };
    if (facts.safe) add(safe_words, safe_bytes, safe_max);
    if (facts.whitespace) add(ws_words, ws_bytes, ws_max);
    if (facts.word) add(bounded_words, bounded_bytes, bounded_max);
    if (!facts.word) leftover.push_back({0, i, bytes});
  }
  sort_partitioned(master);
  sort_partitioned(leftover);
  auto master_trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_partitioned_token_refs(master));
  auto leftover_trie =
      std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_partitioned_token_refs(leftover));

  // Row 2k: safe tokens of 1..k characters; row 2k + 1: those and every
  // whitespace token.
  std::vector<std::vector<std::uint32_t>> exact(std::size_t{k_max} + 1, std::vector<std::uint32_t>(w, 0));
  for (const auto& ref : master) {
    const std::uint16_t c = ref.class_id & 0x7FFF;
    if (c >= 1) set_token_bits(exact[c], canonical_ids(vocab, ref.token_index));
  }
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(2 * (std::size_t{k_max} + 1));
  std::vector<std::uint32_t> acc(w, 0);
  for (std::size_t k = 0; k <= k_max; ++k) {
    for (std::size_t j = 0; j < w; ++j) acc[j] |= exact[k][j];
    rows.push_back(acc);
    auto with_ws = acc;
    for (std::size_t j = 0; j < w; ++j) with_ws[j] |= ws_words[j];
    rows.push_back(std::move(with_ws));
  }
  vocab.set_master_admitted_words(k_max, std::move(rows));

  std::vector<DynamicMaskSliceSpec> specs;
  auto empty_trie = std::make_shared<const DynamicMaskTrie>();
  specs.push_back({DynamicMaskSliceTrie::kSafeStringSlice, safe, empty_trie, make_shared_u32(std::move(safe_words)),
                   safe_bytes, safe_max});
  specs.push_back({DynamicMaskSliceTrie::kWhitespaceSlice, whitespace, empty_trie,
                   make_shared_u32(std::move(ws_words)), ws_bytes, ws_max});
  specs.push_back({DynamicMaskSliceTrie::kMasterSlice, safe, std::move(master_trie), make_shared_u32({}), ds::U8Set(), 0});
  if (bounded) {
    specs.push_back({DynamicMaskSliceTrie::kOptionalSpaceSlice, bounded, std::move(leftover_trie),
                     make_shared_u32(std::move(bounded_words)), bounded_bytes, bounded_max});
  }
  vocab.set_slice_leftovers(std::move(specs));
}

std::size_t dynamic_mask_max_token_len(const Constraint& constraint, const DynamicMaskVocab& vocab) {
  if (vocab.initialized) return vocab.trie->nodes.empty() ? 0 : vocab.trie->nodes[0].subtree_max_byte_len;
  if (const vocab::Vocab* bound = constraint.late_bind_vocab.get()) return bound->max_token_byte_len();
  std::size_t longest = 0;
  for (const auto& [id, bytes] : constraint.token_bytes_iter()) longest = std::max(longest, bytes->size());
  return longest;
}

void prepare_dynamic_mask_runtime_artifacts(const Constraint& constraint, DynamicMaskVocab& vocab) {
  const bool profile = base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK");
  auto t0 = Clock::now();
  const std::size_t longest = dynamic_mask_max_token_len(constraint, vocab);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_runtime_prepare")
        .ms("max_token_len_ms", ms_since(t0))
        .kv("value", longest)
        .to_stderr();
  }
  if (!constraint.tokenizer) return;

  // Residual runtimes (and their projection) are not built yet; the line
  // keeps the profile's shape.
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_runtime_prepare")
        .ms("virtual_residual_projection_ms", 0.0)
        .to_stderr();
  }
  // Repeat runtimes are walked through their mask tokenizer: a physical
  // tokenizer in which counts no token can tell apart share a state, so the
  // walk never meets the runtimes' (possibly millions of) states. Without
  // one (a projection over its size limit) the walk steps the runtimes.
  if (longest > 0 && !vocab.mask_tokenizer && constraint.tokenizer->has_virtual_runtimes()) {
    const auto install = [&](lexer::Tokenizer mask) {
      auto shared = std::make_shared<const lexer::Tokenizer>(std::move(mask));
      vocab.mask_tokenizer_fast_transitions = DynamicMaskVocab::build_full_walk_fast_transitions(*shared);
      vocab.mask_tokenizer = std::move(shared);
      vocab.mask_determinized_tokenizer.reset();
      vocab.mask_projection_to_determinized = make_shared_u32({});
      vocab.full_to_mask_state = make_shared_u32({});
      vocab.mask_state_source_subsets = std::make_shared<const std::vector<SharedU32>>();
      vocab.mask_source_subset_to_state = std::make_shared<const std::map<std::vector<std::uint32_t>, std::uint32_t>>();
      vocab.virtual_unit_repeat_projection.reset();
      vocab.virtual_repeat_intersection_projections.clear();
    };
    if (auto built = constraint.tokenizer->virtual_binary_repeat_intersections_mask_tokenizer(longest)) {
      install(std::move(built->first));
      vocab.virtual_repeat_intersection_projections = std::move(built->second);
    } else if (auto unit = constraint.tokenizer->virtual_unit_repeat_mask_tokenizer(longest)) {
      install(std::move(unit->first));
      vocab.virtual_unit_repeat_projection = unit->second;
    }
  }
  auto walk_tokenizer = [&]() -> const lexer::Tokenizer& {
    if (vocab.mask_determinized_tokenizer) return *vocab.mask_determinized_tokenizer;
    if (vocab.mask_tokenizer) return *vocab.mask_tokenizer;
    return *constraint.tokenizer;
  };

  t0 = Clock::now();
  const bool eager = on_unless_exact_off("KESTRIX_DYNAMIC_EAGER_MASK_EXECUTION");
  const lexer::Tokenizer& walk = walk_tokenizer();
  const bool scalar = walk.has_scalar_deterministic_dispatch();
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_runtime_prepare")
        .ms("scalar_dispatch_proof_ms", ms_since(t0))
        .kv("result", scalar ? "true" : "false")
        .to_stderr();
  }
  if (eager && walk.has_epsilon_transitions() && !walk.has_virtual_runtimes() && !scalar) {
    vocab.prepare_mask_execution(*constraint.tokenizer, longest);
  }

  t0 = Clock::now();
  if (!vocab.mask_tokenizer_fast_transitions) {
    vocab.mask_tokenizer_fast_transitions = DynamicMaskVocab::build_full_walk_fast_transitions(walk_tokenizer());
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_runtime_prepare")
        .ms("full_walk_fast_ms", ms_since(t0))
        .to_stderr();
    // Master-slice artifacts belong to virtual residual runtimes; there are
    // none to prepare.
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_runtime_prepare")
        .ms("master_slice_artifacts_ms", 0.0)
        .to_stderr();
  }
}

std::shared_ptr<const DynamicMaskVocab> dynamic_mask_vocab_for_runtime(const Constraint& constraint) {
  // An initialised embedded vocabulary is usable as it is unless the
  // tokenizer has virtual runtimes it carries no mask tokenizer for.
  const bool needs_projection = constraint.tokenizer && constraint.tokenizer->has_virtual_runtimes();
  if (constraint.dynamic_mask_vocab && constraint.dynamic_mask_vocab->initialized &&
      (!needs_projection || constraint.dynamic_mask_vocab->mask_tokenizer)) {
    return constraint.dynamic_mask_vocab;
  }
  // The cell synchronises its own first fill, so filling it through a
  // shared constraint is safe.
  auto& cell = const_cast<base::OnceCell<std::shared_ptr<const DynamicMaskVocab>>&>(constraint.lazy_dynamic_mask_vocab);
  return cell.get_or_init([&] {
    const bool profile = base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK");
    const auto t_total = Clock::now();
    auto t0 = Clock::now();
    DynamicMaskVocab vocab = constraint.dynamic_mask_vocab ? constraint.dynamic_mask_vocab->clone() : DynamicMaskVocab();
    vocab.materialize_pending_source();
    if (!vocab.initialized) vocab = build_dynamic_mask_vocab(constraint);
    auto line = [&](std::string_view key, double ms) {
      if (profile) base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_first_use").ms(key, ms).to_stderr();
    };
    line("vocab_materialize_ms", ms_since(t0));
    t0 = Clock::now();
    const bool skipped = dynamic_mask_slice_step_skipped(constraint);
    if (!skipped) prepare_slice_leftovers(constraint, vocab);
    line("slice_prepare_ms", ms_since(t0));
    if (!skipped) {
      t0 = Clock::now();
      prepare_dynamic_mask_runtime_artifacts(constraint, vocab);
      line("lexer_runtime_prepare_ms", ms_since(t0));
    }
    line("total_ms", ms_since(t_total));
    return std::make_shared<const DynamicMaskVocab>(std::move(vocab));
  });
}

DynamicMaskArtifactsReport build_dynamic_mask_runtime_artifacts(Constraint& constraint,
                                                                const DynamicMaskVocabStep& after_slices) {
  DynamicMaskArtifactsReport report;
  auto t0 = Clock::now();
  // The old record's tables and caches are shared by the working copy; the
  // constraint is held exclusively, so nobody reads the slot meanwhile.
  DynamicMaskVocab vocab = constraint.dynamic_mask_vocab ? constraint.dynamic_mask_vocab->clone() : DynamicMaskVocab();
  constraint.dynamic_mask_vocab.reset();
  if (!vocab.initialized) vocab.materialize_pending_source();
  report.vocab_reused = vocab.initialized;
  if (!vocab.initialized) {
    DynamicMaskVocab fresh = build_dynamic_mask_vocab(constraint);
    fresh.inherit_dynamic_lexer_metadata_from(vocab);
    vocab = std::move(fresh);
  }
  report.vocab_ms = ms_since(t0);

  t0 = Clock::now();
  report.slices_skipped = dynamic_mask_slice_step_skipped(constraint);
  if (!report.slices_skipped) prepare_slice_leftovers(constraint, vocab);
  report.slice_leftovers_ms = ms_since(t0);
  if (after_slices) after_slices(constraint, vocab);

  t0 = Clock::now();
  prepare_dynamic_mask_runtime_artifacts(constraint, vocab);
  report.runtime_artifacts_ms = ms_since(t0);

  constraint.dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>(std::move(vocab));
  return report;
}

}  // namespace kestrix::runtime
