// The dynamic mask result cache: finished masks keyed by the full situation
// they were computed for, stored compactly and shared between equal masks.
//
// Replacement is first-in first-out over a ring of slots whose count comes
// from a byte budget; masks of cheap walks wait on probation (a slot without
// a mask) until their key recurs; MaskValueIndex remembers recent payloads by
// weak reference so equal masks from different keys share one payload.
// Every hit is confirmed on the whole state key (the caller's predicate) and
// every shared payload on its whole content: hashes only pick candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

namespace kestrix::runtime {

// The lexer part of one element of a result-cache key. Which variant a lexer
// state gets is the query builder's choice; here they only compare and hash.
struct DynamicMaskLexerStateKey {
  struct Exact {
    std::uint32_t state = 0;
    bool operator==(const Exact&) const = default;
  };
  struct RecursiveExact {
    std::uint32_t state = 0;
    bool operator==(const RecursiveExact&) const = default;
  };
  struct MaskProjection {
    std::uint32_t state = 0;
    bool initial = false;
    bool operator==(const MaskProjection&) const = default;
  };
  struct TerminalObservation {
    std::uint32_t terminal = 0;
    std::uint32_t class_id = 0;
    bool initial = false;
    bool operator==(const TerminalObservation&) const = default;
  };
  struct VirtualDenseProjection {
    std::uint32_t runtime = 0;
    std::uint32_t state = 0;
    bool initial = false;
    bool operator==(const VirtualDenseProjection&) const = default;
  };
  using Value = std::variant<Exact, RecursiveExact, MaskProjection, TerminalObservation, VirtualDenseProjection>;
  Value value;

  bool operator==(const DynamicMaskLexerStateKey&) const = default;
  std::uint64_t hash() const;
};

// The parser part of a key element; its meaning belongs to the query builder.
using DynamicMaskParserKey =
    std::vector<std::pair<std::vector<std::uint32_t>,
                          std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>>>;
// One element per live lexer state of the request.
using DynamicMaskStateKey = std::vector<std::pair<DynamicMaskLexerStateKey, DynamicMaskParserKey>>;
using DynamicMaskStatePredicate = std::function<bool(const DynamicMaskStateKey&)>;

// A stored mask. Sparse forms list (word index, word) pairs ascending by
// index: SparseZero the non-zero words, SparseAllOriginal the words that
// differ from the baseline (the vocabulary's all-original-token words, 0
// beyond its length).
struct DynamicMaskCachePayload {
  enum class Kind : std::uint8_t { Dense, SparseZero, SparseAllOriginal };
  Kind kind = Kind::Dense;
  std::vector<std::uint32_t> dense;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;

  // Whether the payload stands for exactly `words` (length included).
  bool matches(std::span<const std::uint32_t> words, std::span<const std::uint32_t> baseline) const;
  // Writes the mask into `out`; false (out partly written) when a dense
  // payload has another length or a pair lies beyond `out`.
  bool copy_into(std::span<std::uint32_t> out, std::span<const std::uint32_t> baseline) const;
};

// The content hash of mask words: selects candidates only.
std::uint64_t dynamic_mask_content_hash(std::span<const std::uint32_t> words);
// The payload that stores `words` (the smallest of the three forms; every
// payload dense when `dense_only`).
std::shared_ptr<const DynamicMaskCachePayload> dynamic_mask_cache_payload(
    std::span<const std::uint32_t> words, std::span<const std::uint32_t> baseline, bool dense_only);

class MaskValueIndex {
 public:
  static constexpr std::size_t kCapacity = 64;
  struct Entry {
    std::weak_ptr<const DynamicMaskCachePayload> payload;
    std::uint64_t hash = 0;
    std::size_t word_count = 0;
  };

  // The newest live payload equal to `words`, or none.
  std::shared_ptr<const DynamicMaskCachePayload> get(std::uint64_t hash, std::span<const std::uint32_t> words,
                                                     std::span<const std::uint32_t> baseline) const;
  void insert(std::uint64_t hash, std::size_t word_count, const std::shared_ptr<const DynamicMaskCachePayload>& payload);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t next() const { return next_; }

 private:
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

struct DynamicMaskCacheEntry {
  std::uint64_t hash = 0;
  DynamicMaskStateKey state;
  // Absent while the entry is on probation.
  std::shared_ptr<const DynamicMaskCachePayload> mask;
};

// The budget in MiB from the text of the budget variable (absent = unset):
// a decimal count with an optional leading '+'; 1 to 64 used as given,
// anything else 32.
std::size_t dynamic_mask_cache_budget_mib_from(std::optional<std::string_view> text);
// The budget of this process, read once when a result is first offered.
std::size_t dynamic_mask_cache_budget_mib();
// Slots for masks of `mask_words` words under a budget and an optional cap:
// budget / (4 * words), at least 64, at most the cap, at most 4096.
std::size_t dynamic_mask_cache_capacity(std::size_t budget_mib, std::size_t mask_words,
                                        std::optional<std::size_t> entry_cap);

struct DynamicMaskCache {
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMinEntries = 64;
  // Probation holds back fast masks with at least this many non-zero words
  // that also differ from the baseline in at least this many words.
  static constexpr std::size_t kProbationWords = 33;

  std::optional<std::size_t> entry_cap;
  std::vector<std::optional<DynamicMaskCacheEntry>> entries;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::size_t, 1>> by_hash;
  std::size_t next_slot = 0;
  MaskValueIndex values;

  // Stores a finished mask under its key (the caller holds the lock).
  // `capacity` and `content_hash` are computed before locking.
  void store(DynamicMaskStateKey key, std::uint64_t key_hash, std::span<const std::uint32_t> words,
             bool fast, std::size_t capacity, std::uint64_t content_hash,
             std::span<const std::uint32_t> baseline, bool dense_only);
  bool has(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches) const;
  bool copy(std::uint64_t key_hash, const DynamicMaskStatePredicate& matches, std::span<std::uint32_t> out,
            std::span<const std::uint32_t> baseline) const;
};

}  // namespace kestrix::runtime
