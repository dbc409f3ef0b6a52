// Identical-row merging: the whole-table pass and the incremental pass that
// starts from the states another pass changed.
//
// Whole table (partition refinement, the default): every state starts alone;
// each iteration fingerprints one representative per block under the
// current block numbers, puts representatives with equal rows (targets read
// as blocks) into one new block, and stops when no block merged. Two states
// whose rows differ only by referring to themselves stay apart: the result
// is the fixpoint reached from the all-distinct partition. With
// KESTRIX_FORCE_ITERATIVE_ROW_MERGE the table is instead rewritten after
// every iteration that merged something.
//
// Incremental: only the dirty states, and then the predecessors of every
// merged state, are compared; states whose rows and targets did not change
// are taken to be distinct already.
//
// Both rewrite the table once per merge round, keeping the lowest-numbered
// state of each class and renumbering densely in old order. Every loop is
// bounded by the number of states (a merge removes a class).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "construct/env_rules.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/optimize.h"
#include "parallel_rows.h"

namespace kestrix::glr::table {
namespace {

bool has_stack_shifts(const GLRTable& t) {
  for (const auto& row : t.action) {
    bool found = false;
    row.for_each([&](std::uint32_t, const Action& a) {
      found |= a.kind() == Action::Kind::StackShifts || a.kind() == Action::Kind::GuardedStackShifts;
    });
    if (found) return true;
  }
  return false;
}

using clock = std::chrono::steady_clock;
double ms_since(clock::time_point t) { return std::chrono::duration<double, std::milli>(clock::now() - t).count(); }

// Exact switch: on only for the single character "1".
bool detail_on() { return base::env_get("KESTRIX_PROFILE_GLR_ROW_MERGE_DETAIL") == std::optional<std::string>("1"); }

void detail(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

std::uint32_t checked(std::uint32_t s, std::uint32_t n) {
  if (s >= n) base::fail_internal_invariant(fmt::format("index out of bounds: the len is {} but the index is {}", n, s));
  return s;
}

}  // namespace

// Rewrites the table keeping the survivors (in increasing order) and mapping
// every target through new_number.
void apply_state_renumbering(GLRTable& t, const std::vector<std::uint32_t>& new_number,
                             const std::vector<bool>& survivor) {
  const bool advance = t.advance.size() == t.num_states;
  std::vector<ActionRow> action;
  std::vector<GotoRow> gotos;
  std::vector<BitSet> adv;
  for (std::uint32_t s = 0; s < t.num_states; ++s) {
    if (!survivor[s]) continue;
    remap_action_row_targets_in_place(t.action[s], new_number);
    remap_goto_row_targets_in_place(t.goto_[s], new_number);
    action.push_back(std::move(t.action[s]));
    gotos.push_back(std::move(t.goto_[s]));
    if (advance) adv.push_back(std::move(t.advance[s]));
  }
  t.action = std::move(action);
  t.goto_ = std::move(gotos);
  if (advance) t.advance = std::move(adv);
  std::set<std::pair<std::uint32_t, std::uint32_t>> forwarded;
  for (const auto& [s, term] : t.forwarded_shifts) forwarded.insert({new_number[checked(s, t.num_states)], term});
  t.forwarded_shifts = std::move(forwarded);
  t.num_states = static_cast<std::uint32_t>(t.action.size());
}

namespace {

void merge_by_partition_refinement(GLRTable& t) {
  const bool prof = detail_on();
  const std::uint32_t n = t.num_states;
  const bool stack_shifts = has_stack_shifts(t);
  std::vector<std::uint32_t> block(n);
  std::vector<std::uint32_t> reps(n);
  for (std::uint32_t s = 0; s < n; ++s) block[s] = reps[s] = s;
  for (std::uint32_t iteration = 1;; ++iteration) {
    if (iteration > n + 1) base::fail_internal_invariant("row merge refinement did not settle");
    const auto started = clock::now();
    std::uint64_t collisions = 0, checks = 0;
    const std::vector<std::uint64_t> fp =
        detail::map_rows<std::uint64_t>(reps.size(), detail::kParallelRowThreshold, [&](std::size_t i) {
          const RowView row = row_view(t, reps[i]);
          return (iteration == 1 && !stack_shifts) ? row_fingerprint(row) : remapped_row_fingerprint(row, block);
        });
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> by_fp;  // fingerprint -> new blocks
    std::vector<std::uint32_t> new_block_of_rep(reps.size());
    std::vector<std::uint32_t> new_reps;
    for (std::size_t i = 0; i < reps.size(); ++i) {
      auto& blocks = by_fp[fp[i]];
      if (!blocks.empty()) ++collisions;
      std::optional<std::uint32_t> found;
      for (std::uint32_t b : blocks) {
        ++checks;
        if (rows_equal_after_remap(row_view(t, reps[i]), row_view(t, new_reps[b]), block)) {
          found = b;
          break;
        }
      }
      if (!found) {
        found = static_cast<std::uint32_t>(new_reps.size());
        new_reps.push_back(reps[i]);
        blocks.push_back(*found);
      }
      new_block_of_rep[i] = *found;
    }
    if (prof) {
      detail(fmt::format("[kestrix/profile][row_merge_partition] iteration={} states_before={} states_after={} "
                         "fingerprint_collisions={} equality_checks={} refine_ms={:.3f}",
                         iteration, reps.size(), new_reps.size(), collisions, checks, ms_since(started)));
    }
    if (new_reps.size() == reps.size()) break;
    for (std::uint32_t s = 0; s < n; ++s) block[s] = new_block_of_rep[block[s]];
    reps = std::move(new_reps);
  }
  if (reps.size() == n) return;
  std::vector<bool> survivor(n, false);
  for (std::uint32_t r : reps) survivor[r] = true;
  const auto apply = clock::now();
  apply_state_renumbering(t, block, survivor);
  if (prof) {
    detail(fmt::format("[kestrix/profile][row_merge_partition_apply] states_before={} states_after={} apply_ms={:.3f}",
                       n, t.num_states, ms_since(apply)));
  }
}

void merge_iteratively(GLRTable& t) {
  const bool prof = detail_on();
  for (std::uint32_t iteration = 1;; ++iteration) {
    const auto started = clock::now();
    const std::uint32_t n = t.num_states;
    std::uint64_t collisions = 0, checks = 0, matched = 0;
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> by_fp;
    std::vector<std::uint32_t> rep(n);
    for (std::uint32_t x = 0; x < n; ++x) {
      rep[x] = x;
      auto& list = by_fp[row_fingerprint(row_view(t, x))];
      if (!list.empty()) ++collisions;
      for (std::uint32_t f : list) {
        ++checks;
        if (rows_equal(row_view(t, x), row_view(t, f))) {
          rep[x] = f;
          ++matched;
          break;
        }
      }
      if (rep[x] == x) list.push_back(x);
    }
    const double scan_ms = prof ? ms_since(started) : 0;
    if (matched == 0) {
      if (prof) {
        detail(fmt::format("[kestrix/profile][row_merge] iteration={} states_before={} states_after={} changed=false "
                           "fingerprints={} fingerprint_collisions={} equality_checks={} matched_rows={} "
                           "scan_ms={:.3f} remap_ms=0.000",
                           iteration, n, n, by_fp.size(), collisions, checks, matched, ms_since(started)));
      }
      return;
    }
    std::vector<std::uint32_t> number(n);
    std::vector<bool> survivor(n, false);
    std::uint32_t next = 0;
    for (std::uint32_t x = 0; x < n; ++x) {
      if (rep[x] == x) {
        survivor[x] = true;
        number[x] = next++;
      } else {
        number[x] = number[rep[x]];
      }
    }
    const auto remap = clock::now();
    apply_state_renumbering(t, number, survivor);
    if (prof) {
      detail(fmt::format("[kestrix/profile][row_merge] iteration={} states_before={} states_after={} changed=true "
                         "fingerprints={} fingerprint_collisions={} equality_checks={} matched_rows={} "
                         "scan_ms={:.3f} remap_ms={:.3f}",
                         iteration, n, t.num_states, by_fp.size(), collisions, checks, matched, scan_ms,
                         ms_since(remap)));
    }
  }
}

}  // namespace

void merge_identical_rows(GLRTable& table) {
  if (base::env_flag_enabled("KESTRIX_FORCE_ITERATIVE_ROW_MERGE")) {
    merge_iteratively(table);
  } else {
    merge_by_partition_refinement(table);
  }
}

bool merge_identical_rows_from_dirty(GLRTable& t, std::span<const std::uint32_t> dirty) {
  const std::uint32_t n = t.num_states;
  if (n < 2 || dirty.empty()) return false;
  for (std::uint32_t d : dirty)
    if (d >= n) return false;
  const bool prof = detail_on();
  const auto setup = clock::now();
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::uint32_t p = 0; p < n; ++p) {
    std::vector<std::uint32_t> targets;
    t.action[p].for_each([&](std::uint32_t, const Action& a) {
      switch (a.kind()) {
        case Action::Kind::Shift:
          targets.push_back(a.as<act::Shift>()->target);
          break;
        case Action::Kind::StackShifts:
          for (const auto& e : a.as<act::StackShifts>()->effects) targets.insert(targets.end(), e.pushes.begin(), e.pushes.end());
          break;
        case Action::Kind::GuardedStackShifts:
          for (const auto& e : a.as<act::GuardedStackShifts>()->effects) {
            for (const auto& g : e.guards) targets.insert(targets.end(), g.states.begin(), g.states.end());
            targets.insert(targets.end(), e.pushes.begin(), e.pushes.end());
          }
          break;
        case Action::Kind::Split:
          if (const auto& s = a.as<act::Split>()->shift) targets.push_back(s->first);
          break;
        case Action::Kind::ReplaceShifts:
          if (const auto& s = a.as<act::ReplaceShifts>()->states) targets.insert(targets.end(), s->begin(), s->end());
          break;
        default:
          break;
      }
    });
    t.goto_[p].for_each([&](std::uint32_t, const GotoEntry& e) { targets.push_back(e.target); });
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (std::uint32_t x : targets) preds[checked(x, n)].push_back(p);
  }
  const double reverse_ms = prof ? ms_since(setup) : 0;
  std::vector<std::uint32_t> parent(n), cls(n);
  std::vector<std::vector<std::uint32_t>> members(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    parent[s] = cls[s] = s;
    members[s] = {s};
  }
  const auto find = [&](std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  std::vector<std::uint64_t> fp(n);
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
  for (std::uint32_t s = 0; s < n; ++s) {
    fp[s] = remapped_row_fingerprint(row_view(t, s), cls);
    buckets[fp[s]].push_back(s);
  }
  const auto remove_from_bucket = [&](std::uint32_t r, const char* message) {
    auto it = buckets.find(fp[r]);
    if (it == buckets.end()) base::fail_internal_invariant(message);
    std::erase(it->second, r);
    if (it->second.empty()) buckets.erase(it);
  };
  std::set<std::uint32_t> dirty_set(dirty.begin(), dirty.end());
  if (prof) {
    const double total = ms_since(setup);
    detail(fmt::format("[kestrix/profile][row_merge_incremental_setup] states={} dirty={} reverse_ms={:.3f} "
                       "init_ms={:.3f} total_ms={:.3f}",
                       n, dirty.size(), reverse_ms, total - reverse_ms, total));
  }
  std::uint32_t classes = n;
  bool changed = false;
  for (std::uint32_t iteration = 1; !dirty_set.empty(); ++iteration) {
    if (iteration > n + 1) base::fail_internal_invariant("incremental row merge did not settle");
    const auto started = clock::now();
    const std::uint32_t classes_before = classes;
    const std::size_t dirty_count = dirty_set.size();
    std::uint64_t comparisons = 0, merged_groups = 0;
    std::set<std::uint32_t> active;
    for (std::uint32_t d : dirty_set) active.insert(find(d));
    dirty_set.clear();
    if (iteration > 1) {
      for (std::uint32_t a : active) {
        remove_from_bucket(a, "representative has a fingerprint bucket");
        fp[a] = remapped_row_fingerprint(row_view(t, a), cls);
        buckets[fp[a]].push_back(a);
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t a : active) {
      auto it = buckets.find(fp[a]);
      if (it == buckets.end()) continue;
      for (std::uint32_t m : it->second) {
        const std::uint32_t r = find(m);
        if (r == a) continue;
        ++comparisons;
        if (rows_equal_after_remap(row_view(t, a), row_view(t, r), cls)) pairs.emplace_back(a, r);
      }
    }
    bool merged = false;
    for (const auto& [x, y] : pairs) {
      const std::uint32_t a = find(x), b = find(y);
      if (a == b) continue;
      const std::uint32_t keeper = std::min(a, b), loser = std::max(a, b);
      remove_from_bucket(loser, "losing representative has a fingerprint bucket");
      for (std::uint32_t m : members[loser]) {
        parent[m] = cls[m] = keeper;
        for (std::uint32_t p : preds[m]) dirty_set.insert(find(p));
        members[keeper].push_back(m);
      }
      members[loser].clear();
      ++merged_groups;
      --classes;
      merged = changed = true;
    }
    if (prof) {
      detail(fmt::format("[kestrix/profile][row_merge_incremental] iteration={} representatives={} active={} "
                         "comparisons={} merged_groups={} elapsed_ms={:.3f}",
                         iteration, classes_before, dirty_count, comparisons, merged_groups, ms_since(started)));
    }
    if (!merged) break;
  }
  if (!changed) return false;
  std::vector<std::uint32_t> number(n);
  std::vector<bool> survivor(n, false);
  std::uint32_t next = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (find(s) == s) {
      survivor[s] = true;
      number[s] = next++;
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) number[s] = number[find(s)];
  const auto apply = clock::now();
  apply_state_renumbering(t, number, survivor);
  if (prof) {
    detail(fmt::format("[kestrix/profile][row_merge_incremental_apply] states_before={} states_after={} apply_ms={:.3f}",
                       n, t.num_states, ms_since(apply)));
  }
  return true;
}

}  // namespace kestrix::glr::table
