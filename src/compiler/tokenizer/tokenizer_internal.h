// Private helpers of the compile tokenizer sources.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/pool.h"
#include "kestrix/grammar/flat.h"

namespace kestrix::compiler {

// Every terminal's display name, in terminal order (profile and trace labels).
std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar);

// f(i) for every i < n, results in index order whatever the scheduling;
// forks in halves on the caller's pool when `parallel`.
template <class R, class F>
void ordered_parallel_fill(std::vector<std::optional<R>>& out, std::size_t lo, std::size_t hi, const F& f) {
  if (hi - lo == 1) {
    out[lo].emplace(f(lo));
    return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  base::join([&] { ordered_parallel_fill<R>(out, lo, mid, f); }, [&] { ordered_parallel_fill<R>(out, mid, hi, f); });
}

template <class F>
auto ordered_parallel_map(std::size_t n, bool parallel, const F& f) -> std::vector<decltype(f(std::size_t{0}))> {
  using R = decltype(f(std::size_t{0}));
  std::vector<R> results;
  results.reserve(n);
  if (!parallel || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) results.push_back(f(i));
    return results;
  }
  std::vector<std::optional<R>> slots(n);
  ordered_parallel_fill<R>(slots, 0, n, f);
  for (auto& s : slots) results.push_back(std::move(*s));
  return results;
}

// Whether the pool the caller runs on has more than one thread.
bool current_pool_has_workers();

// One complete profile line on standard error, written in one call so lines
// of concurrent compiles never interleave.
inline void print_profile_line(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kestrix::compiler
