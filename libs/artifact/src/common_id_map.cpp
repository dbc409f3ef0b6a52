// The coarsest common refinement of id maps, and local-to-common tables.
//
// The general road hashes whole signatures and sorts only the distinct ones.
// For two inputs (the usual case: the running map against the next
// artifact's) three roads avoid that:
//   - dense: one pass over the universe hashing (left, right) pairs;
//   - sparse-unmapped: a counting pass, the distinct pairs sorted, classes
//     numbered straight in signature order, then an assignment pass;
//   - direct: walks each left class's members, bucketing them by right
//     class; classes come out in signature order without hashing, and ids
//     unmapped on both sides are never visited.
// Class numbering is the lexicographic order of the signatures with
// u32::MAX (unmapped) last, whichever road runs. The direct road can be held
// to the sparse one with KESTRIX_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP.
#include "kestrix/artifact/common_id_map.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"
#include "env_words.h"

namespace kestrix::artifact {

namespace {

const ManyToOneIdMap& dimension_of(const InternalIdMap& m, IdDimension d) {
  return d == IdDimension::TokenizerStates ? m.tokenizer_states : m.vocab_tokens;
}

// Moves classes into the order `order` (new id i takes old class order[i])
// and rewrites the original array.
void renumber(std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& o2i,
              std::vector<std::vector<std::uint32_t>>& members, std::vector<std::uint32_t>& reps) {
  const std::size_t n = order.size();
  std::vector<std::uint32_t> new_id(n);
  for (std::size_t i = 0; i < n; ++i) new_id[order[i]] = static_cast<std::uint32_t>(i);
  for (std::uint32_t& c : o2i) {
    if (c != kUnmapped) c = new_id[c];
  }
  std::vector<std::vector<std::uint32_t>> m(n);
  std::vector<std::uint32_t> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    m[i] = std::move(members[order[i]]);
    r[i] = reps[order[i]];
  }
  members = std::move(m);
  reps = std::move(r);
}

ManyToOneIdMap assemble(std::vector<std::uint32_t> o2i, std::vector<std::vector<std::uint32_t>> members,
                        std::vector<std::uint32_t> reps) {
  ManyToOneIdMap m;
  m.original_to_internal = std::move(o2i);
  m.internal_to_originals = std::move(members);
  m.representative_original_ids = std::move(reps);
  return m;
}

bool off_word(std::string_view name) { return detail::env_off_word(name); }

[[noreturn]] void differs(const char* what, const std::string& got, const std::string& want) {
  base::fail_internal_invariant(fmt::format("{}: left={} right={}", what, got, want));
}

}  // namespace

ManyToOneIdMap build_common_many_to_one_id_map(std::span<const InternalIdMap* const> inputs, IdDimension dimension,
                                               std::size_t universe, bool skip_unmapped) {
  if (inputs.size() == 2) {
    return build_common_many_to_one_id_map_pair(dimension_of(*inputs[0], dimension), dimension_of(*inputs[1], dimension),
                                                universe, skip_unmapped);
  }
  std::vector<std::uint32_t> o2i(universe, kUnmapped);
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> reps;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> table;
  std::vector<std::uint32_t> sig(inputs.size());
  for (std::size_t i = 0; i < universe; ++i) {
    bool all_unmapped = true;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      sig[j] = dimension_of(*inputs[j], dimension).class_of(static_cast<std::uint32_t>(i));
      all_unmapped = all_unmapped && sig[j] == kUnmapped;
    }
    if (skip_unmapped && all_unmapped) continue;
    auto [it, inserted] = table.try_emplace(sig, static_cast<std::uint32_t>(members.size()));
    if (inserted) {
      members.emplace_back();
      reps.push_back(static_cast<std::uint32_t>(i));
    }
    o2i[i] = it->second;
    members[it->second].push_back(static_cast<std::uint32_t>(i));
  }
  if (members.size() > 1) {
    std::vector<std::pair<const std::vector<std::uint32_t>*, std::uint32_t>> entries;
    entries.reserve(table.size());
    for (const auto& [s, c] : table) entries.emplace_back(&s, c);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::vector<std::uint32_t> order;
    order.reserve(entries.size());
    for (const auto& e : entries) order.push_back(e.second);
    renumber(order, o2i, members, reps);
  }
  return assemble(std::move(o2i), std::move(members), std::move(reps));
}

ManyToOneIdMap common_pair_map_dense(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t universe,
                                     bool skip_unmapped) {
  std::vector<std::uint32_t> o2i(universe, kUnmapped);
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> reps;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> table;
  std::vector<std::uint64_t> keys;
  for (std::size_t i = 0; i < universe; ++i) {
    const std::uint32_t l = left.class_of(static_cast<std::uint32_t>(i));
    const std::uint32_t r = right.class_of(static_cast<std::uint32_t>(i));
    if (skip_unmapped && l == kUnmapped && r == kUnmapped) continue;
    const std::uint64_t key = std::uint64_t{l} << 32 | r;
    auto [it, inserted] = table.try_emplace(key, static_cast<std::uint32_t>(members.size()));
    if (inserted) {
      members.emplace_back();
      reps.push_back(static_cast<std::uint32_t>(i));
      keys.push_back(key);
    }
    o2i[i] = it->second;
    members[it->second].push_back(static_cast<std::uint32_t>(i));
  }
  if (members.size() > 1) {
    std::vector<std::uint32_t> order(members.size());
    for (std::uint32_t c = 0; c < order.size(); ++c) order[c] = c;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    renumber(order, o2i, members, reps);
  }
  return assemble(std::move(o2i), std::move(members), std::move(reps));
}

ManyToOneIdMap build_common_many_to_one_id_map_pair_sparse_unmapped(const ManyToOneIdMap& left,
                                                                   const ManyToOneIdMap& right, std::size_t universe) {
  const std::uint32_t nl = left.num_classes();
  const std::uint32_t nr = right.num_classes();
  absl::flat_hash_map<std::uint64_t, std::uint32_t> pair_count;
  std::vector<std::uint32_t> left_only(nl, 0);
  std::vector<std::uint32_t> right_only(nr, 0);
  for (std::size_t i = 0; i < universe; ++i) {
    const std::uint32_t l = left.class_of(static_cast<std::uint32_t>(i));
    const std::uint32_t r = right.class_of(static_cast<std::uint32_t>(i));
    if (l != kUnmapped && r != kUnmapped) {
      ++pair_count[std::uint64_t{l} << 32 | r];
    } else if (l != kUnmapped) {
      ++left_only.at(l);
    } else if (r != kUnmapped) {
      ++right_only.at(r);
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs(pair_count.begin(), pair_count.end());
  std::sort(pairs.begin(), pairs.end());
  absl::flat_hash_map<std::uint64_t, std::uint32_t> pair_class;
  std::vector<std::uint32_t> left_only_class(nl, kUnmapped);
  std::vector<std::uint32_t> right_only_class(nr, kUnmapped);
  std::vector<std::vector<std::uint32_t>> members;
  std::size_t p = 0;
  auto open = [&](std::uint32_t count) {
    members.emplace_back();
    members.back().reserve(count);
    return static_cast<std::uint32_t>(members.size() - 1);
  };
  for (std::uint32_t l = 0; l < nl; ++l) {
    while (p < pairs.size() && (pairs[p].first >> 32) == l) {
      pair_class[pairs[p].first] = open(pairs[p].second);
      ++p;
    }
    if (left_only[l]) left_only_class[l] = open(left_only[l]);
  }
  for (std::uint32_t r = 0; r < nr; ++r) {
    if (right_only[r]) right_only_class[r] = open(right_only[r]);
  }
  std::vector<std::uint32_t> o2i(universe, kUnmapped);
  std::vector<std::uint32_t> reps(members.size(), kUnmapped);
  for (std::size_t i = 0; i < universe; ++i) {
    const std::uint32_t l = left.class_of(static_cast<std::uint32_t>(i));
    const std::uint32_t r = right.class_of(static_cast<std::uint32_t>(i));
    std::uint32_t c = kUnmapped;
    if (l != kUnmapped && r != kUnmapped) {
      auto it = pair_class.find(std::uint64_t{l} << 32 | r);
      if (it == pair_class.end()) base::fail_internal_invariant("no entry found for key");
      c = it->second;
    } else if (l != kUnmapped) {
      c = left_only_class[l];
    } else if (r != kUnmapped) {
      c = right_only_class[r];
    } else {
      continue;
    }
    o2i[i] = c;
    if (members[c].empty()) reps[c] = static_cast<std::uint32_t>(i);
    members[c].push_back(static_cast<std::uint32_t>(i));
  }
  return assemble(std::move(o2i), std::move(members), std::move(reps));
}

ManyToOneIdMap common_pair_map_direct(const ManyToOneIdMap& left, const ManyToOneIdMap& right, std::size_t universe) {
  std::vector<std::uint32_t> o2i(universe, kUnmapped);
  std::vector<std::vector<std::uint32_t>> members;
  std::vector<std::uint32_t> reps;
  auto emit = [&](std::vector<std::uint32_t>& list) {
    if (list.empty()) return;
    if (!std::is_sorted(list.begin(), list.end()) || std::adjacent_find(list.begin(), list.end()) != list.end()) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    const auto c = static_cast<std::uint32_t>(members.size());
    for (std::uint32_t m : list) o2i.at(m) = c;
    reps.push_back(list.front());
    members.push_back(std::move(list));
    list = {};
  };
  std::vector<std::vector<std::uint32_t>> buckets(right.num_classes());
  std::vector<std::uint32_t> touched;
  for (const auto& left_members : left.internal_to_originals) {
    std::vector<std::uint32_t> left_only;
    for (std::uint32_t m : left_members) {
      const std::uint32_t r = right.class_of(m);
      if (r == kUnmapped) {
        left_only.push_back(m);
        continue;
      }
      if (buckets.at(r).empty()) touched.push_back(r);
      buckets[r].push_back(m);
    }
    std::sort(touched.begin(), touched.end());
    for (std::uint32_t r : touched) emit(buckets[r]);
    touched.clear();
    emit(left_only);
  }
  for (const auto& right_members : right.internal_to_originals) {
    std::vector<std::uint32_t> right_only;
    for (std::uint32_t m : right_members) {
      if (left.class_of(m) == kUnmapped) right_only.push_back(m);
    }
    emit(right_only);
  }
  return assemble(std::move(o2i), std::move(members), std::move(reps));
}

ManyToOneIdMap build_common_many_to_one_id_map_pair(const ManyToOneIdMap& left, const ManyToOneIdMap& right,
                                                    std::size_t universe, bool skip_unmapped) {
  const bool sparse = !off_word("KESTRIX_SPARSE_UNMAPPED_COMMON_PAIR_MAP");
  if (skip_unmapped && sparse) {
    if (off_word("KESTRIX_DIRECT_SPARSE_COMMON_PAIR_MAP")) {
      return build_common_many_to_one_id_map_pair_sparse_unmapped(left, right, universe);
    }
    ManyToOneIdMap direct = common_pair_map_direct(left, right, universe);
    if (base::env_present("KESTRIX_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP")) {
      ManyToOneIdMap reference = build_common_many_to_one_id_map_pair_sparse_unmapped(left, right, universe);
      if (direct.original_to_internal != reference.original_to_internal) {
        differs("direct sparse common pair original map differs from reference",
                fmt::format("{}", direct.original_to_internal), fmt::format("{}", reference.original_to_internal));
      }
      if (direct.internal_to_originals != reference.internal_to_originals) {
        differs("direct sparse common pair classes differ from reference",
                fmt::format("{}", direct.internal_to_originals), fmt::format("{}", reference.internal_to_originals));
      }
      if (direct.representative_original_ids != reference.representative_original_ids) {
        differs("direct sparse common pair representatives differ from reference",
                fmt::format("{}", direct.representative_original_ids),
                fmt::format("{}", reference.representative_original_ids));
      }
    }
    return direct;
  }
  return common_pair_map_dense(left, right, universe, skip_unmapped);
}

InternalIdMap build_common_internal_id_map_impl(std::span<const InternalIdMap* const> given, bool preserve_unmapped) {
  // Both arrays of every input are read, so a deferred token side is
  // written out first (on a copy; the caller's map stays as it is).
  std::vector<InternalIdMap> explicit_copies;
  std::vector<const InternalIdMap*> explicit_inputs(given.begin(), given.end());
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (!given[i]->deferred_vocab_singleton_original_ids) continue;
    if (explicit_copies.capacity() < given.size()) explicit_copies.reserve(given.size());
    explicit_copies.push_back(*given[i]);
    explicit_copies.back().materialize_deferred_vocab_singletons();
    explicit_inputs[i] = &explicit_copies.back();
  }
  std::span<const InternalIdMap* const> inputs = explicit_inputs;
  std::size_t tsid_universe = 0;
  std::size_t token_universe = 0;
  for (const InternalIdMap* m : inputs) {
    tsid_universe = std::max(tsid_universe, m->tokenizer_states.original_to_internal.size());
    token_universe = std::max(token_universe, m->vocab_tokens.original_to_internal.size());
  }
  auto tsids = [&] {
    return build_common_many_to_one_id_map(inputs, IdDimension::TokenizerStates, tsid_universe, preserve_unmapped);
  };
  auto tokens = [&] { return build_common_many_to_one_id_map(inputs, IdDimension::VocabTokens, token_universe, true); };
  InternalIdMap out;
  if (off_word("KESTRIX_PARALLEL_COMMON_ID_DIMENSIONS")) {
    out.tokenizer_states = tsids();
    out.vocab_tokens = tokens();
  } else {
    auto [a, b] = base::join(tsids, tokens);
    out.tokenizer_states = std::move(a);
    out.vocab_tokens = std::move(b);
  }
  return out;
}

InternalIdMap common_internal_id_map(std::span<const InternalIdMap* const> inputs) {
  return build_common_internal_id_map_impl(inputs, false);
}

InternalIdMap build_common_internal_id_map_preserving_unmapped_tokenizer(std::span<const InternalIdMap* const> inputs) {
  return build_common_internal_id_map_impl(inputs, true);
}

LocalToCommon build_local_to_common_tsid_map(const InternalIdMap& local,
                                             std::span<const std::uint32_t> common_original_to_internal) {
  const ManyToOneIdMap& m = local.tokenizer_states;
  LocalToCommon lists(m.num_classes());
  for (std::size_t o = 0; o < m.original_to_internal.size(); ++o) {
    const std::uint32_t k = m.original_to_internal[o];
    if (k == kUnmapped || k >= lists.size() || o >= common_original_to_internal.size()) continue;
    const std::uint32_t c = common_original_to_internal[o];
    if (c != kUnmapped) lists[k].push_back(c);
  }
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  return lists;
}

LocalToCommon build_local_to_common_token_map_from_common_classes(
    const InternalIdMap& local, std::span<const std::vector<std::uint32_t>> common_internal_to_originals) {
  LocalToCommon lists(local.num_internal_tokens());
  for (std::size_t d = 0; d < common_internal_to_originals.size(); ++d) {
    if (common_internal_to_originals[d].empty()) continue;
    const std::uint32_t k = local.vocab_tokens.class_of(common_internal_to_originals[d].front());
    if (k != kUnmapped && k < lists.size()) lists[k].push_back(static_cast<std::uint32_t>(d));
  }
  return lists;
}

std::optional<InjectiveLocalMap> InjectiveLocalMap::from_local_to_common(const LocalToCommon& lists,
                                                                         std::size_t common_count) {
  InjectiveLocalMap out;
  out.common_ids.assign(lists.size(), kUnmapped);
  std::vector<bool> seen(common_count, false);
  std::optional<std::uint32_t> previous;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const auto& l = lists[k];
    if (l.empty()) continue;
    if (l.size() > 1 || l[0] >= common_count || seen[l[0]]) return std::nullopt;
    seen[l[0]] = true;
    out.common_ids[k] = l[0];
    if (previous && *previous >= l[0]) out.monotone = false;
    previous = l[0];
  }
  return out;
}

std::optional<DisjointRunLocalMap> DisjointRunLocalMap::from_local_to_common(const LocalToCommon& lists,
                                                                             std::size_t common_count) {
  DisjointRunLocalMap out;
  out.runs.resize(lists.size());
  std::vector<bool> seen(common_count, false);
  std::optional<std::uint32_t> previous;
  bool single_runs = true;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    auto& runs = out.runs[k];
    for (std::uint32_t c : lists[k]) {
      if (c >= common_count || seen[c]) return std::nullopt;
      seen[c] = true;
      if (previous && *previous >= c) out.monotone = false;
      previous = c;
      if (!runs.empty() && runs.back().second != kUnmapped && runs.back().second + 1 == c) {
        runs.back().second = c;
      } else {
        runs.emplace_back(c, c);
      }
    }
    if (runs.size() > 1) single_runs = false;
  }
  if (!out.monotone || !single_runs) return out;
  // Runs must abut: each non-empty list starts one past the previous one's end.
  std::optional<std::uint32_t> last_end;
  for (const auto& runs : out.runs) {
    if (runs.empty()) continue;
    if (last_end && runs[0].first != *last_end + 1) return out;
    last_end = runs[0].second;
  }
  const std::size_t n = out.runs.size();
  std::vector<std::uint32_t> starts(n, kUnmapped);
  std::vector<std::uint32_t> ends(n, kUnmapped);
  std::uint32_t next_start = kUnmapped;
  for (std::size_t k = n; k-- > 0;) {
    if (!out.runs[k].empty()) next_start = out.runs[k][0].first;
    starts[k] = next_start;
  }
  std::uint32_t prev_end = kUnmapped;
  for (std::size_t k = 0; k < n; ++k) {
    if (!out.runs[k].empty()) prev_end = out.runs[k][0].second;
    ends[k] = prev_end;
  }
  out.span_starts = std::move(starts);
  out.span_ends = std::move(ends);
  return out;
}

}  // namespace kestrix::artifact
