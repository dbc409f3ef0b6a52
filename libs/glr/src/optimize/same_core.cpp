// Same-core LR(1) state merging.
//
// A canonical LR(1) table has many states that share an LR(0) core and
// differ only in lookaheads. This pass starts from the partition by core and
// splits blocks until every block is stable under the rows: two states stay
// together only when they have the same core and the same actions, gotos and
// (when kept) advance rows with every target read as its block. Blocks only
// split, so the iterations end; the loop is also bounded by the state count.
//
// A block's id is always its smallest state; the merged table numbers blocks
// by their smallest state, so state 0 stays 0. A table in which nothing
// merges is returned untouched.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/table/optimize.h"

namespace kestrix::glr::table {
namespace {

struct RowSignature {
  std::vector<std::pair<std::uint32_t, Action>> actions;  // targets replaced by blocks
  std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> gotos;
  std::uint32_t core_class = 0;
  friend bool operator==(const RowSignature&, const RowSignature&) = default;
};

// Entries are taken in ascending terminal order so that two rows holding the
// same cells compare equal whatever their storage form.
RowSignature signature_of(const GLRTable& t, std::uint32_t s, const std::vector<std::uint32_t>& partition,
                          std::uint32_t core_class) {
  RowSignature sig;
  sig.core_class = core_class;
  for (const auto& [term, a] : t.action[s].entries()) sig.actions.emplace_back(term, remap_action_targets(a, partition));
  std::sort(sig.actions.begin(), sig.actions.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [nt, e] : t.goto_[s].sorted_entries()) {
    if (e.target >= partition.size()) base::fail_internal_invariant("goto target outside the partition");
    sig.gotos.emplace_back(nt, partition[e.target], e.replace);
  }
  return sig;
}

std::uint64_t signature_hash(const RowSignature& sig, const BitSet* advance) {
  base::WordHasher h;
  h.add(sig.core_class).add(sig.actions.size());
  for (const auto& [t, a] : sig.actions) h.add(t).add(a.hash());
  h.add(sig.gotos.size());
  for (const auto& [nt, b, r] : sig.gotos) h.add(nt).add(b).add(r);
  if (advance) h.add(advance->words().size()).add_words(advance->words()).add(advance->len());
  return h.finish();
}

}  // namespace

GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& cores) {
  const std::uint32_t n = table.num_states;
  if (cores.size() < n) base::fail_internal_invariant("same-core merge: fewer cores than states");
  const bool advance = table.advance.size() == n;
  using clock = std::chrono::steady_clock;
  const auto ms_since = [](clock::time_point t) {
    return std::chrono::duration<double, std::milli>(clock::now() - t).count();
  };
  // Exact switch: on only for the single character "1".
  const bool prof = base::env_get("KESTRIX_PROFILE_GLR_CORE_MERGE_DETAIL") == std::optional<std::string>("1");
  const auto classes_start = clock::now();
  std::vector<std::uint32_t> core_class(n);
  {
    std::map<std::vector<Item>, std::uint32_t> first;
    for (std::uint32_t s = 0; s < n; ++s) core_class[s] = first.try_emplace(cores[s], s).first->second;
  }
  const double core_classes_ms = prof ? ms_since(classes_start) : 0;
  std::vector<std::uint32_t> partition = core_class;
  for (std::uint32_t iteration = 1;; ++iteration) {
    const auto started = clock::now();
    if (iteration > n + 1) base::fail_internal_invariant("same-core refinement did not settle");
    std::vector<bool> nontrivial_block(n, false);
    for (std::uint32_t s = 0; s < n; ++s)
      if (partition[s] != s) nontrivial_block[partition[s]] = true;
    std::vector<std::uint32_t> active;
    for (std::uint32_t s = 0; s < n; ++s)
      if (nontrivial_block[partition[s]]) active.push_back(s);
    if (active.empty()) break;
    struct Entry {
      std::uint32_t state;
      std::uint32_t block;
      RowSignature sig;
    };
    absl::flat_hash_map<std::uint64_t, std::vector<Entry>> buckets;
    std::vector<std::uint32_t> next = partition;
    for (std::uint32_t s : active) {
      RowSignature sig = signature_of(table, s, partition, core_class[s]);
      const BitSet* adv = advance ? &table.advance[s] : nullptr;
      auto& bucket = buckets[signature_hash(sig, adv)];
      std::optional<std::uint32_t> found;
      for (const Entry& e : bucket) {
        if (core_class[e.state] == core_class[s] && e.sig == sig && (!advance || table.advance[e.state] == *adv)) {
          found = e.block;
          break;
        }
      }
      if (found) {
        next[s] = *found;
      } else {
        next[s] = s;
        bucket.push_back(Entry{s, s, std::move(sig)});
      }
    }
    const bool changed = next != partition;
    if (prof) {
      std::size_t action_entries = 0, goto_entries = 0, blocks = 0;
      for (std::uint32_t s : active) {
        action_entries += table.action[s].entry_count();
        goto_entries += table.goto_[s].size();
      }
      for (std::uint32_t s = 0; s < n; ++s) blocks += next[s] == s ? 1 : 0;
      const std::string line = fmt::format(
          "[kestrix/profile][same_core_refine] iteration={} states={} active_states={} core_classes_ms={:.3f} "
          "unique_partitions={} action_entries={} goto_entries={} changed={} elapsed_ms={:.3f}\n",
          iteration, n, active.size(), core_classes_ms, blocks, action_entries, goto_entries, changed,
          ms_since(started));
      std::fputs(line.c_str(), stderr);
    }
    if (!changed) break;
    partition = std::move(next);
  }
  // Number blocks by their smallest state.
  std::vector<std::uint32_t> block_id(n, kEndOfInput);
  std::vector<std::uint32_t> number(n);
  std::vector<std::uint32_t> reps;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t b = partition[s];
    if (block_id[b] == kEndOfInput) {
      block_id[b] = static_cast<std::uint32_t>(reps.size());
      reps.push_back(s);
    }
    number[s] = block_id[b];
  }
  if (reps.size() == n) return table;
  GLRTable out;
  for (std::uint32_t r : reps) {
    std::vector<std::pair<std::uint32_t, Action>> entries;
    for (const auto& [term, a] : table.action[r].entries()) entries.emplace_back(term, remap_action_targets(a, number));
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    out.action.emplace_back(ActionRow::Sparse::from_sorted(std::move(entries)));
    GotoRow g = table.goto_[r];
    remap_goto_row_targets_in_place(g, number);
    out.goto_.push_back(std::move(g));
    if (advance) out.advance.push_back(table.advance[r]);
  }
  for (const auto& [s, term] : table.forwarded_shifts) out.forwarded_shifts.insert({number.at(s), term});
  for (const auto& d : table.direct_regular_wide_frontiers) {
    DirectRegularWideFrontierDescriptor nd{number.at(d.source_state), d.terminal, {}};
    for (std::uint32_t s : d.target_states) nd.target_states.push_back(number.at(s));
    std::sort(nd.target_states.begin(), nd.target_states.end());
    nd.target_states.erase(std::unique(nd.target_states.begin(), nd.target_states.end()), nd.target_states.end());
    out.direct_regular_wide_frontiers.push_back(std::move(nd));
  }
  out.rules = std::move(table.rules);
  out.nonterminal_display_names = std::move(table.nonterminal_display_names);
  out.control_terminals = std::move(table.control_terminals);
  out.skip_terminals = std::move(table.skip_terminals);
  out.num_states = static_cast<std::uint32_t>(reps.size());
  out.num_terminals = table.num_terminals;
  out.num_rules = table.num_rules;
  out.admission_policy = table.admission_policy;
  out.construction = table.construction;
  return out;
}

}  // namespace kestrix::glr::table
