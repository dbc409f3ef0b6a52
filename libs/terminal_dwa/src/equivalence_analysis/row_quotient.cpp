// Exact literal state-row quotient of the analysis DFA.
//
// Groups states that no string over a given set of byte classes (the active
// ones) can tell apart: first states with the same output label (dead flag,
// finalizers, futures) and identical raw targets on every active class, then
// one coarsening round where targets only need to lie in one first-pass
// class. Both steps are exact: first-pass classes are bisimilar (equal
// labels, equal successors), so targets in one first-pass class behave
// alike and so do states that reach them.
//
// Cost: two passes of states x active classes table reads and two sorts.
// Rows are sorted by (label, row hash, state) and compared with their sorted
// neighbour in full, so a hash collision can only split a class, never merge
// two. The factorisation asks for it only when states x active classes is
// within its work limit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/terminal_dwa/equivalence_analysis/factor_plan.h"

namespace kestrix::terminal_dwa::equivalence {

namespace {
constexpr std::uint64_t K = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t C = 0x165667b19e379f9bULL;
constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One refinement pass: value(s, c) gives the compared target value.
template <class Value>
std::vector<std::uint32_t> classes_by_rows(std::size_t n, const std::vector<std::uint32_t>& label,
                                           const std::vector<std::size_t>& active, const Value& value) {
  std::vector<std::uint64_t> hash(n);
  for (std::size_t s = 0; s < n; ++s) {
    std::uint64_t h = C * K + label[s];
    for (auto c : active) h = static_cast<std::uint64_t>(value(s, c)) + K * h;
    hash[s] = h;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(label[a], hash[a], a) < std::tie(label[b], hash[b], b);
  });
  std::vector<std::uint32_t> out(n, 0);
  std::uint32_t next = 0;
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t a = order[k - 1], b = order[k];
    bool same = label[a] == label[b] && hash[a] == hash[b];
    for (std::size_t i = 0; same && i < active.size(); ++i) same = value(a, active[i]) == value(b, active[i]);
    if (!same) ++next;
    out[b] = next;
  }
  if (n > 0) out[order[0]] = 0;
  return out;
}
}  // namespace

std::optional<LiteralRowQuotient> exact_literal_state_row_quotient(const Dfa& dfa, std::span<const bool> active_classes,
                                                                   bool profile) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = dfa.num_states;
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max() || active_classes.size() != dfa.num_classes) {
    return std::nullopt;
  }
  std::vector<std::size_t> active;
  for (std::size_t c = 0; c < active_classes.size(); ++c)
    if (active_classes[c]) active.push_back(c);

  auto phase = std::chrono::steady_clock::now();
  std::map<std::tuple<bool, std::vector<std::size_t>, std::vector<std::size_t>>, std::uint32_t> labels;
  std::vector<std::uint32_t> label(n);
  for (std::size_t s = 0; s < n; ++s) {
    auto [it, inserted] = labels.try_emplace({dfa.dead[s] != 0, dfa.finalizers[s], dfa.futures[s]},
                                             static_cast<std::uint32_t>(labels.size()));
    label[s] = it->second;
  }
  const double labels_ms = ms_since(phase);

  phase = std::chrono::steady_clock::now();
  const auto& table = *dfa.transitions;
  auto raw = [&](std::size_t s, std::size_t c) -> std::uint32_t {
    if (dfa.dead[s]) return kNoValue;
    const std::uint32_t t = table[c * n + s];
    if (t != kNoValue && t >= n) {
      base::fail_internal_invariant(fmt::format("analysis DFA target {} outside {} states", t, n));
    }
    return t;
  };
  std::vector<std::uint32_t> first = classes_by_rows(n, label, active, raw);
  const std::size_t literal_classes = first.empty() ? 0 : *std::max_element(first.begin(), first.end()) + 1;
  std::vector<std::uint32_t> result = first;
  std::size_t rounds = 0;
  const auto rounds_raw = base::env_get("KESTRIX_VOCAB_LITERAL_ROW_COARSENING_ROUNDS");
  const bool skip = rounds_raw && base::parse_u64(*rounds_raw) == std::optional<std::uint64_t>{0};
  if (!skip) {
    auto coarse = [&](std::size_t s, std::size_t c) -> std::uint32_t {
      const std::uint32_t t = raw(s, c);
      return t == kNoValue ? kNoValue : first[t];
    };
    result = classes_by_rows(n, label, active, coarse);
    rounds = 1;
  }
  const double refine_ms = ms_since(phase);

  LiteralRowQuotient q;
  const std::size_t classes = *std::max_element(result.begin(), result.end()) + 1;
  q.class_representative.assign(classes, std::numeric_limits<std::size_t>::max());
  for (std::size_t s = 0; s < n; ++s)
    if (q.class_representative[result[s]] == std::numeric_limits<std::size_t>::max()) q.class_representative[result[s]] = s;
  q.state_class = std::move(result);
  if (profile) {
    std::fputs(fmt::format("[kestrix/profile][vocab_literal_row_quotient_detail] states={} output_labels={} "
                           "byte_classes={} active_byte_classes={} literal_classes={} classes={} coarsening_rounds={} "
                           "labels_ms={:.3f} refine_ms={:.3f} total_ms={:.3f}\n",
                           n, labels.size(), dfa.num_classes, active.size(), literal_classes, classes, rounds,
                           labels_ms, refine_ms, ms_since(start))
                   .c_str(),
               stderr);
  }
  return q;
}

}  // namespace kestrix::terminal_dwa::equivalence
