// The class road of the minimiser's colouring: exact classes, then the
// greedy merge of classes into groups indexed by covered TSIDs.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/text.h"
#include "kestrix/weighted_automata/minimize.h"
#include "kestrix/weighted_automata/minimize_pointwise.h"

namespace kestrix::weighted_automata {

namespace {

constexpr std::uint32_t kNoColor = std::numeric_limits<std::uint32_t>::max();
// Sets up to this size always go pairwise; up to kPairwiseNarrowMax only
// when their domains are narrow (on average this many TSIDs each, none full).
constexpr std::size_t kPairwiseAlwaysMax = 16;
constexpr std::size_t kPairwiseNarrowMax = 64;
constexpr std::uint64_t kNarrowTsidsPerCandidate = 8;
// Members covering more TSIDs than this are scanned on every attempt
// instead of being indexed.
constexpr std::size_t kIndexedTsidsMax = 256;
// A group of this many members that keeps being expensive to probe gets a
// merged summary, rebuilt after this many further members.
constexpr std::size_t kSummaryMembers = 64;
constexpr std::size_t kSummaryBroadProbes = 4;
constexpr std::size_t kSummaryMaxProfileWeights = 128;
constexpr std::size_t kSummaryOverlapChecks = 4096;

bool has_color(const std::vector<std::uint32_t>& colors, std::uint32_t state) {
  return state < colors.size() && colors[state] != kNoColor;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}

std::uint64_t signature(const DWA& dwa, std::uint32_t s, const std::vector<std::uint32_t>& colors) {
  const DWAState& state = dwa.states[s];
  std::uint64_t h = 0;
  if (state.final_weight) {
    h = mix(mix(h, 1), state.final_weight->structural_hash_cached());
  } else {
    h = mix(h, 0);
  }
  const DwaRow& row = state.transitions.read();
  for (const DwaTransition& t : row) {
    if (!has_color(colors, t.target)) continue;
    h = mix(mix(mix(h, static_cast<std::uint32_t>(t.label)), colors[t.target]), t.weight.structural_hash_cached());
  }
  return mix(h, row.size());
}

bool exact_equal(const DWA& dwa, std::uint32_t a, std::uint32_t b, const std::vector<std::uint32_t>& colors) {
  const DWAState& sa = dwa.states[a];
  const DWAState& sb = dwa.states[b];
  if (sa.final_weight.has_value() != sb.final_weight.has_value()) return false;
  if (sa.final_weight && !(*sa.final_weight == *sb.final_weight)) return false;
  const DwaRow& ra = sa.transitions.read();
  const DwaRow& rb = sb.transitions.read();
  if (ra.size() != rb.size()) return false;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    const DwaTransition& x = ra.entries()[i];
    const DwaTransition& y = rb.entries()[i];
    if (x.label != y.label || !(x.weight == y.weight)) return false;
    const bool cx = has_color(colors, x.target);
    const bool cy = has_color(colors, y.target);
    if (cx != cy || (cx && colors[x.target] != colors[y.target])) return false;
  }
  return true;
}

// Candidates whose forward domains are narrow enough for the quadratic
// pairwise colouring.
bool narrow_enough_for_pairwise(const std::vector<std::uint32_t>& candidates, const std::vector<Weight>& domains) {
  const std::uint64_t limit = kNarrowTsidsPerCandidate * candidates.size();
  std::uint64_t total = 0;
  for (std::uint32_t c : candidates) {
    const auto len = domains[c].tsid_coverage_len();
    if (!len) return false;
    total = *len > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + *len;
    if (total > limit) return false;
  }
  return true;
}

struct ExactGroupSummary {
  std::vector<std::pair<std::int32_t, Weight>> weights;
  Weight domain;
  std::optional<Weight> final_weight;
};

ExactGroupSummary build_exact_group_summary(const std::vector<std::size_t>& members,
                                            const std::vector<Weight>& class_domains,
                                            const std::vector<ClassProfile>& profiles) {
  ExactGroupSummary s;
  std::vector<Weight> domains;
  std::vector<Weight> finals;
  std::map<std::int32_t, std::vector<Weight>> by_label;
  // Each member counts only on its own domain. After weight pushing its
  // weights lie inside it anyway; in path-conditioned mode they need not,
  // and a pair one member does not care about must not speak for another
  // member that does.
  for (std::size_t m : members) {
    const Weight& d = class_domains[m];
    domains.push_back(d);
    if (profiles[m].final_weight) finals.push_back(profiles[m].final_weight->intersection(d));
    for (const auto& [label, w] : profiles[m].weights) by_label[label].push_back(w.intersection(d));
  }
  s.domain = Weight::union_all(domains);
  if (!finals.empty()) s.final_weight = Weight::union_all(finals);
  for (auto& [label, list] : by_label) s.weights.emplace_back(label, Weight::union_all(list));
  return s;
}

struct OverlapMergeGroup {
  std::optional<weight::U32RangeSet> coverage;
  std::vector<std::size_t> broad_members;
  std::vector<std::size_t> members;
  std::vector<std::size_t> pending_members;
  std::optional<ExactGroupSummary> summary;
  std::unordered_map<std::int32_t, std::uint32_t> target_colors;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> tsid_index;
  std::size_t broad_probes = 0;
  std::size_t max_profile_weights = 0;
  std::size_t overlap_checks = 0;
};

// Calls f(tsid) for the covered TSIDs in ascending order until f returns
// false or `limit` TSIDs were visited; true when the walk ended before the
// limit was passed.
template <class F>
bool walk_tsids(const weight::U32RangeSet& coverage, std::size_t limit, F f) {
  std::size_t seen = 0;
  for (const auto& r : coverage.ranges()) {
    for (std::uint64_t t = r.start; t <= r.end; ++t) {
      if (++seen > limit) return false;
      f(static_cast<std::uint32_t>(t));
    }
  }
  return true;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Adds the time of a scope to a total, reading the clock only while
// profiling.
class ScopedMs {
 public:
  ScopedMs(bool on, double& total) : total_(on ? &total : nullptr) {
    if (total_) start_ = Clock::now();
  }
  ~ScopedMs() {
    if (total_) *total_ += ms_since(start_);
  }

 private:
  double* total_;
  Clock::time_point start_;
};

// Counters of the merge's detail line.
struct OverlapStats {
  std::size_t group_attempts = 0, target_checks = 0, target_rejects = 0, disjoint_checks = 0, disjoint_true = 0;
  std::size_t final_weight_checks = 0, final_weight_rejects = 0, transition_weight_checks = 0;
  std::size_t transition_weight_rejects = 0, indexed_probes = 0, broad_probes = 0, member_scans = 0;
  std::size_t overlap_checks = 0, summary_checks = 0, summary_promotions = 0, summary_work_promotions = 0;
  std::size_t summary_snapshot_rebuilds = 0, summary_pending_member_scans = 0;
  double target_check_ms = 0, disjoint_check_ms = 0, final_weight_check_ms = 0, transition_weight_check_ms = 0;
  double group_update_ms = 0;
};

class OverlapMerge {
 public:
  OverlapMerge(const std::vector<Weight>& domains, const std::vector<ClassProfile>& profiles, bool profiling)
      : domains_(domains), profiles_(profiles), prof_(profiling), stamps_(domains.size(), 0) {
    coverages_.reserve(domains.size());
    for (const Weight& d : domains) coverages_.push_back(d.tsid_coverage());
  }

  // Group index per class.
  std::vector<std::size_t> run() {
    std::vector<std::size_t> group_of(domains_.size());
    for (std::size_t c = 0; c < domains_.size(); ++c) {
      std::size_t chosen = groups_.size();
      for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (attempt(c, groups_[g])) {
          chosen = g;
          break;
        }
      }
      ScopedMs timed(prof_, stats_.group_update_ms);
      if (chosen == groups_.size()) {
        open_group(c);
      } else {
        join(c, groups_[chosen]);
      }
      group_of[c] = chosen;
    }
    return group_of;
  }

  const OverlapStats& stats() const { return stats_; }
  std::size_t groups() const { return groups_.size(); }
  std::pair<std::size_t, std::size_t> group_size_range() const {
    std::size_t lo = groups_.empty() ? 0 : std::numeric_limits<std::size_t>::max();
    std::size_t hi = 0;
    for (const auto& g : groups_) {
      lo = std::min(lo, g.members.size());
      hi = std::max(hi, g.members.size());
    }
    return {lo, hi};
  }

 private:
  // Compares class c with one member m; false when they disagree. Sets
  // `overlapped` when their domains meet.
  bool member_compatible(std::size_t c, std::size_t m, bool& overlapped) {
    ++stats_.member_scans;
    const Weight& dc = domains_[c];
    const Weight& dm = domains_[m];
    overlapped = false;
    if (dc.is_disjoint(dm)) return true;
    overlapped = true;
    ++stats_.overlap_checks;
    ++stats_.final_weight_checks;
    const auto& fc = profiles_[c].final_weight;
    const auto& fm = profiles_[m].final_weight;
    bool finals_agree = true;
    {
      ScopedMs timed(prof_, stats_.final_weight_check_ms);
      if (fc && fm) {
        finals_agree = weights_equal_on_domain_intersection(*fc, *fm, dc, dm);
      } else if (fc || fm) {
        finals_agree = weight_is_disjoint_from_domain_intersection(fc ? *fc : *fm, dc, dm);
      }
    }
    if (!finals_agree) {
      ++stats_.final_weight_rejects;
      return false;
    }
    ++stats_.transition_weight_checks;
    ScopedMs timed(prof_, stats_.transition_weight_check_ms);
    if (!sorted_weights_compatible_on_domain_intersection(profiles_[c].weights, profiles_[m].weights, dc, dm)) {
      ++stats_.transition_weight_rejects;
      return false;
    }
    return true;
  }

  bool summary_compatible(std::size_t c, const ExactGroupSummary& s) {
    const Weight& dc = domains_[c];
    if (dc.is_disjoint(s.domain)) {
      ++stats_.disjoint_true;
      return true;
    }
    const Weight x = dc.intersection(s.domain);
    const auto& fc = profiles_[c].final_weight;
    ++stats_.final_weight_checks;
    bool finals_agree = true;
    {
      ScopedMs timed(prof_, stats_.final_weight_check_ms);
      if (fc && s.final_weight) {
        finals_agree = weights_equal_on_domain(*fc, *s.final_weight, x);
      } else if (fc || s.final_weight) {
        finals_agree = (fc ? *fc : *s.final_weight).is_disjoint(x);
      }
    }
    if (!finals_agree) {
      ++stats_.final_weight_rejects;
      return false;
    }
    ++stats_.transition_weight_checks;
    ScopedMs timed(prof_, stats_.transition_weight_check_ms);
    if (!summary_transitions_agree(c, s, x)) {
      ++stats_.transition_weight_rejects;
      return false;
    }
    return true;
  }

  bool summary_transitions_agree(std::size_t c, const ExactGroupSummary& s, const Weight& x) const {
    const auto& left = profiles_[c].weights;
    const auto& right = s.weights;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() || j < right.size()) {
      if (i < left.size() && j < right.size() && left[i].first == right[j].first) {
        const Weight& a = left[i++].second;
        const Weight& b = right[j++].second;
        if (a == b) continue;
        const bool da = a.is_disjoint(x);
        const bool db = b.is_disjoint(x);
        if (da != db) return false;
        if (!da && !weights_equal_on_domain(a, b, x)) return false;
        continue;
      }
      const bool take_left = j >= right.size() || (i < left.size() && left[i].first < right[j].first);
      const Weight& lone = take_left ? left[i++].second : right[j++].second;
      if (!lone.is_disjoint(x)) return false;
    }
    return true;
  }

  std::uint32_t next_stamp() {
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
    return stamp_;
  }

  bool attempt(std::size_t c, OverlapMergeGroup& g) {
    ++stats_.group_attempts;
    ++stats_.target_checks;
    {
      ScopedMs timed(prof_, stats_.target_check_ms);
      for (const auto& [label, color] : profiles_[c].target_colors) {
        auto it = g.target_colors.find(label);
        if (it != g.target_colors.end() && it->second != color) {
          ++stats_.target_rejects;
          return false;
        }
      }
    }
    bool ok;
    {
      ScopedMs timed(prof_, stats_.disjoint_check_ms);
      ++stats_.disjoint_checks;
      ok = probe(c, g);
    }
    maybe_promote(g);
    return ok;
  }

  bool probe(std::size_t c, OverlapMergeGroup& g) {
    if (g.summary) {
      // Members that joined after the summary was built are not in it, and
      // one of them may overlap the class even when the summary does not:
      // they are always compared one by one.
      ++stats_.summary_checks;
      if (!summary_compatible(c, *g.summary)) return false;
      for (std::size_t m : g.pending_members) {
        ++stats_.summary_pending_member_scans;
        bool overlapped = false;
        if (!member_compatible(c, m, overlapped)) return false;
      }
      return true;
    }
    const std::uint32_t stamp = next_stamp();
    std::vector<std::size_t> probes;
    for (std::size_t m : g.broad_members) {
      stamps_[m] = stamp;
      probes.push_back(m);
    }
    bool broad = !coverages_[c].has_value();
    if (!broad) {
      std::vector<std::size_t> indexed = probes;
      const bool done = walk_tsids(*coverages_[c], kIndexedTsidsMax, [&](std::uint32_t t) {
        if (g.tsid_index.empty()) return;
        auto it = g.tsid_index.find(t);
        if (it == g.tsid_index.end()) return;
        for (std::size_t m : it->second) {
          if (stamps_[m] != stamp) {
            stamps_[m] = stamp;
            indexed.push_back(m);
          }
        }
      });
      if (done) {
        ++stats_.indexed_probes;
        if (indexed.empty()) ++stats_.disjoint_true;
        probes = std::move(indexed);
      } else {
        broad = true;
      }
    }
    if (broad) {
      ++g.broad_probes;
      ++stats_.broad_probes;
      const bool apart = coverages_[c] && g.coverage && !coverages_[c]->intersects(*g.coverage);
      if (apart) ++stats_.disjoint_true;
      probes = apart ? std::vector<std::size_t>{} : g.members;
    }
    bool any_overlap_seen = false;
    for (std::size_t m : probes) {
      bool overlapped = false;
      const bool ok = member_compatible(c, m, overlapped);
      if (overlapped) {
        ++g.overlap_checks;
        any_overlap_seen = true;
      }
      if (!ok) return false;
    }
    if (!probes.empty() && !any_overlap_seen) ++stats_.disjoint_true;
    return true;
  }

  void maybe_promote(OverlapMergeGroup& g) {
    if (g.summary || g.members.size() < kSummaryMembers) return;
    if (g.broad_probes >= kSummaryBroadProbes ||
        (g.max_profile_weights <= kSummaryMaxProfileWeights && g.overlap_checks >= kSummaryOverlapChecks)) {
      g.summary = build_exact_group_summary(g.members, domains_, profiles_);
      ++stats_.summary_promotions;
      if (g.broad_probes < kSummaryBroadProbes) ++stats_.summary_work_promotions;
    }
  }

  void index_member(std::size_t c, OverlapMergeGroup& g) {
    if (!coverages_[c]) {
      g.broad_members.push_back(c);
      return;
    }
    const bool indexed =
        walk_tsids(*coverages_[c], kIndexedTsidsMax, [&](std::uint32_t t) { g.tsid_index[t].push_back(c); });
    if (!indexed) g.broad_members.push_back(c);
  }

  void open_group(std::size_t c) {
    OverlapMergeGroup g;
    for (const auto& [label, color] : profiles_[c].target_colors) g.target_colors.emplace(label, color);
    g.coverage = coverages_[c];
    index_member(c, g);
    g.members.push_back(c);
    g.max_profile_weights = profiles_[c].weights.size();
    groups_.push_back(std::move(g));
  }

  void join(std::size_t c, OverlapMergeGroup& g) {
    for (const auto& [label, color] : profiles_[c].target_colors) g.target_colors.emplace(label, color);
    if (g.coverage && coverages_[c]) {
      g.coverage = g.coverage->union_with(*coverages_[c]);
    } else {
      g.coverage.reset();
    }
    index_member(c, g);
    g.members.push_back(c);
    g.max_profile_weights = std::max(g.max_profile_weights, profiles_[c].weights.size());
    if (!g.summary) {
      maybe_promote(g);
    } else {
      g.pending_members.push_back(c);
      if (g.pending_members.size() >= kSummaryMembers) {
        g.summary = build_exact_group_summary(g.members, domains_, profiles_);
        g.pending_members.clear();
        ++stats_.summary_snapshot_rebuilds;
      }
    }
  }

  const std::vector<Weight>& domains_;
  const std::vector<ClassProfile>& profiles_;
  bool prof_;
  OverlapStats stats_;
  std::vector<std::optional<weight::U32RangeSet>> coverages_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t stamp_ = 0;
  std::vector<OverlapMergeGroup> groups_;
};

}  // namespace

ClassProfile build_class_profile(std::uint32_t state, const std::vector<std::uint32_t>& colors,
                                 const std::vector<std::vector<ProductiveTransition>>& productive, const DWA& dwa) {
  ClassProfile p;
  for (const ProductiveTransition& t : productive[state]) {
    if (has_color(colors, t.target)) p.target_colors.emplace_back(t.label, colors[t.target]);
    p.weights.emplace_back(t.label, t.weight);
  }
  auto by_label = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(p.target_colors.begin(), p.target_colors.end(), by_label);
  std::sort(p.weights.begin(), p.weights.end(), by_label);
  p.final_weight = dwa.states[state].final_weight;
  return p;
}

HybridColoring build_and_color_hybrid(const DWA& dwa, const std::vector<std::uint32_t>& candidates,
                                      const std::vector<Weight>& forward_domains,
                                      const std::vector<std::uint32_t>& colors,
                                      const std::vector<std::vector<ProductiveTransition>>& productive,
                                      std::uint8_t pointwise_class_order, bool monotone_pointwise) {
  const std::size_t n = candidates.size();
  if (!base::env_present("KESTRIX_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL")) {
    if (n <= kPairwiseAlwaysMax ||
        (n <= kPairwiseNarrowMax && narrow_enough_for_pairwise(candidates, forward_domains))) {
      return {build_and_color_pairwise_greedy(dwa, candidates, forward_domains, colors, productive), std::nullopt};
    }
  }

  const bool prof =
      base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const auto started = Clock::now();
  auto phase = started;
  auto lap = [&] {
    const double ms = ms_since(phase);
    phase = Clock::now();
    return ms;
  };
  // Exact classes, numbered by their first candidate so that the result
  // never depends on hash order.
  std::vector<std::size_t> class_of(n);
  std::vector<std::uint32_t> representatives;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> classes_by_signature;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t s = candidates[i];
    auto& bucket = classes_by_signature[signature(dwa, s, colors)];
    std::size_t found = representatives.size();
    for (std::size_t cls : bucket) {
      if (exact_equal(dwa, representatives[cls], s, colors)) {
        found = cls;
        break;
      }
    }
    if (found == representatives.size()) {
      representatives.push_back(s);
      bucket.push_back(found);
    }
    class_of[i] = found;
  }
  const std::size_t classes = representatives.size();
  const double partition_ms = lap();
  auto hybrid_line = [&](std::size_t groups, double class_union_ms, double class_profiles_ms, double greedy_ms,
                         double map_ms) {
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_hybrid")
        .kv("candidates", n)
        .kv("classes", classes)
        .kv("groups", groups)
        .ms("partition_refine_ms", partition_ms)
        .ms("class_union_ms", class_union_ms)
        .ms("class_profiles_ms", class_profiles_ms)
        .ms("greedy_merge_ms", greedy_ms)
        .ms("map_ms", map_ms)
        .ms("total_ms", ms_since(started))
        .to_stderr();
  };
  if (classes <= 1) {
    if (prof) hybrid_line(classes, 0, 0, 0, 0);
    return {std::move(class_of), std::nullopt};
  }

  std::vector<std::vector<Weight>> parts(classes);
  for (std::size_t i = 0; i < n; ++i) parts[class_of[i]].push_back(forward_domains[candidates[i]]);
  std::vector<Weight> class_domains;
  std::vector<ClassProfile> profiles;
  class_domains.reserve(classes);
  profiles.reserve(classes);
  for (std::size_t c = 0; c < classes; ++c) class_domains.push_back(Weight::union_all(parts[c]));
  const double class_union_ms = lap();
  for (std::size_t c = 0; c < classes; ++c) {
    profiles.push_back(build_class_profile(representatives[c], colors, productive, dwa));
  }
  const double class_profiles_ms = lap();

  // work: the TSID-range entries over all profile weights, the estimate that
  // steers weight-heavy class sets to the overlap-indexed merge.
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  auto saturating_add = [](std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; };
  std::uint64_t work = 0;
  std::uint64_t profile_cells = 0;
  for (const ClassProfile& p : profiles) {
    for (const auto& [label, w] : p.weights) {
      work += w.num_entries();
      const auto len = w.tsid_coverage_len();
      profile_cells = saturating_add(profile_cells, len ? *len : kSaturated);
    }
  }
  if (prof) {
    std::uint64_t coverage_cells = 0;
    std::uint64_t max_coverage = 0;
    std::size_t over_256 = 0;
    for (const Weight& d : class_domains) {
      const auto len = d.tsid_coverage_len();
      const std::uint64_t cells = len ? *len : kSaturated;
      coverage_cells = saturating_add(coverage_cells, cells);
      max_coverage = std::max(max_coverage, cells);
      if (cells > kIndexedTsidsMax) ++over_256;
    }
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_hybrid_shape")
        .kv("candidates", n)
        .kv("classes", classes)
        .kv("coverage_cells", coverage_cells)
        .kv("max_coverage_cells", max_coverage)
        .kv("coverage_over_256", over_256)
        .kv("total_profile_weight_ranges", work)
        .kv("total_profile_weight_cells", profile_cells)
        .to_stderr();
  }
  const auto forced = base::env_get("KESTRIX_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED");
  const std::string forced_word = forced ? base::ascii_lower(base::trim_unicode_whitespace(*forced)) : "x";
  const bool force_overlap = forced_word.empty() || forced_word == "1" || forced_word == "true";
  // Few classes with heavy weights: the token-behaviour colourings would
  // walk every TSID of every weight, so the overlap-indexed merge goes first.
  if (force_overlap || (classes <= 64 && work >= 8192)) {
    if (prof) {
      base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_overlap_choice")
          .kv("candidates", n)
          .kv("classes", classes)
          .kv("estimated_pointwise_work", work)
          .kv("strategy", "overlap_indexed")
          .to_stderr();
    }
  } else {
    auto preamble = [&] {
      if (!prof) return;
      base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_pointwise_preamble")
          .kv("candidates", n)
          .kv("classes", classes)
          .ms("partition_refine_ms", partition_ms)
          .ms("class_union_ms", class_union_ms)
          .ms("class_profiles_ms", class_profiles_ms)
          .to_stderr();
    };
    const auto ranges_switch = base::env_get("KESTRIX_POINTWISE_TSID_RANGES");
    const std::string ranges_word =
        ranges_switch ? base::ascii_lower(base::trim_unicode_whitespace(*ranges_switch)) : "";
    const bool ranges_on = ranges_switch && !ranges_word.empty() && ranges_word != "0" && ranges_word != "false";
    if (ranges_on) {
      if (auto colors = try_build_and_color_pointwise_ranges(n, class_of, class_domains, profiles,
                                                             pointwise_class_order, prof, monotone_pointwise)) {
        preamble();
        return {std::move(*colors), std::nullopt};
      }
    } else if (auto colored = try_build_and_color_pointwise(n, class_of, class_domains, profiles,
                                                            pointwise_class_order, prof, monotone_pointwise,
                                                            direct_overlay_slot_count())) {
      preamble();
      return std::move(*colored);
    }
  }
  OverlapMerge merge(class_domains, profiles, prof);
  const std::vector<std::size_t> group_of = merge.run();
  const double greedy_ms = lap();
  HybridColoring out;
  out.colors.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.colors.push_back(group_of[class_of[i]]);
  const double map_ms = lap();
  if (prof) {
    hybrid_line(merge.groups(), class_union_ms, class_profiles_ms, greedy_ms, map_ms);
    const OverlapStats& st = merge.stats();
    std::size_t with_final = 0;
    std::size_t min_t = std::numeric_limits<std::size_t>::max(), max_t = 0, sum_t = 0;
    std::size_t min_w = std::numeric_limits<std::size_t>::max(), max_w = 0, sum_w = 0;
    for (const ClassProfile& p : profiles) {
      if (p.final_weight) ++with_final;
      min_t = std::min(min_t, p.target_colors.size());
      max_t = std::max(max_t, p.target_colors.size());
      sum_t += p.target_colors.size();
      min_w = std::min(min_w, p.weights.size());
      max_w = std::max(max_w, p.weights.size());
      sum_w += p.weights.size();
    }
    const auto [min_group, max_group] = merge.group_size_range();
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_hybrid_detail")
        .kv("candidates", n)
        .kv("classes", classes)
        .kv("groups", merge.groups())
        .kv("group_attempts", st.group_attempts)
        .kv("target_checks", st.target_checks)
        .kv("target_rejects", st.target_rejects)
        .ms("target_check_ms", st.target_check_ms)
        .kv("disjoint_checks", st.disjoint_checks)
        .kv("disjoint_true", st.disjoint_true)
        .ms("disjoint_check_ms", st.disjoint_check_ms)
        .kv("final_weight_checks", st.final_weight_checks)
        .kv("final_weight_rejects", st.final_weight_rejects)
        .ms("final_weight_check_ms", st.final_weight_check_ms)
        .kv("transition_weight_checks", st.transition_weight_checks)
        .kv("transition_weight_rejects", st.transition_weight_rejects)
        .ms("transition_weight_check_ms", st.transition_weight_check_ms)
        .ms("group_update_ms", st.group_update_ms)
        .kv("memberwise_indexed_probes", st.indexed_probes)
        .kv("memberwise_broad_probes", st.broad_probes)
        .kv("memberwise_member_scans", st.member_scans)
        .kv("memberwise_overlap_checks", st.overlap_checks)
        .kv("summary_checks", st.summary_checks)
        .kv("summary_promotions", st.summary_promotions)
        .kv("summary_work_promotions", st.summary_work_promotions)
        .kv("summary_snapshot_rebuilds", st.summary_snapshot_rebuilds)
        .kv("summary_pending_member_scans", st.summary_pending_member_scans)
        .kv("classes_with_final_weight", with_final)
        .kv("min_targets", min_t)
        .kv("max_targets", max_t)
        .fixed("avg_targets", static_cast<double>(sum_t) / static_cast<double>(classes), 3)
        .kv("min_weights", min_w)
        .kv("max_weights", max_w)
        .fixed("avg_weights", static_cast<double>(sum_w) / static_cast<double>(classes), 3)
        .kv("min_group_size", min_group)
        .kv("max_group_size", max_group)
        .to_stderr();
  }
  return out;
}

// ----- domain-restricted comparisons -----
//
// The colourings compare weights for every candidate pair they test, so the
// comparisons below never build a restricted weight or an intersection of
// domains: they sweep the stored entries side by side and stop at the first
// token that decides. Positions are kept as 64-bit values so that a range
// ending at u32::MAX ends the sweep instead of wrapping.

namespace {

constexpr std::uint64_t kPastEnd = std::uint64_t{1} << 32;

// A forward cursor over ascending disjoint ranges (token ranges, or the TSID
// ranges of weight entries).
template <class Item, class Start, class End>
class RangeCursor {
 public:
  RangeCursor(std::span<const Item> items, Start start, End end) : items_(items), start_(start), end_(end) {}
  // Moves past the items that end before u.
  void skip_before(std::uint64_t u) {
    while (i_ < items_.size() && end_(items_[i_]) < u) ++i_;
  }
  // After skip_before(u).
  bool holds(std::uint64_t u) const { return i_ < items_.size() && start_(items_[i_]) <= u; }
  const Item& current() const { return items_[i_]; }
  // The last position from u on with the same answer of holds.
  std::uint64_t run_end(std::uint64_t u) const {
    if (holds(u)) return end_(items_[i_]);
    return i_ < items_.size() ? std::uint64_t{start_(items_[i_])} - 1 : kPastEnd - 1;
  }

 private:
  std::span<const Item> items_;
  Start start_;
  End end_;
  std::size_t i_ = 0;
};

auto token_cursor(const weight::TokenSet& set) {
  return RangeCursor(set.ranges(), [](const weight::U32Range& r) { return std::uint64_t{r.start}; },
                     [](const weight::U32Range& r) { return std::uint64_t{r.end}; });
}

auto entry_cursor(const Weight& w) {
  return RangeCursor(w.entries(), [](const weight::WeightEntry& e) { return std::uint64_t{e.start}; },
                     [](const weight::WeightEntry& e) { return std::uint64_t{e.end}; });
}

// Whether exactly one of the two token sets holds some token of [lo, hi].
template <class CA, class CB>
bool differ_on_range(CA& a, CB& b, std::uint64_t lo, std::uint64_t hi) {
  for (std::uint64_t u = lo; u <= hi;) {
    a.skip_before(u);
    b.skip_before(u);
    if (a.holds(u) != b.holds(u)) return true;
    u = std::min({a.run_end(u), b.run_end(u), hi}) + 1;
  }
  return false;
}

// Calls f(lo, hi) for the ranges of x ∩ y in ascending order until f
// returns true; true when it did.
bool any_overlap(std::span<const weight::U32Range> x, std::span<const weight::U32Range> y,
                 const auto& f) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].end < y[j].start) {
      ++i;
    } else if (y[j].end < x[i].start) {
      ++j;
    } else {
      if (f(std::uint64_t{std::max(x[i].start, y[j].start)}, std::uint64_t{std::min(x[i].end, y[j].end)})) return true;
      if (x[i].end <= y[j].end) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  return false;
}

bool token_sets_intersect(const weight::TokenSet& x, const weight::TokenSet& y) {
  return any_overlap(x.ranges(), y.ranges(), [](std::uint64_t, std::uint64_t) { return true; });
}

// Walks [r0, r1] in segments on which the coverage of a and b is constant
// and calls f(entry of a or null, entry of b or null) on each; stops and
// answers true when f does.
template <class CA, class CB, class F>
bool any_segment(CA& a, CB& b, std::uint64_t r0, std::uint64_t r1, const F& f) {
  for (std::uint64_t t = r0; t <= r1;) {
    a.skip_before(t);
    b.skip_before(t);
    const bool ha = a.holds(t);
    const bool hb = b.holds(t);
    if ((ha || hb) && f(ha ? &a.current().value : nullptr, hb ? &b.current().value : nullptr)) return true;
    t = std::min({a.run_end(t), b.run_end(t), r1}) + 1;
  }
  return false;
}

// Walks the TSID regions where d1 and d2 both have entries; f(lo, hi, D1,
// D2) answers true to stop.
template <class F>
bool any_domain_overlap(const Weight& d1, const Weight& d2, const F& f) {
  auto x = d1.entries();
  auto y = d2.entries();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].end < y[j].start) {
      ++i;
    } else if (y[j].end < x[i].start) {
      ++j;
    } else {
      if (f(std::uint64_t{std::max(x[i].start, y[j].start)}, std::uint64_t{std::min(x[i].end, y[j].end)},
            x[i].value, y[j].value)) {
        return true;
      }
      const std::uint32_t xe = x[i].end;
      const std::uint32_t ye = y[j].end;
      if (xe <= ye) ++i;
      if (ye <= xe) ++j;
    }
  }
  return false;
}

}  // namespace

bool token_sets_intersect_three(const weight::TokenSet& x, const weight::TokenSet& y, const weight::TokenSet& z) {
  auto a = x.ranges();
  auto b = y.ranges();
  auto c = z.ranges();
  std::size_t i = 0, j = 0, k = 0;
  while (i < a.size() && j < b.size() && k < c.size()) {
    const std::uint32_t lo = std::max({a[i].start, b[j].start, c[k].start});
    const std::uint32_t hi = std::min({a[i].end, b[j].end, c[k].end});
    if (lo <= hi) return true;
    if (a[i].end == hi) ++i;
    if (b[j].end == hi) ++j;
    if (c[k].end == hi) ++k;
  }
  return false;
}

bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& domain) {
  if (a.same_as(b) || domain.is_empty()) return true;
  if (domain.is_full()) return a == b;
  if (a.is_full() && b.is_full()) return true;
  if (a.is_full()) return domain.is_subset(b);
  if (b.is_full()) return domain.is_subset(a);
  auto ca = entry_cursor(a);
  auto cb = entry_cursor(b);
  for (const weight::WeightEntry& e : domain.entries()) {
    const weight::TokenSet& d = e.value;
    if (d.is_empty()) continue;
    const bool differ = any_segment(ca, cb, e.start, e.end, [&](const weight::TokenSet* x, const weight::TokenSet* y) {
      if (!x || !y) return token_sets_intersect(x ? *x : *y, d);
      if (x->same_as(*y)) return false;
      if (x->count() == y->count() && x->set() == y->set()) return false;
      auto tx = token_cursor(*x);
      auto ty = token_cursor(*y);
      for (const weight::U32Range& r : d.ranges()) {
        if (differ_on_range(tx, ty, r.start, r.end)) return true;
      }
      return false;
    });
    if (differ) return false;
  }
  return true;
}

bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& d1, const Weight& d2) {
  if (a.same_as(b)) return true;
  if (d1.is_full()) return weights_equal_on_domain(a, b, d2);
  if (d2.is_full()) return weights_equal_on_domain(a, b, d1);
  if (a.is_full() || b.is_full()) return weights_equal_on_domain(a, b, d1.intersection(d2));
  auto ca = entry_cursor(a);
  auto cb = entry_cursor(b);
  const bool differ = any_domain_overlap(d1, d2, [&](std::uint64_t lo, std::uint64_t hi, const weight::TokenSet& t1,
                                                     const weight::TokenSet& t2) {
    if (!token_sets_intersect(t1, t2)) return false;
    return any_segment(ca, cb, lo, hi, [&](const weight::TokenSet* x, const weight::TokenSet* y) {
      if (!x || !y) return token_sets_intersect_three(x ? *x : *y, t1, t2);
      if (x->same_as(*y)) return false;
      if (x->count() == y->count() && x->set() == y->set()) return false;
      auto tx = token_cursor(*x);
      auto ty = token_cursor(*y);
      return any_overlap(t1.ranges(), t2.ranges(),
                         [&](std::uint64_t rlo, std::uint64_t rhi) { return differ_on_range(tx, ty, rlo, rhi); });
    });
  });
  return !differ;
}

bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& d1, const Weight& d2) {
  if (w.is_full()) return d1.is_disjoint(d2);
  if (d1.is_full()) return w.is_disjoint(d2);
  if (d2.is_full()) return w.is_disjoint(d1);
  auto cw = entry_cursor(w);
  auto none = RangeCursor(std::span<const weight::WeightEntry>{},
                          [](const weight::WeightEntry& e) { return std::uint64_t{e.start}; },
                          [](const weight::WeightEntry& e) { return std::uint64_t{e.end}; });
  const bool meets = any_domain_overlap(d1, d2, [&](std::uint64_t lo, std::uint64_t hi, const weight::TokenSet& t1,
                                                    const weight::TokenSet& t2) {
    return any_segment(cw, none, lo, hi, [&](const weight::TokenSet* x, const weight::TokenSet*) {
      return token_sets_intersect_three(*x, t1, t2);
    });
  });
  return !meets;
}

bool sorted_weights_compatible_on_domain_intersection(std::span<const std::pair<std::int32_t, Weight>> left,
                                                      std::span<const std::pair<std::int32_t, Weight>> right,
                                                      const Weight& d1, const Weight& d2) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() || j < right.size()) {
    if (i < left.size() && j < right.size() && left[i].first == right[j].first) {
      const Weight& x = left[i++].second;
      const Weight& y = right[j++].second;
      if (x == y) continue;
      const bool l = weight_is_disjoint_from_domain_intersection(x, d1, d2);
      const bool r = weight_is_disjoint_from_domain_intersection(y, d1, d2);
      if (l != r) return false;
      if (!l && !weights_equal_on_domain_intersection(x, y, d1, d2)) return false;
      continue;
    }
    const bool take_left = j >= right.size() || (i < left.size() && left[i].first < right[j].first);
    const Weight& lone = take_left ? left[i++].second : right[j++].second;
    if (!weight_is_disjoint_from_domain_intersection(lone, d1, d2)) return false;
  }
  return true;
}

}  // namespace kestrix::weighted_automata
