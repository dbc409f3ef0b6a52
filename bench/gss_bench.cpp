// Merging and popping GSS values of 1k, 10k and 100k states: the work must
// grow linearly with the number of nodes, however many stacks (paths) they
// hold. Each family is measured at the three sizes in one run; the smallest
// size is the baseline, and the report ends with the time ratios between
// consecutive sizes (10 for linear growth), next to Google Benchmark's own
// complexity fit.
//
// Families:
//   ladder  - a layered DAG, two General nodes per layer, each over both
//             nodes of the layer below: 2^layers stacks on 2*layers nodes.
//             Two ladders that differ only in their bottom layer, so merging
//             has to descend through every layer.
//   deep    - two single stacks of N states that differ only at the bottom:
//             one long shared top run.
// Operations: merge with one accumulator (lower-level merge), merge with two
// accumulators (upper-level merge), and popn by half the depth (the general,
// memoised route for ladders; segment cuts for deep stacks).
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"

namespace {

using kestrix::glr::accumulator::TerminalsDisallowed;
using namespace kestrix::glr::ds::leveled_gss;
using namespace kestrix::glr::ds;
using Gss = LeveledGSS<TerminalsDisallowed>;

TerminalsDisallowed acc(std::uint32_t s) { return TerminalsDisallowed().with_insert(s, s); }

// A ladder with about n lower nodes; salt relabels the first layer only.
LowerPtr ladder(std::size_t n, std::uint32_t salt) {
  LowerPtr a = new_bottom();
  LowerPtr b = a;
  std::size_t layers = n / 2;
  for (std::size_t i = 1; i <= layers; ++i) {
    std::uint32_t base = i == 1 ? 1000 + 4 * salt : 0;
    auto node = [&](std::uint32_t s1, std::uint32_t s2) {
      LowerChildren c;
      LowerDepthMap ma;
      ma.insert(a->max_depth(), a);
      LowerDepthMap mb;
      mb.insert(b->max_depth(), b);
      c.insert(s1, std::move(ma));
      c.insert(s2, std::move(mb));
      return new_lower(std::move(c), false);
    };
    LowerPtr na = node(base + 1, base + 2);
    LowerPtr nb = node(base + 3, base + 4);
    a = std::move(na);
    b = std::move(nb);
  }
  return a;
}

Gss deep(std::size_t n, std::uint32_t bottom_state, const TerminalsDisallowed& x) {
  std::vector<std::uint32_t> s(n, 7);
  s[0] = bottom_state;
  return from_single_stack<TerminalsDisallowed>(std::move(s), x);
}

void BM_LadderMergeOneAcc(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Gss a(new_interface<TerminalsDisallowed>(ladder(n, 1), acc(1)));
  Gss b(new_interface<TerminalsDisallowed>(ladder(n, 2), acc(1)));
  for (auto _ : state) {
    Gss m = merge(a, b);
    benchmark::DoNotOptimize(m.max_depth());
  }
  state.SetComplexityN(state.range(0));
}

void BM_LadderMergeTwoAccs(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Gss a(new_interface<TerminalsDisallowed>(ladder(n, 1), acc(1)));
  Gss b(new_interface<TerminalsDisallowed>(ladder(n, 2), acc(2)));
  for (auto _ : state) {
    Gss m = merge(a, b);
    benchmark::DoNotOptimize(m.max_depth());
  }
  state.SetComplexityN(state.range(0));
}

void BM_LadderPopHalf(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Gss a(new_interface<TerminalsDisallowed>(ladder(n, 1), acc(1)));
  for (auto _ : state) {
    Gss p = popn(a, n / 4);
    benchmark::DoNotOptimize(p.max_depth());
  }
  state.SetComplexityN(state.range(0));
}

void BM_DeepMergeOneAcc(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Gss a = deep(n, 1, acc(1));
  Gss b = deep(n, 2, acc(1));
  for (auto _ : state) {
    Gss m = merge(a, b);
    benchmark::DoNotOptimize(m.max_depth());
  }
  state.SetComplexityN(state.range(0));
}

void BM_DeepMergeTwoAccs(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Gss a = deep(n, 1, acc(1));
  Gss b = deep(n, 2, acc(2));
  for (auto _ : state) {
    Gss m = merge(a, b);
    benchmark::DoNotOptimize(m.max_depth());
  }
  state.SetComplexityN(state.range(0));
}

void BM_DeepMergedPopHalf(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  Gss m = merge(deep(n, 1, acc(1)), deep(n, 2, acc(2)));
  for (auto _ : state) {
    Gss p = popn(m, n / 2);
    benchmark::DoNotOptimize(p.max_depth());
  }
  state.SetComplexityN(state.range(0));
}

#define KESTRIX_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_LadderMergeOneAcc) KESTRIX_SIZES;
BENCHMARK(BM_LadderMergeTwoAccs) KESTRIX_SIZES;
BENCHMARK(BM_LadderPopHalf) KESTRIX_SIZES;
BENCHMARK(BM_DeepMergeOneAcc) KESTRIX_SIZES;
BENCHMARK(BM_DeepMergeTwoAccs) KESTRIX_SIZES;
BENCHMARK(BM_DeepMergedPopHalf) KESTRIX_SIZES;

// The console report, plus the ratios between consecutive sizes per family.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.run_name.function_name].emplace_back(r.complexity_n, r.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nTime ratios between consecutive sizes (10.0 is linear):\n");
    for (const auto& [name, points] : times_) {
      std::printf("  %-26s", name.c_str());
      for (std::size_t i = 1; i < points.size(); ++i) {
        std::printf("  %lld->%lld: %6.2f", static_cast<long long>(points[i - 1].first),
                    static_cast<long long>(points[i].first), points[i].second / points[i - 1].second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
