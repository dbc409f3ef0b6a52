// Many threads working on GSS values that share nodes: cloning, merging,
// popping, fusing, isolating, reading through views and rewriting private
// copies, then dropping everything in whatever order the threads finish.
// Results are compared with models computed beforehand on one thread. Run
// under the thread sanitizer to check the reference counts, the once-filled
// rest cells and the copy-on-write paths.
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/fuse.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/ds/leveled_gss/semantic_keys.h"
#include "kestrix/glr/ds/leveled_gss/shifts.h"
#include "kestrix/glr/ds/leveled_gss/virtual_stack.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

Model popped(const Model& m, std::size_t n) {
  Model out;
  for (const auto& [s, acc] : m) {
    if (s.size() < n) continue;
    Stack kept(s.begin(), s.end() - static_cast<std::ptrdiff_t>(n));
    out[kept].insert(acc.begin(), acc.end());
  }
  return out;
}

TEST(Concurrency, SharedGssAcrossThreads) {
  // A shared GSS with long segments (rest cells filled lazily by readers),
  // shared lower nodes and a branch root.
  std::mt19937 rng(61);
  Gss shared;
  for (int i = 0; i < 40; ++i) {
    Stack s(3 + rng() % 30);
    for (auto& x : s) x = rng() % 4;
    shared = merge(shared, from_single_stack<TD>(s, i % 3 == 0 ? kY : kX));
  }
  Gss single = from_single_stack<TD>({1, 2, 3, 4, 5, 6, 7, 8}, kX);
  const Model base = model_of(shared);
  const Model single_model = model_of(single);
  std::vector<Model> want_pop;
  for (std::size_t n = 0; n < 6; ++n) want_pop.push_back(popped(base, n));
  Model rekeyed;
  for (const auto& [s, acc] : base) rekeyed[s] = acc_set(kY);

  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int& bad = failures[static_cast<std::size_t>(t)];
      GssSemanticKeyInterner<TD> interner;
      for (int round = 0; round < 30; ++round) {
        Gss mine = shared;  // clone: one more holder of every node
        std::size_t n = static_cast<std::size_t>((t + round) % 6);
        Gss p = popn(mine, n);
        if (model_of(p) != want_pop[n]) ++bad;
        Gss m = merge(p, popn(mine, (n + 1) % 6));
        if (model_of(m) != model_union(want_pop[n], want_pop[(n + 1) % 6])) ++bad;
        Gss f = fuse(mine, std::nullopt);
        if (model_of(f) != base) ++bad;
        std::vector<PureShift> sh{{static_cast<std::uint32_t>(round % 4), 9, round % 2 == 0}};
        Gss s = apply_top_pure_shifts(mine, std::span<const PureShift>(sh));
        if (s.is_empty() && !isolate(mine, round % 4).is_empty()) ++bad;
        auto back = interner.gss_from_key(interner.key(mine), kY);
        if (!back.ok() || model_of(*back) != rekeyed) ++bad;

        // A private copy rewritten in place; the shared value never changes.
        Gss own = single;
        if (!reserve_single_segment_capacity(own, 16) && own.root()->interface().lower->segment().states.kind() == Variant::Plain) ++bad;
        const Stack next{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(round)};
        try_replace_single_path_state_in_place(own, std::span<const std::uint32_t>(next), kY);
        if (model_of(single) != single_model) ++bad;
        // A view of the shared single stack: pushes never write into the
        // shared run.
        auto v = try_virtual_stack(single);
        if (!v) {
          ++bad;
          continue;
        }
        v->push(static_cast<std::uint32_t>(t));
        v->push(static_cast<std::uint32_t>(round));
        Gss out = std::move(*v).into_gss();
        if (out.max_depth() != 10) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
  EXPECT_EQ(model_of(shared), base);
  EXPECT_EQ(model_of(single), single_model);
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
