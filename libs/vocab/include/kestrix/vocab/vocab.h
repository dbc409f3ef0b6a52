// Vocab: the tokenizer vocabulary every compile, constraint and mask is tied
// to.
//
// A map from token id to the token's byte string (a byte string may be
// empty), plus exact-only token ids that carry no bytes and are reached only
// through exact-token bindings. A Vocab never changes after construction;
// copies share the entries, the exact-only ids and the derived-data cache
// behind atomically counted handles, so a copy is three reference-count
// increments and whatever one copy caches every other copy sees. Any number of
// threads may read and copy a Vocab at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/vocab/vocab_compiler_cache.h"

namespace kestrix::vocab {

using TokenId = std::uint32_t;
using TokenBytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ExactToken;
class ExactTokens;
struct ExactTokenError;

// The ordered id -> bytes map of a vocabulary, held flat: ids ascending, and
// all byte strings packed into one buffer addressed by offsets. Lookups are
// binary searches; iteration is by ascending id.
class VocabEntries {
 public:
  struct Entry {
    TokenId id;
    ByteView bytes;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Iterator() = default;
    Iterator(const VocabEntries* owner, std::size_t index) : owner_(owner), index_(index) {}
    Entry operator*() const { return owner_->at(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    const VocabEntries* owner_ = nullptr;
    std::size_t index_ = 0;
  };

  VocabEntries() = default;
  // pairs must be sorted by id with no id twice.
  explicit VocabEntries(const std::vector<std::pair<TokenId, TokenBytes>>& pairs);

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  Entry at(std::size_t index) const {
    return Entry{ids_[index], ByteView(bytes_.data() + offsets_[index], offsets_[index + 1] - offsets_[index])};
  }
  std::optional<ByteView> find(TokenId id) const;
  bool contains(TokenId id) const;
  std::span<const TokenId> ids() const { return ids_; }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, ids_.size()); }

  friend bool operator==(const VocabEntries& a, const VocabEntries& b);

 private:
  std::vector<TokenId> ids_;
  std::vector<std::size_t> offsets_{0};  // size() + 1 offsets into bytes_
  std::vector<std::uint8_t> bytes_;
};

class Vocab {
 public:
  using Pair = std::pair<TokenId, TokenBytes>;

  // The empty vocabulary (no entries, no exact-only ids, a fresh cache).
  Vocab();
  // Builds from (id, bytes) pairs; where an id occurs more than once the pair
  // that came last in the input wins.
  explicit Vocab(std::vector<Pair> pairs);
  // As above, plus exact-only ids: ids that are also entries are dropped,
  // repeats collapse.
  static Vocab new_with_exact_token_ids(std::vector<Pair> pairs, std::span<const TokenId> exact_token_ids);

  // Copies share storage. There is deliberately no move: a moved-from Vocab
  // would hold null handles, and a copy costs only three increments.
  Vocab(const Vocab&) = default;
  Vocab& operator=(const Vocab&) = default;

  // The bytes of an entry; nothing for exact-only or absent ids.
  std::optional<ByteView> get(TokenId id) const { return entries_->find(id); }
  // Every entry as (id, bytes), ascending id.
  const VocabEntries& iter() const { return *entries_; }
  // The exact-only ids, ascending.
  std::span<const TokenId> exact_only_token_ids() const { return *exact_only_token_ids_; }

  // The largest entry id, 0 without entries; exact-only ids do not count.
  TokenId max_token_id() const { return entries_->empty() ? 0 : entries_->ids().back(); }
  // The longest entry byte string, 0 without entries.
  std::size_t max_token_byte_len() const { return max_token_byte_len_; }
  // True for entry ids and exact-only ids.
  bool contains_exact_token_id(TokenId id) const;

  // A binding of one id of this vocabulary.
  base::Result<ExactToken, ExactTokenError> token(TokenId id) const;
  // A binding of a non-empty list of distinct ids of this vocabulary.
  base::Result<ExactTokens, ExactTokenError> tokens(std::vector<TokenId> ids) const;

  // True when both vocabularies have equal entries and equal exact-only ids
  // (sharing storage counts as equal); the cache plays no part.
  bool same_model_vocab(const Vocab& other) const;

  // Vocab { entries: {id: [bytes...], ...}, exact_only_token_ids: {...} }
  std::string debug() const;

  // Derived-data cache (shared by every copy). The filler pattern is: get; on
  // a miss compute without any lock, set a second handle, and use the computed
  // item rather than re-reading the cache.
  template <class T>
  std::shared_ptr<const T> vocab_derived_cache_get_internal() const {
    return compiler_cache_->get<T>();
  }
  template <class T>
  void vocab_derived_cache_set_internal(std::shared_ptr<const T> item) const {
    compiler_cache_->set<T>(std::move(item));
  }
  // The filler pattern above in one call: compute() returns a T by value.
  template <class T, class F>
  std::shared_ptr<const T> vocab_derived_cache_get_or_compute(F&& compute) const {
    if (auto hit = vocab_derived_cache_get_internal<T>()) return hit;
    auto item = std::make_shared<const T>(std::forward<F>(compute)());
    vocab_derived_cache_set_internal<T>(item);
    return item;
  }
  std::size_t compiler_cache_entry_count() const { return compiler_cache_->entry_count(); }

  // The distinct byte values that occur in at least one entry, ascending;
  // computed once per vocabulary and shared through the cache.
  std::shared_ptr<const std::vector<std::uint8_t>> relevant_bytes() const;

 private:
  Vocab(std::shared_ptr<const VocabEntries> entries, std::shared_ptr<const std::vector<TokenId>> exact_only);

  std::shared_ptr<const VocabEntries> entries_;
  std::shared_ptr<const std::vector<TokenId>> exact_only_token_ids_;  // ascending, distinct
  std::shared_ptr<VocabCompilerCache> compiler_cache_;
  // Every constructor computes this, so it is a plain value: a copy can never
  // see it unset.
  std::size_t max_token_byte_len_ = 0;
};

}  // namespace kestrix::vocab

// Vocab::token and Vocab::tokens return the binding types; including them
// here lets every user of vocab.h call those members.
#include "kestrix/vocab/exact_token.h"
