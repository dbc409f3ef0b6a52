// PersistentMap<K, V>: an ordered map whose copies share structure.
//
// The child maps of wide GSS nodes are copied on every merge and every
// rebuild of a node, while most of their entries stay the same. A balanced
// (AVL) tree of shared, immutable nodes makes a copy O(1) and an insertion or
// removal O(log n): only the path from the root to the changed key is copied,
// every other subtree stays shared with the maps it came from, so changing
// one map never changes another.
//
// This one structure backs both large forms of the GSS child maps. Its
// iteration order is ascending by key, which also keeps every result that
// walks a large map independent of hashing and of the process run.
//
// Cost: lookup, insert and erase O(log n); copying O(1); equality O(n) with a
// shortcut for a shared root. Tree depth is logarithmic, so the recursive
// helpers below cannot run deep.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/arc.h"

namespace kestrix::glr::ds {

template <class K, class V>
class PersistentMap {
  struct Node;
  using Link = base::Arc<Node>;
  struct Node {
    Node(K k, V v, Link l, Link r) : key(std::move(k)), value(std::move(v)), left(std::move(l)), right(std::move(r)) {
      height = 1 + std::max(height_of(left), height_of(right));
      size = 1 + size_of(left) + size_of(right);
    }
    K key;
    V value;
    Link left;
    Link right;
    std::int32_t height;
    std::size_t size;
  };

 public:
  PersistentMap() = default;

  std::size_t size() const { return size_of(root_); }
  bool empty() const { return !root_; }

  const V* find(const K& key) const {
    const Node* n = root_.get();
    while (n) {
      if (key < n->key) {
        n = n->left.get();
      } else if (n->key < key) {
        n = n->right.get();
      } else {
        return &n->value;
      }
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Inserts or replaces; returns the replaced value.
  std::optional<V> insert(K key, V value) {
    std::optional<V> old;
    root_ = insert_at(root_, std::move(key), std::move(value), old);
    return old;
  }

  // Removes the key; returns the removed value.
  std::optional<V> erase(const K& key) {
    std::optional<V> old;
    root_ = erase_at(root_, key, old);
    return old;
  }

  // Two maps that are copies of one another without change since.
  bool same_root(const PersistentMap& o) const { return root_.same_as(o.root_); }

  // Ascending in-order iteration with an explicit stack of O(log n) entries.
  class Iterator {
   public:
    explicit Iterator(const Node* root) { descend(root); }
    bool done() const { return path_.empty(); }
    const K& key() const { return path_.back()->key; }
    const V& value() const { return path_.back()->value; }
    void next() {
      const Node* n = path_.back();
      path_.pop_back();
      descend(n->right.get());
    }

   private:
    void descend(const Node* n) {
      while (n) {
        path_.push_back(n);
        n = n->left.get();
      }
    }
    absl::InlinedVector<const Node*, 24> path_;
  };
  Iterator iter() const { return Iterator(root_.get()); }

  template <class F>
  void for_each(F&& f) const {
    for (Iterator it = iter(); !it.done(); it.next()) f(it.key(), it.value());
  }

  // Same size and, key by key in ascending order, equal keys and values.
  bool operator==(const PersistentMap& o) const {
    if (same_root(o)) return true;
    if (size() != o.size()) return false;
    Iterator a = iter();
    Iterator b = o.iter();
    for (; !a.done(); a.next(), b.next()) {
      if (!(a.key() == b.key()) || !(a.value() == b.value())) return false;
    }
    return true;
  }

 private:
  static std::int32_t height_of(const Link& n) { return n ? n->height : 0; }
  static std::size_t size_of(const Link& n) { return n ? n->size : 0; }
  static Link make(const K& k, const V& v, Link l, Link r) { return Link::make(k, v, std::move(l), std::move(r)); }

  static Link rotate_right(const Node& n) {
    const Node& l = *n.left;
    return make(l.key, l.value, l.left, make(n.key, n.value, l.right, n.right));
  }
  static Link rotate_left(const Node& n) {
    const Node& r = *n.right;
    return make(r.key, r.value, make(n.key, n.value, n.left, r.left), r.right);
  }
  // A node over subtrees whose heights differ by at most 2, rebalanced.
  static Link balance(const K& k, const V& v, Link l, Link r) {
    std::int32_t hl = height_of(l);
    std::int32_t hr = height_of(r);
    if (hl > hr + 1) {
      if (height_of(l->right) > height_of(l->left)) l = rotate_left(*l);
      Link top = make(k, v, std::move(l), std::move(r));
      return rotate_right(*top);
    }
    if (hr > hl + 1) {
      if (height_of(r->left) > height_of(r->right)) r = rotate_right(*r);
      Link top = make(k, v, std::move(l), std::move(r));
      return rotate_left(*top);
    }
    return make(k, v, std::move(l), std::move(r));
  }

  static Link insert_at(const Link& n, K key, V value, std::optional<V>& old) {
    if (!n) return Link::make(std::move(key), std::move(value), Link(), Link());
    if (key < n->key) return balance(n->key, n->value, insert_at(n->left, std::move(key), std::move(value), old), n->right);
    if (n->key < key) return balance(n->key, n->value, n->left, insert_at(n->right, std::move(key), std::move(value), old));
    old = n->value;
    return make(n->key, value, n->left, n->right);
  }

  // Removes the smallest node of a non-empty subtree into (key, value).
  static Link take_min(const Link& n, std::optional<std::pair<K, V>>& out) {
    if (!n->left) {
      out.emplace(n->key, n->value);
      return n->right;
    }
    return balance(n->key, n->value, take_min(n->left, out), n->right);
  }

  static Link erase_at(const Link& n, const K& key, std::optional<V>& old) {
    if (!n) return n;
    if (key < n->key) {
      Link l = erase_at(n->left, key, old);
      return old ? balance(n->key, n->value, std::move(l), n->right) : n;
    }
    if (n->key < key) {
      Link r = erase_at(n->right, key, old);
      return old ? balance(n->key, n->value, n->left, std::move(r)) : n;
    }
    old = n->value;
    if (!n->left) return n->right;
    if (!n->right) return n->left;
    std::optional<std::pair<K, V>> succ;
    Link r = take_min(n->right, succ);
    return balance(succ->first, succ->second, n->left, std::move(r));
  }

  Link root_;
};

}  // namespace kestrix::glr::ds
