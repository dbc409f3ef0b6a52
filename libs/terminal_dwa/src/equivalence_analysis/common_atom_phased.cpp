// Phased common-atom classification: the same classes as the sequential
// form, computed in phases that parallelise and share work across tokens.
//
// 1. Traces: per token, its run from every trace-machine state and after
//    every prefix byte, in a fixed-size form (tokens are at most 64 bytes, so
//    a position fits a byte and the cuts a 64-bit mask), with a digest.
// 2. Suffixes: the suffix universe (prepared for the vocabulary, or built
//    over the tokens), so every distinct token rest has one id.
// 3. Roots: the semantic id of every needed rest, shortest rests first, so
//    the rests after a completion (always shorter) are known when a rest is
//    observed. Only rests at some token's cut are needed; when a rest after
//    a completion was left out, the pass is redone over every rest.
// 4. Finish: each token's cut semantics join its trace and digest.
// 5. Group: by digest, then by full equality.
// Semantic ids are interned on the calling thread in bucket order, so they
// never depend on scheduling; they are comparable only within one call.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom.h"
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom_suffix.h"

namespace kestrix::terminal_dwa::equivalence {

namespace {

constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
  return std::rotl((x + 0x9e3779b97f4a7c15ULL) ^ h, 27) * 0x94d049bb133111ebULL;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct CompactTrace {
  std::uint64_t root_mask = 0;
  std::uint8_t outcome = 2;  // 0 dead, 1 stop, 2 end
  std::uint16_t suffix = 0;
  std::uint8_t position = 0;
  bool last = false;
  std::uint32_t state = 0;
  bool operator==(const CompactTrace& o) const {
    if (root_mask != o.root_mask || outcome != o.outcome) return false;
    if (outcome == 1) return suffix == o.suffix && position == o.position && last == o.last;
    if (outcome == 2) return state == o.state;
    return true;
  }
  std::uint64_t fold(std::uint64_t h) const {
    h = mix(h, root_mask);
    h = mix(h, outcome);
    if (outcome == 1) h = mix(h, suffix + (std::uint64_t{position} << 16) + (std::uint64_t{last} << 24));
    if (outcome == 2) h = mix(h, state);
    return h;
  }
};

struct PartialTrace {
  std::vector<CompactTrace> states;
  std::vector<std::optional<CompactTrace>> prefixes;
  std::uint64_t cut_mask = 0;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> cuts;
  std::uint64_t digest = 0x243f6a8885a308d3ULL;
  bool operator==(const PartialTrace& o) const {
    return cut_mask == o.cut_mask && digest == o.digest && states == o.states && prefixes == o.prefixes && cuts == o.cuts;
  }
};

// The run of token bytes [from, end) from state s; positions count in the
// whole token.
CompactTrace run_from(const TraceMachine& m, std::string_view token, std::size_t from, std::uint32_t s,
                      std::uint64_t& cut_mask) {
  CompactTrace tr;
  for (std::size_t i = from; i < token.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(token[i]);
    const auto t = m.tokenizer.step(s, b);
    if (!t) {
      if (s == m.root && m.suffix_index[b] != kNoSuffix) {
        tr.outcome = 1;
        tr.suffix = m.suffix_index[b];
        tr.position = static_cast<std::uint8_t>(i + 1);
        tr.last = i + 1 == token.size();
        cut_mask |= std::uint64_t{1} << i;
      } else {
        tr.outcome = 0;
      }
      return tr;
    }
    s = *t;
    if (s == m.root) {
      tr.root_mask |= std::uint64_t{1} << i;
      cut_mask |= std::uint64_t{1} << i;
    }
  }
  tr.outcome = 2;
  tr.state = s;
  return tr;
}

}  // namespace

TokenClasses classify_common_atom_tokens_phased(const TraceMachine& machine, std::span<const std::string_view> tokens,
                                                const PreparedCommonAtomSuffixIndex* index,
                                                std::span<const std::size_t> positions) {
  const bool detail = base::env_get("KESTRIX_PROFILE_COMMON_ATOM_DETAIL").has_value();
  const auto total_start = std::chrono::steady_clock::now();
  const std::size_t n = tokens.size();
  for (auto t : tokens)
    if (t.size() > 64) base::fail_internal_invariant("phased common-atom classification needs tokens of at most 64 bytes");
  if (index != nullptr && positions.size() != n) base::fail_internal_invariant("one suffix-index position per token");
  const std::vector<bool> alone = prefix_bytes_completing_alone(machine);

  // 1. Traces.
  auto phase = std::chrono::steady_clock::now();
  constexpr std::size_t kChunk = 1024;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<PartialTrace> traces(n);
  (void)base::parallel_map(chunks, chunks > 1, [&](std::size_t c) {
    for (std::size_t k = c * kChunk; k < std::min(n, (c + 1) * kChunk); ++k) {
      const std::string_view t = tokens[k];
      PartialTrace& p = traces[k];
      for (std::uint32_t s = 0; s < machine.num_states(); ++s) p.states.push_back(run_from(machine, t, 0, s, p.cut_mask));
      for (std::size_t j = 0; j < machine.prefix_bytes.size(); ++j) {
        if (t.empty() || static_cast<std::uint8_t>(t[0]) != machine.prefix_bytes[j]) {
          p.prefixes.emplace_back();
          continue;
        }
        p.prefixes.push_back(run_from(machine, t, 1, machine.root, p.cut_mask));
        if (alone[j]) p.cut_mask |= 1;  // the prefix byte alone ends a shape
      }
      for (const auto& s : p.states) p.digest = s.fold(p.digest);
      for (const auto& pre : p.prefixes) {
        p.digest = mix(p.digest, pre ? 1 : 0);
        if (pre) p.digest = pre->fold(p.digest);
      }
      p.digest = mix(p.digest, p.cut_mask);
    }
    return 0;
  });
  const double trace_ms = ms_since(phase);

  // 2. Suffixes.
  phase = std::chrono::steady_clock::now();
  std::optional<CommonAtomSuffixUniverse> local;
  std::vector<std::vector<std::uint32_t>> local_by_length;
  if (index == nullptr) {
    local = CommonAtomSuffixUniverse::build(tokens);
    const std::size_t longest = *std::max_element(local->lengths.begin(), local->lengths.end());
    local_by_length.resize(longest + 1);
    for (std::size_t id = 0; id < local->lengths.size(); ++id) local_by_length[local->lengths[id]].push_back(static_cast<std::uint32_t>(id));
  }
  const CommonAtomSuffixUniverse& u = index != nullptr ? index->universe : *local;
  const auto& by_length = index != nullptr ? index->ids_by_length : local_by_length;
  auto position_of = [&](std::size_t k) {
    if (index == nullptr) return k;
    if (positions[k] + 1 >= u.offsets.size()) base::fail_internal_invariant("token position outside the suffix index");
    return positions[k];
  };
  auto bytes_of_id = [&](std::uint32_t id) -> std::string_view {
    const auto [t, s] = u.representatives[id];
    const std::string_view whole = index != nullptr ? std::string_view(index->tokens[t]) : tokens[t];
    return whole.substr(s);
  };
  const double suffix_build_ms = ms_since(phase);

  // 3. Roots.
  phase = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> semantic(u.size(), kUnknown);
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  auto root_pass = [&](const std::vector<std::uint8_t>* needed) {
    for (const auto& bucket_all : by_length) {
      std::vector<std::uint32_t> bucket;
      for (auto id : bucket_all)
        if (needed == nullptr || (*needed)[id]) bucket.push_back(id);
      const auto sigs = base::parallel_map(bucket.size(), bucket.size() > 256, [&](std::size_t b) {
        const std::uint32_t id = bucket[b];
        const std::string_view rest = bytes_of_id(id);
        const auto obs = root_observation(
            machine, std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
        std::optional<std::vector<std::uint32_t>> sig(std::in_place);
        if (obs.live.empty()) {
          sig->push_back(10);
        } else {
          sig->push_back(11);
          sig->push_back(static_cast<std::uint32_t>(obs.live.size()));
          sig->insert(sig->end(), obs.live.begin(), obs.live.end());
        }
        sig->push_back(12);
        sig->push_back(static_cast<std::uint32_t>(obs.completions.size()));
        const auto [t, s] = u.representatives[id];
        for (const auto& [term, r] : obs.completions) {
          const std::uint32_t after = semantic[u.id_at(t, s + r)];
          if (after == kUnknown) return std::optional<std::vector<std::uint32_t>>{};
          sig->push_back(term);
          sig->push_back(static_cast<std::uint32_t>(r));
          sig->push_back(after);
        }
        return sig;
      });
      if (std::any_of(sigs.begin(), sigs.end(), [](const auto& s) { return !s.has_value(); })) return false;
      for (std::size_t b = 0; b < bucket.size(); ++b) {
        auto [it, inserted] = ids.try_emplace(*sigs[b], static_cast<std::uint32_t>(ids.size()));
        semantic[bucket[b]] = it->second;
      }
    }
    return true;
  };
  const bool filtered = !base::env_get("KESTRIX_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT").has_value();
  std::size_t filtered_suffixes = 0;
  bool fallback = false;
  if (filtered) {
    std::vector<std::uint8_t> needed(u.size(), 0);
    for (std::size_t k = 0; k < n; ++k) {
      for (std::uint64_t mask = traces[k].cut_mask; mask != 0; mask &= mask - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(mask));
        auto& flag = needed[u.id_at(position_of(k), i + 1)];
        filtered_suffixes += flag == 0 ? 1 : 0;
        flag = 1;
      }
    }
    if (!root_pass(&needed)) {
      fallback = true;
      ids.clear();
      std::fill(semantic.begin(), semantic.end(), kUnknown);
      if (!root_pass(nullptr)) base::fail_internal_invariant("unfiltered root pass cannot miss a rest");
    }
  } else if (!root_pass(nullptr)) {
    base::fail_internal_invariant("unfiltered root pass cannot miss a rest");
  }
  const double root_ms = ms_since(phase);

  // 4. Finish.
  phase = std::chrono::steady_clock::now();
  (void)base::parallel_map(chunks, chunks > 1, [&](std::size_t c) {
    for (std::size_t k = c * kChunk; k < std::min(n, (c + 1) * kChunk); ++k) {
      PartialTrace& p = traces[k];
      for (std::uint64_t mask = p.cut_mask; mask != 0; mask &= mask - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(mask));
        const std::uint32_t id = semantic[u.id_at(position_of(k), i + 1)];
        p.cuts.emplace_back(static_cast<std::uint8_t>(i + 1), id);
        p.digest = mix(p.digest, (i + 1) + (std::uint64_t{id} << 8));
      }
    }
    return 0;
  });
  const double finish_ms = ms_since(phase);

  // 5. Group: by digest, then by full equality (in token order, so each
  // group's first member is its smallest).
  phase = std::chrono::steady_clock::now();
  const bool parallel_group = !base::env_get("KESTRIX_DISABLE_COMMON_ATOM_PARALLEL_GROUP").has_value() && n >= 8192 &&
                              oneapi::tbb::this_task_arena::max_concurrency() >= 2;
  using Groups = std::vector<std::vector<std::size_t>>;
  auto group_range = [&](std::size_t lo, std::size_t hi) {
    std::unordered_map<std::uint64_t, Groups> by_digest;
    std::vector<std::uint64_t> order;  // digests in first-seen order
    for (std::size_t k = lo; k < hi; ++k) {
      auto [it, inserted] = by_digest.try_emplace(traces[k].digest);
      if (inserted) order.push_back(traces[k].digest);
      auto& groups = it->second;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& grp) { return traces[grp.front()] == traces[k]; });
      if (g == groups.end()) {
        groups.push_back({k});
      } else {
        g->push_back(k);
      }
    }
    std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>> out;
    for (auto d : order)
      for (auto& grp : by_digest[d]) out.emplace_back(d, std::move(grp));
    return out;
  };
  TokenClasses classes;
  {
    constexpr std::size_t kGroupChunk = 2048;
    const std::size_t group_chunks = parallel_group ? (n + kGroupChunk - 1) / kGroupChunk : (n == 0 ? 0 : 1);
    const std::size_t width = parallel_group ? kGroupChunk : n;
    const auto parts = base::parallel_map(group_chunks, parallel_group, [&](std::size_t c) {
      return group_range(c * width, std::min(n, (c + 1) * width));
    });
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> merged;  // digest -> class indices
    for (const auto& part : parts) {
      for (const auto& [d, grp] : part) {
        auto& list = merged[d];
        auto hit = std::find_if(list.begin(), list.end(),
                                [&](std::size_t c) { return traces[classes[c].front()] == traces[grp.front()]; });
        if (hit == list.end()) {
          list.push_back(classes.size());
          classes.push_back(grp);
        } else {
          auto& into = classes[*hit];
          into.insert(into.end(), grp.begin(), grp.end());
        }
      }
    }
  }
  for (auto& c : classes) std::sort(c.begin(), c.end());
  std::sort(classes.begin(), classes.end());
  const double group_ms = ms_since(phase);
  if (detail) {
    std::fputs(fmt::format("[kestrix/profile][common_atom_phased] tokens={} suffixes={} semantics={} classes={} "
                           "cut_filtered_root={} cut_filtered_suffixes={} cut_filtered_fallback={} parallel_group={} "
                           "trace_ms={:.3f} suffix_build_ms={:.3f} root_ms={:.3f} finish_ms={:.3f} group_ms={:.3f} "
                           "total_ms={:.3f}\n",
                           n, u.size(), ids.size(), classes.size(), filtered, filtered ? filtered_suffixes : 0,
                           fallback, parallel_group, trace_ms, suffix_build_ms, root_ms, finish_ms, group_ms,
                           ms_since(total_start))
                   .c_str(),
               stderr);
  }
  return classes;
}

}  // namespace kestrix::terminal_dwa::equivalence
