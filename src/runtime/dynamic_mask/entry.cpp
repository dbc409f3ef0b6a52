// The dynamic mask entry points and the result cache around the walk.
//
// What it computes: the mask words of one state. The core sizes the output
// to the body, looks the state up in the vocabulary's result cache, and on a
// miss seeds the walk, runs one engine selection and stores the result.
// Additive calls OR the walk's words (optionally restricted to candidates)
// into words the static engine already filled; they never touch the cache.
//
// Cost: a hit is one key build (linear in the state's stacks), one hash
// lookup and a word copy; a miss adds the seeding and the walk.
//
// Tricky:
// - The caller's words are written only on success. Both the cache copy and
//   the walk write into scratch first: a cache entry that fails to copy
//   midway, or a walk that errors after setting bits, must not leave half a
//   mask behind for a later additive pass that only sets bits. A whole-mask
//   call pays one body-sized copy for that.
// - The work of one mask is bounded by the parser's resource limit (every
//   parser step of the walk goes through the guarded advance). A limit hit
//   unwinds out of the walk; the core turns it into an error message like
//   any other walk failure, so the entry reports it instead of aborting.
// - Switch cells are read once per process; the trap switch at every call.
#include "runtime/dynamic_mask/entry.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/cache_key.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/seeding.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::uint32_t t_strict_static_permit = 0;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A body-sized scratch reused by the calls of one thread. It is taken out of
// the thread's slot for the length of a call, so a nested call (none exists
// today) would get its own buffer rather than share this one.
class WordScratch {
 public:
  explicit WordScratch(std::size_t n) : words_(std::move(slot())) { words_.assign(n, 0); }
  ~WordScratch() { slot() = std::move(words_); }
  WordScratch(const WordScratch&) = delete;
  WordScratch& operator=(const WordScratch&) = delete;
  std::span<std::uint32_t> span() { return words_; }

 private:
  static std::vector<std::uint32_t>& slot() {
    thread_local std::vector<std::uint32_t> words;
    return words;
  }
  std::vector<std::uint32_t> words_;
};

const char* layout_name(const DynamicMaskVocab& vocab) {
  if (!vocab.mask_tokenizer_fast_transitions) return "unknown";
  const auto& form = vocab.mask_tokenizer_fast_transitions->form();
  if (std::holds_alternative<FastTokenizerTransitions::Flat16>(form)) return "flat16";
  if (std::holds_alternative<FastTokenizerTransitions::Flat32>(form)) return "flat32";
  return "unknown";
}

void strict_static_trap(const Constraint& c, const char* entry) {
  if (c.runtime_backend == ConstraintRuntimeBackend::Static && t_strict_static_permit == 0 &&
      switches::strict_static_trap_dynamic()) {
    base::stop(fmt::format(
        "KESTRIX_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback '{}' fired on a strict-static path", entry));
  }
}

void run_entry(const ConstraintState& state, std::span<std::uint32_t> mask, bool additive,
               std::optional<std::span<const std::uint32_t>> candidates, const char* name, const char* recursive_stop,
               const char* failure) {
  const Constraint& c = state.constraint();
  strict_static_trap(c, name);
  if (uses_recursive_provider_coordinates(c)) base::stop(recursive_stop);
  auto r = fill_mask_dynamic_impl(state, mask, additive, candidates);
  if (!r.ok()) base::fail_internal_invariant(fmt::format("{}: {}", failure, base::quote_debug(r.error())));
}

}  // namespace

std::uint32_t strict_static_permit_dynamic_depth() { return t_strict_static_permit; }
StrictStaticDynamicPermit::StrictStaticDynamicPermit() { ++t_strict_static_permit; }
StrictStaticDynamicPermit::~StrictStaticDynamicPermit() { --t_strict_static_permit; }

bool uses_recursive_provider_coordinates(const Constraint&) {
  // The overlay of this build records no segmented parser components, and
  // a constraint needs at least one (with links, authoritative masks and
  // only recursive-capable boundaries) to take the recursive drivers.
  return false;
}

std::size_t dynamic_mask_body_words(const Constraint& constraint) {
  const auto m = constraint.body_max_original_token_id();
  return m ? static_cast<std::size_t>(*m) / 32 + 1 : 0;
}

void fill_mask_dynamic(const ConstraintState& state, std::span<std::uint32_t> mask) {
  run_entry(state, mask, false, std::nullopt, "fill_mask_dynamic",
            "unified dynamic walker cannot consume recursive provider coordinates",
            "unbounded dynamic mask generation cannot time out");
}

void or_mask_dynamic_additions(const ConstraintState& state, std::span<std::uint32_t> mask) {
  run_entry(state, mask, true, std::nullopt, "or_mask_dynamic_additions",
            "unified dynamic additions cannot consume recursive provider coordinates",
            "unbounded additive dynamic mask generation cannot time out");
}

void or_mask_dynamic_candidate_additions(const ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates) {
  run_entry(state, mask, true, candidates, "or_mask_dynamic_candidate_additions",
            "unified dynamic candidate additions cannot consume recursive provider coordinates",
            "unbounded candidate dynamic mask generation cannot time out");
}

base::Result<bool> try_fill_recursive_mask_shared(const ConstraintState& state, std::span<std::uint32_t> mask) {
  const Constraint& c = state.constraint();
  if (!uses_recursive_provider_coordinates(c)) return false;
  const std::size_t width = c.mask_len();
  if (mask.size() < width) base::stop("mask buffer is smaller than constraint mask");
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(width), mask.end(), 0);
  // The recursive mask drivers arrive with recursive compositions; no
  // constraint reaches this line before then.
  return base::err(std::string("recursive mask drivers are not available for this constraint"));
}

base::Result<void> fill_mask_dynamic_impl(const ConstraintState& state, std::span<std::uint32_t> mask, bool additive,
                                          std::optional<std::span<const std::uint32_t>> candidates) {
  const Constraint& c = state.constraint();
  const std::size_t body_words = dynamic_mask_body_words(c);
  if (mask.size() < body_words) base::stop("mask buffer is smaller than constraint mask");
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(body_words), mask.end(), 0);
  const std::span<std::uint32_t> body = mask.first(body_words);

  const std::shared_ptr<const DynamicMaskVocab> vocab_handle = dynamic_mask_vocab_for_runtime(c);
  const DynamicMaskVocab& vocab = *vocab_handle;
  const bool profile = dynamic_mask_profile_enabled(state.generation);
  const auto t_total = Clock::now();

  std::optional<DynamicMaskLookupQuery> query;
  double key_ms = 0;
  if (!additive && dynamic_mask_cache_enabled()) {
    const auto t_key = Clock::now();
    query = dynamic_mask_lookup_query_for_vocab(state, vocab);
    if (profile) key_ms = ms_since(t_key);
  }
  const bool key_only = switches::dynamic_mask_cache_key_only();
  const bool lookup_only = switches::dynamic_mask_cache_lookup_only();
  const std::uint64_t min_store_us = switches::dynamic_mask_cache_min_store_us();
  const auto predicate = [&query](const DynamicMaskStateKey& stored) { return query->second.matches_state(stored); };

  WordScratch scratch(body_words);
  if (!key_only && query) {
    if (vocab.copy_cached_mask_with_predicate(query->first, predicate, scratch.span())) {
      std::copy(scratch.span().begin(), scratch.span().end(), body.begin());
      if (profile) {
        base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask")
            .kv("generation", state.generation)
            .kv("cache_hit", "true")
            .ms("key_ms", key_ms)
            .ms("total_ms", ms_since(t_total))
            .to_stderr();
      }
      return {};
    }
    // A miss may have left part of an entry in the scratch.
    std::fill(scratch.span().begin(), scratch.span().end(), 0);
  }
  const bool store_timer = query && min_store_us != 0 && !lookup_only && !key_only;
  const auto t_store = Clock::now();

  // Seeding asks the parser for admissions and the walk advances it: both
  // run under the resource limit.
  auto seeded = base::catch_compilation_resource_limit([&] { return seed_dynamic_walk(state, vocab, profile); });
  if (!seeded.ok()) return base::err(fmt::format("parser resource limit: {}", seeded.error()));
  if (!seeded.value().ok()) return base::err(seeded.value().error());
  DynamicWalkSeed& seed = seeded.value().value();

  const double prewalk_ms = profile ? ms_since(t_total) : 0;
  const auto t_walk = Clock::now();
  auto walked = base::catch_compilation_resource_limit([&] {
    return try_full_walk_mask_in_output_scope(state, vocab, *vocab.trie, seed.branches, *seed.scan, scratch.span(),
                                              std::nullopt);
  });
  if (!walked.ok()) return base::err(fmt::format("parser resource limit: {}", walked.error()));
  if (!walked.value().ok()) return base::err(walked.value().error());
  if (!walked.value().value()) return base::err(std::string("strict full vocabulary walk unexpectedly declined"));

  const std::span<const std::uint32_t> out = scratch.span();
  if (additive || candidates) {
    for (std::size_t w = 0; w < body_words; ++w) {
      std::uint32_t v = out[w];
      if (candidates && w < candidates->size()) v &= (*candidates)[w];
      body[w] |= v;
    }
  } else {
    std::copy(out.begin(), out.end(), body.begin());
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask")
        .kv("generation", state.generation)
        .kv("full_walk", "true")
        .kv("layout", layout_name(vocab))
        .kv("tokenizer_states", seed.scan->tokenizer().num_states())
        .ms("prewalk_ms", prewalk_ms)
        .ms("full_walk_ms", ms_since(t_walk))
        .ms("total_ms", ms_since(t_total))
        .to_stderr();
  }
  if (!key_only && !lookup_only && query) {
    bool cheap = false;
    if (store_timer) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t_store).count();
      cheap = static_cast<std::uint64_t>(us) < min_store_us;
    }
    vocab.cache_mask(query->second.to_owned_state_key(), query->first, body, cheap);
  }
  return {};
}

std::vector<std::uint32_t> dynamic_mask_for_forced(const ConstraintState& state) {
  std::vector<std::uint32_t> words(state.constraint().mask_len(), 0);
  fill_mask_dynamic(state, words);
  return words;
}

}  // namespace kestrix::runtime::dynamic_mask
