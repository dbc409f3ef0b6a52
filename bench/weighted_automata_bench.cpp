// Determinisation and minimisation of weighted automata shaped like the
// terminal and parser automata of a static compile: layered, acyclic, with
// weights of many TSID ranges over a real-sized vocabulary. These stages are
// a large share of the compile budget (grammar text to first mask), so the
// figures are printed per size and per stage, side by side, with one thread
// and with every thread of the process pool in one run.
//
//   kestrix_weighted_automata_bench [repetitions]
//
// Columns (times are medians in milliseconds):
//   determinise: NWA states -> DWA states, time on a one-thread pool and on
//     the process pool (waves prepare labels in parallel there), and whether
//     both gave the same DWA (they must: state numbers included);
//   minimise: DWA states -> output states and time, ordinary mode (weights
//     pushed) and path-conditioned mode;
//   DWA rows: minimisation alone on random layered DWAs of the sizes parser
//     DWAs reach.
// Per-stage detail inside each construction: KESTRIX_PROFILE_DETERMINIZE=1
// and KESTRIX_PROFILE_COMPILE print the profile lines of every stage.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"
#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/minimize.h"

namespace {

using namespace kestrix;
using namespace kestrix::weighted_automata;
using weight::TokenSet;
using weight::U32RangeSet;

constexpr std::uint32_t kVocab = 100256;
constexpr std::uint32_t kTsids = 4000;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// Weights as terminal automata carry them: runs of TSIDs, each run mapped to
// one of a few hundred token sets.
std::vector<Weight> weight_pool(std::mt19937& rng, std::size_t n) {
  std::vector<TokenSet> sets;
  for (int i = 0; i < 200; ++i) {
    U32RangeSet s;
    const int ranges = 1 + static_cast<int>(rng() % 20);
    for (int r = 0; r < ranges; ++r) {
      const std::uint32_t a = rng() % kVocab;
      s.insert(a, std::min(kVocab - 1, a + static_cast<std::uint32_t>(rng() % 300)));
    }
    sets.push_back(weight::shared_rangeset(std::move(s)));
  }
  std::vector<Weight> pool;
  for (std::size_t i = 0; i < n; ++i) {
    weight::CompactRangeBuilder b;
    const std::uint32_t runs = 1 + rng() % 64;
    const std::uint32_t step = kTsids / runs;
    for (std::uint32_t k = 0; k < runs; ++k) {
      // Broad runs (a quarter to all of their slot), so that intersections
      // along a path stay non-empty as they do in real automata.
      const std::uint32_t start = k * step + rng() % std::max<std::uint32_t>(1, step / 4);
      const std::uint32_t len = std::max<std::uint32_t>(1, step / 4) + rng() % std::max<std::uint32_t>(1, step);
      b.push(start, std::min(start + len - 1, (k + 1) * step - 1), sets[rng() % sets.size()]);
    }
    pool.push_back(b.finish());
  }
  return pool;
}

// `layers` x `width` NWA states; every state has a few labelled edges into
// the next layer (labels from a small alphabet, so labels meet several
// targets) and now and then an epsilon edge within its layer.
NWA layered_nwa(std::mt19937& rng, const std::vector<Weight>& pool, std::uint32_t layers, std::uint32_t width) {
  NWA n;
  for (std::uint32_t i = 0; i < layers * width; ++i) n.add_state();
  for (std::uint32_t layer = 0; layer + 1 < layers; ++layer) {
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint32_t s = layer * width + i;
      const int edges = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edges; ++e) {
        const std::uint32_t t = (layer + 1) * width + rng() % width;
        n.add_transition(s, static_cast<std::int32_t>(rng() % 12), t, pool[rng() % pool.size()]);
      }
      if (i + 1 < width && rng() % 8 == 0) n.add_epsilon(s, s + 1, pool[rng() % pool.size()]);
    }
  }
  for (std::uint32_t s = 0; s < n.num_states(); ++s) {
    if (s >= (layers - 1) * width || rng() % 4 == 0) n.set_final_weight(s, pool[rng() % pool.size()]);
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t i = 0; i < width; i += 4) starts.push_back(i);
  n.set_start_states(starts);
  return n;
}

// A random layered DWA: each state has up to `labels` labelled edges into
// the next few states.
DWA layered_dwa(std::mt19937& rng, const std::vector<Weight>& pool, std::uint32_t states, std::int32_t labels) {
  DWA d;
  for (std::uint32_t i = 0; i < states; ++i) d.add_state();
  for (std::uint32_t s = 0; s + 1 < states; ++s) {
    for (std::int32_t l = 0; l < labels; ++l) {
      if (rng() % 3 == 0) continue;
      const std::uint32_t span = std::min<std::uint32_t>(states - s - 1, 16);
      d.add_transition(s, l, s + 1 + static_cast<std::uint32_t>(rng() % span), pool[rng() % pool.size()]);
    }
    if (rng() % 3 == 0) d.set_final_weight(s, pool[rng() % pool.size()]);
  }
  d.set_final_weight(states - 1, pool[rng() % pool.size()]);
  d.start_state = 0;
  return d;
}

template <class F>
double timed_median(int reps, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto t = Clock::now();
    f();
    times.push_back(ms_since(t));
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::mt19937 rng(2026);
  const std::vector<Weight> pool = weight_pool(rng, 400);
  auto one = base::ThreadPool::create(1);
  base::ThreadPool& all = base::process_pool();
  std::printf("weighted automata: %d repetitions, medians in ms; process pool of %zu threads\n\n", reps,
              all.num_threads());

  std::printf("%-10s %9s %9s %10s %10s %5s | %9s %10s %9s %10s\n", "NWA", "nwa", "dwa", "det 1t", "det all",
              "same", "min out", "min ms", "path out", "path ms");
  struct Shape {
    std::uint32_t layers, width;
  };
  for (const Shape shape : {Shape{6, 8}, Shape{8, 16}, Shape{10, 32}, Shape{12, 64}, Shape{16, 128}}) {
    const NWA n = layered_nwa(rng, pool, shape.layers, shape.width);
    const std::string name = std::to_string(shape.layers) + "x" + std::to_string(shape.width);
    std::optional<DWA> serial, parallel;
    auto run = [&](base::ThreadPool& p, std::optional<DWA>& out) {
      return timed_median(reps, [&] {
        auto r = base::catch_compilation_resource_limit([&] { return p.install([&] { return determinize(n); }); });
        if (r.ok() && r.value().ok()) out = std::move(r.value()).value();
      });
    };
    const double det1 = run(*one, serial);
    const double detn = run(all, parallel);
    if (!serial || !parallel) {
      std::printf("%-10s %9u %9s (over the determinisation budget)\n", name.c_str(), n.num_states(), "-");
      continue;
    }
    const bool same = serial->debug_string() == parallel->debug_string();
    std::uint32_t min_out = 0, path_out = 0;
    const double min_ms = timed_median(reps, [&] { min_out = minimize_owned(*serial).num_states(); });
    const double path_ms =
        timed_median(reps, [&] { path_out = minimize_owned_path_conditioned(*serial).num_states(); });
    std::printf("%-10s %9u %9u %10.3f %10.3f %5s | %9u %10.3f %9u %10.3f\n", name.c_str(), n.num_states(),
                serial->num_states(), det1, detn, same ? "yes" : "NO", min_out, min_ms, path_out, path_ms);
  }

  std::printf("\n%-10s %9s %9s %10s %9s %10s\n", "DWA", "states", "min out", "min ms", "path out", "path ms");
  for (const std::uint32_t states : {64u, 193u, 512u, 2048u}) {
    const DWA d = layered_dwa(rng, pool, states, 6);
    std::uint32_t min_out = 0, path_out = 0;
    const double min_ms = timed_median(reps, [&] { min_out = minimize_owned(d).num_states(); });
    const double path_ms = timed_median(reps, [&] { path_out = minimize_owned_path_conditioned(d).num_states(); });
    std::printf("%-10s %9u %9u %10.3f %9u %10.3f\n", ("layered" + std::to_string(states)).c_str(), states, min_out,
                min_ms, path_out, path_ms);
  }
  return 0;
}
