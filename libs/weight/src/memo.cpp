#include "memo.h"

#include <absl/container/flat_hash_map.h>

#include "kestrix/base/hash.h"

namespace kestrix::weight::memo {

std::atomic<std::uint64_t>& weight_op_generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}
std::atomic<std::uint64_t>& weight_hash_generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}

namespace {

struct Key {
  std::uint8_t op;
  std::uintptr_t left;
  std::uintptr_t right;
  friend bool operator==(const Key&, const Key&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Key& k) {
    return H::combine(std::move(h), k.op, k.left, k.right);
  }
};

template <class T>
struct Entry {
  WeakRef<T> result;
  WeakRef<T> left;
  WeakRef<T> right;
};

// Symmetric operations list the two identities in ascending order.
template <class H>
Key make_key(Op op, const H& a, const H& b, bool symmetric) {
  std::uintptr_t l = a.ref().address(), r = b.ref().address();
  const H* lh = &a;
  const H* rh = &b;
  if (symmetric && r < l) {
    std::swap(l, r);
    std::swap(lh, rh);
  }
  return Key{static_cast<std::uint8_t>(op), l, r};
}

template <class T, class Handle>
std::optional<Handle> table_lookup(absl::flat_hash_map<Key, Entry<T>>& table, const Key& key) {
  if (table.empty()) return std::nullopt;
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  if (!it->second.left.alive() || !it->second.right.alive()) {
    table.erase(it);
    return std::nullopt;
  }
  SharedRef<T> r = it->second.result.upgrade();
  if (!r) return std::nullopt;
  return Handle(std::move(r));
}

struct WeightOpMemo {
  absl::flat_hash_map<Key, Entry<WeightMap>> weights;
  absl::flat_hash_map<Key, Entry<TokenSetData>> token_sets;
  std::uint64_t stores_since_prune = 0;
  std::uint64_t generation = 0;

  void clear_all() {
    weights.clear();
    token_sets.clear();
    stores_since_prune = 0;
  }
  void before_store() {
    if (stores_since_prune >= kPruneEvery) {
      absl::erase_if(weights, [](const auto& kv) { return !kv.second.result.alive(); });
      absl::erase_if(token_sets, [](const auto& kv) { return !kv.second.result.alive(); });
      stores_since_prune = 0;
    }
  }
};

struct PublicIntersectionMemo {
  struct E {
    WeakRef<WeightMap> lower;
    WeakRef<WeightMap> higher;
    WeakRef<WeightMap> result;
  };
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, E> table;
  std::uint64_t generation = 0;
};

struct HashMemo {
  struct E {
    WeakRef<WeightMap> weight;
    std::uint64_t hash;
  };
  absl::flat_hash_map<std::uintptr_t, E, base::WordHash> table;
  std::uint64_t inserts = 0;
  std::uint64_t generation = 0;
};

thread_local WeightOpMemo t_op_memo;
thread_local PublicIntersectionMemo t_public_memo;
thread_local HashMemo t_hash_memo;

WeightOpMemo& op_memo() {
  const std::uint64_t g = weight_op_generation().load(std::memory_order_relaxed);
  if (t_op_memo.generation != g) {
    t_op_memo.clear_all();
    t_op_memo.generation = g;
  }
  return t_op_memo;
}

PublicIntersectionMemo& public_memo() {
  const std::uint64_t g = weight_op_generation().load(std::memory_order_relaxed);
  if (t_public_memo.generation != g) {
    t_public_memo.table.clear();
    t_public_memo.generation = g;
  }
  return t_public_memo;
}

bool symmetric(Op op) { return op != Op::Difference; }

}  // namespace

std::optional<Weight> lookup_weight_op(Op op, const Weight& a, const Weight& b) {
  return table_lookup<WeightMap, Weight>(op_memo().weights, make_key(op, a, b, symmetric(op)));
}

void store_weight_op(Op op, const Weight& a, const Weight& b, const Weight& result) {
  WeightOpMemo& m = op_memo();
  m.before_store();
  if (m.weights.size() >= kMaxOpEntries) m.weights.clear();
  const bool sym = symmetric(op) && b.ptr_key() < a.ptr_key();
  const Weight& l = sym ? b : a;
  const Weight& r = sym ? a : b;
  m.weights.insert_or_assign(make_key(op, a, b, symmetric(op)),
                             Entry<WeightMap>{WeakRef<WeightMap>(result.ref()), WeakRef<WeightMap>(l.ref()),
                                              WeakRef<WeightMap>(r.ref())});
  ++m.stores_since_prune;
}

std::optional<TokenSet> lookup_token_set_op(Op op, const TokenSet& a, const TokenSet& b) {
  return table_lookup<TokenSetData, TokenSet>(op_memo().token_sets, make_key(op, a, b, true));
}

void store_token_set_op(Op op, const TokenSet& a, const TokenSet& b, const TokenSet& result) {
  WeightOpMemo& m = op_memo();
  m.before_store();
  if (m.token_sets.size() >= kMaxOpEntries) m.token_sets.clear();
  const bool swap = b.identity() < a.identity();
  const TokenSet& l = swap ? b : a;
  const TokenSet& r = swap ? a : b;
  m.token_sets.insert_or_assign(make_key(op, a, b, true),
                                Entry<TokenSetData>{WeakRef<TokenSetData>(result.ref()),
                                                    WeakRef<TokenSetData>(l.ref()), WeakRef<TokenSetData>(r.ref())});
  ++m.stores_since_prune;
}

std::optional<Weight> lookup_public_intersection(const Weight& a, const Weight& b) {
  PublicIntersectionMemo& m = public_memo();
  if (m.table.empty()) return std::nullopt;
  const bool swap = b.ptr_key() < a.ptr_key();
  const Weight& lo = swap ? b : a;
  const Weight& hi = swap ? a : b;
  auto it = m.table.find(std::pair{lo.ptr_key(), hi.ptr_key()});
  if (it == m.table.end()) return std::nullopt;
  SharedRef<WeightMap> l = it->second.lower.upgrade();
  SharedRef<WeightMap> h = it->second.higher.upgrade();
  SharedRef<WeightMap> r = it->second.result.upgrade();
  if (l && h && r && l.same_as(lo.ref()) && h.same_as(hi.ref())) return Weight(std::move(r));
  m.table.erase(it);
  return std::nullopt;
}

void store_public_intersection(const Weight& a, const Weight& b, const Weight& result) {
  PublicIntersectionMemo& m = public_memo();
  if (m.table.size() >= kMaxPublicIntersections) m.table.clear();
  const bool swap = b.ptr_key() < a.ptr_key();
  const Weight& lo = swap ? b : a;
  const Weight& hi = swap ? a : b;
  m.table.insert_or_assign(std::pair{lo.ptr_key(), hi.ptr_key()},
                           PublicIntersectionMemo::E{WeakRef<WeightMap>(lo.ref()), WeakRef<WeightMap>(hi.ref()),
                                                     WeakRef<WeightMap>(result.ref())});
}

std::uint64_t hash_memo_get_or_insert(const Weight& w) {
  HashMemo& m = t_hash_memo;
  const std::uint64_t g = weight_hash_generation().load(std::memory_order_relaxed);
  if (m.generation == g) {
    if (m.inserts >= kPruneEvery) {
      absl::erase_if(m.table, [](const auto& kv) { return !kv.second.weight.alive(); });
      m.inserts = 0;
    }
  } else {
    m.table.clear();
    m.inserts = 0;
    m.generation = g;
  }
  auto it = m.table.find(w.ptr_key());
  // The weak reference reserves the address, so a live value there is w.
  if (it != m.table.end() && it->second.weight.refers_to(w.ref()) && it->second.weight.alive()) {
    return it->second.hash;
  }
  const std::uint64_t h = w.structural_hash();
  m.table.insert_or_assign(w.ptr_key(), HashMemo::E{WeakRef<WeightMap>(w.ref()), h});
  ++m.inserts;
  return h;
}

ThreadMemoSizes current_thread_sizes() {
  return ThreadMemoSizes{t_op_memo.weights.size(), t_op_memo.token_sets.size(), t_public_memo.table.size(),
                         t_hash_memo.table.size(), t_op_memo.stores_since_prune};
}

}  // namespace kestrix::weight::memo
