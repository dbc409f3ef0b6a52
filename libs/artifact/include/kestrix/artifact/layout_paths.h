// Ordering groups as a maximum-score path: the groups are vertices, a
// symmetric matrix W (row-major, n x n, u64) scores placing two groups next
// to each other, and a layout is a path through every vertex. These are the
// building blocks of the expensive layouts: the score and its upper bound
// for a partial path, a multi-start greedy path, and local improvements.
// Everything is deterministic; ties prefer the lexicographically smaller
// path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrix::artifact {

// Sum of adjacent pair weights, wrapping; 0 below two vertices.
std::uint64_t path_score(std::span<const std::uint64_t> w, std::size_t n, std::span<const std::size_t> path);
// Higher score, then lexicographically smaller (a prefix is smaller).
bool path_is_better(std::span<const std::size_t> a, std::uint64_t score_a, std::span<const std::size_t> b,
                    std::uint64_t score_b);
// What the unplaced vertices can still add to a partial path ending at
// `last` (or to an unstarted path).
std::uint64_t remaining_path_score_upper_bound(std::span<const std::uint64_t> w, std::size_t n, bool has_last,
                                               std::size_t last, std::span<const std::uint8_t> placed);
// Vertices by weight descending, then index; the first min(max(k, 1), n).
std::vector<std::size_t> top_weighted_vertices(std::span<const std::uint64_t> vertex_weights, std::size_t k);
// Nearest-neighbour paths from every vertex (the 64 heaviest above 512
// vertices); the best one.
std::vector<std::size_t> greedy_adjacency_layout(std::span<const std::uint64_t> w,
                                                 std::span<const std::uint64_t> vertex_weights, std::size_t n);
void improve_layout_2opt(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n);
void improve_layout_reinsert(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n);
// Both improvements until the score stops changing; bounded above 512.
void polish_layout(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n);
// At most 4 sweeps of windowed 2-opt and adjacent swaps.
void polish_layout_bounded(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n);

}  // namespace kestrix::artifact
