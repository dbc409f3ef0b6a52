// The value side of the dynamic mask result cache: payload forms, the content
// hash and the weak index that lets equal masks share one payload.
//
// What: chooses the smallest of three stored forms for a mask (dense words,
// the non-zero words, or the words that differ from the vocabulary's
// all-token words), and finds a live payload equal to a new mask.
// When: on every store into the result cache.
// Cost: one pass over the mask per form decision; the index compares content
// only for candidates whose hash and length already match (at most 64).
// Tricky: the index holds weak references, so it never keeps a replaced
// payload alive; a candidate is always confirmed on its whole content, and a
// sparse payload's pairs are validated before they are trusted.
#include <algorithm>
#include <bit>
#include <cstring>

#include "kestrix/runtime/mask_cache_values.h"

namespace kestrix::runtime {
namespace {

constexpr std::uint64_t kHashMul = 0x517cc1b727220a95ULL;

std::uint64_t absorb(std::uint64_t h, std::uint64_t x) { return (std::rotl(h, 5) ^ x) * kHashMul; }

std::uint32_t baseline_at(std::span<const std::uint32_t> baseline, std::size_t i) {
  return i < baseline.size() ? baseline[i] : 0;
}

// Whether the listed pairs over `fill` (0 or the baseline) give `words`.
bool sparse_matches(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                    std::span<const std::uint32_t> words, std::span<const std::uint32_t> fill, bool use_fill) {
  std::size_t next = 0;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto [index, word] = pairs[p];
    if (index >= words.size() || (p > 0 && index <= pairs[p - 1].first)) return false;
    for (; next < index; ++next) {
      if (words[next] != (use_fill ? baseline_at(fill, next) : 0)) return false;
    }
    if (words[index] != word) return false;
    next = std::size_t{index} + 1;
  }
  for (; next < words.size(); ++next) {
    if (words[next] != (use_fill ? baseline_at(fill, next) : 0)) return false;
  }
  return true;
}

}  // namespace

std::uint64_t DynamicMaskLexerStateKey::hash() const {
  std::uint64_t h = absorb(0, value.index());
  std::visit(
      [&h](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Exact> || std::is_same_v<T, RecursiveExact>) {
          h = absorb(h, v.state);
        } else if constexpr (std::is_same_v<T, MaskProjection>) {
          h = absorb(absorb(h, v.state), v.initial);
        } else if constexpr (std::is_same_v<T, TerminalObservation>) {
          h = absorb(absorb(absorb(h, v.terminal), v.class_id), v.initial);
        } else {
          h = absorb(absorb(absorb(h, v.runtime), v.state), v.initial);
        }
      },
      value);
  return h;
}

std::uint64_t dynamic_mask_content_hash(std::span<const std::uint32_t> words) {
  std::array<std::uint64_t, 8> lanes{};
  const std::size_t blocks = words.size() / 16;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint64_t lo = words[b * 16 + 2 * i];
      const std::uint64_t hi = words[b * 16 + 2 * i + 1];
      lanes[i] = absorb(lanes[i], lo | (hi << 32));
    }
  }
  std::uint64_t h = static_cast<std::uint64_t>(words.size()) * kHashMul;
  for (auto lane : lanes) h = absorb(h, lane);
  for (std::size_t i = blocks * 16; i < words.size(); ++i) h = absorb(h, words[i]);
  return h;
}

bool DynamicMaskCachePayload::matches(std::span<const std::uint32_t> words,
                                      std::span<const std::uint32_t> baseline) const {
  switch (kind) {
    case Kind::Dense:
      return std::equal(dense.begin(), dense.end(), words.begin(), words.end());
    case Kind::SparseZero:
      return sparse_matches(pairs, words, baseline, false);
    case Kind::SparseAllOriginal:
      return sparse_matches(pairs, words, baseline, true);
  }
  return false;
}

bool DynamicMaskCachePayload::copy_into(std::span<std::uint32_t> out, std::span<const std::uint32_t> baseline) const {
  switch (kind) {
    case Kind::Dense:
      if (dense.size() != out.size()) return false;
      std::copy(dense.begin(), dense.end(), out.begin());
      return true;
    case Kind::SparseZero:
      std::fill(out.begin(), out.end(), 0);
      break;
    case Kind::SparseAllOriginal: {
      const std::size_t n = std::min(baseline.size(), out.size());
      std::copy(baseline.begin(), baseline.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
      break;
    }
  }
  for (const auto& [index, word] : pairs) {
    if (index >= out.size()) return false;
    out[index] = word;
  }
  return true;
}

std::shared_ptr<const DynamicMaskCachePayload> dynamic_mask_cache_payload(std::span<const std::uint32_t> words,
                                                                          std::span<const std::uint32_t> baseline,
                                                                          bool dense_only) {
  auto p = std::make_shared<DynamicMaskCachePayload>();
  const std::size_t len = words.size();
  std::size_t nonzero = 0, differ = 0;
  if (!dense_only) {
    for (std::size_t i = 0; i < len; ++i) {
      nonzero += words[i] != 0;
      differ += words[i] != baseline_at(baseline, i);
    }
  }
  // A pair costs 8 bytes against 4 per dense word; ties go to SparseZero.
  if (!dense_only && 8 * nonzero < 4 * len && differ >= nonzero) {
    p->kind = DynamicMaskCachePayload::Kind::SparseZero;
    p->pairs.reserve(nonzero);
    for (std::size_t i = 0; i < len; ++i) {
      if (words[i] != 0) p->pairs.emplace_back(static_cast<std::uint32_t>(i), words[i]);
    }
  } else if (!dense_only && 8 * differ < 4 * len) {
    p->kind = DynamicMaskCachePayload::Kind::SparseAllOriginal;
    p->pairs.reserve(differ);
    for (std::size_t i = 0; i < len; ++i) {
      if (words[i] != baseline_at(baseline, i)) p->pairs.emplace_back(static_cast<std::uint32_t>(i), words[i]);
    }
  } else {
    p->kind = DynamicMaskCachePayload::Kind::Dense;
    p->dense.assign(words.begin(), words.end());
  }
  return p;
}

std::shared_ptr<const DynamicMaskCachePayload> MaskValueIndex::get(std::uint64_t hash,
                                                                   std::span<const std::uint32_t> words,
                                                                   std::span<const std::uint32_t> baseline) const {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    const auto& e = entries_[i];
    if (e.hash != hash || e.word_count != words.size()) continue;
    auto strong = e.payload.lock();
    if (strong && strong->matches(words, baseline)) return strong;
  }
  return nullptr;
}

void MaskValueIndex::insert(std::uint64_t hash, std::size_t word_count,
                            const std::shared_ptr<const DynamicMaskCachePayload>& payload) {
  Entry e{payload, hash, word_count};
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(e));
  } else {
    entries_[next_] = std::move(e);
    next_ = (next_ + 1) % kCapacity;
  }
}

}  // namespace kestrix::runtime
