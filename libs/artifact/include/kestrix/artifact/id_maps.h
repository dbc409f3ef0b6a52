// Id maps: how a compiled artifact's ids stand for raw ids.
//
// Every weighted artifact is written over two compressed id spaces: TSIDs,
// classes of equivalent raw lexer states, and internal token ids, classes of
// vocabulary tokens that behave alike. A ManyToOneIdMap maps original (raw)
// ids to class ids and lists each class's members and one representative;
// an InternalIdMap pairs the lexer-state map with the token map.
//
// The token side has a second, deferred form for the common case in which
// every kept token is a class of its own: one shared list of original ids,
// internal id i being the token at position i. Copies share the list, so a
// per-partition artifact over a 150k-token vocabulary costs no per-token
// arrays until something needs original-to-class lookups and materialises it.
//
// Class ids are dense. u32::MAX marks an unmapped original id; so does an id
// past the end of `original_to_internal`. A builder given a class id at or
// past its class count stores u32::MAX instead: every consumer then reads
// one meaning for it, and no road has to decide what such an id is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace kestrix::artifact {

inline constexpr std::uint32_t kUnmapped = 0xffff'ffffu;

struct ManyToOneIdMap {
  std::vector<std::uint32_t> original_to_internal;
  std::vector<std::vector<std::uint32_t>> internal_to_originals;
  std::vector<std::uint32_t> representative_original_ids;

  // n classes; members in ascending original id, each representative the
  // smallest member (u32::MAX for a class nobody names).
  static ManyToOneIdMap from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t> original_to_internal,
                                                                    std::uint32_t n);
  // Members derived; representatives kept as given.
  static ManyToOneIdMap from_original_to_internal_with_representatives(
      std::vector<std::uint32_t> original_to_internal, std::uint32_t n,
      std::vector<std::uint32_t> representative_original_ids);
  // One class per representative holding only it.
  static ManyToOneIdMap from_singleton_original_to_internal_with_representatives(
      std::vector<std::uint32_t> original_to_internal, std::vector<std::uint32_t> representative_original_ids);

  std::uint32_t num_classes() const { return static_cast<std::uint32_t>(internal_to_originals.size()); }
  // The class of an original id; u32::MAX when unmapped or past the end.
  std::uint32_t class_of(std::uint32_t original) const {
    return original < original_to_internal.size() ? original_to_internal[original] : kUnmapped;
  }

  // Original -> this map's class -> second's class; representatives
  // recomputed. A middle id outside `second` is unmapped.
  ManyToOneIdMap compose(const ManyToOneIdMap& second) const;
  // Every unmapped id inside the array joins one new, last class.
  ManyToOneIdMap fill_unmapped_with_new_class() &&;
  // Moves `original` into a new class of its own (nothing when it is alone,
  // unmapped or out of range). The old class's member order is not kept.
  void isolate_original(std::uint32_t original);
  std::vector<std::vector<std::uint32_t>> internal_to_originals_vecs() const { return internal_to_originals; }
  // Renumbers classes by key(representative), stably.
  template <class Key>
  void reorder_internal_by_representative_key(Key key);

  std::string debug_string() const;
  friend bool operator==(const ManyToOneIdMap&, const ManyToOneIdMap&) = default;
};

struct InternalIdMap {
  ManyToOneIdMap tokenizer_states;
  ManyToOneIdMap vocab_tokens;
  // When present it replaces `vocab_tokens`: internal token i is the class
  // whose only member is the id at position i.
  std::shared_ptr<const std::vector<std::uint32_t>> deferred_vocab_singleton_original_ids;

  std::size_t num_internal_tokens() const;
  // num_internal_tokens - 1, and 0 for a map without tokens.
  std::uint32_t max_internal_token_id() const;
  // Turns the deferred list into an explicit `vocab_tokens`; idempotent.
  void materialize_deferred_vocab_singletons();
  std::string debug_string() const;
  // Field equality; deferred lists compare by content.
  friend bool operator==(const InternalIdMap& a, const InternalIdMap& b);
};

// A lexer-state map checked to be total with well-formed representatives.
class GlobalScannerStateQuotient {
 public:
  // Stops with an invariant failure when a check fails.
  static GlobalScannerStateQuotient from_total_raw_state_map(ManyToOneIdMap map, std::size_t raw_state_count);
  const ManyToOneIdMap& raw_state_map() const { return raw_state_map_; }

 private:
  explicit GlobalScannerStateQuotient(ManyToOneIdMap m) : raw_state_map_(std::move(m)) {}
  ManyToOneIdMap raw_state_map_;
};

// Checked index into the representatives and member lists: a map that lacks
// one entry per class is a broken invariant.
[[noreturn]] void id_map_index_out_of_range(std::size_t index, std::size_t len);

template <class Key>
void ManyToOneIdMap::reorder_internal_by_representative_key(Key key) {
  const std::size_t n = representative_original_ids.size();
  if (internal_to_originals.size() < n) id_map_index_out_of_range(internal_to_originals.size(), internal_to_originals.size());
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::vector<decltype(key(std::uint32_t{0}))> keys;
  keys.reserve(n);
  for (std::uint32_t r : representative_original_ids) keys.push_back(key(r));
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> new_id(n);
  for (std::size_t i = 0; i < n; ++i) new_id[order[i]] = static_cast<std::uint32_t>(i);
  for (std::uint32_t& c : original_to_internal) {
    if (c < n) c = new_id[c];
  }
  std::vector<std::vector<std::uint32_t>> members(n);
  std::vector<std::uint32_t> reps(n);
  for (std::size_t i = 0; i < n; ++i) {
    members[i] = std::move(internal_to_originals[order[i]]);
    reps[i] = representative_original_ids[order[i]];
  }
  for (std::size_t i = n; i < internal_to_originals.size(); ++i) members.push_back(std::move(internal_to_originals[i]));
  internal_to_originals = std::move(members);
  representative_original_ids = std::move(reps);
}

}  // namespace kestrix::artifact
