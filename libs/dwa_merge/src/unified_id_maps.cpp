// The global id map of several sources and the local-to-global tables.
//
// TSIDs: the key of a raw state is the tuple of its local TSIDs, one per
// source; distinct keys are interned, then sorted once (never the raw
// states) so global TSIDs follow key order. Tokens: a pre-check of owners
// decides between concatenating the sources' classes (the usual case of
// vocabulary partitions owning disjoint tokens) and keying tokens the same
// way as raw states. Keys hold up to 16 sources inline.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <cstdint>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/dwa_merge/merge.h"

namespace kestrix::dwa_merge {

namespace {

constexpr std::uint32_t kUnmapped = artifact::kUnmapped;
using Key = absl::InlinedVector<std::uint32_t, 16>;

// Interns keys in first-seen order, then renumbers classes by key order.
// Unmapped elements (skipped keys) stay u32::MAX.
ManyToOneIdMap classes_by_key(std::size_t universe, std::size_t sources,
                              const std::function<std::uint32_t(std::size_t, std::size_t)>& component, bool skip_all_unmapped) {
  absl::flat_hash_map<Key, std::uint32_t> table;
  std::vector<std::uint32_t> o2i(universe, kUnmapped);
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> reps;
  Key key(sources);
  for (std::size_t r = 0; r < universe; ++r) {
    bool all_unmapped = true;
    for (std::size_t i = 0; i < sources; ++i) {
      key[i] = component(i, r);
      all_unmapped = all_unmapped && key[i] == kUnmapped;
    }
    if (skip_all_unmapped && all_unmapped) continue;
    auto [it, inserted] = table.try_emplace(key, static_cast<std::uint32_t>(members.size()));
    if (inserted) {
      members.emplace_back();
      reps.push_back(static_cast<std::uint32_t>(r));
    }
    o2i[r] = it->second;
    members[it->second].push_back(static_cast<std::uint32_t>(r));
  }
  if (members.size() > 1) {
    // The keys by class id, copied out once the table is final.
    std::vector<Key> sorted_keys(members.size());
    for (const auto& [k, c] : table) sorted_keys[c] = k;
    std::vector<std::uint32_t> order(members.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return std::lexicographical_compare(sorted_keys[a].begin(), sorted_keys[a].end(), sorted_keys[b].begin(),
                                          sorted_keys[b].end());
    });
    std::vector<std::uint32_t> new_id(order.size());
    for (std::size_t p = 0; p < order.size(); ++p) new_id[order[p]] = static_cast<std::uint32_t>(p);
    for (std::uint32_t& c : o2i) {
      if (c != kUnmapped) c = new_id[c];
    }
    std::vector<std::vector<std::uint32_t>> m(order.size());
    std::vector<std::uint32_t> rp(order.size());
    for (std::size_t p = 0; p < order.size(); ++p) {
      m[p] = std::move(members[order[p]]);
      rp[p] = reps[order[p]];
    }
    members = std::move(m);
    reps = std::move(rp);
  }
  ManyToOneIdMap out;
  out.original_to_internal = std::move(o2i);
  out.internal_to_originals = std::move(members);
  out.representative_original_ids = std::move(reps);
  return out;
}

}  // namespace

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const InternalIdMap* const> inputs,
                                               std::size_t num_raw_states, std::uint32_t max_original_token_id) {
  for (const InternalIdMap* m : inputs) {
    if (m->tokenizer_states.original_to_internal.size() < num_raw_states) {
      base::fail_internal_invariant(fmt::format("source tokenizer-state map covers {} of {} raw states",
                                                m->tokenizer_states.original_to_internal.size(), num_raw_states));
    }
  }
  UnifiedGlobalIdMap out;
  out.id_map.tokenizer_states = classes_by_key(
      num_raw_states, inputs.size(),
      [&](std::size_t i, std::size_t r) { return inputs[i]->tokenizer_states.original_to_internal[r]; }, false);

  const std::size_t universe = std::size_t{max_original_token_id} + 1;
  std::vector<std::uint32_t> owner(universe, kUnmapped);
  bool disjoint = true;
  for (std::size_t i = 0; i < inputs.size() && disjoint; ++i) {
    const auto& o2i = inputs[i]->vocab_tokens.original_to_internal;
    for (std::size_t k = 0; k < o2i.size(); ++k) {
      if (o2i[k] == kUnmapped) continue;
      if (k > max_original_token_id) {
        base::fail_internal_invariant(fmt::format("mapped original token {} exceeds the largest token id {}", k,
                                                  max_original_token_id));
      }
      if (owner[k] == kUnmapped || owner[k] == i) {
        owner[k] = static_cast<std::uint32_t>(i);
      } else {
        disjoint = false;
        break;
      }
    }
  }
  ManyToOneIdMap& tokens = out.id_map.vocab_tokens;
  if (disjoint) {
    tokens.original_to_internal.assign(universe, kUnmapped);
    std::vector<std::vector<std::uint32_t>> locals;
    for (const InternalIdMap* m : inputs) {
      std::vector<std::uint32_t> local(m->num_internal_tokens(), kUnmapped);
      const auto& classes = m->vocab_tokens.internal_to_originals;
      for (std::size_t c = 0; c < classes.size(); ++c) {
        if (classes[c].empty()) continue;
        const auto g = static_cast<std::uint32_t>(tokens.internal_to_originals.size());
        if (c < local.size()) local[c] = g;
        if (c >= m->vocab_tokens.representative_original_ids.size()) {
          artifact::id_map_index_out_of_range(c, m->vocab_tokens.representative_original_ids.size());
        }
        tokens.representative_original_ids.push_back(m->vocab_tokens.representative_original_ids[c]);
        tokens.internal_to_originals.push_back(classes[c]);
        for (std::uint32_t k : classes[c]) tokens.original_to_internal.at(k) = g;
      }
      locals.push_back(std::move(local));
    }
    out.local_to_global_tokens = std::move(locals);
  } else {
    tokens = classes_by_key(
        universe, inputs.size(),
        [&](std::size_t i, std::size_t k) { return inputs[i]->vocab_tokens.class_of(static_cast<std::uint32_t>(k)); },
        true);
  }
  return out;
}

InternalIdMap merge_internal_id_maps_only(std::span<const InternalIdMap* const> inputs, std::size_t num_raw_states,
                                          std::uint32_t max_original_token_id) {
  if (inputs.empty()) base::fail_internal_invariant("merge_internal_id_maps_only called with empty inputs");
  if (inputs.size() == 1) return *inputs[0];
  return build_unified_global_id_map(inputs, num_raw_states, max_original_token_id).id_map;
}

LocalToGlobal build_local_to_global_tsid_map(const InternalIdMap& local, const InternalIdMap& global) {
  LocalToGlobal lists(local.tokenizer_states.num_classes());
  const auto& reps = global.tokenizer_states.representative_original_ids;
  for (std::size_t g = 0; g < reps.size(); ++g) {
    const std::uint32_t r = reps[g];
    if (r >= local.tokenizer_states.original_to_internal.size()) {
      base::fail_internal_invariant(fmt::format("global TSID representative {} lies outside the local map", r));
    }
    const std::uint32_t c = local.tokenizer_states.original_to_internal[r];
    if (c != kUnmapped && c < lists.size()) lists[c].push_back(static_cast<std::uint32_t>(g));
  }
  return lists;
}

LocalToGlobal build_local_to_global_token_map(const InternalIdMap& local,
                                              std::span<const std::uint32_t> global_original_to_internal) {
  std::vector<std::set<std::uint32_t>> sets(local.num_internal_tokens());
  const auto& o2i = local.vocab_tokens.original_to_internal;
  for (std::size_t k = 0; k < o2i.size(); ++k) {
    const std::uint32_t c = o2i[k];
    if (c == kUnmapped || k >= global_original_to_internal.size()) continue;
    const std::uint32_t g = global_original_to_internal[k];
    if (g == kUnmapped) continue;
    if (c >= sets.size()) artifact::id_map_index_out_of_range(c, sets.size());
    sets[c].insert(g);
  }
  LocalToGlobal out;
  out.reserve(sets.size());
  for (auto& s : sets) out.emplace_back(s.begin(), s.end());
  return out;
}

bool inputs_have_disjoint_token_domains(std::span<const LocalIdMapTerminalDwa> inputs,
                                        std::uint32_t max_original_token_id) {
  std::vector<bool> owned(std::size_t{max_original_token_id} + 1, false);
  for (const LocalIdMapTerminalDwa& in : inputs) {
    const auto& o2i = in.id_map.vocab_tokens.original_to_internal;
    for (std::size_t k = 0; k < o2i.size(); ++k) {
      if (o2i[k] == kUnmapped) continue;
      if (k > max_original_token_id) {
        base::fail_internal_invariant(fmt::format("mapped original token {} exceeds the largest token id {}", k,
                                                  max_original_token_id));
      }
      if (owned[k]) return false;
      owned[k] = true;
    }
  }
  return true;
}

}  // namespace kestrix::dwa_merge

namespace kestrix::dwa_merge {

namespace {

// A comma-separated permutation of 0..n-1, or nothing.
std::optional<std::vector<std::size_t>> env_source_order(std::size_t n) {
  auto v = base::env_get("KESTRIX_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER");
  if (!v) return std::nullopt;
  std::vector<std::size_t> order;
  std::vector<bool> seen(n, false);
  std::string_view rest = *v;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos || piece.size() > 18) {
      return std::nullopt;
    }
    const std::size_t idx = std::stoull(std::string(piece));
    if (idx >= n || seen[idx]) return std::nullopt;
    seen[idx] = true;
    order.push_back(idx);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (order.size() != n) return std::nullopt;
  return order;
}

// The sources' non-empty token classes laid end to end.
std::pair<ManyToOneIdMap, std::vector<std::vector<std::uint32_t>>> concatenate_tokens(
    std::span<const InternalIdMap* const> inputs, std::uint32_t max_original_token_id) {
  ManyToOneIdMap tokens;
  tokens.original_to_internal.assign(std::size_t{max_original_token_id} + 1, kUnmapped);
  std::vector<std::vector<std::uint32_t>> locals;
  for (const InternalIdMap* m : inputs) {
    std::vector<std::uint32_t> local(m->num_internal_tokens(), kUnmapped);
    const auto& classes = m->vocab_tokens.internal_to_originals;
    for (std::size_t c = 0; c < classes.size(); ++c) {
      if (classes[c].empty()) continue;
      const auto g = static_cast<std::uint32_t>(tokens.internal_to_originals.size());
      if (c < local.size()) local[c] = g;
      if (c >= m->vocab_tokens.representative_original_ids.size()) {
        artifact::id_map_index_out_of_range(c, m->vocab_tokens.representative_original_ids.size());
      }
      tokens.representative_original_ids.push_back(m->vocab_tokens.representative_original_ids[c]);
      tokens.internal_to_originals.push_back(classes[c]);
      for (std::uint32_t k : classes[c]) {
        if (k > max_original_token_id) {
          base::fail_internal_invariant(fmt::format("mapped original token {} exceeds the largest token id {}", k,
                                                    max_original_token_id));
        }
        tokens.original_to_internal[k] = g;
      }
    }
    locals.push_back(std::move(local));
  }
  return {std::move(tokens), std::move(locals)};
}

}  // namespace

std::pair<ManyToOneIdMap, std::vector<LocalToGlobal>> build_unified_global_token_id_map_sparse_generic(
    std::span<const InternalIdMap* const> inputs, std::uint32_t max_original_token_id) {
  if (inputs.size() >= 0xffff) base::fail_internal_invariant("too many immediate merge inputs");
  const std::size_t universe = std::size_t{max_original_token_id} + 1;
  using Membership = std::uint64_t;
  using Memberships = absl::InlinedVector<Membership, 4>;
  std::vector<Membership> first(universe, ~Membership{0});
  std::vector<std::uint32_t> shared_index(universe, kUnmapped);
  std::vector<Memberships> shared;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    const auto& classes = inputs[s]->vocab_tokens.internal_to_originals;
    for (std::size_t l = 0; l < classes.size(); ++l) {
      const Membership m = Membership{s} << 32 | l;
      for (std::uint32_t k : classes[l]) {
        if (k > max_original_token_id) {
          base::fail_internal_invariant(fmt::format("mapped original token {} exceeds the largest token id {}", k,
                                                    max_original_token_id));
        }
        if (first[k] == ~Membership{0}) {
          first[k] = m;
        } else if (shared_index[k] == kUnmapped) {
          shared_index[k] = static_cast<std::uint32_t>(shared.size());
          shared.push_back({first[k], m});
        } else {
          shared[shared_index[k]].push_back(m);
        }
      }
    }
  }
  std::vector<LocalToGlobal> lists(inputs.size());
  std::vector<std::vector<std::uint32_t>> single_class(inputs.size());
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    lists[s].resize(inputs[s]->num_internal_tokens());
    single_class[s].assign(inputs[s]->vocab_tokens.num_classes(), kUnmapped);
  }
  std::vector<std::vector<std::uint32_t>> count(inputs.size());
  for (std::size_t s = 0; s < inputs.size(); ++s) count[s].assign(inputs[s]->vocab_tokens.num_classes(), 0);
  for (std::size_t k = 0; k < universe; ++k) {
    if (first[k] != ~Membership{0} && shared_index[k] == kUnmapped) ++count[first[k] >> 32][first[k] & 0xffff'ffffu];
  }
  std::uint32_t classes = 0;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    for (std::size_t l = 0; l < count[s].size(); ++l) {
      if (count[s][l] == 0) continue;
      single_class[s][l] = classes;
      if (l < lists[s].size()) lists[s][l].push_back(classes);
      ++classes;
    }
  }
  absl::flat_hash_map<Memberships, std::uint32_t> combination;
  ManyToOneIdMap tokens;
  tokens.original_to_internal.assign(universe, kUnmapped);
  for (std::size_t k = 0; k < universe; ++k) {
    if (first[k] == ~Membership{0}) continue;
    std::uint32_t g = 0;
    if (shared_index[k] == kUnmapped) {
      g = single_class[first[k] >> 32][first[k] & 0xffff'ffffu];
    } else {
      const Memberships& key = shared[shared_index[k]];
      auto [it, inserted] = combination.try_emplace(key, classes);
      if (inserted) {
        for (Membership m : key) {
          const std::size_t s = m >> 32;
          const std::size_t l = m & 0xffff'ffffu;
          if (l < lists[s].size()) lists[s][l].push_back(classes);
        }
        ++classes;
      }
      g = it->second;
    }
    tokens.original_to_internal[k] = g;
  }
  tokens.internal_to_originals.resize(classes);
  tokens.representative_original_ids.assign(classes, kUnmapped);
  for (std::size_t k = 0; k < universe; ++k) {
    const std::uint32_t g = tokens.original_to_internal[k];
    if (g == kUnmapped) continue;
    if (tokens.internal_to_originals[g].empty()) tokens.representative_original_ids[g] = static_cast<std::uint32_t>(k);
    tokens.internal_to_originals[g].push_back(static_cast<std::uint32_t>(k));
  }
  return {std::move(tokens), std::move(lists)};
}

namespace {

// The two-owner builders: every token has at most two owners, recorded in
// two slots; single-owner classes first (source, then class order), then
// shared pairs by first token. `packed` is the narrow record (source below
// 255, class below 0xFFFFFF); both give up on a third owner.
std::optional<std::pair<ManyToOneIdMap, std::vector<LocalToGlobal>>> two_owner_tokens(
    std::span<const InternalIdMap* const> inputs, std::uint32_t max_original_token_id, bool packed) {
  using Owner = std::uint64_t;  // source << 32 | class
  constexpr Owner kNoOwner = ~Owner{0};
  const std::size_t universe = std::size_t{max_original_token_id} + 1;
  std::vector<Owner> first(universe, kNoOwner);
  std::vector<Owner> second(universe, kNoOwner);
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    const auto& classes = inputs[s]->vocab_tokens.internal_to_originals;
    if (classes.empty()) continue;
    if (packed ? s >= 255 : s >= 0xffff) return std::nullopt;
    for (std::size_t l = 0; l < classes.size(); ++l) {
      if (packed && l >= 0xffffff) return std::nullopt;
      const Owner o = Owner{s} << 32 | l;
      for (std::uint32_t k : classes[l]) {
        if (k > max_original_token_id) {
          base::fail_internal_invariant(fmt::format("mapped original token {} exceeds the largest token id {}", k,
                                                    max_original_token_id));
        }
        if (first[k] == kNoOwner) {
          first[k] = o;
        } else if (second[k] == kNoOwner) {
          second[k] = o;
        } else {
          return std::nullopt;
        }
      }
    }
  }
  std::vector<LocalToGlobal> lists(inputs.size());
  std::vector<std::vector<std::uint32_t>> single(inputs.size());
  std::vector<std::vector<std::uint32_t>> count(inputs.size());
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    lists[s].resize(inputs[s]->num_internal_tokens());
    single[s].assign(inputs[s]->vocab_tokens.num_classes(), kUnmapped);
    count[s].assign(inputs[s]->vocab_tokens.num_classes(), 0);
  }
  for (std::size_t k = 0; k < universe; ++k) {
    if (first[k] != kNoOwner && second[k] == kNoOwner) ++count[first[k] >> 32][first[k] & 0xffff'ffffu];
  }
  std::uint32_t classes = 0;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    for (std::size_t l = 0; l < count[s].size(); ++l) {
      if (count[s][l] == 0) continue;
      single[s][l] = classes;
      if (l < lists[s].size()) lists[s][l].push_back(classes);
      ++classes;
    }
  }
  // Shared pairs in order of first appearance, numbered after the singles.
  absl::flat_hash_map<std::pair<Owner, Owner>, std::uint32_t> pairs;
  for (std::size_t k = 0; k < universe; ++k) {
    if (second[k] == kNoOwner) continue;
    auto [it, inserted] = pairs.try_emplace(std::pair{first[k], second[k]}, classes);
    if (inserted) {
      for (Owner o : {first[k], second[k]}) {
        const std::size_t s = o >> 32;
        const std::size_t l = o & 0xffff'ffffu;
        if (l < lists[s].size()) lists[s][l].push_back(classes);
      }
      ++classes;
    }
  }
  ManyToOneIdMap tokens;
  tokens.original_to_internal.assign(universe, kUnmapped);
  tokens.internal_to_originals.resize(classes);
  tokens.representative_original_ids.assign(classes, kUnmapped);
  for (std::size_t k = 0; k < universe; ++k) {
    if (first[k] == kNoOwner) continue;
    const std::uint32_t g = second[k] == kNoOwner ? single[first[k] >> 32][first[k] & 0xffff'ffffu]
                                                  : pairs.at(std::pair{first[k], second[k]});
    tokens.original_to_internal[k] = g;
    if (tokens.internal_to_originals[g].empty()) tokens.representative_original_ids[g] = static_cast<std::uint32_t>(k);
    tokens.internal_to_originals[g].push_back(static_cast<std::uint32_t>(k));
  }
  return std::pair{std::move(tokens), std::move(lists)};
}

bool env_is_zero_or_false(std::string_view name) {
  auto v = base::env_get(name);
  if (!v) return false;
  std::string_view s = *v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "0" || lower == "false";
}

}  // namespace

std::optional<std::pair<ManyToOneIdMap, std::vector<LocalToGlobal>>> build_unified_global_token_id_map_at_most_two_wide(
    std::span<const InternalIdMap* const> inputs, std::uint32_t max_original_token_id) {
  return two_owner_tokens(inputs, max_original_token_id, false);
}

FastUnifiedGlobalIdMap build_unified_global_id_map_fast(std::span<const InternalIdMap* const> inputs,
                                                        std::size_t num_raw_states, std::uint32_t max_original_token_id,
                                                        bool order_tsids_by_source, std::size_t preferred_source,
                                                        bool token_domains_disjoint) {
  const std::size_t n = inputs.size();
  for (const InternalIdMap* m : inputs) {
    if (m->tokenizer_states.original_to_internal.size() < num_raw_states) {
      base::fail_internal_invariant(fmt::format("source tokenizer-state map covers {} of {} raw states",
                                                m->tokenizer_states.original_to_internal.size(), num_raw_states));
    }
  }
  // TSID classes in first-seen order.
  absl::flat_hash_map<Key, std::uint32_t> table;
  std::vector<Key> keys;
  std::vector<std::uint32_t> o2i(num_raw_states, kUnmapped);
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> reps;
  Key key(n);
  for (std::size_t r = 0; r < num_raw_states; ++r) {
    for (std::size_t i = 0; i < n; ++i) key[i] = inputs[i]->tokenizer_states.original_to_internal[r];
    auto [it, inserted] = table.try_emplace(key, static_cast<std::uint32_t>(members.size()));
    if (inserted) {
      members.emplace_back();
      reps.push_back(static_cast<std::uint32_t>(r));
      keys.push_back(key);
    }
    o2i[r] = it->second;
    members[it->second].push_back(static_cast<std::uint32_t>(r));
  }
  std::optional<std::vector<std::size_t>> order = env_source_order(n);
  if (!order && order_tsids_by_source && preferred_source < n) {
    order.emplace();
    order->push_back(preferred_source);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != preferred_source) order->push_back(i);
    }
  }
  if (order && members.size() > 1) {
    std::vector<std::uint32_t> sorted(members.size());
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      for (std::size_t s : *order) {
        if (keys[a][s] != keys[b][s]) return keys[a][s] < keys[b][s];
      }
      return false;
    });
    std::vector<std::uint32_t> new_id(sorted.size());
    for (std::size_t p = 0; p < sorted.size(); ++p) new_id[sorted[p]] = static_cast<std::uint32_t>(p);
    for (std::uint32_t& c : o2i) c = new_id[c];
    std::vector<std::vector<std::uint32_t>> m(sorted.size());
    std::vector<std::uint32_t> rp(sorted.size());
    std::vector<Key> k2(sorted.size());
    for (std::size_t p = 0; p < sorted.size(); ++p) {
      m[p] = std::move(members[sorted[p]]);
      rp[p] = reps[sorted[p]];
      k2[p] = std::move(keys[sorted[p]]);
    }
    members = std::move(m);
    reps = std::move(rp);
    keys = std::move(k2);
  }
  FastUnifiedGlobalIdMap out;
  out.local_to_global_tsids.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.local_to_global_tsids[i].resize(inputs[i]->tokenizer_states.num_classes());
  for (std::size_t g = 0; g < keys.size(); ++g) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t c = keys[g][i];
      // An unmapped raw state is a class of its own kind for that source: it
      // belongs to no local TSID, so it feeds no list.
      if (c == kUnmapped) continue;
      if (c >= out.local_to_global_tsids[i].size()) {
        artifact::id_map_index_out_of_range(c, out.local_to_global_tsids[i].size());
      }
      out.local_to_global_tsids[i][c].push_back(static_cast<std::uint32_t>(g));
    }
  }
  out.id_map.tokenizer_states.original_to_internal = std::move(o2i);
  out.id_map.tokenizer_states.internal_to_originals = std::move(members);
  out.id_map.tokenizer_states.representative_original_ids = std::move(reps);
  if (token_domains_disjoint) {
    auto [tokens, locals] = concatenate_tokens(inputs, max_original_token_id);
    out.id_map.vocab_tokens = std::move(tokens);
    out.concatenated = std::move(locals);
  } else {
    // Packed pairs first, then wide pairs, then membership lists: each
    // gives the same classes and gives up where its records cannot.
    std::optional<std::pair<ManyToOneIdMap, std::vector<LocalToGlobal>>> built;
    if (!env_is_zero_or_false("KESTRIX_TWO_SOURCE_TOKEN_MERGE")) {
      if (!env_is_zero_or_false("KESTRIX_PACKED_TWO_SOURCE_TOKEN_MERGE")) {
        built = two_owner_tokens(inputs, max_original_token_id, true);
      }
      if (!built) built = build_unified_global_token_id_map_at_most_two_wide(inputs, max_original_token_id);
    }
    if (!built) built = build_unified_global_token_id_map_sparse_generic(inputs, max_original_token_id);
    out.id_map.vocab_tokens = std::move(built->first);
    out.token_lists = std::move(built->second);
  }
  return out;
}

LocalToGlobal FastUnifiedGlobalIdMap::token_lists_of(std::size_t source) const {
  if (!concatenated) return token_lists.at(source);
  LocalToGlobal out;
  for (std::uint32_t g : concatenated->at(source)) out.push_back(g == kUnmapped ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{g});
  return out;
}

}  // namespace kestrix::dwa_merge
