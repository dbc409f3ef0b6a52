#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/ds/scc.h"
#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"
#include "kestrix/weighted_automata/equivalence.h"
#include "kestrix/weighted_automata/minimize.h"

namespace kestrix::weighted_automata {

namespace {

constexpr std::uint32_t kNoColor = std::numeric_limits<std::uint32_t>::max();
// Automata up to this size try the direct path, which pushes weights only
// into its own productive lists and colours every height pairwise.
constexpr std::uint32_t kSmallDirectMaxStates = 192;
// The pairwise colouring is quadratic; above this many states in one height
// (height 0 aside) the direct path gives up and the general path runs.
constexpr std::size_t kSmallDirectMaxBucket = 64;
// Forward domains with this many incoming transitions get a prepared
// intersection index.
constexpr std::size_t kIndexInDegree = 8;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool profiling() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

// Prepared intersection indexes of forward domains, keyed by the domain's
// identity; the pass holds every domain, so identities stay valid.
class DomainIndexes {
 public:
  const weight::WeightIntersectionIndex* get(const Weight& domain) {
    auto [it, inserted] = indexes_.try_emplace(domain.ptr_key());
    if (inserted) it->second = domain.intersection_index();
    return &it->second;
  }

 private:
  std::unordered_map<std::uintptr_t, weight::WeightIntersectionIndex> indexes_;

 public:
  std::size_t size() const { return indexes_.size(); }
};

std::vector<std::size_t> in_degrees(const DWA& dwa) {
  const std::uint32_t n = dwa.num_states();
  std::vector<std::size_t> degree(n, 0);
  for (const DWAState& state : dwa.states) {
    for (const DwaTransition& t : state.transitions.read()) {
      if (t.target < n) ++degree[t.target];
    }
  }
  return degree;
}

// Collects the parts of one forward-domain union; a full part ends the
// collection at once.
class DomainParts {
 public:
  void add(const Weight& w) {
    if (full_ || w.is_empty()) return;
    if (w.is_full()) {
      full_ = true;
      parts_.clear();
      return;
    }
    parts_.push_back(w);
  }
  Weight finish() const { return full_ ? Weight::all() : Weight::union_all(parts_); }
  bool full() const { return full_; }
  const std::vector<Weight>& parts() const { return parts_; }

 private:
  bool full_ = false;
  std::vector<Weight> parts_;
};

struct Heights {
  std::vector<std::size_t> height;
  std::size_t max_height = 0;
};

// Depth-first marks of the states reachable from `start` along `next`.
template <class Next>
std::vector<std::uint8_t> reachable_from(std::uint32_t start, std::uint32_t n, Next next) {
  std::vector<std::uint8_t> marked(n, 0);
  if (start >= n) return marked;
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (marked[s]) continue;
    marked[s] = 1;
    next(s, [&](std::uint32_t t) {
      if (t < n && !marked[t]) stack.push_back(t);
    });
  }
  return marked;
}

std::vector<std::vector<std::uint32_t>> height_buckets(const std::vector<std::uint8_t>& reachable,
                                                       const std::vector<Weight>& domains, const Heights& heights) {
  std::vector<std::vector<std::uint32_t>> buckets(heights.max_height + 1);
  for (std::uint32_t s = 0; s < reachable.size(); ++s) {
    if (reachable[s] && !domains[s].is_empty()) buckets[heights.height[s]].push_back(s);
  }
  return buckets;
}

bool has_color(const std::vector<std::uint32_t>& colors, std::uint32_t state) {
  return state < colors.size() && colors[state] != kNoColor;
}

bool optional_weights_equal(const std::optional<Weight>& a, const std::optional<Weight>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Whether p and q may share an output state: they send every label they share
// (with a non-empty weight on either side) to one colour, and their final and
// transition weights agree on the pairs both domains hold.
bool pairwise_compatible(const DWA& dwa, std::uint32_t p, std::uint32_t q, const std::vector<Weight>& domains,
                         const std::vector<std::uint32_t>& colors,
                         const std::vector<std::vector<ProductiveTransition>>& productive) {
  const std::uint32_t n = dwa.num_states();
  const Weight& dp = domains[p];
  const Weight& dq = domains[q];
  const auto& lp = productive[p];
  const auto& lq = productive[q];
  const bool disjoint = dp.is_disjoint(dq);
  // Target pass: the builder keeps one target colour per label, so a shared
  // label must lead to one colour whatever the domains say.
  for (std::size_t i = 0, j = 0; i < lp.size() && j < lq.size();) {
    if (lp[i].label < lq[j].label) {
      ++i;
    } else if (lq[j].label < lp[i].label) {
      ++j;
    } else {
      const auto& a = lp[i++];
      const auto& b = lq[j++];
      if (has_color(colors, a.target) && has_color(colors, b.target) && colors[a.target] != colors[b.target] &&
          !(a.weight.is_empty() && b.weight.is_empty())) {
        return false;
      }
    }
  }
  if (disjoint) return true;
  const auto& fp = dwa.states[p].final_weight;
  const auto& fq = dwa.states[q].final_weight;
  if (optional_weights_equal(fp, fq) && lp.size() == lq.size()) {
    bool same = true;
    for (std::size_t i = 0; i < lp.size() && same; ++i) {
      same = lp[i].label == lq[i].label && lp[i].weight == lq[i].weight;
    }
    if (same) return true;
  }
  const Weight d = dp.intersection(dq);
  if (fp && fq) {
    if (!weights_equal_on_domain(*fp, *fq, d)) return false;
  } else if (fp || fq) {
    if (!(fp ? *fp : *fq).is_disjoint(d)) return false;
  }
  auto live = [&](const ProductiveTransition& t) { return t.target < n; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < lp.size() || j < lq.size()) {
    const ProductiveTransition* a = i < lp.size() ? &lp[i] : nullptr;
    const ProductiveTransition* b = j < lq.size() ? &lq[j] : nullptr;
    if (a && b && a->label == b->label) {
      ++i;
      ++j;
      if (!live(*a) && !live(*b)) continue;
      if (!live(*a) || !live(*b)) {
        if (!(live(*a) ? a : b)->weight.is_disjoint(d)) return false;
        continue;
      }
      if (a->weight == b->weight) continue;
      const bool da = a->weight.is_disjoint(d);
      const bool db = b->weight.is_disjoint(d);
      if (da && db) continue;
      if (da != db) return false;
      if (!weights_equal_on_domain(a->weight, b->weight, d)) return false;
      const bool ca = has_color(colors, a->target);
      const bool cb = has_color(colors, b->target);
      if (ca && cb) {
        if (colors[a->target] != colors[b->target]) return false;
      } else if (ca || cb) {
        return false;
      }
      continue;
    }
    const ProductiveTransition* lone = (!b || (a && a->label < b->label)) ? a : b;
    if (lone == a) {
      ++i;
    } else {
      ++j;
    }
    if (live(*lone) && !lone->weight.is_disjoint(d)) return false;
  }
  return true;
}

DWA empty_language() { return DWA::with_start_state(); }

// Hands out output ids for one height: local colour c becomes base + c.
std::size_t assign_colors(const std::vector<std::uint32_t>& bucket, const std::vector<std::size_t>& local,
                          std::vector<std::uint32_t>& colors, std::vector<MergedStateBuilder>& builders) {
  std::size_t k = 0;
  for (std::size_t c : local) k = std::max(k, c + 1);
  const std::size_t base = builders.size();
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    colors[bucket[i]] = static_cast<std::uint32_t>(base + local[i]);
  }
  builders.resize(base + k);
  return base;
}

std::optional<DWA> minimize_small_direct(const DWA& dwa) {
  const auto started = Clock::now();
  const std::uint32_t n = dwa.num_states();
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;
  const std::vector<std::size_t> degree = in_degrees(dwa);
  std::vector<Weight> domains(n);
  std::vector<std::vector<ProductiveTransition>> productive(n);
  IntersectionMemo memo;
  DomainIndexes indexes;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    const std::uint32_t s = *it;
    DomainParts parts;
    if (const auto& f = dwa.states[s].final_weight) parts.add(*f);
    for (const DwaTransition& t : dwa.states[s].transitions.read()) {
      if (t.target >= n) continue;
      const Weight& d = domains[t.target];
      if (d.is_empty()) continue;
      Weight p = d.is_full() ? t.weight
                             : memoized_intersection(memo, t.weight, d,
                                                     degree[t.target] >= kIndexInDegree ? indexes.get(d) : nullptr);
      if (p.is_empty()) continue;
      parts.add(p);
      productive[s].push_back({std::move(p), t.label, t.target});
    }
    domains[s] = parts.finish();
  }
  if (dwa.start_state >= n || domains[dwa.start_state].is_empty()) return empty_language();

  Heights heights{std::vector<std::size_t>(n, 0), 0};
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    std::size_t h = 0;
    for (const auto& t : productive[*it]) h = std::max(h, heights.height[t.target] + 1);
    heights.height[*it] = h;
    heights.max_height = std::max(heights.max_height, h);
  }
  const auto reachable = reachable_from(dwa.start_state, n, [&](std::uint32_t s, auto push) {
    for (const auto& t : productive[s]) push(t.target);
  });
  const auto buckets = height_buckets(reachable, domains, heights);
  for (std::size_t h = 1; h < buckets.size(); ++h) {
    if (buckets[h].size() > kSmallDirectMaxBucket) return std::nullopt;
  }

  std::vector<std::uint32_t> colors(n, kNoColor);
  std::vector<MergedStateBuilder> builders;
  for (const auto& bucket : buckets) {
    if (bucket.empty()) continue;
    const bool no_transitions =
        std::all_of(bucket.begin(), bucket.end(), [&](std::uint32_t s) { return productive[s].empty(); });
    // Without transitions every candidate's domain is its final weight, which
    // it accepts wholly: any two agree where both domains hold.
    const std::vector<std::size_t> local = no_transitions
                                               ? std::vector<std::size_t>(bucket.size(), 0)
                                               : build_and_color_pairwise_greedy(dwa, bucket, domains, colors, productive);
    const std::size_t base = assign_colors(bucket, local, colors, builders);
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      const std::uint32_t s = bucket[i];
      MergedStateBuilder& b = builders[base + local[i]];
      if (const auto& f = dwa.states[s].final_weight) b.final_weights.push_back(*f);
      for (const auto& t : productive[s]) {
        if (!has_color(colors, t.target)) base::stop("productive transition target must be colored first");
        b.add_transition(t.label, colors[t.target], t.weight);
      }
    }
  }
  DWA result = reconstruct_dwa(dwa.start_state, colors, std::move(builders));
  if (profiling()) {
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_small_direct")
        .kv("input_states", n)
        .kv("input_transitions", dwa.num_transitions())
        .kv("output_states", result.num_states())
        .kv("output_transitions", result.num_transitions())
        .ms("total_ms", ms_since(started))
        .to_stderr();
  }
  return result;
}

DWA minimize_general(DWA dwa, std::uint8_t pointwise_class_order, bool path_conditioned) {
  const std::uint32_t n = dwa.num_states();
  std::optional<DWA> check_copy;
  if (path_conditioned && base::env_present("KESTRIX_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS")) check_copy = dwa;
  const bool prof = profiling();
  const auto started = Clock::now();
  const std::size_t input_transitions = dwa.num_transitions();
  auto phase = Clock::now();
  auto lap = [&] {
    const double ms = ms_since(phase);
    phase = Clock::now();
    return ms;
  };

  std::vector<std::uint32_t> order;
  std::vector<Weight> domains;
  if (!path_conditioned) {
    auto pushed = push_weights(dwa);
    if (!pushed) return dwa;
    order = std::move(pushed->order);
    domains = std::move(pushed->forward_domains);
  } else {
    auto topo = compute_topo_order(dwa);
    if (!topo) return dwa;
    order = std::move(*topo);
    std::vector<std::vector<Weight>> incoming(n);
    for (const DWAState& state : dwa.states) {
      for (const DwaTransition& t : state.transitions.read()) {
        if (t.target < n && !t.weight.is_empty()) incoming[t.target].push_back(t.weight);
      }
    }
    domains.assign(n, Weight::empty());
    for (std::uint32_t s = 0; s < n; ++s) {
      auto& list = incoming[s];
      if (list.size() >= 2) {
        std::sort(list.begin(), list.end(),
                  [](const Weight& a, const Weight& b) { return a.ptr_key() < b.ptr_key(); });
        list.erase(std::unique(list.begin(), list.end(),
                               [](const Weight& a, const Weight& b) { return a.same_as(b); }),
                   list.end());
      }
      domains[s] = Weight::union_all(list);
    }
    if (dwa.start_state < n) domains[dwa.start_state] = Weight::all();
  }
  const double push_ms = lap();
  if (dwa.start_state >= n || domains[dwa.start_state].is_empty()) return empty_language();

  std::vector<std::vector<ProductiveTransition>> productive(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const DwaTransition& t : dwa.states[s].transitions.read()) {
      if (t.target < n && !domains[t.target].is_empty()) productive[s].push_back({t.weight, t.label, t.target});
    }
  }
  const double productive_ms = lap();
  Heights heights{std::vector<std::size_t>(n, 0), 0};
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::size_t h = 0;
    bool any = false;
    for (const DwaTransition& t : dwa.states[*it].transitions.read()) {
      if (t.target >= n) continue;
      any = true;
      h = std::max(h, heights.height[t.target]);
    }
    heights.height[*it] = any ? h + 1 : 0;
    heights.max_height = std::max(heights.max_height, heights.height[*it]);
  }
  const double heights_ms = lap();
  const auto reachable = reachable_from(dwa.start_state, n, [&](std::uint32_t s, auto push) {
    for (const DwaTransition& t : dwa.states[s].transitions.read()) push(t.target);
  });
  const double reachable_ms = lap();
  const auto buckets = height_buckets(reachable, domains, heights);
  std::size_t active_states = 0;
  std::size_t max_bucket = 0;
  for (const auto& b : buckets) {
    active_states += b.size();
    max_bucket = std::max(max_bucket, b.size());
  }
  const double group_ms = lap();
  double color_total = 0;
  double merge_total = 0;

  // In path-conditioned mode a member's weights count only on its own
  // domain: pairs outside it never arrive there, and uniting them raw would
  // hand them to words that reach another member.
  auto restriction = [&](std::uint32_t s) -> const Weight* { return path_conditioned ? &domains[s] : nullptr; };
  std::vector<std::uint32_t> colors(n, kNoColor);
  std::vector<MergedStateBuilder> builders;
  for (std::size_t h = 0; h < buckets.size(); ++h) {
    const auto& bucket = buckets[h];
    if (bucket.empty()) continue;
    const auto height_started = Clock::now();
    // Accepting ends without any transition merge into one state. This needs
    // each member to accept its whole domain, which holds only when domains
    // come from pushing: a path-conditioned domain is what arrives, not what
    // is accepted, so there the colouring decides.
    const bool shortcut = !path_conditioned && h == 0 && bucket.size() >= 2 &&
                          std::all_of(bucket.begin(), bucket.end(),
                                      [&](std::uint32_t s) { return dwa.states[s].transitions.len() == 0; });
    HybridColoring coloring =
        shortcut ? HybridColoring{std::vector<std::size_t>(bucket.size(), 0), std::nullopt}
                 : build_and_color_hybrid(dwa, bucket, domains, colors, productive, pointwise_class_order,
                                          path_conditioned && !base::env_present("KESTRIX_DISABLE_MONOTONE_POINTWISE"));
    const std::vector<std::size_t>& local = coloring.colors;
    const double color_ms = ms_since(height_started);
    const auto merge_started = Clock::now();
    const std::size_t base = assign_colors(bucket, local, colors, builders);
    if (coloring.builders) {
      // Ready builders hold exactly their members' domain pairs already.
      for (std::size_t c = 0; c < coloring.builders->size(); ++c) {
        builders[base + c] = std::move((*coloring.builders)[c]);
      }
    } else {
      for (std::size_t i = 0; i < bucket.size(); ++i) {
        merge_state_into_builder(bucket[i], local[i], dwa, colors, builders, base, restriction(bucket[i]));
      }
    }
    const double merge_ms = ms_since(merge_started);
    color_total += color_ms;
    merge_total += merge_ms;
    if (prof) {
      base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_height")
          .kv("height", h)
          .kv("candidates", bucket.size())
          .kv("colors", builders.size() - base)
          .kv("fast_height0", shortcut)
          .ms("color_ms", color_ms)
          .ms("merge_ms", merge_ms)
          .ms("total_ms", ms_since(height_started))
          .to_stderr();
    }
  }
  lap();
  DWA result = reconstruct_dwa(dwa.start_state, colors, std::move(builders));
  const double reconstruct_ms = lap();
  if (prof) {
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize")
        .kv("input_states", n)
        .kv("input_transitions", input_transitions)
        .ms("push_ms", push_ms)
        .ms("productive_transitions_ms", productive_ms)
        .ms("heights_ms", heights_ms)
        .ms("reachable_from_start_ms", reachable_ms)
        .ms("group_by_height_ms", group_ms)
        .ms("color_ms_total", color_total)
        .ms("merge_ms_total", merge_total)
        .ms("reconstruct_ms", reconstruct_ms)
        .kv("max_height", heights.max_height)
        .kv("active_states", active_states)
        .kv("max_bucket_size", max_bucket)
        .kv("output_states", result.num_states())
        .kv("output_transitions", result.num_transitions())
        .ms("total_ms", ms_since(started))
        .to_stderr();
  }

  if (check_copy) {
    auto diff = find_difference(result, *check_copy);
    if (!diff.ok()) base::stop("forward-domain minimizer equivalence check failed: " + diff.error().message());
    if (*diff) base::stop("forward-domain minimizer changed weighted language: " + format_label_word(**diff));
  }
  return result;
}

bool coalescing_enabled() {
  static const bool enabled = base::env_once([] { return read_token_range_coalescing_switch(); });
  return enabled;
}

}  // namespace

bool read_token_range_coalescing_switch() {
  const auto v = base::env_get("KESTRIX_WEIGHT_UNION_COALESCE_TOKEN_RANGES");
  if (!v) return false;
  const std::string word = base::ascii_lower(base::trim_unicode_whitespace(*v));
  return !(word.empty() || word == "0" || word == "false");
}

// ----- entry points -----

DWA minimize(const DWA& dwa) {
  DWA copy = dwa;
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return copy;
  return minimize_acyclic_owned_impl(std::move(copy), 0, false);
}

DWA minimize_owned(DWA dwa) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), 0, false);
}

DWA minimize_owned_path_conditioned(DWA dwa) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), 0, true);
}

DWA minimize_owned_with_pointwise_class_order(DWA dwa, std::uint8_t pointwise_class_order) {
  if (dwa.num_states() == 0 || !dwa.is_acyclic()) return dwa;
  return minimize_acyclic_owned_impl(std::move(dwa), pointwise_class_order, false);
}

DWA minimize_acyclic_owned(DWA dwa) { return minimize_acyclic_owned_impl(std::move(dwa), 0, false); }

DWA minimize_acyclic_owned_impl(DWA dwa, std::uint8_t pointwise_class_order, bool path_conditioned) {
  const std::uint32_t n = dwa.num_states();
  if (n == 0) return dwa;
  if (n <= kSmallDirectMaxStates && !base::env_present("KESTRIX_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT")) {
    if (auto small = minimize_small_direct(dwa)) return std::move(*small);
  }
  return minimize_general(std::move(dwa), pointwise_class_order, path_conditioned);
}

// ----- topological order and weight pushing -----

std::optional<std::vector<std::uint32_t>> compute_topo_order(const DWA& dwa) {
  const std::uint32_t n = dwa.num_states();
  std::vector<std::uint32_t> order = ds::kahn_topological_order(n, [&](std::uint32_t v, auto&& f) {
    for (const DwaTransition& t : dwa.states[v].transitions.read()) {
      if (t.target < n) f(t.target);
    }
  });
  if (order.size() != n) return std::nullopt;
  return order;
}

std::optional<PushedWeights> push_weights(DWA& dwa) {
  const bool prof = profiling();
  const std::uint32_t n = dwa.num_states();
  PushedWeights out;
  if (n == 0) return out;
  auto timed = Clock::now();
  auto order = compute_topo_order(dwa);
  if (!order) return std::nullopt;
  const double topo_ms = prof ? ms_since(timed) : 0.0;
  // Statistics of the push line; the timings and the union keys only while
  // profiling.
  std::size_t target_full = 0, target_empty = 0, target_partial = 0, indexed_uses = 0, reachable_parts = 0;
  std::size_t max_union = 0, union_key_occurrences = 0, union_key_repeats = 0, pushed_transitions = 0;
  std::size_t union_sizes[7] = {0, 0, 0, 0, 0, 0, 0};
  double intersection_ms = 0, union_ms = 0, apply_ms = 0;
  std::set<std::vector<std::uintptr_t>> union_keys;
  out.order = std::move(*order);
  out.forward_domains.assign(n, Weight::empty());
  const std::vector<std::size_t> degree = in_degrees(dwa);
  IntersectionMemo memo;
  DomainIndexes indexes;
  struct Change {
    std::int32_t label;
    std::uint32_t target;
    std::optional<Weight> weight;
  };
  for (auto it = out.order.rbegin(); it != out.order.rend(); ++it) {
    const std::uint32_t s = *it;
    DomainParts parts;
    if (const auto& f = dwa.states[s].final_weight) parts.add(*f);
    std::vector<Change> changes;
    for (const DwaTransition& t : dwa.states[s].transitions.read()) {
      if (t.target >= n) continue;
      const Weight& d = out.forward_domains[t.target];
      if (d.is_full()) {
        ++target_full;
        parts.add(t.weight);
      } else if (d.is_empty()) {
        ++target_empty;
        changes.push_back({t.label, t.target, std::nullopt});
      } else {
        ++target_partial;
        if (prof) timed = Clock::now();
        const bool indexed = degree[t.target] >= kIndexInDegree;
        if (indexed) ++indexed_uses;
        Weight p = memoized_intersection(memo, t.weight, d, indexed ? indexes.get(d) : nullptr);
        if (prof) intersection_ms += ms_since(timed);
        parts.add(p);
        if (!(p == t.weight)) {
          changes.push_back({t.label, t.target, p.is_empty() ? std::nullopt : std::optional<Weight>(p)});
        }
      }
    }
    if (parts.full()) {
      out.forward_domains[s] = Weight::all();
    } else {
      const std::size_t k = parts.parts().size();
      reachable_parts += k;
      if (prof) timed = Clock::now();
      out.forward_domains[s] = parts.finish();
      if (prof) {
        union_ms += ms_since(timed);
        max_union = std::max(max_union, k);
        ++union_sizes[k <= 4 ? k : (k <= 16 ? 5 : 6)];
        if (k >= 2) {
          std::vector<std::uintptr_t> key;
          for (const Weight& w : parts.parts()) key.push_back(w.ptr_key());
          std::sort(key.begin(), key.end());
          key.erase(std::unique(key.begin(), key.end()), key.end());
          ++union_key_occurrences;
          if (!union_keys.insert(std::move(key)).second) ++union_key_repeats;
        }
      }
    }
    pushed_transitions += changes.size();
    if (prof) timed = Clock::now();
    for (Change& c : changes) {
      dwa.invalidate_graph_caches();
      DwaRow& row = dwa.states[s].transitions.write();
      if (c.weight) {
        row.insert_or_assign(c.label, c.target, std::move(*c.weight));
      } else if (row.find(c.label)) {
        DwaRow kept;
        for (const DwaTransition& t : row) {
          if (t.label != c.label) kept.insert_or_assign(t.label, t.target, t.weight);
        }
        row = std::move(kept);
      }
    }
    if (prof) apply_ms += ms_since(timed);
    if (!changes.empty()) out.changed = true;
  }
  if (prof) {
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_push")
        .kv("states", n)
        .ms("topo_ms", topo_ms)
        .kv("target_full", target_full)
        .kv("target_empty", target_empty)
        .kv("target_partial", target_partial)
        .ms("intersection_ms", intersection_ms)
        .kv("intersection_cache_entries", memo.size())
        .kv("intersection_indexes", indexes.size())
        .kv("indexed_intersection_uses", indexed_uses)
        .kv("reachable_parts", reachable_parts)
        .ms("union_ms", union_ms)
        .kv("union_sizes", fmt::format("[{},{},{},{},{},{},{}]", union_sizes[0], union_sizes[1], union_sizes[2],
                                       union_sizes[3], union_sizes[4], union_sizes[5], union_sizes[6]))
        .kv("max_union_size", max_union)
        .kv("union_key_occurrences", union_key_occurrences)
        .kv("union_unique_keys", union_keys.size())
        .kv("union_key_repeats", union_key_repeats)
        .kv("pushed_transitions", pushed_transitions)
        .ms("apply_ms", apply_ms)
        .to_stderr();
  }
  return out;
}

// ----- weight comparisons -----

Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const weight::WeightIntersectionIndex* index_of_b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const std::uintptr_t ka = a.ptr_key();
  const std::uintptr_t kb = b.ptr_key();
  const std::pair<std::uintptr_t, std::uintptr_t> key{std::min(ka, kb), std::max(ka, kb)};
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  Weight r = index_of_b ? a.intersection_with_index(*index_of_b) : a.intersection(b);
  memo.emplace(key, r);
  return r;
}


// ----- merged states and reconstruction -----

void MergedStateBuilder::add_transition(std::int32_t label, std::uint32_t target_color, Weight weight) {
  auto [it, inserted] = transitions.try_emplace(label, target_color, std::vector<Weight>{});
  it->second.second.push_back(std::move(weight));
}

void merge_state_into_builder(std::uint32_t state, std::size_t local, const DWA& dwa,
                              const std::vector<std::uint32_t>& colors, std::vector<MergedStateBuilder>& builders,
                              std::size_t builder_base, const Weight* restrict_to) {
  const std::uint32_t n = dwa.num_states();
  if (builder_base + local >= builders.size() || state >= n) base::stop("merged state index out of range");
  MergedStateBuilder& b = builders[builder_base + local];
  auto restricted = [&](const Weight& w) { return restrict_to ? w.intersection(*restrict_to) : w; };
  if (const auto& f = dwa.states[state].final_weight) b.final_weights.push_back(restricted(*f));
  for (const DwaTransition& t : dwa.states[state].transitions.read()) {
    if (t.target >= n || colors[t.target] == kNoColor || t.weight.is_empty()) continue;
    b.add_transition(t.label, colors[t.target], restricted(t.weight));
  }
}

Weight batch_build_weight(std::vector<Weight> weights) {
  return coalescing_enabled() ? Weight::union_all_reconstruction(weights) : Weight::union_all(weights);
}

DWA reconstruct_dwa(std::size_t start, const std::vector<std::uint32_t>& colors,
                    std::vector<MergedStateBuilder> builders) {
  if (start >= colors.size()) base::stop("minimizer start state out of range");
  // The statistics cost two clock readings per union and are kept always;
  // they are printed only while profiling.
  std::size_t final_pending = 0, max_final_pending = 0, final_over_16 = 0;
  std::size_t transition_batches = 0, transition_pending = 0, max_transition_pending = 0, transition_over_16 = 0;
  double final_union_ms = 0, transition_union_ms = 0, insert_ms = 0;
  DWA out;
  out.states.reserve(builders.size());
  for (MergedStateBuilder& b : builders) {
    DWAState state;
    const std::size_t k = b.final_weights.size();
    final_pending += k;
    max_final_pending = std::max(max_final_pending, k);
    if (k > 16) ++final_over_16;
    auto timed = Clock::now();
    Weight f = batch_build_weight(std::move(b.final_weights));
    final_union_ms += ms_since(timed);
    if (!f.is_empty()) state.final_weight = std::move(f);
    DwaRow row;
    for (auto& [label, entry] : b.transitions) {
      const std::size_t kt = entry.second.size();
      ++transition_batches;
      transition_pending += kt;
      max_transition_pending = std::max(max_transition_pending, kt);
      if (kt > 16) ++transition_over_16;
      timed = Clock::now();
      Weight w = batch_build_weight(std::move(entry.second));
      transition_union_ms += ms_since(timed);
      if (w.is_empty()) continue;
      timed = Clock::now();
      row.insert_or_assign(label, entry.first, std::move(w));
      insert_ms += ms_since(timed);
    }
    state.transitions = DwaTransitionMap(std::move(row));
    out.states.push_back(std::move(state));
  }
  out.start_state = colors[start] == kNoColor ? 0 : colors[start];
  if (profiling()) {
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_reconstruct")
        .kv("output_states", out.num_states())
        .kv("final_pending_weights", final_pending)
        .kv("max_final_pending_weights", max_final_pending)
        .kv("final_batches_over_16", final_over_16)
        .ms("final_union_ms", final_union_ms)
        .kv("transition_batches", transition_batches)
        .kv("transition_pending_weights", transition_pending)
        .kv("max_transition_pending_weights", max_transition_pending)
        .kv("transition_batches_over_16", transition_over_16)
        .ms("transition_union_ms", transition_union_ms)
        .ms("insert_ms", insert_ms)
        .to_stderr();
  }
  return out;
}

// ----- colouring -----

std::vector<std::size_t> build_and_color_pairwise_greedy(
    const DWA& dwa, const std::vector<std::uint32_t>& candidates, const std::vector<Weight>& forward_domains,
    const std::vector<std::uint32_t>& colors, const std::vector<std::vector<ProductiveTransition>>& productive) {
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::size_t> result;
  result.reserve(candidates.size());
  for (std::uint32_t p : candidates) {
    std::size_t chosen = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const bool fits = std::all_of(groups[g].begin(), groups[g].end(), [&](std::uint32_t q) {
        return pairwise_compatible(dwa, p, q, forward_domains, colors, productive);
      });
      if (fits) {
        chosen = g;
        break;
      }
    }
    if (chosen == groups.size()) groups.emplace_back();
    groups[chosen].push_back(p);
    result.push_back(chosen);
  }
  return result;
}

}  // namespace kestrix::weighted_automata
