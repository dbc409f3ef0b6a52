// The token-behaviour colourings of the minimiser's class road: behaviours,
// regions and their interners, the pointwise colouring and the TSID-range
// colouring.
#include "kestrix/weighted_automata/minimize_pointwise.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"

namespace kestrix::weighted_automata {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kDefaultOverlaySlots = 256;
// A fixed cap: 65536 slots of 16 bytes, 1 MiB per colouring call.
constexpr std::size_t kMaxOverlaySlots = std::size_t{1} << 16;
// Dense group maps are arrays indexed by TSID up to this many slots.
constexpr std::uint64_t kDenseMaxTsids = 65536;

// Appends a token range, joining it to the last range when they touch and agree.
void append_joined(TokenBehaviorRegion& out, std::uint32_t start, std::uint32_t end, std::uint32_t behavior) {
  if (!out.empty() && out.back().behavior == behavior && out.back().end != kU32Max && out.back().end + 1 == start) {
    out.back().end = end;
  } else {
    out.push_back({start, end, behavior});
  }
}

// Regions give equal behaviour ids wherever both are defined.
bool regions_compatible(const TokenBehaviorRegion& a, const TokenBehaviorRegion& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].end < b[j].start) {
      ++i;
    } else if (b[j].end < a[i].start) {
      ++j;
    } else {
      if (a[i].behavior != b[j].behavior) return false;
      const std::uint32_t ae = a[i].end, be = b[j].end;
      if (be >= ae) ++i;
      if (ae >= be) ++j;
    }
  }
  return true;
}

// Whether the trimmed value is one of the off words, letter case ignored.
bool is_off_word(const std::string& value) {
  const std::string v = base::ascii_lower(base::trim_unicode_whitespace(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

}  // namespace

// ----- behaviours and regions -----

std::uint32_t PointwiseBehaviorInterner::id(PointwiseBehavior behavior) {
  auto it = ids_.find(behavior);
  if (it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(behaviors_.size());
  behaviors_.push_back(behavior);
  ids_.emplace(std::move(behavior), id);
  return id;
}

TokenBehaviorRegion overlay_compatible_token_behavior_ranges(std::span<const TokenBehaviorRange> a,
                                                             std::span<const TokenBehaviorRange> b) {
  TokenBehaviorRegion out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  // The current, possibly already partly emitted, range of each side.
  TokenBehaviorRange ra = i < a.size() ? a[i] : TokenBehaviorRange{};
  TokenBehaviorRange rb = j < b.size() ? b[j] : TokenBehaviorRange{};
  auto next_a = [&] {
    if (++i < a.size()) ra = a[i];
  };
  auto next_b = [&] {
    if (++j < b.size()) rb = b[j];
  };
  while (i < a.size() || j < b.size()) {
    if (j >= b.size()) {
      append_joined(out, ra.start, ra.end, ra.behavior);
      next_a();
      continue;
    }
    if (i >= a.size()) {
      append_joined(out, rb.start, rb.end, rb.behavior);
      next_b();
      continue;
    }
    if (rb.end < ra.start) {
      append_joined(out, rb.start, rb.end, rb.behavior);
      next_b();
      continue;
    }
    if (ra.end < rb.start) {
      append_joined(out, ra.start, ra.end, ra.behavior);
      next_a();
      continue;
    }
    if (ra.start < rb.start) {
      append_joined(out, ra.start, rb.start - 1, ra.behavior);
      ra.start = rb.start;
    } else if (rb.start < ra.start) {
      append_joined(out, rb.start, ra.start - 1, rb.behavior);
      rb.start = ra.start;
    }
    const std::uint32_t m = std::min(ra.end, rb.end);
    append_joined(out, ra.start, m, ra.behavior);
    if (rb.end < ra.end) {
      ra.start = m + 1;
      next_b();
    } else if (ra.end < rb.end) {
      rb.start = m + 1;
      next_a();
    } else {
      next_a();
      next_b();
    }
  }
  return out;
}

std::size_t PointwiseRegionInterner::ContentHash::operator()(const RegionRef& r) const {
  base::WordHasher h;
  h.add(r->size());
  for (const TokenBehaviorRange& x : *r) h.add(x.start).add(x.end).add(x.behavior);
  return h.finish();
}

PointwiseRegionInterner PointwiseRegionInterner::with_direct_overlay_slots(std::size_t slots) {
  PointwiseRegionInterner out;
  if (slots > 0) {
    out.overlay_cache_ = true;
    out.slots_.assign(slots, Slot{});
  }
  return out;
}

PointwiseRegionInterner PointwiseRegionInterner::from_environment() {
  return with_direct_overlay_slots(direct_overlay_slot_count());
}

std::size_t direct_overlay_slot_count() {
  const auto v = base::env_get("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS");
  if (!v) return kDefaultOverlaySlots;
  const auto parsed = base::parse_u64(*v);
  if (!parsed) return kDefaultOverlaySlots;
  if (*parsed == 0) return 0;
  if (*parsed >= kMaxOverlaySlots) return kMaxOverlaySlots;
  return std::bit_ceil(static_cast<std::size_t>(*parsed));
}

RegionRef PointwiseRegionInterner::intern(TokenBehaviorRegion region) {
  auto ref = std::make_shared<const TokenBehaviorRegion>(std::move(region));
  auto [it, fresh] = regions_.insert(ref);
  if (fresh && overlay_cache_) {
    compact_ids_.emplace(ref.get(), static_cast<std::uint32_t>(regions_by_id_.size()));
    regions_by_id_.push_back(ref);
  }
  return *it;
}

RegionRef PointwiseRegionInterner::overlay_compatible(const RegionRef& a, const RegionRef& b) {
  if (a == b) return a;
  if (overlay_cache_ && !compact_ids_.empty()) {
    auto ia = compact_ids_.find(a.get());
    auto ib = compact_ids_.find(b.get());
    if (ia != compact_ids_.end() && ib != compact_ids_.end()) {
      const std::uint64_t i = ia->second, j = ib->second;
      const std::uint64_t key = std::max(i, j) + (std::min(i, j) << 32);
      const std::uint64_t h = std::rotl(key * 0x9e3779b97f4a7c15ull, 23) ^ std::rotl(key, 47);
      Slot& slot = slots_[h & (slots_.size() - 1)];
      if (slot.occupied && slot.key == key) {
        ++hits_;
        if (slot.compact_id >= regions_by_id_.size()) base::stop("direct overlay slot names an unknown region");
        return regions_by_id_[slot.compact_id];
      }
      if (slot.occupied) ++replacements_;
      ++misses_;
      RegionRef r = intern(overlay_compatible_token_behavior_ranges(*a, *b));
      auto ir = compact_ids_.find(r.get());
      if (ir == compact_ids_.end()) base::stop("newly interned pointwise region must have a compact ID");
      slot = Slot{true, key, ir->second};
      return r;
    }
  }
  return intern(overlay_compatible_token_behavior_ranges(*a, *b));
}

DirectOverlayStats PointwiseRegionInterner::overlay_stats() const {
  if (!overlay_cache_) return {};
  return {slots_.size(), hits_, misses_, replacements_};
}

bool operator==(const PointwiseRegionBuildKey& a, const PointwiseRegionBuildKey& b) {
  if (a.domain.identity() != b.domain.identity()) return false;
  if (a.final_tokens.has_value() != b.final_tokens.has_value()) return false;
  if (a.final_tokens && a.final_tokens->identity() != b.final_tokens->identity()) return false;
  if (a.transitions.size() != b.transitions.size()) return false;
  for (std::size_t i = 0; i < a.transitions.size(); ++i) {
    const BehaviorInput& x = a.transitions[i];
    const BehaviorInput& y = b.transitions[i];
    if (x.label != y.label || x.color != y.color || x.tokens.identity() != y.tokens.identity()) return false;
  }
  return true;
}

std::optional<RegionRef> build_token_behavior_region(const weight::TokenSet& domain,
                                                     const weight::TokenSet* final_tokens,
                                                     std::span<const BehaviorInput> transitions,
                                                     PointwiseBehaviorInterner& behaviors,
                                                     PointwiseRegionInterner& regions,
                                                     PointwiseRegionBuildCache& cache) {
  PointwiseRegionBuildKey key{domain, final_tokens ? std::optional<weight::TokenSet>(*final_tokens) : std::nullopt,
                              {transitions.begin(), transitions.end()}};
  if (!cache.entries.empty()) {
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) {
      ++cache.hits;
      return it->second;
    }
  }
  ++cache.misses;
  absl::InlinedVector<std::uint64_t, 32> cuts;
  auto add_cuts = [&](const weight::TokenSet& s) {
    for (const ds::U32Range& r : s.ranges()) {
      cuts.push_back(r.start);
      cuts.push_back(std::uint64_t{r.end} + 1);
    }
  };
  add_cuts(domain);
  if (final_tokens) add_cuts(*final_tokens);
  for (const BehaviorInput& t : transitions) add_cuts(t.tokens);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  TokenBehaviorRegion region;
  PointwiseBehavior behavior;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (cuts[i] > kU32Max) break;
    const auto c = static_cast<std::uint32_t>(cuts[i]);
    if (!domain.contains(c)) continue;
    behavior.is_final = final_tokens && final_tokens->contains(c);
    behavior.transitions.clear();
    for (const BehaviorInput& t : transitions) {
      if (t.tokens.contains(c)) behavior.transitions.emplace_back(t.label, t.color);
    }
    // A domain token the class neither accepts nor carries: the pointwise
    // view cannot describe the class (and the answer is not remembered).
    if (!behavior.is_final && behavior.transitions.empty()) return std::nullopt;
    append_joined(region, c, static_cast<std::uint32_t>(cuts[i + 1] - 1), behaviors.id(behavior));
  }
  if (region.empty()) {
    cache.entries.emplace(std::move(key), std::nullopt);
    return std::nullopt;
  }
  RegionRef r = regions.intern(std::move(region));
  cache.entries.emplace(std::move(key), r);
  return r;
}

void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& ranges, std::uint32_t start, std::uint32_t end,
                               RegionRef region) {
  if (start > end) return;
  if (!ranges.empty() && ranges.back().region == region && ranges.back().end != kU32Max &&
      ranges.back().end + 1 == start) {
    ranges.back().end = end;
    return;
  }
  ranges.push_back({std::move(region), start, end});
}

void merge_pointwise_range_profile(std::vector<PointwiseTsidRange>& ranges,
                                   std::span<const PointwiseTsidRange> profile, PointwiseRegionInterner& interner) {
  std::vector<PointwiseTsidRange> out;
  out.reserve(ranges.size() + profile.size());
  std::size_t i = 0, j = 0;
  PointwiseTsidRange m = i < ranges.size() ? ranges[i] : PointwiseTsidRange{};
  PointwiseTsidRange p = j < profile.size() ? profile[j] : PointwiseTsidRange{};
  auto next_m = [&] {
    if (++i < ranges.size()) m = ranges[i];
  };
  auto next_p = [&] {
    if (++j < profile.size()) p = profile[j];
  };
  while (i < ranges.size() || j < profile.size()) {
    if (j >= profile.size()) {
      push_pointwise_tsid_range(out, m.start, m.end, m.region);
      next_m();
    } else if (i >= ranges.size()) {
      push_pointwise_tsid_range(out, p.start, p.end, p.region);
      next_p();
    } else if (m.end < p.start) {
      push_pointwise_tsid_range(out, m.start, m.end, m.region);
      next_m();
    } else if (p.end < m.start) {
      push_pointwise_tsid_range(out, p.start, p.end, p.region);
      next_p();
    } else {
      if (m.start < p.start) {
        push_pointwise_tsid_range(out, m.start, p.start - 1, m.region);
        m.start = p.start;
      } else if (p.start < m.start) {
        push_pointwise_tsid_range(out, p.start, m.start - 1, p.region);
        p.start = m.start;
      }
      const std::uint32_t end = std::min(m.end, p.end);
      RegionRef r = m.region == p.region ? m.region : interner.overlay_compatible(m.region, p.region);
      push_pointwise_tsid_range(out, m.start, end, std::move(r));
      if (p.end < m.end) {
        m.start = end + 1;
        next_p();
      } else if (m.end < p.end) {
        p.start = end + 1;
        next_m();
      } else {
        next_m();
        next_p();
      }
    }
  }
  ranges = std::move(out);
}

DecodedPointwiseRegion decode_pointwise_region(const TokenBehaviorRegion& region,
                                               const std::vector<PointwiseBehavior>& behaviors) {
  ds::U32RangeSet finals;
  std::map<std::int32_t, std::pair<std::uint32_t, ds::U32RangeSet>> labels;
  for (const TokenBehaviorRange& r : region) {
    if (r.behavior >= behaviors.size()) base::stop("pointwise region names an unknown behaviour");
    const PointwiseBehavior& b = behaviors[r.behavior];
    if (b.is_final) finals.insert(r.start, r.end);
    for (const auto& [label, color] : b.transitions) {
      auto [it, fresh] = labels.try_emplace(label, color, ds::U32RangeSet{});
      it->second.second.insert(r.start, r.end);
    }
  }
  DecodedPointwiseRegion out;
  if (!finals.empty()) out.final_tokens = weight::shared_rangeset(std::move(finals));
  for (auto& [label, entry] : labels) {
    out.transitions.emplace_back(label, entry.first, weight::shared_rangeset(std::move(entry.second)));
  }
  return out;
}

// ----- class profiles by TSID segment -----

namespace {

struct ClassTransition {
  std::int32_t label;
  std::uint32_t color;
  const Weight* weight;
};

// The transitions of a class with their target colours; none when a weight
// or the domain is full or a label has no coloured target.
std::optional<std::vector<ClassTransition>> class_transitions(const Weight& domain, const ClassProfile& p) {
  if (domain.is_full() || (p.final_weight && p.final_weight->is_full())) return std::nullopt;
  std::vector<ClassTransition> out;
  out.reserve(p.weights.size());
  for (const auto& [label, w] : p.weights) {
    if (w.is_full()) return std::nullopt;
    auto it = std::lower_bound(p.target_colors.begin(), p.target_colors.end(), label,
                               [](const auto& pair, std::int32_t l) { return pair.first < l; });
    if (it == p.target_colors.end() || it->first != label) return std::nullopt;
    out.push_back({label, it->second, &w});
  }
  return out;
}

// The entry of `w` covering `tsid`, searched from `from` on (entries before
// it end below every TSID still to come).
const weight::TokenSet* covering(const Weight& w, std::uint32_t tsid) { return w.token_set_for_tsid_ref(tsid); }

// Calls f(u, v, domain tokens, final tokens or null, transition inputs) for
// every segment of the class domain on which no weight entry starts or ends.
// Two forms with the same segments: cut points gathered and sorted per
// domain entry, or forward cursors over every weight.
template <class F>
bool for_each_segment(const Weight& domain, const ClassProfile& p, const std::vector<ClassTransition>& transitions,
                      bool monotone, F&& f) {
  const Weight* final_weight = p.final_weight ? &*p.final_weight : nullptr;
  absl::InlinedVector<const Weight*, 8> weights;
  if (final_weight) weights.push_back(final_weight);
  for (const ClassTransition& t : transitions) weights.push_back(t.weight);
  absl::InlinedVector<BehaviorInput, 4> inputs;
  auto emit = [&](std::uint32_t u, std::uint32_t v, const weight::TokenSet& dt,
                  const weight::TokenSet* fin, auto&& set_at) -> bool {
    inputs.clear();
    for (std::size_t k = 0; k < transitions.size(); ++k) {
      if (const weight::TokenSet* s = set_at(k)) inputs.push_back({transitions[k].label, transitions[k].color, *s});
    }
    return f(u, v, dt, fin, std::span<const BehaviorInput>(inputs));
  };
  if (!monotone) {
    absl::InlinedVector<std::uint64_t, 32> cuts;
    for (const weight::WeightEntry& d : domain.entries()) {
      cuts.clear();
      cuts.push_back(d.start);
      cuts.push_back(std::uint64_t{d.end} + 1);
      for (const Weight* w : weights) {
        const auto es = w->entries();
        auto it = std::lower_bound(es.begin(), es.end(), d.start,
                                   [](const weight::WeightEntry& e, std::uint32_t s) { return e.end < s; });
        for (; it != es.end() && it->start <= d.end; ++it) {
          cuts.push_back(std::max(it->start, d.start));
          cuts.push_back(std::uint64_t{std::min(it->end, d.end)} + 1);
        }
      }
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const auto u = static_cast<std::uint32_t>(cuts[i]);
        const auto v = static_cast<std::uint32_t>(cuts[i + 1] - 1);
        const weight::TokenSet* fin = final_weight ? covering(*final_weight, u) : nullptr;
        if (!emit(u, v, d.value, fin, [&](std::size_t k) { return covering(*transitions[k].weight, u); })) {
          return false;
        }
      }
    }
    return true;
  }
  // Forward cursors: entry index per weight, only ever moving on.
  absl::InlinedVector<std::size_t, 8> cursor(weights.size(), 0);
  for (const weight::WeightEntry& d : domain.entries()) {
    std::uint64_t u = d.start;
    while (u <= d.end) {
      std::uint64_t next = std::uint64_t{d.end} + 1;
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const auto es = weights[k]->entries();
        while (cursor[k] < es.size() && es[cursor[k]].end < u) ++cursor[k];
        if (cursor[k] == es.size()) continue;
        const weight::WeightEntry& e = es[cursor[k]];
        next = std::min<std::uint64_t>(next, e.start > u ? e.start : std::uint64_t{e.end} + 1);
      }
      const auto at = [&](std::size_t k) -> const weight::TokenSet* {
        const auto es = weights[k]->entries();
        if (cursor[k] < es.size() && es[cursor[k]].start <= u) return &es[cursor[k]].value;
        return nullptr;
      };
      const std::size_t shift = final_weight ? 1 : 0;
      if (!emit(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(next - 1), d.value,
                final_weight ? at(0) : nullptr, [&](std::size_t k) { return at(k + shift); })) {
        return false;
      }
      u = next;
    }
  }
  return true;
}

struct SharedState {
  PointwiseBehaviorInterner behaviors;
  PointwiseRegionInterner regions;
  PointwiseRegionBuildCache cache;
};

std::vector<std::size_t> class_order(std::size_t classes, std::uint8_t pointwise_class_order,
                                     const std::vector<std::size_t>& profile_sizes,
                                     std::span<const ClassProfile> profiles) {
  std::vector<std::size_t> order(classes);
  for (std::size_t c = 0; c < classes; ++c) order[c] = c;
  if (pointwise_class_order != 0 && classes >= 2) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::tuple(profile_sizes[a], profiles[a].target_colors.size(), a) >
             std::tuple(profile_sizes[b], profiles[b].target_colors.size(), b);
    });
  }
  return order;
}

// Labels the class shares with the group lead to equal colours.
bool targets_agree(const ClassProfile& p, const absl::flat_hash_map<std::int32_t, std::uint32_t>& group) {
  if (p.target_colors.empty() || group.empty()) return true;
  for (const auto& [label, color] : p.target_colors) {
    auto it = group.find(label);
    if (it != group.end() && it->second != color) return false;
  }
  return true;
}

// The group's behaviour map: an array indexed by TSID or a hash map.
class BehaviorMap {
 public:
  BehaviorMap(bool dense, std::size_t size) : dense_(dense) {
    if (dense) slots_.resize(size);
  }
  const RegionRef* find(std::uint32_t t) const {
    if (dense_) return t < slots_.size() && slots_[t] ? &slots_[t] : nullptr;
    auto it = sparse_.find(t);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  void merge(std::span<const std::pair<std::uint32_t, RegionRef>> profile, PointwiseRegionInterner& interner) {
    for (const auto& [t, r] : profile) {
      if (dense_) {
        if (t >= slots_.size()) base::stop("dense pointwise behavior map must cover every profile TSID");
        RegionRef& s = slots_[t];
        if (!s) {
          s = r;
        } else if (s != r) {
          s = interner.overlay_compatible(s, r);
        }
      } else {
        auto [it, fresh] = sparse_.try_emplace(t, r);
        if (!fresh && it->second != r) it->second = interner.overlay_compatible(it->second, r);
      }
    }
  }
  // (TSID, region) ascending.
  std::vector<std::pair<std::uint32_t, RegionRef>> entries() const {
    std::vector<std::pair<std::uint32_t, RegionRef>> out;
    if (dense_) {
      for (std::size_t t = 0; t < slots_.size(); ++t) {
        if (slots_[t]) out.emplace_back(static_cast<std::uint32_t>(t), slots_[t]);
      }
    } else {
      out.assign(sparse_.begin(), sparse_.end());
      std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return out;
  }
  std::size_t size() const {
    if (!dense_) return sparse_.size();
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const RegionRef& r) { return r != nullptr; }));
  }

 private:
  bool dense_;
  std::vector<RegionRef> slots_;
  absl::flat_hash_map<std::uint32_t, RegionRef> sparse_;
};

struct PointwiseGroup {
  std::vector<std::size_t> members;
  absl::flat_hash_map<std::int32_t, std::uint32_t> target_colors;
  BehaviorMap behavior_map;
};

}  // namespace

// ----- the pointwise colouring -----

std::optional<HybridColoring> try_build_and_color_pointwise(
    std::size_t candidates, std::span<const std::size_t> class_of, std::span<const Weight> class_domains,
    std::span<const ClassProfile> class_profiles, std::uint8_t pointwise_class_order, bool profile, bool monotone,
    std::size_t direct_overlay_slots, std::uint64_t max_cells) {
  const auto started = Clock::now();
  const std::size_t classes = std::min(class_domains.size(), class_profiles.size());
  // One profile entry per TSID of every class domain: count them before
  // anything is built.
  std::uint64_t cells = 0;
  for (std::size_t c = 0; c < classes; ++c) {
    const auto len = class_domains[c].tsid_coverage_len();
    if (!len) return std::nullopt;  // a full domain declines below anyway
    cells += *len;
    if (cells > max_cells) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: pointwise minimiser colouring needs more than {} TSID cells ({} classes)",
          max_cells, classes));
    }
  }
  SharedState st{PointwiseBehaviorInterner{}, PointwiseRegionInterner::with_direct_overlay_slots(direct_overlay_slots),
                 PointwiseRegionBuildCache{}};
  const auto profile_started = Clock::now();
  std::vector<std::vector<std::pair<std::uint32_t, RegionRef>>> profiles(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    auto transitions = class_transitions(class_domains[c], class_profiles[c]);
    if (!transitions) return std::nullopt;
    auto& out = profiles[c];
    const bool ok = for_each_segment(
        class_domains[c], class_profiles[c], *transitions, monotone,
        [&](std::uint32_t u, std::uint32_t v, const weight::TokenSet& dt, const weight::TokenSet* fin,
            std::span<const BehaviorInput> inputs) {
          auto r = build_token_behavior_region(dt, fin, inputs, st.behaviors, st.regions, st.cache);
          if (!r) return false;
          for (std::uint64_t t = u; t <= v; ++t) out.emplace_back(static_cast<std::uint32_t>(t), *r);
          return true;
        });
    if (!ok) return std::nullopt;
  }
  const double profile_build_ms = ms_since(profile_started);

  const auto merge_started = Clock::now();
  std::uint64_t entries = 0;
  std::optional<std::uint32_t> largest;
  for (const auto& p : profiles) {
    entries += p.size();
    if (!p.empty()) largest = std::max(largest.value_or(0), p.back().first);
  }
  const std::uint64_t universe = largest ? std::uint64_t{*largest} + 1 : 0;
  const bool dense = largest && universe <= kDenseMaxTsids && universe <= entries;
  std::vector<std::size_t> sizes(classes);
  for (std::size_t c = 0; c < classes; ++c) sizes[c] = profiles[c].size();
  const std::vector<std::size_t> order = class_order(classes, pointwise_class_order, sizes, class_profiles);

  std::vector<PointwiseGroup> groups;
  std::vector<std::size_t> group_of(classes, 0);
  std::uint64_t attempts = 0, target_rejects = 0, behavior_rejects = 0;
  for (std::size_t c : order) {
    const ClassProfile& p = class_profiles[c];
    std::optional<std::size_t> chosen;
    for (std::size_t g = 0; g < groups.size() && !chosen; ++g) {
      ++attempts;
      PointwiseGroup& group = groups[g];
      if (!targets_agree(p, group.target_colors)) {
        ++target_rejects;
        continue;
      }
      bool agree = true;
      for (const auto& [t, r] : profiles[c]) {
        const RegionRef* mine = group.behavior_map.find(t);
        if (!mine || *mine == r || (*mine)->empty() || r->empty()) continue;
        if (!regions_compatible(**mine, *r)) {
          agree = false;
          break;
        }
      }
      if (!agree) {
        ++behavior_rejects;
        continue;
      }
      chosen = g;
    }
    if (!chosen) {
      chosen = groups.size();
      groups.push_back(PointwiseGroup{{}, {}, BehaviorMap(dense, dense ? universe : 0)});
    }
    PointwiseGroup& group = groups[*chosen];
    for (const auto& [label, color] : p.target_colors) group.target_colors.try_emplace(label, color);
    group.behavior_map.merge(profiles[c], st.regions);
    group.members.push_back(c);
    group_of[c] = *chosen;
  }
  const double merge_ms = ms_since(merge_started);

  HybridColoring out;
  out.colors.reserve(class_of.size());
  for (std::size_t cls : class_of) out.colors.push_back(group_of[cls]);

  if (profile) {
    std::uint64_t regions = 0;
    for (const PointwiseGroup& g : groups) {
      for (const auto& [t, r] : g.behavior_map.entries()) regions += r->size();
    }
    const DirectOverlayStats ov = st.regions.overlay_stats();
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_pointwise")
        .kv("candidates", candidates)
        .kv("classes", class_profiles.size())
        .kv("groups", groups.size())
        .kv("behaviors", st.behaviors.behaviors().size())
        .kv("interned_regions", st.regions.size())
        .kv("regions", regions)
        .kv("region_build_cache_entries", st.cache.entries.size())
        .kv("region_build_cache_hits", st.cache.hits)
        .kv("region_build_cache_misses", st.cache.misses)
        .kv("direct_overlay_slots", ov.slots)
        .kv("direct_overlay_hits", ov.hits)
        .kv("direct_overlay_misses", ov.misses)
        .kv("direct_overlay_replacements", ov.replacements)
        .ms("profile_build_ms", profile_build_ms)
        .ms("merge_ms", merge_ms)
        .ms("total_ms", ms_since(started))
        .kv("group_attempts", attempts)
        .kv("target_rejects", target_rejects)
        .kv("behavior_rejects", behavior_rejects)
        .to_stderr();
  }

  const auto reconstruct = base::env_get("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT");
  if (reconstruct && is_off_word(*reconstruct)) return out;

  // Each group becomes a builder whose weights hold, for every domain pair
  // of its members, exactly the group's behaviour there.
  const bool time_it =
      base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const auto materialize_started = Clock::now();
  absl::flat_hash_map<const TokenBehaviorRegion*, DecodedPointwiseRegion> decoded;
  std::vector<MergedStateBuilder> builders;
  builders.reserve(groups.size());
  std::uint64_t occurrences = 0, output_finals = 0, output_transitions = 0;
  for (const PointwiseGroup& g : groups) {
    std::vector<std::pair<std::uint32_t, weight::TokenSet>> finals;
    std::map<std::int32_t, std::vector<std::pair<std::uint32_t, weight::TokenSet>>> labels;
    const auto es = g.behavior_map.entries();
    occurrences += es.size();
    for (const auto& [t, r] : es) {
      auto it = decoded.find(r.get());
      if (it == decoded.end()) it = decoded.emplace(r.get(), decode_pointwise_region(*r, st.behaviors.behaviors())).first;
      const DecodedPointwiseRegion& d = it->second;
      if (d.final_tokens) finals.emplace_back(t, *d.final_tokens);
      for (const auto& [label, color, tokens] : d.transitions) labels[label].emplace_back(t, tokens);
    }
    MergedStateBuilder b;
    Weight final_weight = Weight::from_per_tsid_shared(finals);
    if (!final_weight.is_empty()) b.final_weights.push_back(std::move(final_weight));
    for (auto& [label, list] : labels) {
      Weight w = Weight::from_per_tsid_shared(list);
      if (w.is_empty()) continue;
      auto color = g.target_colors.find(label);
      if (color == g.target_colors.end()) base::stop("pointwise behavior label must have a merged target");
      b.add_transition(label, color->second, std::move(w));
    }
    output_finals += b.final_weights.size();
    for (const auto& [label, entry] : b.transitions) output_transitions += entry.second.size();
    builders.push_back(std::move(b));
  }
  if (time_it) {
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_pointwise_materialize")
        .kv("groups", groups.size())
        .kv("region_occurrences", occurrences)
        .kv("unique_decodes", decoded.size())
        .kv("output_final_weights", output_finals)
        .kv("output_transition_weights", output_transitions)
        .ms("materialize_ms", ms_since(materialize_started))
        .to_stderr();
  }
  out.builders = std::move(builders);
  return out;
}

// ----- the TSID-range colouring -----

std::optional<std::vector<std::size_t>> try_build_and_color_pointwise_ranges(
    std::size_t candidates, std::span<const std::size_t> class_of, std::span<const Weight> class_domains,
    std::span<const ClassProfile> class_profiles, std::uint8_t pointwise_class_order, bool profile, bool monotone) {
  const auto started = Clock::now();
  const std::size_t classes = std::min(class_domains.size(), class_profiles.size());
  SharedState st{PointwiseBehaviorInterner{}, PointwiseRegionInterner::from_environment(),
                 PointwiseRegionBuildCache{}};
  const auto profile_started = Clock::now();
  std::vector<std::vector<PointwiseTsidRange>> profiles(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    auto transitions = class_transitions(class_domains[c], class_profiles[c]);
    if (!transitions) return std::nullopt;
    auto& out = profiles[c];
    const bool ok = for_each_segment(
        class_domains[c], class_profiles[c], *transitions, monotone,
        [&](std::uint32_t u, std::uint32_t v, const weight::TokenSet& dt, const weight::TokenSet* fin,
            std::span<const BehaviorInput> inputs) {
          auto r = build_token_behavior_region(dt, fin, inputs, st.behaviors, st.regions, st.cache);
          if (!r) return false;
          push_pointwise_tsid_range(out, u, v, std::move(*r));
          return true;
        });
    if (!ok) return std::nullopt;
  }
  std::uint64_t profile_ranges = 0, profile_cells = 0;
  for (const auto& p : profiles) {
    profile_ranges += p.size();
    for (const PointwiseTsidRange& r : p) profile_cells += std::uint64_t{r.end} - r.start + 1;
  }
  const double profile_build_ms = ms_since(profile_started);

  // "auto": ranges shorter than four TSIDs on average do not pay for the
  // range walk; the pointwise colouring takes the classes.
  const auto mode = base::env_get("KESTRIX_POINTWISE_TSID_RANGES");
  if (mode && base::ascii_lower(base::trim_unicode_whitespace(*mode)) == "auto" &&
      profile_cells < 4 * profile_ranges) {
    if (profile) {
      base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_pointwise_ranges_fallback")
          .kv("candidates", candidates)
          .kv("classes", class_profiles.size())
          .kv("profile_ranges", profile_ranges)
          .kv("profile_tsid_cells", profile_cells)
          .ms("profile_build_ms", profile_build_ms)
          .to_stderr();
    }
    auto pointwise = try_build_and_color_pointwise(candidates, class_of, class_domains, class_profiles,
                                                   pointwise_class_order, profile, monotone, 0);
    if (!pointwise) return std::nullopt;
    return std::move(pointwise->colors);
  }

  const auto merge_started = Clock::now();
  std::vector<std::size_t> sizes(classes);
  for (std::size_t c = 0; c < classes; ++c) sizes[c] = profiles[c].size();
  const std::vector<std::size_t> order = class_order(classes, pointwise_class_order, sizes, class_profiles);
  struct RangeGroup {
    std::vector<PointwiseTsidRange> ranges;
    std::vector<std::size_t> members;
    absl::flat_hash_map<std::int32_t, std::uint32_t> target_colors;
  };
  std::vector<RangeGroup> groups;
  std::vector<std::size_t> group_of(classes, 0);
  std::uint64_t attempts = 0, target_rejects = 0, behavior_rejects = 0;
  for (std::size_t c : order) {
    const ClassProfile& p = class_profiles[c];
    const auto& mine = profiles[c];
    std::optional<std::size_t> chosen;
    for (std::size_t g = 0; g < groups.size() && !chosen; ++g) {
      ++attempts;
      RangeGroup& group = groups[g];
      if (!targets_agree(p, group.target_colors)) {
        ++target_rejects;
        continue;
      }
      bool agree = true;
      std::size_t i = 0, j = 0;
      while (agree && i < group.ranges.size() && j < mine.size()) {
        const PointwiseTsidRange& a = group.ranges[i];
        const PointwiseTsidRange& b = mine[j];
        if (a.end < b.start) {
          ++i;
        } else if (b.end < a.start) {
          ++j;
        } else {
          if (a.region != b.region && !regions_compatible(*a.region, *b.region)) agree = false;
          if (b.end >= a.end) ++i;
          if (a.end >= b.end) ++j;
        }
      }
      if (!agree) {
        ++behavior_rejects;
        continue;
      }
      chosen = g;
    }
    if (!chosen) {
      chosen = groups.size();
      groups.emplace_back();
    }
    RangeGroup& group = groups[*chosen];
    for (const auto& [label, color] : p.target_colors) group.target_colors.try_emplace(label, color);
    merge_pointwise_range_profile(group.ranges, mine, st.regions);
    group.members.push_back(c);
    group_of[c] = *chosen;
  }
  const double merge_ms = ms_since(merge_started);
  std::vector<std::size_t> colors;
  colors.reserve(class_of.size());
  for (std::size_t cls : class_of) colors.push_back(group_of[cls]);
  if (profile) {
    std::uint64_t group_ranges = 0, regions = 0;
    for (const RangeGroup& g : groups) {
      group_ranges += g.ranges.size();
      for (const PointwiseTsidRange& r : g.ranges) regions += r.region->size();
    }
    const DirectOverlayStats ov = st.regions.overlay_stats();
    base::DiagLine(base::diag_prefix::kProfile, "weighted_dwa_minimize_pointwise_ranges")
        .kv("candidates", candidates)
        .kv("classes", class_profiles.size())
        .kv("groups", groups.size())
        .kv("behaviors", st.behaviors.behaviors().size())
        .kv("interned_regions", st.regions.size())
        .kv("profile_ranges", profile_ranges)
        .kv("profile_tsid_cells", profile_cells)
        .kv("group_tsid_ranges", group_ranges)
        .kv("regions", regions)
        .kv("region_build_cache_entries", st.cache.entries.size())
        .kv("region_build_cache_hits", st.cache.hits)
        .kv("region_build_cache_misses", st.cache.misses)
        .kv("direct_overlay_slots", ov.slots)
        .kv("direct_overlay_hits", ov.hits)
        .kv("direct_overlay_misses", ov.misses)
        .kv("direct_overlay_replacements", ov.replacements)
        .ms("profile_build_ms", profile_build_ms)
        .ms("merge_ms", merge_ms)
        .ms("total_ms", ms_since(started))
        .kv("group_attempts", attempts)
        .kv("target_rejects", target_rejects)
        .kv("behavior_rejects", behavior_rejects)
        .to_stderr();
  }
  return colors;
}

}  // namespace kestrix::weighted_automata
