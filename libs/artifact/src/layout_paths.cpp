// Maximum-score paths over a pair-weight matrix: the shared primitives of
// the expensive group layouts.
//
// The greedy construction costs O(starts * n^2), so above 512 vertices only
// the 64 heaviest vertices start a path; the unbounded polish restarts its
// 2-opt scan after every move, which is affordable only up to 512 vertices,
// so larger inputs get at most 4 sweeps with a 64-position window. Gains are
// compared in 128-bit arithmetic so large weights never wrap a comparison.
#include "kestrix/artifact/layout_paths.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace kestrix::artifact {

namespace {

using Wide = __int128;

std::uint64_t at(std::span<const std::uint64_t> w, std::size_t n, std::size_t x, std::size_t y) { return w[x * n + y]; }

}  // namespace

std::uint64_t path_score(std::span<const std::uint64_t> w, std::size_t n, std::span<const std::size_t> path) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) s += at(w, n, path[i], path[i + 1]);
  return s;
}

bool path_is_better(std::span<const std::size_t> a, std::uint64_t score_a, std::span<const std::size_t> b,
                    std::uint64_t score_b) {
  if (score_a != score_b) return score_a > score_b;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::uint64_t remaining_path_score_upper_bound(std::span<const std::uint64_t> w, std::size_t n, bool has_last,
                                               std::size_t last, std::span<const std::uint8_t> placed) {
  if (placed.empty() || std::all_of(placed.begin(), placed.end(), [](std::uint8_t p) { return p != 0; })) return 0;
  std::uint64_t e = 0;
  if (has_last) {
    for (std::size_t j = 0; j < n; ++j) {
      if (!placed[j]) e = std::max(e, at(w, n, last, j));
    }
  }
  std::uint64_t total = e;
  std::vector<std::uint64_t> seconds;
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    std::uint64_t top1 = 0;
    std::uint64_t top2 = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || (placed[j] && !(has_last && j == last))) continue;
      const std::uint64_t v = at(w, n, i, j);
      if (v >= top1) {
        top2 = top1;
        top1 = v;
      } else {
        top2 = std::max(top2, v);
      }
    }
    total += top1 + top2;
    seconds.push_back(top2);
  }
  std::sort(seconds.begin(), seconds.end());
  const std::size_t k = std::min<std::size_t>(has_last ? 1 : 2, seconds.size());
  for (std::size_t i = 0; i < k; ++i) total = total >= seconds[i] ? total - seconds[i] : 0;
  return total / 2;
}

std::vector<std::size_t> top_weighted_vertices(std::span<const std::uint64_t> vertex_weights, std::size_t k) {
  std::vector<std::size_t> order(vertex_weights.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return vertex_weights[a] > vertex_weights[b]; });
  order.resize(std::min(std::max<std::size_t>(k, 1), order.size()));
  return order;
}

std::vector<std::size_t> greedy_adjacency_layout(std::span<const std::uint64_t> w,
                                                 std::span<const std::uint64_t> vertex_weights, std::size_t n) {
  if (n == 0) return {};
  std::vector<std::size_t> starts;
  if (n <= 512) {
    starts.resize(n);
    std::iota(starts.begin(), starts.end(), std::size_t{0});
  } else {
    starts = top_weighted_vertices(vertex_weights, 64);
  }
  std::vector<std::size_t> best;
  std::uint64_t best_score = 0;
  std::vector<std::uint8_t> placed(n);
  for (std::size_t start : starts) {
    std::fill(placed.begin(), placed.end(), 0);
    std::vector<std::size_t> path = {start};
    placed[start] = 1;
    while (path.size() < n) {
      const std::size_t last = path.back();
      std::size_t pick = n;
      for (std::size_t v = 0; v < n; ++v) {
        if (placed[v]) continue;
        if (pick == n || at(w, n, last, v) > at(w, n, last, pick) ||
            (at(w, n, last, v) == at(w, n, last, pick) && vertex_weights[v] > vertex_weights[pick])) {
          pick = v;
        }
      }
      placed[pick] = 1;
      path.push_back(pick);
    }
    const std::uint64_t s = path_score(w, n, path);
    if (best.empty() || path_is_better(path, s, best, best_score)) {
      best = std::move(path);
      best_score = s;
    }
  }
  return best;
}

void improve_layout_2opt(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n) {
  const std::size_t len = path.size();
  if (len < 4) return;
  bool moved = true;
  while (moved) {
    moved = false;
    for (std::size_t i = 0; i + 3 < len && !moved; ++i) {
      for (std::size_t j = i + 2; j + 1 < len; ++j) {
        const std::size_t a = path[i], b = path[i + 1], c = path[j], d = path[j + 1];
        if (Wide{at(w, n, a, c)} + at(w, n, b, d) > Wide{at(w, n, a, b)} + at(w, n, c, d)) {
          std::reverse(path.begin() + static_cast<std::ptrdiff_t>(i + 1), path.begin() + static_cast<std::ptrdiff_t>(j + 1));
          moved = true;
          break;
        }
      }
    }
  }
}

void improve_layout_reinsert(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n) {
  const std::size_t len = path.size();
  if (len < 3) return;
  while (true) {
    Wide best = 0;
    std::size_t best_i = 0;
    std::size_t best_j = 0;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t v = path[i];
      Wide removal = 0;
      if (i > 0) removal -= at(w, n, path[i - 1], v);
      if (i + 1 < len) removal -= at(w, n, v, path[i + 1]);
      if (i > 0 && i + 1 < len) removal += at(w, n, path[i - 1], path[i + 1]);
      rest.assign(path.begin(), path.end());
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      for (std::size_t j = 0; j < len; ++j) {
        Wide insertion = 0;
        if (j == 0) {
          insertion = at(w, n, v, rest[0]);
        } else if (j == len - 1) {
          insertion = at(w, n, rest.back(), v);
        } else {
          insertion = Wide{at(w, n, rest[j - 1], v)} + at(w, n, v, rest[j]) - Wide{at(w, n, rest[j - 1], rest[j])};
        }
        if (removal + insertion > best) {
          best = removal + insertion;
          best_i = i;
          best_j = j;
        }
      }
    }
    if (best <= 0) return;
    const std::size_t v = path[best_i];
    path.erase(path.begin() + static_cast<std::ptrdiff_t>(best_i));
    path.insert(path.begin() + static_cast<std::ptrdiff_t>(best_j), v);
  }
}

void polish_layout(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n) {
  if (n > 512) {
    polish_layout_bounded(w, path, n);
    return;
  }
  while (true) {
    const std::uint64_t before = path_score(w, n, path);
    improve_layout_2opt(w, path, n);
    improve_layout_reinsert(w, path, n);
    if (path_score(w, n, path) == before) return;
  }
}

void polish_layout_bounded(std::span<const std::uint64_t> w, std::vector<std::size_t>& path, std::size_t n) {
  const std::size_t len = path.size();
  auto window_sum = [&](std::size_t lo, std::size_t hi) {
    Wide s = 0;
    for (std::size_t p = lo; p < hi; ++p) s += at(w, n, path[p], path[p + 1]);
    return s;
  };
  for (int sweep = 0; sweep < 4; ++sweep) {
    bool changed = false;
    if (len >= 4) {
      for (std::size_t i = 0; i + 4 <= len; ++i) {
        const std::size_t a = path[i], b = path[i + 1];
        Wide best = 0;
        std::size_t best_j = 0;
        for (std::size_t j = i + 2; j <= std::min(i + 64, len - 2); ++j) {
          const std::size_t c = path[j], d = path[j + 1];
          const Wide gain = (Wide{at(w, n, a, c)} + at(w, n, b, d)) - (Wide{at(w, n, a, b)} + at(w, n, c, d));
          if (gain > best) {
            best = gain;
            best_j = j;
          }
        }
        if (best > 0) {
          std::reverse(path.begin() + static_cast<std::ptrdiff_t>(i + 1), path.begin() + static_cast<std::ptrdiff_t>(best_j + 1));
          changed = true;
        }
      }
    }
    if (len >= 2) {
      for (std::size_t k = 0; k + 1 < len; ++k) {
        const std::size_t lo = k == 0 ? 0 : k - 1;
        const std::size_t hi = std::min(k + 2, len - 1);
        const Wide before = window_sum(lo, hi);
        std::swap(path[k], path[k + 1]);
        if (window_sum(lo, hi) > before) {
          changed = true;
        } else {
          std::swap(path[k], path[k + 1]);
        }
      }
    }
    if (!changed) return;
  }
}

}  // namespace kestrix::artifact
