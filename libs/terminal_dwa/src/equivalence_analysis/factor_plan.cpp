// First-transition factorisation of the token-equivalence engine.
//
// What it computes: a partition of the tokens into preliminary classes, each
// of which is exactly equivalent from every analysed state, plus one
// representative per class. The engine then classifies the representatives
// only and expands the result.
//
// Why it is exact: all tokens whose first byte lies in byte class c move an
// analysed state s to the same successor step(s, c) (none when s is dead or
// has no transition). The word of a token from s equals the word of its
// remaining bytes from step(s, c), with the groups that successor finalizes
// counted at depth 1 (trie_walk_chunk_signatures_from_prefix). So equal
// signatures over a bucket's distinct successors mean equal outcomes from
// every analysed state, up to 64-bit collisions (the strict reference of the
// engine checks that). Tokens of different first-byte classes are never put
// together here even when their buckets share one walk: the key carries the
// bucket's number.
//
// Cost: tokens x distinct successors instead of tokens x states. In the
// automatic mode the plan declines when that is more than a small share of
// the full work; the forced mode always builds it.
#include "kestrix/terminal_dwa/equivalence_analysis/factor_plan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/text.h"
#include "kestrix/terminal_dwa/equivalence_analysis/batching.h"
#include "testing_hooks.h"

namespace kestrix::terminal_dwa::equivalence {

namespace testing_hooks {
namespace {
std::atomic<std::uint64_t> g_factor_signature_mask{~std::uint64_t{0}};
}
void set_factor_signature_mask(std::uint64_t mask) { g_factor_signature_mask.store(mask); }
std::uint64_t factor_signature_mask() { return g_factor_signature_mask.load(); }
namespace {
std::atomic<int> g_dense_suffix_dag{-1};
std::atomic<int> g_sparse_dirty_finish{-1};
}  // namespace
void set_walk_variants(int dense_suffix_dag, int sparse_dirty_finish) {
  g_dense_suffix_dag.store(dense_suffix_dag);
  g_sparse_dirty_finish.store(sparse_dirty_finish);
}
int forced_dense_suffix_dag() { return g_dense_suffix_dag.load(); }
int forced_sparse_dirty_finish() { return g_sparse_dirty_finish.load(); }
}  // namespace testing_hooks

namespace {

constexpr std::size_t kNone = ~std::size_t{0};

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Flag rule: unset, "", "0" or "false" (trimmed, any case) off; on otherwise.
bool flag_on(std::string_view name) {
  const auto raw = base::env_get(name);
  if (!raw) return false;
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(*raw));
  return !(t.empty() || t == "0" || t == "false");
}

// Override rule: unset gives none; "", "0", "no", "off", "false" off.
std::optional<bool> override_of(std::string_view name) {
  if (!base::env_get(name)) return std::nullopt;
  return base::env_switch(name, false);
}

struct Bucket {
  std::vector<std::size_t> tokens;
  std::vector<std::size_t> targets;  // kNone = no successor
};

// Buckets with equal target lists share one walk; the first keeps its place.
void merge_equal_targets(std::vector<Bucket>& buckets) {
  if (buckets.size() < 2) return;
  std::map<std::vector<std::size_t>, std::size_t> first;
  std::vector<Bucket> out;
  for (auto& b : buckets) {
    auto [it, inserted] = first.try_emplace(b.targets, out.size());
    if (inserted) {
      out.push_back(std::move(b));
    } else {
      auto& into = out[it->second].tokens;
      into.insert(into.end(), b.tokens.begin(), b.tokens.end());
    }
  }
  buckets = std::move(out);
}

std::size_t pool_threads() {
  const int n = oneapi::tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace

bool first_transition_factor_enabled() {
  return override_of("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR").value_or(true);
}

std::optional<double> first_transition_factor_max_work_ratio_override() {
  const auto raw = base::env_get("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO");
  if (!raw) return std::nullopt;
  const double v = base::env_f64("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO",
                                 std::numeric_limits<double>::quiet_NaN());
  if (!std::isfinite(v) || !(v > 0.0)) return std::nullopt;
  return v;
}

bool first_transition_factor_moderate_extension_enabled(std::size_t strings, std::size_t states, std::size_t groups) {
  return strings >= 1024 && strings <= 8192 && default_vocab_batch_size(states, groups, strings) >= states;
}

double first_transition_factor_max_work_ratio(std::size_t strings, std::size_t states, std::size_t groups) {
  if (auto v = first_transition_factor_max_work_ratio_override()) return *v;
  return first_transition_factor_moderate_extension_enabled(strings, states, groups) ? 0.1 : 0.05;
}

std::size_t first_transition_factor_min_bucket_tokens() {
  return std::max<std::size_t>(2, base::env_u64("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", 2));
}

std::size_t first_transition_factor_token_chunk_size() {
  return base::env_u64("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", 1024);
}

std::size_t first_transition_factor_token_chunk_min_work() {
  return base::env_u64("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", 8000000);
}

std::optional<bool> first_transition_factor_parallel_buckets_override() {
  return override_of("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS");
}

bool first_transition_literal_row_quotient_enabled() {
  return !flag_on("KESTRIX_DISABLE_VOCAB_FIRST_TRANSITION_LITERAL_ROW_QUOTIENT");
}

std::size_t first_transition_literal_row_quotient_max_work() {
  return base::env_u64("KESTRIX_VOCAB_LITERAL_ROW_QUOTIENT_MAX_WORK", 8000000);
}

bool first_transition_factor_strict_reference_enabled() {
  return flag_on("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE");
}

std::optional<FirstTransitionFactorPlan> try_first_transition_factor_plan(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> states,
    const std::vector<std::size_t>* lexical_order, bool profile, std::uint8_t mode) {
  if (lexical_order == nullptr) base::fail_internal_invariant("first-transition factorization requires lexical token order");
  const std::size_t n = strings.size();
  if (flag_on("KESTRIX_DISABLE_TRIE_WALK") || states.size() < 2 || n < 2) return std::nullopt;
  if (std::any_of(strings.begin(), strings.end(), [](std::string_view s) { return s.empty(); })) return std::nullopt;
  if (lexical_order->size() != n) {
    base::fail_internal_invariant(fmt::format("lexical token order lists {} tokens for {} strings", lexical_order->size(), n));
  }
  const bool automatic = mode == 1;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t N = dfa.num_states;
  const std::size_t classes = dfa.num_classes;

  FirstTransitionFactorPlan plan;
  plan.min_bucket_tokens = first_transition_factor_min_bucket_tokens();
  // First the bucket sizes and successors alone, so that a plan the work
  // guard refuses costs one pass over the first bytes.
  std::vector<std::size_t> class_size(classes, 0);
  // The first-byte class per token, read in token order once: the lexical
  // order below visits tokens scattered in memory.
  std::vector<std::uint8_t> first_class(n);
  for (std::size_t t = 0; t < n; ++t) {
    first_class[t] = dfa.byte_classes[static_cast<std::uint8_t>(strings[t][0])];
    ++class_size[first_class[t]];
  }
  // Epoch stamps find a bucket's distinct successors without clearing per
  // bucket; slot N stands for "no successor".
  std::vector<std::vector<std::size_t>> targets_of(classes);
  std::vector<std::uint32_t> seen(N + 1, 0);
  std::uint32_t epoch = 0;
  std::size_t factored = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    if (class_size[c] == 0) continue;
    ++plan.semantic_buckets;
    if (class_size[c] < plan.min_bucket_tokens) continue;
    if (++epoch == 0) {
      std::fill(seen.begin(), seen.end(), 0);
      epoch = 1;
    }
    const std::uint32_t* row = dfa.transitions->data() + c * N;
    for (auto s : states) {
      if (s >= N) base::fail_internal_invariant(fmt::format("factored state {} outside the analysis DFA of {} states", s, N));
      const std::uint32_t t = dfa.dead[s] ? kNoTransition : row[s];
      const std::size_t slot = t == kNoTransition ? N : t;
      if (seen[slot] == epoch) continue;
      seen[slot] = epoch;
      targets_of[c].push_back(t == kNoTransition ? kNone : t);
    }
    ++factored;
    plan.source_state_buckets_before = saturating_add(plan.source_state_buckets_before, states.size());
    plan.source_state_buckets_after = saturating_add(plan.source_state_buckets_after, targets_of[c].size());
    plan.preliminary_state_token_pairs =
        saturating_add(plan.preliminary_state_token_pairs, saturating_mul(class_size[c], targets_of[c].size()));
  }
  if (factored == 0) return std::nullopt;

  // Work guard: the walks must be a small share of tokens x states.
  plan.full_state_token_pairs = saturating_mul(n, states.size());
  const double ratio = static_cast<double>(plan.preliminary_state_token_pairs) /
                       static_cast<double>(std::max<std::size_t>(plan.full_state_token_pairs, 1));
  bool moderate = false;
  if (automatic) {
    if (ratio > first_transition_factor_max_work_ratio(n, states.size(), dfa.num_groups)) return std::nullopt;
    moderate = !first_transition_factor_max_work_ratio_override() &&
               first_transition_factor_moderate_extension_enabled(n, states.size(), dfa.num_groups) && ratio > 0.05;
  }

  // Semantic buckets: one per non-empty first-byte class, numbered from 1 in
  // class order, tokens in lexical order; small ones become single classes.
  std::vector<std::vector<std::size_t>> by_class(classes);
  for (std::size_t c = 0; c < classes; ++c) by_class[c].reserve(class_size[c]);
  for (auto t : *lexical_order) {
    if (t >= n) base::fail_internal_invariant("lexical token order names a token outside the strings");
    by_class[first_class[t]].push_back(t);
  }
  std::vector<std::size_t> semantic(n, 0);
  std::vector<std::size_t> small;
  std::vector<Bucket> buckets;
  std::size_t number = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    auto& list = by_class[c];
    if (list.empty()) continue;
    ++number;
    for (auto t : list) semantic[t] = number;
    if (list.size() < plan.min_bucket_tokens) {
      small.insert(small.end(), list.begin(), list.end());
      continue;
    }
    buckets.push_back(Bucket{std::move(list), std::move(targets_of[c])});
  }
  merge_equal_targets(buckets);

  // Large DFAs: successors whose rows agree on every byte class that occurs
  // after a first byte walk alike, so one stands for all.
  if (first_transition_literal_row_quotient_enabled() && n >= 10000 && N >= 20000 && states.size() >= 10000) {
    const auto q_start = std::chrono::steady_clock::now();
    std::vector<bool> active_flags(classes, false);
    for (auto s : strings)
      for (std::size_t k = 1; k < s.size(); ++k) active_flags[dfa.byte_classes[static_cast<std::uint8_t>(s[k])]] = true;
    const std::size_t active = static_cast<std::size_t>(std::count(active_flags.begin(), active_flags.end(), true));
    const std::size_t row_work = saturating_mul(N, active);
    const std::size_t max_work = first_transition_literal_row_quotient_max_work();
    if (row_work > max_work) {
      if (profile) {
        std::fputs(fmt::format("[kestrix/profile][vocab_first_transition_literal_row_quotient_skip] dfa_states={} "
                               "active_byte_classes={} row_work={} max_work={}\n",
                               N, active, row_work, max_work)
                       .c_str(),
                   stderr);
      }
    } else {
      std::unique_ptr<bool[]> mask(new bool[classes]);
      for (std::size_t c = 0; c < classes; ++c) mask[c] = active_flags[c];
      if (auto q = exact_literal_state_row_quotient(dfa, std::span<const bool>(mask.get(), classes), profile)) {
        std::size_t before = 0;
        for (const auto& b : buckets) before += b.targets.size();
        std::vector<std::uint32_t> class_seen(q->class_representative.size(), 0);
        std::uint32_t class_epoch = 0;
        for (auto& b : buckets) {
          ++class_epoch;
          std::vector<std::size_t> rewritten;
          bool none_kept = false;
          for (auto t : b.targets) {
            if (t == kNone) {
              if (!none_kept) rewritten.push_back(kNone);
              none_kept = true;
              continue;
            }
            const std::uint32_t k = q->state_class[t];
            if (class_seen[k] == class_epoch) continue;
            class_seen[k] = class_epoch;
            rewritten.push_back(q->class_representative[k]);
          }
          b.targets = std::move(rewritten);
        }
        merge_equal_targets(buckets);
        if (profile) {
          std::size_t after = 0;
          for (const auto& b : buckets) after += b.targets.size();
          const double pct = before == 0 ? 0.0 : (1.0 - static_cast<double>(after) / static_cast<double>(before)) * 100.0;
          std::fputs(fmt::format("[kestrix/profile][vocab_first_transition_literal_row_quotient] dfa_states={} "
                                 "row_classes={} bucket_states_before={} bucket_states_after={} buckets={} "
                                 "reduction_pct={:.2f} total_ms={:.3f}\n",
                                 N, q->class_representative.size(), before, after, buckets.size(), pct, ms_since(q_start))
                         .c_str(),
                     stderr);
        }
      }
    }
  }

  // Walk order: by the bytes after the first (ties by token), so shared
  // prefixes are fed once. A bucket's tokens come as runs of one first byte,
  // each already in that order (the lexical order sorts the rest of a token
  // within its first byte), so merging the runs suffices.
  auto after_first_less = [&](std::size_t x, std::size_t y) {
    const std::string_view a = strings[x].substr(1), c = strings[y].substr(1);
    if (a != c) return a < c;
    return x < y;
  };
  std::vector<std::size_t> merged;
  for (auto& b : buckets) {
    std::vector<std::size_t> runs = {0};
    for (std::size_t k = 1; k < b.tokens.size(); ++k)
      if (strings[b.tokens[k]][0] != strings[b.tokens[k - 1]][0]) runs.push_back(k);
    runs.push_back(b.tokens.size());
    while (runs.size() > 2) {
      std::vector<std::size_t> next = {0};
      merged.clear();
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        const auto lo = b.tokens.begin() + static_cast<std::ptrdiff_t>(runs[r]);
        const auto mid = b.tokens.begin() + static_cast<std::ptrdiff_t>(runs[r + 1]);
        const auto hi = r + 2 < runs.size() ? b.tokens.begin() + static_cast<std::ptrdiff_t>(runs[r + 2]) : mid;
        std::merge(lo, mid, mid, hi, std::back_inserter(merged), after_first_less);
        next.push_back(merged.size());
      }
      b.tokens.swap(merged);
      runs = std::move(next);
    }
  }
  plan.setup_ms = ms_since(start);
  plan.factored_buckets = buckets.size();

  if (buckets.size() >= 2) {
    if (auto forced = first_transition_factor_parallel_buckets_override()) {
      plan.parallel_buckets = *forced;
    } else if (moderate || pool_threads() < 2) {
      plan.parallel_buckets = false;
    } else {
      plan.parallel_buckets = pool_threads() < 9 || states.size() < 10000;
    }
  }

  // Jobs: whole buckets, or chunks of the large ones when they run in parallel.
  struct Job {
    std::size_t bucket, lo, hi;
  };
  const std::size_t chunk = first_transition_factor_token_chunk_size();
  const std::size_t min_work = first_transition_factor_token_chunk_min_work();
  auto splits = [&](const Bucket& b) {
    return plan.parallel_buckets && chunk > 0 && b.tokens.size() > chunk &&
           saturating_mul(b.tokens.size(), b.targets.size()) >= min_work;
  };
  std::vector<Job> jobs;
  std::size_t split_buckets = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const auto& b = buckets[i];
    if (splits(b)) {
      ++split_buckets;
      for (std::size_t lo = 0; lo < b.tokens.size(); lo += chunk) jobs.push_back({i, lo, std::min(b.tokens.size(), lo + chunk)});
    } else {
      jobs.push_back({i, 0, b.tokens.size()});
    }
  }
  if (split_buckets > 0 && (profile || flag_on("KESTRIX_PROFILE_VOCAB_FACTOR_TOKEN_SPLIT"))) {
    std::fputs(fmt::format("[kestrix/profile][vocab_first_transition_factor_token_split] buckets={} split_buckets={} "
                           "tasks={} chunk_size={} min_work={}\n",
                           buckets.size(), split_buckets, jobs.size(), chunk, min_work)
                   .c_str(),
               stderr);
  }
  struct JobResult {
    std::vector<std::pair<std::size_t, std::uint64_t>> pairs;
    TrieWalkStats stats;
    double ms = 0.0;
  };
  const auto results = base::parallel_map(jobs.size(), plan.parallel_buckets && jobs.size() > 1, [&](std::size_t j) {
    const auto t0 = std::chrono::steady_clock::now();
    const Job& job = jobs[j];
    const Bucket& b = buckets[job.bucket];
    const std::span<const std::size_t> part(b.tokens.data() + job.lo, job.hi - job.lo);
    auto [pairs, stats] = trie_walk_chunk_signatures_from_prefix(dfa, strings, part, b.targets, 1);
    return JobResult{std::move(pairs), stats, ms_since(t0)};
  });

  // Grouping, bucket by bucket: (semantic bucket, signature) -> tokens.
  const std::uint64_t mask = testing_hooks::factor_signature_mask();
  TokenClasses all;
  for (auto t : small) all.push_back({t});
  std::size_t j = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    std::vector<std::pair<std::size_t, std::uint64_t>> pairs;
    for (; j < jobs.size() && jobs[j].bucket == i; ++j) {
      pairs.insert(pairs.end(), results[j].pairs.begin(), results[j].pairs.end());
      plan.stats += results[j].stats;
      plan.signature_cpu_ms += results[j].ms;
    }
    const auto g0 = std::chrono::steady_clock::now();
    struct Key {
      std::size_t bucket;
      std::uint64_t sig;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      std::size_t operator()(const Key& k) const {
        return static_cast<std::size_t>(k.sig ^ (static_cast<std::uint64_t>(k.bucket) * kSignatureMultiplier));
      }
    };
    absl::flat_hash_map<Key, std::size_t, KeyHash> index;
    index.reserve(pairs.size());
    TokenClasses found;
    for (const auto& [t, sig] : pairs) {
      auto [it, inserted] = index.try_emplace(Key{semantic[t], sig & mask}, found.size());
      if (inserted) found.emplace_back();
      found[it->second].push_back(t);
    }
    for (auto& c : found) std::sort(c.begin(), c.end());
    for (auto& c : found) all.push_back(std::move(c));
    plan.grouping_cpu_ms += ms_since(g0);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
  if (all.size() >= n) return std::nullopt;
  plan.preliminary_classes = all.size();
  plan.representative_class.assign(n, kNone);
  for (std::size_t k = 0; k < all.size(); ++k) {
    plan.representatives.push_back(all[k].front());
    plan.representative_class[all[k].front()] = k;
  }
  plan.classes = std::move(all);
  return plan;
}

}  // namespace kestrix::terminal_dwa::equivalence
