// VocabCompilerCache: the derived-data cache every copy of one vocabulary
// shares.
//
// Compiling many grammars against one vocabulary derives the same
// vocabulary-wide data (digests, packed bytes, tries, orders) again and again;
// the cache keeps one item per item type so only the first compile pays.
// Items are held type-erased behind shared handles and keyed by the item
// type's identity; the typed accessors are the only way in, so a stored item
// always has the type its key names.
//
// The mutex is held for one lookup or one insertion, never while an item is
// computed: two threads that miss at once both compute, both use their own
// result, and whichever stores first keeps its item (first writer wins).
// Items must therefore be pure functions of the vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kestrix::vocab {

class VocabCompilerCache {
 public:
  VocabCompilerCache() = default;
  VocabCompilerCache(const VocabCompilerCache&) = delete;
  VocabCompilerCache& operator=(const VocabCompilerCache&) = delete;

  // The stored item of type T, or nullptr when none is stored.
  template <class T>
  std::shared_ptr<const T> get() const {
    return std::static_pointer_cast<const T>(get_erased(std::type_index(typeid(T))));
  }

  // Stores item unless an item of type T is already stored, in which case the
  // stored one stays and item is dropped. A null item stores nothing.
  template <class T>
  void set(std::shared_ptr<const T> item) {
    set_erased(std::type_index(typeid(T)), std::shared_ptr<const void>(std::move(item)));
  }

  // The number of stored items (one per item type).
  std::size_t entry_count() const;

 private:
  std::shared_ptr<const void> get_erased(std::type_index key) const;
  void set_erased(std::type_index key, std::shared_ptr<const void> item);

  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<const void>> items_;
};

// The cache item behind Vocab::relevant_bytes: the distinct byte values that
// occur in at least one entry's byte string, ascending.
struct VocabRelevantBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

}  // namespace kestrix::vocab
