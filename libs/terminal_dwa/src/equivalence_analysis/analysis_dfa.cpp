#include "kestrix/terminal_dwa/equivalence_analysis/analysis_dfa.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::terminal_dwa::equivalence {

namespace {

template <class Range>
std::vector<std::size_t> collect_group_ids(const Range& ids, const std::vector<bool>& relevant, bool filtered) {
  std::vector<std::size_t> out;
  for (auto id : ids) {
    const auto g = static_cast<std::size_t>(id);
    if (filtered && !(g < relevant.size() && relevant[g])) continue;
    out.push_back(g);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<FlatDfaState> state_records(const lexer::Tokenizer& tokenizer, const std::vector<bool>& relevant,
                                        bool filtered) {
  const std::size_t n = tokenizer.num_states();
  std::vector<FlatDfaState> out(n);
  for (std::size_t s = 0; s < n; ++s) {
    out[s].finalizers = collect_group_ids(tokenizer.matched_terminals_iter(static_cast<std::uint32_t>(s)), relevant, filtered);
    out[s].futures =
        collect_group_ids(tokenizer.possible_future_terminals_iter(static_cast<std::uint32_t>(s)), relevant, filtered);
  }
  return out;
}

TokenizerView copy_tokenizer(const lexer::Tokenizer& tokenizer, const std::vector<bool>& relevant, bool filtered) {
  const std::size_t n = tokenizer.num_states();
  std::vector<std::uint32_t> table(n * 256, kNoTransition);
  TokenizerView view;
  view.states.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    auto it = tokenizer.transitions_from(static_cast<std::uint32_t>(s));
    while (auto pair = it.next()) table[s * 256 + pair->first] = pair->second;
    FlatDfaState rec;
    rec.finalizers = collect_group_ids(tokenizer.matched_terminals_iter(static_cast<std::uint32_t>(s)), relevant, filtered);
    rec.futures =
        collect_group_ids(tokenizer.possible_future_terminals_iter(static_cast<std::uint32_t>(s)), relevant, filtered);
    view.states.push_back(std::move(rec));
  }
  if (filtered) {
    view.flat_trans = project_filtered_transition_topology(view.states, table);
  } else {
    view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  }
  view.start = 0;
  return view;
}

// The four fixed keys of the process-wide keyed hashing state. Any fixed
// values serve; they must never depend on the process, so that class ids and
// signatures are reproducible from run to run.
constexpr std::uint64_t kKeyRunning = 0x243f6a8885a308d3ULL;
constexpr std::uint64_t kKeyFinish = 0x13198a2e03707344ULL;
[[maybe_unused]] constexpr std::uint64_t kKeyThird = 0xa4093822299f31d0ULL;
[[maybe_unused]] constexpr std::uint64_t kKeyFourth = 0x082efa98ec4e6c89ULL;
constexpr std::uint64_t kFoldMultiplier = 0x5851f42d4c957f2dULL;

std::uint64_t finish(std::uint64_t x) {
  return std::rotl(hashing::fold_multiply(x, kKeyFinish), static_cast<int>(x % 64));
}

}  // namespace

TokenizerView TokenizerView::from_tokenizer(const lexer::Tokenizer& tokenizer) {
  return copy_tokenizer(tokenizer, std::vector<bool>{}, false);
}

TokenizerView TokenizerView::from_tokenizer_filtered(const lexer::Tokenizer& tokenizer,
                                                     const std::vector<bool>& relevant_groups) {
  return copy_tokenizer(tokenizer, relevant_groups, true);
}

TokenizerView TokenizerView::from_flat_trans(const lexer::Tokenizer& tokenizer,
                                             std::shared_ptr<const std::vector<std::uint32_t>> table) {
  TokenizerView view;
  view.states = state_records(tokenizer, std::vector<bool>{}, false);
  if (!table || table->size() != view.states.size() * 256) {
    base::fail_internal_invariant(fmt::format("flat table of {} entries for {} tokenizer states",
                                              table ? table->size() : 0, view.states.size()));
  }
  view.flat_trans = std::move(table);
  view.start = 0;
  return view;
}

TokenizerView TokenizerView::new_filtered_from_flat_trans(const std::shared_ptr<const std::vector<std::uint32_t>>& table,
                                                          const lexer::Tokenizer& tokenizer,
                                                          const std::vector<bool>& relevant_groups) {
  TokenizerView view;
  view.states = state_records(tokenizer, relevant_groups, true);
  if (!table) base::fail_internal_invariant("filtered view over a missing flat table");
  view.flat_trans = project_filtered_transition_topology(view.states, *table);
  view.start = 0;
  return view;
}

TokenizerView TokenizerView::quotient_by_state_map(const TokenizerView& view, const artifact::ManyToOneIdMap& map) {
  const std::size_t k = map.num_classes();
  std::vector<std::uint32_t> table(k * 256, kNoTransition);
  TokenizerView out;
  out.states.reserve(k);
  for (std::size_t i = 0; i < k && i < map.representative_original_ids.size(); ++i) {
    const std::size_t r = map.representative_original_ids[i];
    if (r >= view.num_states()) base::fail_internal_invariant("invalid quotient representative");
    out.states.push_back(view.states[r]);
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t t = view.next(r, static_cast<std::uint8_t>(b));
      if (t == kNoTransition) continue;
      if (t >= map.original_to_internal.size()) {
        base::fail_internal_invariant(fmt::format("quotient target {} outside the state map", t));
      }
      const std::uint32_t c = map.original_to_internal[t];
      if (c == artifact::kUnmapped) base::fail_internal_invariant("quotient target must be mapped");
      table[i * 256 + b] = c;
    }
  }
  if (out.states.size() != k) base::fail_internal_invariant("invalid quotient representative");
  out.flat_trans = project_filtered_transition_topology(out.states, table);
  if (view.start >= map.original_to_internal.size() || map.original_to_internal[view.start] == artifact::kUnmapped) {
    base::fail_internal_invariant("quotient start state must be mapped");
  }
  out.start = map.original_to_internal[view.start];
  return out;
}

bool TokenizerView::is_relevant_byte_congruent(const TokenizerView& view, const artifact::ManyToOneIdMap& map,
                                               const std::array<bool, 256>& relevant_bytes) {
  const std::size_t n = view.num_states();
  if (map.original_to_internal.size() != n) return false;
  if (map.num_classes() == 0) return true;
  auto class_of_target = [&](std::size_t s, std::size_t b) -> std::uint32_t {
    const std::uint32_t t = view.next(s, static_cast<std::uint8_t>(b));
    if (t == kNoTransition) return kNoTransition;
    if (t >= map.original_to_internal.size()) {
      base::fail_internal_invariant(fmt::format("congruence check: target {} outside the state map", t));
    }
    return map.original_to_internal[t];
  };
  for (std::size_t i = 0; i < map.num_classes(); ++i) {
    if (i >= map.representative_original_ids.size()) return false;
    const std::size_t r = map.representative_original_ids[i];
    if (r >= n || map.original_to_internal[r] != i) return false;
    for (auto g : map.internal_to_originals[i]) {
      if (g >= n || map.original_to_internal[g] != i) return false;
      if (!(view.states[g] == view.states[r])) return false;
      for (std::size_t b = 0; b < 256; ++b) {
        if (relevant_bytes[b] && class_of_target(g, b) != class_of_target(r, b)) return false;
      }
    }
  }
  return true;
}

std::shared_ptr<const std::vector<std::uint32_t>> project_filtered_transition_topology(
    std::span<const FlatDfaState> states, std::span<const std::uint32_t> table) {
  const std::size_t n = states.size();
  if (n * 256 != table.size()) {
    base::fail_internal_invariant(
        fmt::format("flat transition table holds {} entries for {} states", table.size(), n));
  }
  std::vector<std::uint32_t> out(table.begin(), table.end());
  for (std::size_t s = 0; s < n; ++s) {
    auto* row = out.data() + s * 256;
    if (!states[s].live()) {
      std::fill(row, row + 256, kNoTransition);
      continue;
    }
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t t = row[b];
      if (t == kNoTransition) continue;
      if (t >= n) base::fail_internal_invariant(fmt::format("flat transition target {} outside {} states", t, n));
      if (!states[t].live()) row[b] = kNoTransition;
    }
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(out));
}

std::vector<ds::BitSet> normalize_disallowed_follows(std::size_t group_count, const DisallowedFollows& disallowed) {
  std::vector<ds::BitSet> rows(group_count, ds::BitSet(group_count));
  for (const auto& [group, follows] : disallowed) {
    if (group >= group_count) continue;
    for (auto g : follows.iter()) {
      if (g < group_count) rows[group].set(g);
    }
  }
  return rows;
}

namespace hashing {
std::uint64_t fold_multiply(std::uint64_t x, std::uint64_t y) {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return static_cast<std::uint64_t>(p >> 64) ^ static_cast<std::uint64_t>(p);
}

std::uint64_t word_hash(std::span<const std::uint64_t> words) {
  std::uint64_t x = fold_multiply(kKeyRunning ^ words[0], kFoldMultiplier);
  for (std::size_t j = 1; j < words.size(); ++j) x = fold_multiply(x ^ words[j], kFoldMultiplier);
  return finish(x);
}

std::uint64_t list_hash(std::span<const std::size_t> ids) {
  std::uint64_t x = fold_multiply(fold_multiply(kKeyRunning ^ 1, kFoldMultiplier) ^ ids.size(), kFoldMultiplier);
  for (auto g : ids) x = fold_multiply(x ^ static_cast<std::uint64_t>(g), kFoldMultiplier);
  return finish(x);
}

std::uint64_t dead_completion_hash() {
  const std::uint64_t zero = 0;
  return word_hash(std::span<const std::uint64_t>(&zero, 1));
}
}  // namespace hashing

std::array<std::uint8_t, 256> byte_classes_from_column_hashes(std::span<const std::uint32_t> table, std::size_t n,
                                                              const std::array<std::uint64_t, 256>& hashes) {
  if (n * 256 > table.size()) {
    base::fail_internal_invariant(fmt::format("byte-class table of {} entries is short for {} states", table.size(), n));
  }
  std::array<std::uint16_t, 256> order{};
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  // A stable order keeps the numbering independent of the sort implementation.
  std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return hashes[x] < hashes[y]; });
  std::array<std::uint8_t, 256> classes{};
  std::size_t counter = 0;
  classes[order[0]] = 0;
  for (std::size_t i = 1; i < 256; ++i) {
    const auto x = order[i];
    bool found = false;
    for (std::size_t j = i; j-- > 0 && hashes[order[j]] == hashes[x];) {
      const auto y = order[j];
      bool same = true;
      for (std::size_t s = 0; s < n && same; ++s) same = table[s * 256 + x] == table[s * 256 + y];
      if (same) {
        classes[x] = classes[y];
        found = true;
        break;
      }
    }
    if (!found) classes[x] = static_cast<std::uint8_t>(++counter);
  }
  return classes;
}

namespace {
std::array<std::uint64_t, 256> column_hashes(std::span<const std::uint32_t> table) {
  std::array<std::uint64_t, 256> h{};
  const std::size_t rows = table.size() / 256;
  for (std::size_t s = 0; s < rows; ++s) {
    for (std::size_t b = 0; b < 256; ++b) h[b] = h[b] * 0x517cc1b727220a95ULL + table[s * 256 + b];
  }
  return h;
}
}  // namespace

std::array<std::uint8_t, 256> compute_byte_classes(const TokenizerView& view) {
  return byte_classes_from_column_hashes(*view.flat_trans, view.num_states(), column_hashes(*view.flat_trans));
}

std::uint64_t Dfa::completion_with_disallowed(std::size_t state, const ds::BitSet* disallowed) const {
  if (disallowed == nullptr || disallowed->is_zero()) return state < completion.size() ? completion[state] : dead_completion;
  if (state >= futures.size()) return dead_completion;
  std::vector<std::size_t> kept;
  for (auto g : futures[state]) {
    if (!disallowed->get(g)) kept.push_back(g);
  }
  const std::uint64_t words[2] = {2, hashing::list_hash(kept)};
  return hashing::word_hash(words);
}

std::size_t dfa_num_groups(std::span<const FlatDfaState> states) {
  std::size_t n = 0;
  for (const auto& st : states) {
    if (!st.finalizers.empty()) n = std::max(n, st.finalizers.back() + 1);
    if (!st.futures.empty()) n = std::max(n, st.futures.back() + 1);
  }
  return n;
}

Dfa build_dfa_with_group_filter(const TokenizerView& view, const DisallowedFollows& disallowed,
                                const std::optional<std::array<std::uint8_t, 256>>& byte_classes,
                                const std::optional<std::vector<bool>>& group_filter) {
  const std::size_t n = view.num_states();
  if (n > std::numeric_limits<std::uint32_t>::max()) base::fail_internal_invariant("DFA too large");
  Dfa dfa;
  dfa.num_states = n;
  dfa.start = view.start;
  dfa.num_groups = dfa_num_groups(view.states);
  auto keep = [&](std::size_t g) { return !group_filter || (g < group_filter->size() && (*group_filter)[g]); };
  dfa.finalizers.resize(n);
  dfa.futures.resize(n);
  dfa.dead.resize(n);
  dfa.completion.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (auto g : view.states[s].finalizers)
      if (keep(g)) dfa.finalizers[s].push_back(g);
    for (auto g : view.states[s].futures)
      if (keep(g)) dfa.futures[s].push_back(g);
    dfa.dead[s] = dfa.futures[s].empty() ? 1 : 0;
    dfa.completion[s] = hashing::list_hash(dfa.futures[s]);
  }
  const auto& table = *view.flat_trans;
  dfa.byte_classes = byte_classes ? *byte_classes : compute_byte_classes(view);
  std::size_t num_classes = 0;
  std::array<int, 256> representative;
  representative.fill(-1);
  for (int b = 0; b < 256; ++b) {
    const auto c = dfa.byte_classes[b];
    num_classes = std::max<std::size_t>(num_classes, c + 1);
    if (representative[c] < 0) representative[c] = b;
  }
  dfa.num_classes = num_classes;
  std::vector<std::uint32_t> trans(num_classes * n, kNoTransition);
  for (std::size_t c = 0; c < num_classes; ++c) {
    if (representative[c] < 0) continue;
    for (std::size_t s = 0; s < n; ++s) trans[c * n + s] = table[s * 256 + representative[c]];
  }
  dfa.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(trans));
  dfa.self_loops.assign(n, {0, 0, 0, 0});
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (table[s * 256 + b] == s) dfa.self_loops[s][b / 64] |= std::uint64_t{1} << (b % 64);
    }
  }
  dfa.dead_completion = hashing::dead_completion_hash();
  dfa.disallowed_follows = normalize_disallowed_follows(dfa.num_groups, disallowed);
  dfa.follows_restricted = std::any_of(dfa.disallowed_follows.begin(), dfa.disallowed_follows.end(),
                                       [](const ds::BitSet& row) { return !row.is_zero(); });
  return dfa;
}

}  // namespace kestrix::terminal_dwa::equivalence
