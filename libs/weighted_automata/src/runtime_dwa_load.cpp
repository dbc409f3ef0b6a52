// Loading the run-time DWA from a packed DWA section ("DWP6").
//
// The section goes straight into the wide form without building a DWA:
// token sets stay chunks of ranges, weights a geometry id plus a run of
// token-set ids, transitions three sequence pools with one row record each.
//
// The bytes come from a saved artifact and are untrusted. Loading is two
// phases: a scan walks the framing once, checks the header and the state
// records and cuts every body out as a borrowed slice; the decoders then turn
// the slices into pools (token-set chunks, geometries and weights, rows, in
// parallel when the pool has threads), and a last pass checks the
// cross-references (the token-set count, every target against the state
// count). Every read is bounds-checked and every fault is a fixed message;
// nothing partial escapes. Token sets, the one part whose decoded size is not
// bounded by its bytes, are sized and checked against limits before they are
// decoded.
//
// Encodings: varints are unsigned LEB128 (u32: at most 5 bytes, the fifth at
// most 15; u64: at most 10, the tenth at most 1). Range lists are relative:
// first = previous last + 1 (0 for the first range) + gap, last = first +
// length. Delta sequences are zigzag running sums from 0 in 64-bit signed
// arithmetic.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/weighted_automata/runtime_dwa.h"
#include "pool_threads.h"

namespace kestrix::weighted_automata {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::span<const std::uint8_t>;
using Geometry = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
template <class T>
using Res = base::Result<T, std::string>;

constexpr std::uint64_t kU32Max = 0xffff'ffffULL;
constexpr std::size_t kParallelChunkBodies = 16;
constexpr std::size_t kParallelGeometryBodies = 1024;
constexpr char kProfile[] = "[kestrix/profile][packed_runtime_dwa]";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Reads one unsigned LEB128 value at `pos`; `pos` moves only on success.
Res<std::uint64_t> take_var(Bytes b, std::size_t& pos, int max_bytes, std::uint8_t last_max, const char* overflow) {
  std::uint64_t v = 0;
  std::size_t p = pos;
  for (int i = 0; i < max_bytes; ++i) {
    if (p >= b.size()) return base::err("truncated packed DWA varint");
    const std::uint8_t byte = b[p++];
    if (i == max_bytes - 1 && byte > last_max) return base::err(overflow);
    v |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if (!(byte & 0x80u)) {
      pos = p;
      return v;
    }
  }
  return base::err(overflow);
}

Res<std::uint32_t> take_u32(Bytes b, std::size_t& pos) {
  auto v = take_var(b, pos, 5, 15, "overflowing packed DWA u32 varint");
  if (!v.ok()) return base::err(std::move(v).error());
  return static_cast<std::uint32_t>(*v);
}

Res<std::uint64_t> take_u64(Bytes b, std::size_t& pos) { return take_var(b, pos, 10, 1, "overflowing packed DWA u64 varint"); }

Res<std::int64_t> take_zigzag(Bytes b, std::size_t& pos) {
  auto v = take_u64(b, pos);
  if (!v.ok()) return base::err(std::move(v).error());
  return static_cast<std::int64_t>(*v >> 1) ^ -static_cast<std::int64_t>(*v & 1);
}

#define KX_TRY(var, expr)                                     \
  auto var##_r = (expr);                                      \
  if (!var##_r.ok()) return base::err(std::move(var##_r).error()); \
  auto var = *var##_r

// n bodies, each a u32 length and that many bytes, borrowed from `b`.
Res<std::vector<Bytes>> take_bodies(Bytes b, std::size_t& pos, const char* name) {
  KX_TRY(n, take_u32(b, pos));
  std::vector<Bytes> out;
  // Each body takes at least one byte, so a count the input cannot hold is
  // refused before anything is reserved for it.
  out.reserve(std::min<std::size_t>(n, b.size() - pos));
  for (std::uint32_t i = 0; i < n; ++i) {
    KX_TRY(len, take_u32(b, pos));
    if (len > b.size() - pos) return base::err(fmt::format("truncated packed DWA {}", name));
    out.push_back(b.subspan(pos, len));
    pos += len;
  }
  return out;
}

std::uint32_t add_word_spans(std::uint32_t v, std::uint32_t first, std::uint32_t last) {
  const std::uint64_t sum = std::uint64_t{v} + last / 64 - first / 64 + 1;
  return static_cast<std::uint32_t>(std::min(sum, kU32Max));
}

Res<Geometry> decode_geometry(Bytes body) {
  std::size_t pos = 0;
  KX_TRY(n, take_u32(body, pos));
  Geometry g;
  g.reserve(std::min<std::size_t>(n, body.size()));
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    KX_TRY(gap, take_u64(body, pos));
    KX_TRY(len, take_u32(body, pos));
    if (gap > ~std::uint64_t{0} - next) return base::err("overflowing packed weight geometry");
    const std::uint64_t first = next + gap;
    if (first > kU32Max) return base::err("overflowing packed weight geometry start");
    const std::uint64_t last = first + len;
    if (last > kU32Max) return base::err("overflowing packed weight geometry end");
    g.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
    next = last + 1;
  }
  if (pos != body.size()) return base::err("trailing bytes in packed weight geometry");
  return g;
}

// How many ranges a chunk body decodes to, counted up to its end or to its
// first fault the count meets (the decoder reports the fault). Nothing is
// allocated: a prefix only moves the running length, and a set's new ranges
// are skipped as 2m varint ends. Up to the decoder's first fault both read
// the same varints, so the decoder never makes more ranges than counted.
std::uint64_t count_chunk_ranges(Bytes body) {
  std::size_t pos = 0;
  auto n = take_u32(body, pos);
  if (!n.ok()) return 0;
  std::uint64_t total = 0;
  std::uint64_t running = 0;
  for (std::uint32_t s = 0; s < *n; ++s) {
    auto prefix = take_u32(body, pos);
    if (!prefix.ok() || *prefix > running) return total;
    auto m = take_u32(body, pos);
    if (!m.ok()) return total;
    std::uint64_t ends = 2 * std::uint64_t{*m};
    while (ends != 0 && pos < body.size()) {
      if (!(body[pos++] & 0x80u)) --ends;
    }
    if (ends != 0) return total;
    running = std::uint64_t{*prefix} + *m;
    total += running;
  }
  return total;
}

// A chunk of token sets; each set repeats a prefix of the previous set's
// ranges (stored once in the section) and adds new ones. `ranges` is the
// count from count_chunk_ranges, already checked against the limits.
Res<PackedRuntimeTokenSetChunk> decode_chunk(Bytes body, std::uint64_t ranges) {
  std::size_t pos = 0;
  KX_TRY(n, take_u32(body, pos));
  PackedRuntimeTokenSetChunk chunk;
  chunk.spans.reserve(std::min<std::size_t>(n, body.size()));
  chunk.ranges.reserve(ranges);
  std::vector<std::array<std::uint32_t, 2>> current;
  std::vector<std::uint32_t> running;  // word spans of current[0..i]
  for (std::uint32_t s = 0; s < n; ++s) {
    KX_TRY(prefix, take_u32(body, pos));
    if (prefix > current.size()) return base::err("invalid packed DWA token-set prefix length");
    KX_TRY(m, take_u32(body, pos));
    current.resize(prefix);
    running.resize(prefix);
    std::uint32_t v = prefix ? running.back() : 0;
    std::uint64_t next = prefix ? std::uint64_t{current.back()[1]} + 1 : 0;
    for (std::uint32_t i = 0; i < m; ++i) {
      KX_TRY(gap, take_u64(body, pos));
      if (gap > ~std::uint64_t{0} - next) return base::err("overflowing packed token-set range");
      const std::uint64_t first = next + gap;
      if (first > kU32Max) return base::err("overflowing packed token-set start");
      KX_TRY(len, take_u32(body, pos));
      const std::uint64_t last = first + len;
      if (last > kU32Max) return base::err("overflowing packed token-set end");
      current.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
      v = add_word_spans(v, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
      running.push_back(v);
      next = last + 1;
    }
    if (chunk.ranges.size() > kU32Max) return base::err("packed runtime token-set chunk exceeds u32 offsets");
    if (current.size() > kU32Max) return base::err("packed runtime token set exceeds u32 ranges");
    const auto start = static_cast<std::uint32_t>(chunk.ranges.size());
    chunk.ranges.insert(chunk.ranges.end(), current.begin(), current.end());
    chunk.spans.push_back({start, static_cast<std::uint32_t>(current.size()), v});
  }
  if (pos != body.size()) return base::err("invalid packed DWA token-set chunk length");
  chunk.ranges.shrink_to_fit();
  return chunk;
}

struct FlatWeights {
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> token_ids;
};

Res<FlatWeights> decode_weights(const std::vector<Bytes>& bodies, const std::vector<Geometry>& geometries,
                                std::uint32_t token_set_count) {
  FlatWeights out;
  std::size_t capacity = 0;
  for (Bytes b : bodies) {
    std::size_t pos = 1;
    if (b.empty() || b[0] != 0) continue;
    auto g = take_u32(b, pos);
    if (g.ok() && *g < geometries.size()) capacity += geometries[*g].size();
  }
  out.token_ids.reserve(capacity);
  out.weights.reserve(bodies.size());
  for (Bytes b : bodies) {
    const std::size_t t = out.token_ids.size();
    if (b.empty()) return base::err("truncated packed DWA weight tag");
    if (b[0] > 1) return base::err("invalid packed DWA weight tag");
    if (b[0] == 1) {
      if (b.size() != 1) return base::err("trailing bytes in packed DWA full weight");
      out.weights.push_back({0, static_cast<std::uint32_t>(t), 1});
      continue;
    }
    std::size_t pos = 1;
    KX_TRY(g, take_u32(b, pos));
    if (g >= geometries.size()) return base::err("invalid packed DWA weight-geometry index");
    if (t > kU32Max) return base::err("packed runtime Weight token ids exceed u32");
    for (std::size_t i = 0; i < geometries[g].size(); ++i) {
      KX_TRY(id, take_u32(b, pos));
      if (id >= token_set_count) return base::err("invalid packed DWA token-set index");
      out.token_ids.push_back(id);
    }
    if (pos != b.size()) return base::err("trailing bytes in packed DWA weight body");
    out.weights.push_back({g, static_cast<std::uint32_t>(t), 0});
  }
  return out;
}

Res<PackedRuntimeSeqPool<std::int32_t>> decode_label_pool(const std::vector<Bytes>& bodies) {
  PackedRuntimeSeqPool<std::int32_t> pool;
  pool.spans.reserve(bodies.size());
  for (Bytes b : bodies) {
    std::size_t pos = 0;
    KX_TRY(n, take_u32(b, pos));
    const std::size_t start = pool.values.size();
    if (start > kU32Max) return base::err("packed runtime label pool exceeds u32");
    std::int64_t value = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      KX_TRY(delta, take_zigzag(b, pos));
      if (__builtin_add_overflow(value, delta, &value) || value < INT32_MIN || value > INT32_MAX) {
        return base::err("overflowing packed DWA label sequence");
      }
      pool.values.push_back(static_cast<std::int32_t>(value));
    }
    if (pos != b.size()) return base::err("trailing bytes in packed DWA label sequence");
    pool.spans.push_back({static_cast<std::uint32_t>(start), n});
  }
  pool.values.shrink_to_fit();
  return pool;
}

Res<PackedRuntimeSeqPool<std::uint32_t>> decode_u32_pool(const std::vector<Bytes>& bodies, const char* name) {
  PackedRuntimeSeqPool<std::uint32_t> pool;
  pool.spans.reserve(bodies.size());
  for (Bytes b : bodies) {
    if (b.empty()) return base::err(fmt::format("truncated packed DWA {} sequence mode", name));
    const std::uint8_t mode = b[0];
    std::size_t pos = 1;
    KX_TRY(n, take_u32(b, pos));
    const std::size_t start = pool.values.size();
    if (start > kU32Max) return base::err(fmt::format("packed runtime {} pool exceeds u32", name));
    if (mode > 1) return base::err(fmt::format("invalid packed DWA {} sequence mode", name));
    std::int64_t value = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (mode == 0) {
        KX_TRY(v, take_u32(b, pos));
        pool.values.push_back(v);
        continue;
      }
      KX_TRY(delta, take_zigzag(b, pos));
      if (__builtin_add_overflow(value, delta, &value) || value < 0 || value > static_cast<std::int64_t>(kU32Max)) {
        return base::err(fmt::format("overflowing packed DWA {} sequence", name));
      }
      pool.values.push_back(static_cast<std::uint32_t>(value));
    }
    if (pos != b.size()) return base::err(fmt::format("trailing bytes in packed DWA {} sequence", name));
    pool.spans.push_back({static_cast<std::uint32_t>(start), n});
  }
  pool.values.shrink_to_fit();
  return pool;
}

struct RowPools {
  PackedRuntimeSeqPool<std::int32_t> labels;
  PackedRuntimeSeqPool<std::uint32_t> targets;
  PackedRuntimeSeqPool<std::uint32_t> weight_ids;
  std::vector<PackedRuntimeRow> rows;
};

// Row mode 0: each body is one row; row i gets sequence id i in all three
// pools.
Res<RowPools> decode_direct_rows(const std::vector<Bytes>& bodies, std::uint32_t num_weights) {
  RowPools out;
  out.labels.spans.reserve(bodies.size());
  out.targets.spans.reserve(bodies.size());
  out.weight_ids.spans.reserve(bodies.size());
  out.rows.reserve(bodies.size());
  for (std::size_t r = 0; r < bodies.size(); ++r) {
    const Bytes b = bodies[r];
    std::size_t pos = 0;
    KX_TRY(n, take_u32(b, pos));
    const std::size_t start = out.labels.values.size();
    if (start > kU32Max || r > kU32Max) return base::err("packed runtime label pool exceeds u32");
    std::int64_t label = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      KX_TRY(z, take_zigzag(b, pos));
      std::int64_t next = z;
      if (k > 0 && __builtin_add_overflow(label, z, &next)) return base::err("overflowing packed DWA label");
      if (next < INT32_MIN || next > INT32_MAX) return base::err("overflowing packed DWA label");
      if (k > 0 && next <= label) return base::err("packed DWA transition labels are not strictly increasing");
      label = next;
      KX_TRY(target, take_u32(b, pos));
      KX_TRY(w, take_u32(b, pos));
      if (w >= num_weights) return base::err("invalid packed DWA weight index");
      out.labels.values.push_back(static_cast<std::int32_t>(label));
      out.targets.values.push_back(target);
      out.weight_ids.values.push_back(w);
    }
    if (pos != b.size()) return base::err("trailing bytes in packed DWA transition-row body");
    const std::array<std::uint32_t, 2> span = {static_cast<std::uint32_t>(start), n};
    out.labels.spans.push_back(span);
    out.targets.spans.push_back(span);
    out.weight_ids.spans.push_back(span);
    const auto id = static_cast<std::uint32_t>(r);
    out.rows.push_back({id, id, id});
  }
  out.labels.values.shrink_to_fit();
  out.targets.values.shrink_to_fit();
  out.weight_ids.values.shrink_to_fit();
  return out;
}

template <class T>
std::span<const T> span_of(const PackedRuntimeSeqPool<T>& pool, std::uint32_t id, const char* what) {
  const auto [start, len] = pool.spans[id];
  if (std::uint64_t{start} + len > pool.values.size()) {
    base::fail_internal_invariant(fmt::format("validated packed DWA {} pool id", what));
  }
  return std::span<const T>(pool.values).subspan(start, len);
}

using Triple = std::array<std::uint32_t, 3>;

Res<std::vector<PackedRuntimeRow>> assemble_pooled_rows(const RowPools& pools, const std::vector<Triple>& triples,
                                                        std::uint32_t num_weights) {
  std::vector<PackedRuntimeRow> rows;
  rows.reserve(triples.size());
  for (const auto& [l, t, w] : triples) {
    if (l >= pools.labels.spans.size() || t >= pools.targets.spans.size() || w >= pools.weight_ids.spans.size()) {
      return base::err("invalid packed DWA row-component index");
    }
    const auto labels = span_of(pools.labels, l, "label");
    const auto targets = span_of(pools.targets, t, "target");
    const auto weight_ids = span_of(pools.weight_ids, w, "weight");
    if (labels.size() != targets.size() || labels.size() != weight_ids.size()) {
      return base::err("mismatched packed DWA row-component lengths");
    }
    for (std::uint32_t id : weight_ids) {
      if (id >= num_weights) return base::err("invalid packed DWA weight index");
    }
    rows.push_back({l, t, w});
  }
  return rows;
}

// What the scan collects: the framing checked, every body borrowed.
struct Scan {
  std::uint32_t start_state = 0;
  std::uint32_t token_set_count = 0;
  std::vector<Bytes> chunks;
  std::vector<Bytes> geometries;
  std::vector<Bytes> weights;
  bool pooled_rows = false;
  std::vector<Bytes> row_bodies;  // row mode 0
  std::vector<Bytes> label_bodies, target_bodies, weight_id_bodies;  // row mode 1
  std::vector<Triple> triples;
  std::vector<PackedRuntimeState> states;
};

Res<Scan> scan(Bytes b) {
  static constexpr std::uint8_t kMagic[4] = {'D', 'W', 'P', '6'};
  if (b.size() < 4 || !std::equal(kMagic, kMagic + 4, b.begin())) return base::err("invalid packed runtime DWA header");
  Scan s;
  std::size_t pos = 4;
  KX_TRY(start, take_u32(b, pos));
  KX_TRY(count, take_u32(b, pos));
  s.start_state = start;
  s.token_set_count = count;
  {
    KX_TRY(v, take_bodies(b, pos, "token-set chunk"));
    s.chunks = std::move(v);
  }
  {
    KX_TRY(v, take_bodies(b, pos, "weight geometry"));
    s.geometries = std::move(v);
  }
  {
    KX_TRY(v, take_bodies(b, pos, "weight"));
    s.weights = std::move(v);
  }
  if (pos >= b.size()) return base::err("truncated packed DWA row mode");
  const std::uint8_t mode = b[pos++];
  if (mode > 1) return base::err("invalid packed DWA row mode");
  s.pooled_rows = mode == 1;
  std::size_t num_rows = 0;
  if (!s.pooled_rows) {
    KX_TRY(v, take_bodies(b, pos, "transition row"));
    s.row_bodies = std::move(v);
    num_rows = s.row_bodies.size();
  } else {
    {
      KX_TRY(v, take_bodies(b, pos, "label sequence"));
      s.label_bodies = std::move(v);
    }
    {
      KX_TRY(v, take_bodies(b, pos, "target sequence"));
      s.target_bodies = std::move(v);
    }
    {
      KX_TRY(v, take_bodies(b, pos, "weight-id sequence"));
      s.weight_id_bodies = std::move(v);
    }
    KX_TRY(r, take_u32(b, pos));
    // Three varints per triple, each at least one byte.
    s.triples.reserve(std::min<std::size_t>(r, (b.size() - pos) / 3));
    for (std::uint32_t i = 0; i < r; ++i) {
      Triple t{};
      for (auto& c : t) {
        KX_TRY(v, take_u32(b, pos));
        c = v;
      }
      s.triples.push_back(t);
    }
    num_rows = r;
  }
  KX_TRY(num_states, take_u32(b, pos));
  // Wrapping on purpose: with no states every start state passes, and the
  // lookups then find no state.
  if (s.start_state > num_states - 1u) return base::err("invalid packed DWA start state");
  const std::size_t num_weights = s.weights.size();
  s.states.reserve(std::min<std::size_t>(num_states, (b.size() - pos) / 2));
  for (std::uint32_t i = 0; i < num_states; ++i) {
    KX_TRY(row, take_u32(b, pos));
    if (row >= num_rows) return base::err("invalid packed DWA transition-row index");
    KX_TRY(f, take_u32(b, pos));
    if (f != 0 && f - 1 >= num_weights) return base::err("invalid packed DWA final-weight index");
    s.states.push_back({row, f == 0 ? kRuntimeNoWeight : f - 1});
  }
  if (pos != b.size()) return base::err("trailing bytes in packed runtime DWA");
  return s;
}

struct Decoded {
  std::vector<PackedRuntimeTokenSetChunk> chunks;
  std::vector<Geometry> geometries;
  FlatWeights weights;
  RowPools rows;
};

// Token sets are the one place where the section's bytes can expand: a set
// repeats a prefix of the previous one, so a chunk of n sets over e stored
// ranges decodes to up to n * e ranges. Chunks are sized before anything is
// decoded. A chunk of b bytes may decode to at most 512 * b ranges: every
// stored range and every set take at least two bytes, so a chunk of at most
// 1024 sets (the run-time chunks; written sections use 64) always fits, while
// a forged body no longer grows with the square of its size. The whole
// section may decode to at most 2^26 ranges (512 MiB in the wide form), far
// above what an automaton over a real vocabulary keeps.
constexpr std::uint64_t kMaxRangesPerChunkByte = 512;
constexpr std::uint64_t kMaxSectionTokenRanges = std::uint64_t{1} << 26;

Res<std::vector<PackedRuntimeTokenSetChunk>> token_set_stage(const Scan& s, bool parallel, bool profile) {
  const auto t = Clock::now();
  const bool split = parallel && s.chunks.size() >= kParallelChunkBodies;
  const auto counts =
      base::parallel_map(s.chunks.size(), split, [&](std::size_t i) { return count_chunk_ranges(s.chunks[i]); });
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > kMaxRangesPerChunkByte * s.chunks[i].size()) {
      return base::err(fmt::format("oversized packed DWA token-set chunk: more than {} ranges per byte",
                                   kMaxRangesPerChunkByte));
    }
    total += counts[i];
    if (total > kMaxSectionTokenRanges) {
      return base::err(fmt::format("oversized packed DWA token sets: more than {} ranges", kMaxSectionTokenRanges));
    }
  }
  auto decoded =
      base::parallel_map(s.chunks.size(), split, [&](std::size_t i) { return decode_chunk(s.chunks[i], counts[i]); });
  std::vector<PackedRuntimeTokenSetChunk> out;
  out.reserve(decoded.size());
  std::optional<std::string> error;
  for (auto& c : decoded) {
    if (!c.ok()) {
      error = std::move(c).error();
      break;
    }
    out.push_back(std::move(c).value());
  }
  if (profile) std::fprintf(stderr, "%s token_sets_ms=%.3f\n", kProfile, ms_since(t));
  if (error) return base::err(std::move(*error));
  return out;
}

struct GeometryWeights {
  std::vector<Geometry> geometries;
  FlatWeights weights;
};

Res<GeometryWeights> geometry_weight_stage(const Scan& s, bool parallel, bool profile) {
  const auto t = Clock::now();
  auto decoded = base::parallel_map(s.geometries.size(),
                                    parallel && s.geometries.size() >= kParallelGeometryBodies,
                                    [&](std::size_t i) { return decode_geometry(s.geometries[i]); });
  GeometryWeights out;
  out.geometries.reserve(decoded.size());
  for (auto& g : decoded) {
    if (!g.ok()) return base::err(std::move(g).error());
    out.geometries.push_back(std::move(g).value());
  }
  KX_TRY(w, decode_weights(s.weights, out.geometries, s.token_set_count));
  out.weights = std::move(w);
  if (profile) std::fprintf(stderr, "%s geometry_weights_ms=%.3f\n", kProfile, ms_since(t));
  return out;
}

Res<RowPools> row_stage(const Scan& s, bool parallel, bool profile) {
  const auto t = Clock::now();
  const auto num_weights = static_cast<std::uint32_t>(s.weights.size());
  if (!s.pooled_rows) {
    auto out = decode_direct_rows(s.row_bodies, num_weights);
    if (profile) std::fprintf(stderr, "%s rows_ms=%.3f\n", kProfile, ms_since(t));
    return out;
  }
  auto labels = [&] { return decode_label_pool(s.label_bodies); };
  auto u32_pools = [&] {
    auto both = [&](auto&& a, auto&& b) {
      return parallel ? base::join(a, b) : std::pair{a(), b()};
    };
    return both([&] { return decode_u32_pool(s.target_bodies, "target"); },
                [&] { return decode_u32_pool(s.weight_id_bodies, "weight-id"); });
  };
  auto [l, tw] = parallel ? base::join(labels, u32_pools) : std::pair{labels(), u32_pools()};
  if (!l.ok()) return base::err(std::move(l).error());
  if (!tw.first.ok()) return base::err(std::move(tw.first).error());
  if (!tw.second.ok()) return base::err(std::move(tw.second).error());
  RowPools out;
  out.labels = std::move(l).value();
  out.targets = std::move(tw.first).value();
  out.weight_ids = std::move(tw.second).value();
  KX_TRY(rows, assemble_pooled_rows(out, s.triples, num_weights));
  out.rows = std::move(rows);
  if (profile) std::fprintf(stderr, "%s rows_ms=%.3f\n", kProfile, ms_since(t));
  return out;
}

}  // namespace

base::Result<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_packed_bytes(std::span<const std::uint8_t> bytes) {
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_RUNTIME");
  const auto total_start = Clock::now();
  KX_TRY(s, scan(bytes));
  const double scan_ms = ms_since(total_start);

  // Stages run to completion side by side; the reported error follows a
  // fixed order (token sets, then geometries and weights, then rows), so the
  // message does not depend on the scheduling.
  const bool parallel = detail::current_pool_threads() >= 2;
  std::optional<Res<std::vector<PackedRuntimeTokenSetChunk>>> chunks;
  std::optional<Res<GeometryWeights>> gw;
  std::optional<Res<RowPools>> rows;
  if (!parallel) {
    chunks.emplace(token_set_stage(s, false, profile));
    if (chunks->ok()) {
      gw.emplace(geometry_weight_stage(s, false, profile));
      if (gw->ok()) rows.emplace(row_stage(s, false, profile));
    }
  } else {
    base::join([&] { chunks.emplace(token_set_stage(s, true, profile)); },
               [&] {
                 base::join([&] { gw.emplace(geometry_weight_stage(s, true, profile)); },
                            [&] { rows.emplace(row_stage(s, true, profile)); });
               });
  }
  if (!chunks->ok()) return base::err(std::move(*chunks).error());
  if (!gw->ok()) return base::err(std::move(*gw).error());
  if (!rows->ok()) return base::err(std::move(*rows).error());

  PackedRuntimeDwa out;
  out.start_state = s.start_state;
  out.token_set_chunks = std::move(**chunks);
  std::size_t num_sets = 0;
  for (const auto& c : out.token_set_chunks) num_sets += c.spans.size();
  if (num_sets != s.token_set_count) return base::err("invalid packed DWA token-set count");
  out.token_set_locations.reserve(num_sets);
  for (std::size_t c = 0; c < out.token_set_chunks.size(); ++c) {
    for (std::size_t j = 0; j < out.token_set_chunks[c].spans.size(); ++j) {
      out.token_set_locations.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(j)});
    }
  }
  RowPools& r = **rows;
  const std::size_t num_states = s.states.size();
  for (const auto& [start, len] : r.targets.spans) {
    if (std::uint64_t{start} + len > r.targets.values.size()) {
      base::fail_internal_invariant("packed runtime target pool span exists");
    }
    for (std::size_t i = start; i < std::size_t{start} + len; ++i) {
      if (r.targets.values[i] >= num_states) return base::err("invalid packed DWA target state");
    }
  }
  out.geometries = std::move(gw->value().geometries);
  out.weights = std::move(gw->value().weights.weights);
  out.weight_token_ids = std::move(gw->value().weights.token_ids);
  out.weights.shrink_to_fit();
  out.weight_token_ids.shrink_to_fit();
  out.label_pool = std::move(r.labels);
  out.target_pool = std::move(r.targets);
  out.weight_id_pool = std::move(r.weight_ids);
  out.rows = std::move(r.rows);
  out.states = std::move(s.states);
  if (profile) {
    std::fprintf(stderr, "%s scan_ms=%.3f total_ms=%.3f\n", kProfile, scan_ms, ms_since(total_start));
  }
  return out;
}

}  // namespace kestrix::weighted_automata
