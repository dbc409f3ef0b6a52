// Constructors and edits of the id maps.
#include "kestrix/artifact/id_maps.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/guards.h"

namespace kestrix::artifact {

namespace {

// Class ids at or past the class count become unmapped (see the header).
void normalise(std::vector<std::uint32_t>& original_to_internal, std::uint64_t n) {
  for (std::uint32_t& c : original_to_internal) {
    if (c >= n) c = kUnmapped;
  }
}

}  // namespace

void id_map_index_out_of_range(std::size_t index, std::size_t len) {
  base::fail_internal_invariant(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t> o2i,
                                                                           std::uint32_t n) {
  normalise(o2i, n);
  ManyToOneIdMap m;
  m.internal_to_originals.resize(n);
  m.representative_original_ids.assign(n, kUnmapped);
  for (std::size_t o = 0; o < o2i.size(); ++o) {
    const std::uint32_t c = o2i[o];
    if (c == kUnmapped) continue;
    if (m.internal_to_originals[c].empty()) m.representative_original_ids[c] = static_cast<std::uint32_t>(o);
    m.internal_to_originals[c].push_back(static_cast<std::uint32_t>(o));
  }
  m.original_to_internal = std::move(o2i);
  return m;
}

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_with_representatives(std::vector<std::uint32_t> o2i,
                                                                              std::uint32_t n,
                                                                              std::vector<std::uint32_t> reps) {
  normalise(o2i, n);
  ManyToOneIdMap m;
  m.internal_to_originals.resize(n);
  for (std::size_t o = 0; o < o2i.size(); ++o) {
    if (o2i[o] != kUnmapped) m.internal_to_originals[o2i[o]].push_back(static_cast<std::uint32_t>(o));
  }
  m.original_to_internal = std::move(o2i);
  m.representative_original_ids = std::move(reps);
  return m;
}

ManyToOneIdMap ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
    std::vector<std::uint32_t> o2i, std::vector<std::uint32_t> reps) {
  normalise(o2i, reps.size());
  ManyToOneIdMap m;
  m.internal_to_originals.reserve(reps.size());
  for (std::uint32_t r : reps) m.internal_to_originals.push_back({r});
  m.original_to_internal = std::move(o2i);
  m.representative_original_ids = std::move(reps);
  return m;
}

ManyToOneIdMap ManyToOneIdMap::compose(const ManyToOneIdMap& second) const {
  std::vector<std::uint32_t> out(original_to_internal.size(), kUnmapped);
  for (std::size_t o = 0; o < original_to_internal.size(); ++o) {
    const std::uint32_t m = original_to_internal[o];
    if (m != kUnmapped) out[o] = second.class_of(m);
  }
  return from_original_to_internal_allowing_unmapped(std::move(out), second.num_classes());
}

ManyToOneIdMap ManyToOneIdMap::fill_unmapped_with_new_class() && {
  if (std::find(original_to_internal.begin(), original_to_internal.end(), kUnmapped) == original_to_internal.end()) {
    return std::move(*this);
  }
  const std::uint32_t c = num_classes();
  std::vector<std::uint32_t> members;
  for (std::size_t o = 0; o < original_to_internal.size(); ++o) {
    if (original_to_internal[o] == kUnmapped) {
      original_to_internal[o] = c;
      members.push_back(static_cast<std::uint32_t>(o));
    }
  }
  representative_original_ids.push_back(members.front());
  internal_to_originals.push_back(std::move(members));
  return std::move(*this);
}

void ManyToOneIdMap::isolate_original(std::uint32_t original) {
  if (original >= original_to_internal.size()) return;
  const std::uint32_t c = original_to_internal[original];
  if (c == kUnmapped || c >= internal_to_originals.size()) return;
  auto& members = internal_to_originals[c];
  if (members.size() < 2) return;
  auto it = std::find(members.begin(), members.end(), original);
  if (it == members.end()) return;
  *it = members.back();
  members.pop_back();
  if (c >= representative_original_ids.size()) id_map_index_out_of_range(c, representative_original_ids.size());
  if (representative_original_ids[c] == original) representative_original_ids[c] = members.front();
  original_to_internal[original] = num_classes();
  internal_to_originals.push_back({original});
  representative_original_ids.push_back(original);
}

std::string ManyToOneIdMap::debug_string() const {
  return fmt::format(
      "ManyToOneIdMap {{ original_to_internal: [{}], internal_to_originals: [{}], representative_original_ids: [{}] }}",
      fmt::join(original_to_internal, ", "),
      fmt::join(internal_to_originals, ", "), fmt::join(representative_original_ids, ", "));
}

std::size_t InternalIdMap::num_internal_tokens() const {
  if (deferred_vocab_singleton_original_ids) return deferred_vocab_singleton_original_ids->size();
  return vocab_tokens.internal_to_originals.size();
}

std::uint32_t InternalIdMap::max_internal_token_id() const {
  const auto n = static_cast<std::uint32_t>(num_internal_tokens());
  return n == 0 ? 0 : n - 1;
}

void InternalIdMap::materialize_deferred_vocab_singletons() {
  std::shared_ptr<const std::vector<std::uint32_t>> list = std::move(deferred_vocab_singleton_original_ids);
  deferred_vocab_singleton_original_ids.reset();
  if (!list) return;
  ManyToOneIdMap m;
  if (!list->empty()) {
    const std::uint32_t max = *std::max_element(list->begin(), list->end());
    m.original_to_internal.assign(std::size_t{max} + 1, kUnmapped);
    m.internal_to_originals.reserve(list->size());
    m.representative_original_ids.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::uint32_t t = (*list)[i];
      m.original_to_internal[t] = static_cast<std::uint32_t>(i);
      m.internal_to_originals.push_back({t});
      m.representative_original_ids.push_back(t);
    }
  }
  vocab_tokens = std::move(m);
}

std::string InternalIdMap::debug_string() const {
  std::string deferred = "None";
  if (deferred_vocab_singleton_original_ids) {
    deferred = fmt::format("Some([{}])", fmt::join(*deferred_vocab_singleton_original_ids, ", "));
  }
  return fmt::format(
      "InternalIdMap {{ tokenizer_states: {}, vocab_tokens: {}, deferred_vocab_singleton_original_ids: {} }}",
      tokenizer_states.debug_string(), vocab_tokens.debug_string(), deferred);
}

bool operator==(const InternalIdMap& a, const InternalIdMap& b) {
  if (a.tokenizer_states != b.tokenizer_states || a.vocab_tokens != b.vocab_tokens) return false;
  const auto* x = a.deferred_vocab_singleton_original_ids.get();
  const auto* y = b.deferred_vocab_singleton_original_ids.get();
  if (!x || !y) return x == y;
  return *x == *y;
}

GlobalScannerStateQuotient GlobalScannerStateQuotient::from_total_raw_state_map(ManyToOneIdMap map,
                                                                                std::size_t raw_state_count) {
  if (map.original_to_internal.size() != raw_state_count) {
    base::fail_internal_invariant(fmt::format("global scanner-state quotient must cover every raw lexer state: {} != {}",
                                              map.original_to_internal.size(), raw_state_count));
  }
  const std::size_t classes = map.internal_to_originals.size();
  if (classes != map.representative_original_ids.size()) {
    base::fail_internal_invariant(
        fmt::format("global scanner-state quotient must have one representative slot per class: {} != {}", classes,
                    map.representative_original_ids.size()));
  }
  for (std::size_t s = 0; s < raw_state_count; ++s) {
    if (map.original_to_internal[s] >= classes) {
      base::fail_internal_invariant(fmt::format("global scanner-state quotient omitted raw lexer state {}", s));
    }
  }
  for (std::size_t k = 0; k < classes; ++k) {
    const std::uint32_t r = map.representative_original_ids[k];
    if (r >= raw_state_count || map.original_to_internal[r] != k) {
      base::fail_internal_invariant("global scanner-state quotient representative must belong to its class");
    }
  }
  return GlobalScannerStateQuotient(std::move(map));
}

}  // namespace kestrix::artifact
