// The fast-wire section of the run-time DWA: writing "DWF2" and loading
// "DWF1"/"DWF2".
//
// Layout (every integer a little-endian u32, labels i32; no gaps):
//   tag "DWF1"/"DWF2", start state, chunk count C,
//   C token chunks: byte length n, (DWF2 only: set count, range count), body;
//   geometry count, per geometry its pair count and (first, last) pairs;
//   weight count, weights (geometry, token_ids_start, full);
//   weight token id count and ids;
//   label, target and weight-id pools: value count, values, span count,
//     (start, length) spans;
//   row count and rows (labels, targets, weights);
//   state count and states (row, final weight, u32::MAX = not final).
// A chunk body is a varint set count, then per set its varint range count and
// per range a varint gap from the previous range's last + 1 (0 for the first)
// and a varint length. The two counts DWF2 adds per chunk let the loader size
// the flat range pool once and decode all chunks into it in parallel.
//
// "DWF3" to "DWF8" sections are read in place (runtime_dwa_backed.cpp); a
// backed DWA is saved by copying its section unchanged.
//
// The loader reads untrusted bytes: every fixed record is bounds-checked
// before it is copied, no count reserves more than the remaining bytes could
// encode, and every fault is a fixed message with nothing partial kept. It
// checks exactly the references lookups cannot survive without: non-full
// weights to geometries, the start state, states to rows and final weights,
// and equal span counts of the three row pools; everything else a lookup
// already answers as absent when out of range.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
template <class T>
using Res = base::Result<T, std::string>;

constexpr std::uint64_t kU32Max = 0xffff'ffffULL;
constexpr std::size_t kChunkSets = 1024;
constexpr std::size_t kParallelChunks = 4;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

#define KX_TRY(var, expr)                                          \
  auto var##_r = (expr);                                           \
  if (!var##_r.ok()) return base::err(std::move(var##_r).error()); \
  auto var = *var##_r

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

void put_var(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Res<std::uint32_t> take_var(Bytes b, std::size_t& pos) {
  std::uint32_t v = 0;
  std::size_t p = pos;
  for (int i = 0; i < 5; ++i) {
    if (p >= b.size()) return base::err("truncated packed DWA varint");
    const std::uint8_t byte = b[p++];
    if (i == 4 && byte > 15) return base::err("overflowing packed DWA u32 varint");
    v |= std::uint32_t{byte & 0x7fu} << (7 * i);
    if (!(byte & 0x80u)) {
      pos = p;
      return v;
    }
  }
  return base::err("overflowing packed DWA u32 varint");
}

Res<std::uint32_t> take_fixed_u32(Bytes b, std::size_t& pos) {
  if (b.size() - pos < 4) return base::err("truncated fast DWA u32");
  const std::uint32_t v = le32(b.data() + pos);
  pos += 4;
  return v;
}

Res<Bytes> take_fixed_bytes(Bytes b, std::size_t& pos, std::uint64_t n) {
  if (n > b.size() - pos) return base::err("truncated fast DWA fixed section");
  Bytes out = b.subspan(pos, n);
  pos += n;
  return out;
}

// `count` records of `size` bytes, each parsed from its bytes; the bytes are
// checked before anything is reserved.
template <class T, class Parse>
Res<std::vector<T>> take_records(Bytes b, std::size_t& pos, std::uint32_t count, std::size_t size, const char* truncated,
                                 Parse parse) {
  const std::uint64_t len = std::uint64_t{count} * size;  // below 2^36: cannot overflow
  if (len > b.size() - pos) return base::err(truncated);
  std::vector<T> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(parse(b.data() + pos + std::size_t{i} * size));
  pos += len;
  return out;
}

Res<std::vector<std::uint32_t>> take_u32_vec(Bytes b, std::size_t& pos, std::uint32_t n) {
  return take_records<std::uint32_t>(b, pos, n, 4, "truncated fast DWA u32 vector", le32);
}

Res<std::vector<std::array<std::uint32_t, 2>>> take_u32_pairs(Bytes b, std::size_t& pos, std::uint32_t n) {
  return take_records<std::array<std::uint32_t, 2>>(b, pos, n, 8, "truncated fast DWA pair vector",
                                                    [](const std::uint8_t* p) {
                                                      return std::array<std::uint32_t, 2>{le32(p), le32(p + 4)};
                                                    });
}

struct DecodedSet {
  std::uint32_t len = 0;
  std::uint32_t word_spans = 0;
};

// Decodes r ranges onto `out`. Gap and length are one byte each when both
// fit, the common case.
Res<DecodedSet> decode_ranges(Bytes b, std::size_t& pos, std::uint32_t r,
                              std::vector<std::array<std::uint32_t, 2>>& out) {
  std::uint64_t base = 0;
  std::uint32_t word_spans = 0;
  for (std::uint32_t i = 0; i < r; ++i) {
    std::uint32_t gap = 0;
    std::uint32_t len = 0;
    if (b.size() - pos >= 2 && b[pos] < 0x80 && b[pos + 1] < 0x80) {
      gap = b[pos];
      len = b[pos + 1];
      pos += 2;
    } else {
      KX_TRY(g, take_var(b, pos));
      KX_TRY(l, take_var(b, pos));
      gap = g;
      len = l;
    }
    const std::uint64_t first = base + gap;
    if (first > kU32Max) return base::err("overflowing fast DWA token start");
    const std::uint64_t last = first + len;
    if (last > kU32Max) return base::err("overflowing fast DWA token end");
    out.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
    word_spans = static_cast<std::uint32_t>(std::min(std::uint64_t{word_spans} + last / 64 - first / 64 + 1, kU32Max));
    base = last + 1;
  }
  return DecodedSet{r, word_spans};
}

// One chunk body into its own ranges and spans (span starts local to the
// chunk). `declared_sets`, when given, must match the body's set count.
Res<PackedRuntimeTokenSetChunk> decode_token_chunk(Bytes body, std::optional<std::uint32_t> declared_sets) {
  std::size_t pos = 0;
  KX_TRY(s, take_var(body, pos));
  if (declared_sets && s != *declared_sets) return base::err("fast DWA token chunk set-count mismatch");
  PackedRuntimeTokenSetChunk chunk;
  chunk.ranges.reserve(body.size() / 2);
  chunk.spans.reserve(std::min<std::size_t>(s, body.size() - pos));
  for (std::uint32_t i = 0; i < s; ++i) {
    KX_TRY(r, take_var(body, pos));
    const std::size_t start = chunk.ranges.size();
    if (start > kU32Max) return base::err("fast DWA token chunk exceeds u32 offsets");
    KX_TRY(set, decode_ranges(body, pos, r, chunk.ranges));
    chunk.spans.push_back({static_cast<std::uint32_t>(start), set.len, set.word_spans});
  }
  if (pos != body.size()) return base::err("trailing bytes in fast DWA token chunk");
  chunk.ranges.shrink_to_fit();
  return chunk;
}

struct ChunkScan {
  std::vector<Bytes> bodies;
  std::vector<std::uint32_t> declared_sets, declared_ranges;  // DWF2 only
};

struct TokenHalf {
  std::vector<PackedRuntimeTokenSetChunk> chunks;  // DWF1
  std::vector<std::array<std::uint32_t, 2>> flat_ranges;  // DWF2
  std::vector<PackedRuntimeTokenSetSpan> flat_spans;
  std::size_t sets = 0;
  std::size_t ranges = 0;
  double ms = 0;
};

Res<TokenHalf> token_half(const ChunkScan& scan, bool dwf2, bool parallel, bool profile) {
  const auto t = Clock::now();
  TokenHalf out;
  const std::size_t n = scan.bodies.size();
  const bool par = parallel && n >= kParallelChunks;
  std::vector<std::size_t> range_base;
  if (dwf2) {
    // Totals and each chunk's first range in the flat pool, from the
    // declared counts; a chunk that does not decode to exactly its declared
    // counts fails, so the pool is sized by bytes that exist.
    std::size_t sets = 0;
    std::size_t ranges = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (__builtin_add_overflow(sets, scan.declared_sets[k], &sets)) return base::err("fast DWA token-set count overflow");
    }
    range_base.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      range_base.push_back(ranges);
      if (__builtin_add_overflow(ranges, scan.declared_ranges[k], &ranges)) {
        return base::err("fast DWA token-range count overflow");
      }
    }
  }
  auto decoded = base::parallel_map(n, par, [&](std::size_t k) -> Res<PackedRuntimeTokenSetChunk> {
    KX_TRY(chunk, decode_token_chunk(scan.bodies[k], dwf2 ? std::optional(scan.declared_sets[k]) : std::nullopt));
    if (dwf2) {
      if (chunk.ranges.size() > scan.declared_ranges[k]) return base::err("fast DWA token chunk exceeds declared range count");
      for (const PackedRuntimeTokenSetSpan& s : chunk.spans) {
        if (range_base[k] + s.start > kU32Max) return base::err("fast DWA token range slab exceeds u32");
      }
      if (chunk.ranges.size() < scan.declared_ranges[k]) {
        return base::err("fast DWA token chunk used fewer ranges than declared");
      }
    }
    return chunk;
  });
  for (auto& c : decoded) {
    if (!c.ok()) return base::err(std::move(c).error());
  }
  for (auto& c : decoded) {
    out.sets += c->spans.size();
    out.ranges += c->ranges.size();
  }
  if (dwf2) {
    // Every chunk decoded to its declared counts, so the totals are real.
    out.flat_ranges.reserve(out.ranges);
    out.flat_spans.reserve(out.sets);
    for (std::size_t k = 0; k < n; ++k) {
      PackedRuntimeTokenSetChunk& c = *decoded[k];
      for (PackedRuntimeTokenSetSpan s : c.spans) {
        s.start = static_cast<std::uint32_t>(range_base[k] + s.start);
        out.flat_spans.push_back(s);
      }
      out.flat_ranges.insert(out.flat_ranges.end(), c.ranges.begin(), c.ranges.end());
    }
  } else {
    out.chunks.reserve(n);
    for (auto& c : decoded) out.chunks.push_back(std::move(c).value());
  }
  if (profile) out.ms = ms_since(t);
  return out;
}

struct PoolHalf {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<std::int32_t> label_pool;
  PackedRuntimeSeqPool<std::uint32_t> target_pool;
  PackedRuntimeSeqPool<std::uint32_t> weight_id_pool;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;
  double ms = 0;
};

Res<PoolHalf> pool_half(Bytes b, std::size_t pos, std::uint32_t start_state, bool profile) {
  const auto t0 = Clock::now();
  PoolHalf out;
  KX_TRY(g_count, take_fixed_u32(b, pos));
  std::size_t geometry_ranges = 0;
  out.geometries.reserve(std::min<std::size_t>(g_count, (b.size() - pos) / 4));
  for (std::uint32_t g = 0; g < g_count; ++g) {
    KX_TRY(m, take_fixed_u32(b, pos));
    KX_TRY(pairs, take_u32_pairs(b, pos, m));
    auto& geometry = out.geometries.emplace_back();
    geometry.reserve(pairs.size());
    for (const auto& [a, z] : pairs) geometry.emplace_back(a, z);
    geometry_ranges += m;
  }
  const double geometry_ms = ms_since(t0);
  auto t = Clock::now();
  KX_TRY(w_count, take_fixed_u32(b, pos));
  KX_TRY(weights, (take_records<PackedRuntimeWeight>(b, pos, w_count, 12, "truncated fast DWA Weight vector",
                                                     [](const std::uint8_t* p) {
                                                       return PackedRuntimeWeight{le32(p), le32(p + 4), le32(p + 8)};
                                                     })));
  for (const PackedRuntimeWeight& w : weights) {
    if (!w.full && w.geometry >= g_count) return base::err("invalid fast DWA Weight geometry");
  }
  out.weights = std::move(weights);
  KX_TRY(i_count, take_fixed_u32(b, pos));
  KX_TRY(ids, take_u32_vec(b, pos, i_count));
  out.weight_token_ids = std::move(ids);
  const double weights_ms = ms_since(t);
  t = Clock::now();
  std::array<Bytes, 3> values{};
  std::array<Bytes, 3> spans{};
  std::array<std::uint32_t, 3> value_counts{};
  std::array<std::uint32_t, 3> span_counts{};
  for (int p = 0; p < 3; ++p) {
    KX_TRY(v, take_fixed_u32(b, pos));
    KX_TRY(vb, take_fixed_bytes(b, pos, std::uint64_t{v} * 4));
    KX_TRY(s, take_fixed_u32(b, pos));
    KX_TRY(sb, take_fixed_bytes(b, pos, std::uint64_t{s} * 8));
    value_counts[p] = v;
    values[p] = vb;
    span_counts[p] = s;
    spans[p] = sb;
  }
  if (span_counts[0] != span_counts[1] || span_counts[0] != span_counts[2]) {
    return base::err("mismatched fast DWA row-pool spans");
  }
  {
    std::size_t at = 0;
    out.label_pool.values = *take_records<std::int32_t>(values[0], at, value_counts[0], 4, "",
                                                        [](const std::uint8_t* p) { return static_cast<std::int32_t>(le32(p)); });
    at = 0;
    out.label_pool.spans = *take_u32_pairs(spans[0], at, span_counts[0]);
    at = 0;
    out.target_pool.values = *take_u32_vec(values[1], at, value_counts[1]);
    at = 0;
    out.target_pool.spans = *take_u32_pairs(spans[1], at, span_counts[1]);
    at = 0;
    out.weight_id_pool.values = *take_u32_vec(values[2], at, value_counts[2]);
    at = 0;
    out.weight_id_pool.spans = *take_u32_pairs(spans[2], at, span_counts[2]);
  }
  const double pools_ms = ms_since(t);
  t = Clock::now();
  KX_TRY(r_count, take_fixed_u32(b, pos));
  KX_TRY(rows, (take_records<PackedRuntimeRow>(b, pos, r_count, 12, "truncated fast DWA row vector",
                                               [](const std::uint8_t* p) {
                                                 return PackedRuntimeRow{le32(p), le32(p + 4), le32(p + 8)};
                                               })));
  out.rows = std::move(rows);
  KX_TRY(s_count, take_fixed_u32(b, pos));
  if (s_count != 0 && start_state >= s_count) return base::err("invalid fast DWA start state");
  KX_TRY(states, (take_records<PackedRuntimeState>(b, pos, s_count, 8, "truncated fast DWA state vector",
                                                   [](const std::uint8_t* p) {
                                                     return PackedRuntimeState{le32(p), le32(p + 4)};
                                                   })));
  for (const PackedRuntimeState& s : states) {
    if (s.row >= r_count || (s.final_weight != kRuntimeNoWeight && s.final_weight >= w_count)) {
      return base::err("invalid fast DWA state row/final Weight");
    }
  }
  out.states = std::move(states);
  if (pos != b.size()) return base::err("trailing bytes in fast runtime DWA");
  if (profile) {
    out.ms = ms_since(t0);
    std::fprintf(stderr,
                 "[kestrix/profile][packed_runtime_dwa_fast_load_other] geometry_ms=%.3f weights_ms=%.3f pools_ms=%.3f "
                 "rows_states_ms=%.3f geometries=%u geometry_ranges=%zu label_values=%u spans=%u weights=%u states=%u\n",
                 geometry_ms, weights_ms, pools_ms, ms_since(t), g_count, geometry_ranges, value_counts[0],
                 span_counts[0], w_count, s_count);
  }
  return out;
}

// One chunk body: token sets [lo, hi).
std::vector<std::uint8_t> encode_chunk(const PackedRuntimeDwa& dwa, std::size_t lo, std::size_t hi) {
  std::vector<std::uint8_t> body;
  put_var(body, static_cast<std::uint32_t>(hi - lo));
  std::vector<ds::U32Range> ranges;
  for (std::size_t id = lo; id < hi; ++id) {
    auto set = dwa.token_set(static_cast<std::uint32_t>(id));
    if (!set) base::fail_internal_invariant("packed runtime token-set id is valid");
    ranges.clear();
    set->for_each_range([&](std::uint32_t a, std::uint32_t z) { ranges.push_back({a, z}); });
    put_var(body, static_cast<std::uint32_t>(ranges.size()));
    std::uint64_t base = 0;
    for (const ds::U32Range& r : ranges) {
      put_var(body, static_cast<std::uint32_t>(r.start - base));
      put_var(body, r.end - r.start);
      base = std::uint64_t{r.end} + 1;
    }
  }
  body.shrink_to_fit();
  return body;
}

std::size_t sat_add(std::size_t a, std::size_t b) {
  std::size_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? SIZE_MAX : s;
}
std::size_t sat_mul(std::size_t a, std::size_t b) {
  std::size_t s = 0;
  return __builtin_mul_overflow(a, b, &s) ? SIZE_MAX : s;
}

std::uint32_t u32_count(std::size_t n) {
  if (n > kU32Max) base::fail_internal_invariant("fast DWA count fits u32");
  return static_cast<std::uint32_t>(n);
}

constexpr std::size_t kCopyJobBytes = 1 << 20;
constexpr std::size_t kRuntimeShapedStates = 20000;
constexpr std::size_t kRuntimeShapedRanges = 0x40000;

// Writes LE u32 fields into a pre-sized slice and collects the bulk record
// arrays as copy jobs of at most 1 MiB, run in parallel when there are
// several and the pool has threads. The records are written as their
// little-endian byte images, so a record array is one memcpy on this
// (little-endian) target.
class SliceWriter {
 public:
  explicit SliceWriter(std::span<std::uint8_t> out) : out_(out) {}
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void bytes(const char* b, std::size_t n) {
    std::memcpy(out_.data() + at_, b, n);
    at_ += n;
  }
  template <class T>
  void records(const std::vector<T>& v) {
    static_assert(std::endian::native == std::endian::little);
    const auto* src = reinterpret_cast<const std::uint8_t*>(v.data());
    const std::size_t n = v.size() * sizeof(T);
    for (std::size_t off = 0; off < n; off += kCopyJobBytes) {
      jobs_.push_back({out_.data() + at_ + off, src + off, std::min(kCopyJobBytes, n - off)});
    }
    at_ += n;
  }
  std::size_t at() const { return at_; }
  void run_jobs() {
    const bool par = jobs_.size() >= 2 && detail::current_pool_threads() >= 2;
    base::parallel_map(jobs_.size(), par, [&](std::size_t i) {
      std::memcpy(jobs_[i].dst, jobs_[i].src, jobs_[i].len);
      return 0;
    });
  }

 private:
  struct Job {
    std::uint8_t* dst;
    const std::uint8_t* src;
    std::size_t len;
  };
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
  std::vector<Job> jobs_;
};

// The record arrays are copied as byte images: their layout must be exactly
// the u32 fields in order.
static_assert(sizeof(PackedRuntimeTokenSetSpan) == 12 && sizeof(PackedRuntimeWeight) == 12 &&
              sizeof(PackedRuntimeRow) == 12 && sizeof(PackedRuntimeState) == 8 &&
              sizeof(std::array<std::uint32_t, 2>) == 8 && sizeof(std::array<std::uint16_t, 2>) == 4);

}  // namespace

std::optional<std::size_t> PackedRuntimeDwa::runtime_shaped_fast_wire_len() const {
  if (backed || !flat_token_ranges_u16 || !flat_token_spans) return std::nullopt;
  if (states.size() < kRuntimeShapedStates && flat_token_ranges_u16->size() < kRuntimeShapedRanges) return std::nullopt;
  if (owned_narrow && owned_narrow->token_spans.size() != flat_token_spans->size()) return std::nullopt;
  if (materialized_token_sets && materialized_token_sets->size() != flat_token_spans->size()) return std::nullopt;
  std::size_t pairs = 0;
  for (const auto& g : geometries) pairs = sat_add(pairs, g.size());
  std::size_t n = 16;
  n = sat_add(n, sat_mul(12, flat_token_spans->size()));
  n = sat_add(n, sat_mul(4, flat_token_ranges_u16->size()));
  n = sat_add(n, sat_add(4 + sat_mul(4, geometries.size()), sat_mul(8, pairs)));
  n = sat_add(n, 4 + sat_mul(12, weights.size()));
  n = sat_add(n, 4 + sat_mul(4, weight_token_ids.size()));
  n = sat_add(n, 8 + sat_add(sat_mul(4, label_pool.values.size()), sat_mul(8, label_pool.spans.size())));
  n = sat_add(n, 8 + sat_add(sat_mul(4, target_pool.values.size()), sat_mul(8, target_pool.spans.size())));
  n = sat_add(n, 8 + sat_add(sat_mul(4, weight_id_pool.values.size()), sat_mul(8, weight_id_pool.spans.size())));
  n = sat_add(n, 4 + sat_mul(12, rows.size()));
  n = sat_add(n, 4 + sat_mul(8, states.size()));
  return n;
}

bool PackedRuntimeDwa::write_runtime_shaped_fast_wire_bytes(std::span<std::uint8_t> out) const {
  const auto len = runtime_shaped_fast_wire_len();
  if (!len || *len != out.size()) return false;
  SliceWriter w(out);
  w.bytes("DWF7", 4);
  w.u32(start_state);
  w.u32(u32_count(flat_token_spans->size()));
  w.u32(u32_count(flat_token_ranges_u16->size()));
  w.records(*flat_token_spans);
  w.records(*flat_token_ranges_u16);
  w.u32(u32_count(geometries.size()));
  for (const auto& g : geometries) {
    w.u32(u32_count(g.size()));
    for (const auto& [a, z] : g) w.u32(a), w.u32(z);
  }
  auto counted = [&](const auto& v) {
    w.u32(u32_count(v.size()));
    w.records(v);
  };
  counted(weights);
  counted(weight_token_ids);
  counted(label_pool.values);
  counted(label_pool.spans);
  counted(target_pool.values);
  counted(target_pool.spans);
  counted(weight_id_pool.values);
  counted(weight_id_pool.spans);
  counted(rows);
  counted(states);
  if (w.at() != out.size()) base::fail_internal_invariant("runtime-shaped fast-wire length matches its writer");
  w.run_jobs();
  return true;
}

std::optional<std::size_t> PackedRuntimeDwa::try_append_runtime_shaped_fast_wire_bytes(
    std::vector<std::uint8_t>& out) const {
  const auto len = runtime_shaped_fast_wire_len();
  if (!len) return std::nullopt;
  const std::size_t before = out.size();
  out.resize(before + *len);
  if (!write_runtime_shaped_fast_wire_bytes(std::span(out).subspan(before))) {
    out.resize(before);
    return std::nullopt;
  }
  return *len;
}

std::vector<std::uint8_t> PackedRuntimeDwa::fast_wire_bytes() const {
  std::vector<std::uint8_t> out;
  if (auto len = owned_narrow_fast_wire_len()) {
    out.resize(*len);
    if (write_owned_narrow_fast_wire_bytes(out)) return out;
    out.clear();
    append_wide_fast_wire_bytes(out);
    return out;
  }
  append_fast_wire_bytes(out);
  return out;
}

std::size_t PackedRuntimeDwa::fast_wire_len_for_chunks(const std::vector<std::vector<std::uint8_t>>& bodies) const {
  std::size_t pairs = 0;
  for (const auto& g : geometries) pairs = sat_add(pairs, g.size());
  std::size_t n = 12;
  for (const auto& b : bodies) n = sat_add(n, sat_add(12, b.size()));
  n = sat_add(n, sat_add(4 + sat_mul(4, geometries.size()), sat_mul(8, pairs)));
  n = sat_add(n, 4 + sat_mul(12, weights.size()));
  n = sat_add(n, 4 + sat_mul(4, weight_token_ids.size()));
  n = sat_add(n, 8 + sat_add(sat_mul(4, label_pool.values.size()), sat_mul(8, label_pool.spans.size())));
  n = sat_add(n, 8 + sat_add(sat_mul(4, target_pool.values.size()), sat_mul(8, target_pool.spans.size())));
  n = sat_add(n, 8 + sat_add(sat_mul(4, weight_id_pool.values.size()), sat_mul(8, weight_id_pool.spans.size())));
  n = sat_add(n, 4 + sat_mul(12, rows.size()));
  n = sat_add(n, 4 + sat_mul(8, states.size()));
  return n;
}

void PackedRuntimeDwa::append_fast_wire_bytes(std::vector<std::uint8_t>& out) const {
  if (backed) {
    // A section read in place is saved as it was loaded.
    const auto section = backed->section();
    out.insert(out.end(), section.begin(), section.end());
    return;
  }
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_FAST_WIRE");
  const auto total = Clock::now();
  if (auto n = try_append_runtime_shaped_fast_wire_bytes(out)) {
    if (profile) {
      std::fprintf(stderr, "[kestrix/profile][packed_runtime_dwa_fast_wire_emit] format=DWF7 total_ms=%.3f bytes=%zu\n",
                   ms_since(total), *n);
    }
    return;
  }
  const std::size_t before = out.size();
  if (auto n = try_append_narrow_backed_fast_wire_bytes(out)) {
    if (profile) {
      std::fprintf(stderr, "[kestrix/profile][packed_runtime_dwa_fast_wire_emit] format=%s total_ms=%.3f bytes=%zu\n",
                   out[before + 3] == '6' ? "DWF6" : "DWF5", ms_since(total), *n);
    }
    return;
  }
  append_wide_fast_wire_bytes(out);
}

void PackedRuntimeDwa::append_wide_fast_wire_bytes(std::vector<std::uint8_t>& out) const {
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_FAST_WIRE");
  const auto total = Clock::now();
  const std::size_t num_sets = num_token_sets();
  const std::size_t num_chunks = (num_sets + kChunkSets - 1) / kChunkSets;
  const bool par = num_chunks >= kParallelChunks && detail::current_pool_threads() >= 2;
  auto bodies = base::parallel_map(num_chunks, par, [&](std::size_t k) {
    return encode_chunk(*this, k * kChunkSets, std::min(num_sets, (k + 1) * kChunkSets));
  });
  std::vector<std::uint32_t> range_counts;
  range_counts.reserve(num_chunks);
  for (std::size_t k = 0; k < num_chunks; ++k) {
    std::uint64_t sum = 0;
    for (std::size_t id = k * kChunkSets; id < std::min(num_sets, (k + 1) * kChunkSets); ++id) {
      std::uint64_t n = 0;
      token_set(static_cast<std::uint32_t>(id))->for_each_range([&](std::uint32_t, std::uint32_t) { ++n; });
      sum += n;
    }
    if (sum > kU32Max) base::fail_internal_invariant("packed runtime token chunk range count fits u32");
    range_counts.push_back(static_cast<std::uint32_t>(sum));
  }
  out.reserve(out.size() + fast_wire_len_for_chunks(bodies));
  for (char c : {'D', 'W', 'F', '2'}) out.push_back(static_cast<std::uint8_t>(c));
  put32(out, start_state);
  put32(out, u32_count(num_chunks));
  auto t = Clock::now();
  for (std::size_t k = 0; k < num_chunks; ++k) {
    std::size_t pos = 0;
    auto sets = take_var(bodies[k], pos);
    if (!sets.ok()) base::fail_internal_invariant("cached packed runtime token chunk has valid set count");
    put32(out, u32_count(bodies[k].size()));
    put32(out, *sets);
    put32(out, range_counts[k]);
    out.insert(out.end(), bodies[k].begin(), bodies[k].end());
  }
  const double token_ms = ms_since(t);
  t = Clock::now();
  put32(out, u32_count(geometries.size()));
  for (const auto& g : geometries) {
    put32(out, u32_count(g.size()));
    for (const auto& [a, z] : g) {
      put32(out, a);
      put32(out, z);
    }
  }
  put32(out, u32_count(weights.size()));
  for (const PackedRuntimeWeight& w : weights) {
    put32(out, w.geometry);
    put32(out, w.token_ids_start);
    put32(out, w.full);
  }
  put32(out, u32_count(weight_token_ids.size()));
  for (std::uint32_t v : weight_token_ids) put32(out, v);
  const double gw_ms = ms_since(t);
  t = Clock::now();
  auto put_pool = [&](const auto& pool) {
    put32(out, u32_count(pool.values.size()));
    for (auto v : pool.values) put32(out, static_cast<std::uint32_t>(v));
    put32(out, u32_count(pool.spans.size()));
    for (const auto& [s, l] : pool.spans) {
      put32(out, s);
      put32(out, l);
    }
  };
  put_pool(label_pool);
  put_pool(target_pool);
  put_pool(weight_id_pool);
  const double pools_ms = ms_since(t);
  t = Clock::now();
  put32(out, u32_count(rows.size()));
  for (const PackedRuntimeRow& r : rows) {
    put32(out, r.labels);
    put32(out, r.targets);
    put32(out, r.weights);
  }
  put32(out, u32_count(states.size()));
  for (const PackedRuntimeState& s : states) {
    put32(out, s.row);
    put32(out, s.final_weight);
  }
  if (profile) {
    std::fprintf(stderr,
                 "[kestrix/profile][packed_runtime_dwa_fast_wire_emit] token_ms=%.3f geometry_weight_ms=%.3f "
                 "pools_ms=%.3f rows_states_ms=%.3f total_ms=%.3f bytes=%zu\n",
                 token_ms, gw_ms, pools_ms, ms_since(t), ms_since(total), out.size());
  }
}

base::Result<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_fast_wire_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4 && bytes[0] == 'D' && bytes[1] == 'W' && bytes[2] == 'F' && bytes[3] >= '3' && bytes[3] <= '8') {
    // Read in place from a private copy, so the result outlives `bytes`.
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    const std::span<const std::uint8_t> section(*copy);
    return from_fast_wire_bytes_backed(section, std::move(copy), 0);
  }
  const bool profile = base::env_present("KESTRIX_PROFILE_DWA_RUNTIME");
  const auto total = Clock::now();
  if (bytes.size() < 4 || bytes[0] != 'D' || bytes[1] != 'W' || bytes[2] != 'F' || (bytes[3] != '1' && bytes[3] != '2')) {
    return base::err("invalid fast runtime DWA header");
  }
  const bool dwf2 = bytes[3] == '2';
  std::size_t pos = 4;
  KX_TRY(start, take_fixed_u32(bytes, pos));
  const auto scan_start = Clock::now();
  KX_TRY(num_chunks, take_fixed_u32(bytes, pos));
  ChunkScan scan;
  // A chunk takes at least its 4-byte length.
  scan.bodies.reserve(std::min<std::size_t>(num_chunks, (bytes.size() - pos) / 4));
  for (std::uint32_t k = 0; k < num_chunks; ++k) {
    KX_TRY(n, take_fixed_u32(bytes, pos));
    if (dwf2) {
      KX_TRY(sets, take_fixed_u32(bytes, pos));
      KX_TRY(ranges, take_fixed_u32(bytes, pos));
      scan.declared_sets.push_back(sets);
      scan.declared_ranges.push_back(ranges);
    }
    if (n > bytes.size() - pos) return base::err("truncated fast DWA token chunk");
    scan.bodies.push_back(bytes.subspan(pos, n));
    pos += n;
  }

  // Both halves run to their end; the token half's failure wins.
  const bool parallel = detail::current_pool_threads() >= 2;
  std::optional<Res<TokenHalf>> tokens;
  std::optional<Res<PoolHalf>> pools;
  if (parallel) {
    base::join([&] { tokens.emplace(token_half(scan, dwf2, true, profile)); },
               [&] { pools.emplace(pool_half(bytes, pos, start, profile)); });
  } else {
    tokens.emplace(token_half(scan, dwf2, false, profile));
    pools.emplace(pool_half(bytes, pos, start, profile));
  }
  if (!tokens->ok()) return base::err(std::move(*tokens).error());
  if (!pools->ok()) return base::err(std::move(*pools).error());
  TokenHalf& t = tokens->value();
  PoolHalf& p = pools->value();

  PackedRuntimeDwa out;
  out.start_state = start;
  if (dwf2) {
    out.flat_token_ranges = std::move(t.flat_ranges);
    out.flat_token_spans = std::move(t.flat_spans);
  } else {
    out.token_set_chunks = std::move(t.chunks);
    out.token_set_locations.reserve(t.sets);
    for (std::size_t c = 0; c < out.token_set_chunks.size(); ++c) {
      for (std::size_t j = 0; j < out.token_set_chunks[c].spans.size(); ++j) {
        out.token_set_locations.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(j)});
      }
    }
  }
  out.geometries = std::move(p.geometries);
  out.weights = std::move(p.weights);
  out.weight_token_ids = std::move(p.weight_token_ids);
  out.label_pool = std::move(p.label_pool);
  out.target_pool = std::move(p.target_pool);
  out.weight_id_pool = std::move(p.weight_id_pool);
  out.rows = std::move(p.rows);
  out.states = std::move(p.states);
  if (profile) {
    std::fprintf(stderr,
                 "[kestrix/profile][packed_runtime_dwa_fast_load] token_ms=%.3f other_ms=%.3f scan_inclusive_ms=%.3f "
                 "total_ms=%.3f bytes=%zu states=%zu token_sets=%zu token_ranges=%zu weights=%zu rows=%zu\n",
                 t.ms, p.ms, ms_since(scan_start), ms_since(total), bytes.size(), out.states.size(), t.sets, t.ranges,
                 out.weights.size(), out.rows.size());
  }
  return out;
}

}  // namespace kestrix::weighted_automata
