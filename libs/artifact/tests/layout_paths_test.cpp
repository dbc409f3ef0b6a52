#include "kestrix/artifact/layout_paths.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::artifact {
namespace {

using Path = std::vector<std::size_t>;

std::vector<std::uint64_t> random_matrix(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint64_t> w(n * n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = x + 1; y < n; ++y) w[x * n + y] = w[y * n + x] = rng() % 10;
  }
  return w;
}

std::vector<std::uint64_t> row_sums(const std::vector<std::uint64_t>& w, std::size_t n) {
  std::vector<std::uint64_t> out(n, 0);
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = 0; y < n; ++y) out[x] += w[x * n + y];
  }
  return out;
}

TEST(LayoutPaths, BoundsHoldAgainstEveryCompletion) {
  std::mt19937 rng(47);
  for (int iter = 0; iter < 200; ++iter) {
    const std::size_t n = 1 + rng() % 6;
    const auto w = random_matrix(n, rng);
    Path perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::uint64_t best = 0;
    do {
      best = std::max(best, path_score(w, n, perm));
    } while (std::next_permutation(perm.begin(), perm.end()));
    std::vector<std::uint8_t> none(n, 0);
    EXPECT_GE(remaining_path_score_upper_bound(w, n, false, 0, none), best);
    // A prefix [0]: the bound covers every completion of it.
    std::vector<std::uint8_t> first(n, 0);
    first[0] = 1;
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::uint64_t best_from_0 = 0;
    do {
      best_from_0 = std::max(best_from_0, path_score(w, n, perm));
    } while (std::next_permutation(perm.begin() + 1, perm.end()));
    EXPECT_GE(remaining_path_score_upper_bound(w, n, true, 0, first), best_from_0);
    // The greedy path visits every vertex once and polishing never loses.
    Path g = greedy_adjacency_layout(w, row_sums(w, n), n);
    Path sorted = g;
    std::sort(sorted.begin(), sorted.end());
    Path all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    ASSERT_EQ(sorted, all);
    const std::uint64_t before = path_score(w, n, g);
    polish_layout(w, g, n);
    EXPECT_GE(path_score(w, n, g), before);
    EXPECT_LE(path_score(w, n, g), best);
    Path h = g;
    polish_layout_bounded(w, h, n);
    EXPECT_GE(path_score(w, n, h), path_score(w, n, g));
  }
}

TEST(LayoutPaths, EdgeCases) {
  EXPECT_TRUE(greedy_adjacency_layout({}, {}, 0).empty());
  const std::vector<std::uint64_t> one = {0};
  EXPECT_EQ(greedy_adjacency_layout(one, std::vector<std::uint64_t>{0}, 1), Path{0});
  std::vector<std::uint8_t> all_placed = {1, 1};
  EXPECT_EQ(remaining_path_score_upper_bound(std::vector<std::uint64_t>(4, 3), 2, true, 0, all_placed), 0u);
  // Equal pair weights: the heavier vertex, then the lower index; equal
  // scores keep the lexicographically smaller path.
  const std::vector<std::uint64_t> flat(9, 1);
  EXPECT_EQ(greedy_adjacency_layout(flat, std::vector<std::uint64_t>{3, 3, 3}, 3), (Path{0, 1, 2}));
  EXPECT_EQ(greedy_adjacency_layout(flat, std::vector<std::uint64_t>{1, 2, 5}, 3), (Path{0, 2, 1}));
  EXPECT_EQ(top_weighted_vertices(std::vector<std::uint64_t>{1, 5, 5, 0}, 2), (Path{1, 2}));
  EXPECT_EQ(top_weighted_vertices(std::vector<std::uint64_t>{1, 5}, 0), (Path{1}));
  // 2-opt needs four vertices, reinsertion three; a zero gain moves nothing.
  Path three = {2, 0, 1};
  const std::vector<std::uint64_t> w3 = {0, 9, 9, 9, 0, 9, 9, 9, 0};
  improve_layout_2opt(w3, three, 3);
  EXPECT_EQ(three, (Path{2, 0, 1}));
  improve_layout_reinsert(w3, three, 3);
  EXPECT_EQ(three, (Path{2, 0, 1}));
  Path two = {1, 0};
  improve_layout_reinsert(w3, two, 3);
  EXPECT_EQ(two, (Path{1, 0}));
}

}  // namespace
}  // namespace kestrix::artifact
