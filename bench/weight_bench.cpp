// Throughput of the weight algebra on weights shaped like those of terminal
// DWAs on a real vocabulary: thousands of TSID ranges over about 20k TSIDs,
// each mapped to one of a few hundred shared token sets drawn from 100k
// tokens. These operations are the inner loop of every static-compile stage.
//
// Reported:
//   union / intersection / difference   - pairwise, structural (memo cleared
//                                         each iteration) and memoised (the
//                                         same pair again: a memo hit)
//   union_all                            - 2, 4, 8 and 32 weights at once
//   memo_hit_rate                        - a workload that recombines 16
//                                         weights and the results that replace
//                                         them, as determinisation does, with
//                                         every result held; counter hit_rate
//   bytes_per_weight                     - heap bytes of an interned weight
//                                         and its share of token sets
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrix/weight/weight.h"

namespace {

using namespace kestrix::weight;

constexpr std::uint32_t kVocab = 100256;
constexpr std::uint32_t kTsids = 20000;

std::vector<TokenSet> token_pool(std::size_t n, std::mt19937& rng) {
  std::vector<TokenSet> pool;
  for (std::size_t i = 0; i < n; ++i) {
    U32RangeSet s;
    const int ranges = 1 + static_cast<int>(rng() % 40);
    for (int r = 0; r < ranges; ++r) {
      const std::uint32_t a = rng() % kVocab;
      s.insert(a, std::min(kVocab - 1, a + static_cast<std::uint32_t>(rng() % 200)));
    }
    pool.push_back(shared_rangeset(std::move(s)));
  }
  return pool;
}

// A weight of about `entries` runs over the TSID space, every run taking a
// token set of the pool.
Weight shaped_weight(std::size_t entries, const std::vector<TokenSet>& pool, std::mt19937& rng) {
  CompactRangeBuilder b;
  const std::uint32_t step = std::max<std::uint32_t>(2, kTsids / static_cast<std::uint32_t>(entries));
  for (std::uint32_t t = rng() % step; t + step <= kTsids; t += step) {
    const std::uint32_t len = 1 + rng() % (step - 1);
    b.push(t, t + len - 1, pool[rng() % pool.size()]);
  }
  return b.finish();
}

struct Fixture {
  std::mt19937 rng{42};
  std::vector<TokenSet> pool = token_pool(300, rng);
  std::vector<Weight> weights;
  explicit Fixture(std::size_t entries, std::size_t count = 64) {
    for (std::size_t i = 0; i < count; ++i) weights.push_back(shaped_weight(entries, pool, rng));
  }
};

template <class Op>
void pairwise(benchmark::State& state, Op op, bool memoised) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  // Memos hold results weakly: a result must stay alive to be answered again,
  // as it does inside the automaton being built.
  Weight held;
  for (auto _ : state) {
    if (!memoised) clear_weight_op_caches();
    const Weight& a = f.weights[i % f.weights.size()];
    const Weight& b = f.weights[(i * 7 + 3) % f.weights.size()];
    held = op(a, b);
    benchmark::DoNotOptimize(held);
    if (!memoised) ++i;
  }
  state.counters["entries"] = static_cast<double>(f.weights[0].num_entries());
}

void BM_Union(benchmark::State& s) { pairwise(s, [](const Weight& a, const Weight& b) { return a.union_with(b); }, false); }
void BM_UnionMemoHit(benchmark::State& s) {
  pairwise(s, [](const Weight& a, const Weight& b) { return a.union_with(b); }, true);
}
void BM_Intersection(benchmark::State& s) {
  pairwise(s, [](const Weight& a, const Weight& b) { return a.intersection(b); }, false);
}
void BM_IntersectionMemoHit(benchmark::State& s) {
  pairwise(s, [](const Weight& a, const Weight& b) { return a.intersection(b); }, true);
}
void BM_Difference(benchmark::State& s) {
  pairwise(s, [](const Weight& a, const Weight& b) { return a.difference(b); }, false);
}
BENCHMARK(BM_Union)->Arg(1000)->Arg(4000);
BENCHMARK(BM_UnionMemoHit)->Arg(1000)->Arg(4000);
BENCHMARK(BM_Intersection)->Arg(1000)->Arg(4000);
BENCHMARK(BM_IntersectionMemoHit)->Arg(1000)->Arg(4000);
BENCHMARK(BM_Difference)->Arg(1000)->Arg(4000);

void BM_UnionAll(benchmark::State& state) {
  Fixture f(1000);
  const auto k = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    clear_weight_op_caches();
    std::vector<Weight> group;
    for (std::size_t j = 0; j < k; ++j) group.push_back(f.weights[(i + j * 5) % f.weights.size()]);
    benchmark::DoNotOptimize(Weight::union_all(group));
    ++i;
  }
}
BENCHMARK(BM_UnionAll)->Arg(2)->Arg(4)->Arg(8)->Arg(32);

// Determinisation-like recombination: random pairs among 16 weights, some
// replaced by the results they produced, so pairs recur.
void BM_MemoHitRate(benchmark::State& state) {
  Fixture f(200);
  std::mt19937 rng(7);
  double calls = 0, misses = 0;
  for (auto _ : state) {
    clear_weight_op_caches();
    (void)f.weights[0].union_with(f.weights[1]);  // the first use empties the old generation
    std::vector<Weight> live(f.weights.begin(), f.weights.begin() + 16);
    std::vector<Weight> results;  // the automaton under construction holds them
    for (int step = 0; step < 400; ++step) {
      const Weight a = live[rng() % live.size()];
      const Weight b = live[rng() % live.size()];
      const auto before = static_cast<std::int64_t>(weight_cache_stats().current_thread_weight_ops);
      Weight u = a.union_with(b);
      const auto after = static_cast<std::int64_t>(weight_cache_stats().current_thread_weight_ops);
      // A computed union stores one entry; results are all held, so no
      // prune removes any. Same-handle unions never reach the memo.
      if (!a.same_as(b)) {
        misses += after != before ? 1 : 0;
        calls += 1;
      }
      if (step % 16 == 0) live[rng() % live.size()] = u;
      results.push_back(std::move(u));
    }
  }
  state.counters["hit_rate"] = calls > 0 ? 1.0 - misses / calls : 0;
}
BENCHMARK(BM_MemoHitRate)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap bytes of interned weights: the map block and its entry array, plus
// each distinct token set's block and range array, spread over the weights.
void BM_BytesPerWeight(benchmark::State& state) {
  Fixture f(static_cast<std::size_t>(state.range(0)));
  double bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    std::vector<std::uintptr_t> seen;
    for (const Weight& w : f.weights) {
      bytes += 8 + sizeof(WeightMap) + w.num_entries() * sizeof(WeightEntry);
      for (const WeightEntry& e : w.entries()) {
        const std::uintptr_t id = e.value.identity();
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) {
          seen.push_back(id);
          bytes += 8 + sizeof(TokenSetData) + e.value.num_ranges() * sizeof(U32Range);
        }
      }
    }
  }
  state.counters["bytes_per_weight"] = bytes / static_cast<double>(f.weights.size());
  state.counters["entries"] = static_cast<double>(f.weights[0].num_entries());
}
BENCHMARK(BM_BytesPerWeight)->Arg(1000)->Arg(4000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
