// ShardedWeakInterner<T>: a process-wide concurrent map from a u64 content
// hash to the live values with that hash, held weakly.
//
// Interning locks one shard from the bucket lookup to the insertion, so two
// threads interning equal content at the same time get one handle; shards
// proceed in parallel. Values die when their last holder drops them; dead
// references leave their bucket when a lookup in that bucket meets them or
// when the owner sweeps. The cleanup policy (when to sweep) belongs to the
// owner: intern() only reports whether it inserted.
//
// Included by the weight library's sources and tests only: it pulls in the
// hash map.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/weight/shared_ref.h"

namespace kestrix::weight {

template <class T>
class ShardedWeakInterner {
 public:
  static constexpr std::size_t kShards = 64;
  using Bucket = absl::InlinedVector<WeakRef<T>, 1>;

  struct Counts {
    std::uint64_t buckets = 0;
    std::uint64_t entries = 0;
    std::uint64_t live_entries = 0;
  };

  // Returns the live value in the hash's bucket that `equal` accepts, or
  // makes one with `make` and registers it. The second member tells whether
  // a value was inserted. `equal` sees live values only.
  template <class Equal, class Make>
  std::pair<SharedRef<T>, bool> intern(std::uint64_t hash, Equal&& equal, Make&& make) {
    Shard& shard = shards_[shard_of(hash)];
    std::unique_lock lock(shard.mutex);
    Bucket& bucket = shard.map[hash];
    for (std::size_t i = 0; i < bucket.size();) {
      SharedRef<T> live = bucket[i].upgrade();
      if (!live) {
        // Dead: move the last reference into its place and look again here.
        if (i + 1 != bucket.size()) bucket[i] = std::move(bucket.back());
        bucket.pop_back();
        continue;
      }
      if (equal(*live)) return {std::move(live), false};
      ++i;
    }
    SharedRef<T> fresh = make();
    bucket.push_back(WeakRef<T>(fresh));
    return {std::move(fresh), true};
  }

  // Drops every dead reference and every bucket left empty, shard by shard.
  void sweep() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      for (auto it = shard.map.begin(); it != shard.map.end();) {
        Bucket& b = it->second;
        Bucket kept;
        for (WeakRef<T>& w : b) {
          if (w.alive()) kept.push_back(std::move(w));
        }
        if (kept.empty()) {
          shard.map.erase(it++);
        } else {
          b = std::move(kept);
          ++it;
        }
      }
    }
  }

  // Shard by shard under the read lock; not one snapshot when other threads
  // insert meanwhile.
  Counts counts() const {
    Counts c;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      c.buckets += shard.map.size();
      for (const auto& [hash, bucket] : shard.map) {
        c.entries += bucket.size();
        for (const WeakRef<T>& w : bucket) c.live_entries += w.alive() ? 1 : 0;
      }
    }
    return c;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    absl::flat_hash_map<std::uint64_t, Bucket> map;
  };
  // The content hashes end in a multiply, so their top bits mix best.
  static std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> 58) % kShards; }
  std::array<Shard, kShards> shards_;
};

}  // namespace kestrix::weight
