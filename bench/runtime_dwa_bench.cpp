// The run-time DWA's lookups, and the compile-side work that produces it:
// reconciling id maps and compacting families of the size a real vocabulary
// gives.
//
// The static mask engine reads one transition lookup per stack label and one
// token set per TSID it meets, so its per-mask budget rests on these lookups.
// Reported:
//   lookup/<form>      transition + token_set_for_tsid per second on each
//                      owned form (wide chunks, narrow, u16 flat, materialized)
//   build/<form>       building the form from its DWA
//   save/<form>, load/<form>
//                      writing the fast-wire section of each owned form (the
//                      narrowest that fits: DWF5 or DWF8 at these sizes) and
//                      loading it back (read in place; counter: bytes)
//   lookup_loaded/<k>  lookups on what a load gives: 0 the DWF2 flat u32
//                      pool, 1 a 20000-state automaton saved as DWF7 and
//                      read in place from the buffer, 2 the same automaton
//                      in its owned u16 form (the in-place reads' cost),
//                      3 the chunked automaton saved narrow (DWF5) and read
//                      in place
//   load_in_place      loading that DWF7 section (only offsets decoded)
//   reconcile          two families over different maps brought onto one
//                      (100k-token vocabulary, 20k raw lexer states);
//                      counters: the common map's classes and the bytes of
//                      the inputs and of the result
//   compact            fast compaction of a family; counters: token ranges
//                      and bytes before and after
// A family's bytes count its distinct weights' entries (TSID start, end and
// token-set id: 12 bytes each), its distinct token sets' ranges (8 bytes
// each) and its maps' original-to-internal arrays (4 bytes an id), the
// storage the saved form and the run-time build take their size from.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrix/artifact/compaction.h"
#include "kestrix/artifact/mapped_artifact.h"
#include "kestrix/artifact/reconcile.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/runtime_dwa.h"

namespace {

using namespace kestrix;
using weight::TokenSet;
using weight::U32RangeSet;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::PackedRuntimeDwa;

constexpr std::uint32_t kStates = 4000;
constexpr std::int32_t kLabels = 300;

enum Form { Chunks, Narrow, FlatU16, Materialized };

// A parser-DWA-like automaton: every state has ~12 labels out of 300 plus
// DEFAULT; weights over 64 TSIDs drawn from a pool of 400.
DWA make_dwa(Form form, std::uint32_t num_states = kStates) {
  std::mt19937 rng(7);
  const std::uint32_t vocab = form == Narrow ? 8000 : form == FlatU16 ? 60000 : 100000;
  std::vector<Weight> pool;
  for (int i = 0; i < 400; ++i) {
    std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
    for (std::uint32_t t = 0; t < 64; t += 1 + rng() % 6) {
      U32RangeSet s;
      for (int r = 0; r < 1 + static_cast<int>(rng() % 20); ++r) {
        const std::uint32_t a = rng() % (vocab - 50);
        s.insert(a, a + rng() % 6);
      }
      items.emplace_back(t, std::move(s));
    }
    pool.push_back(Weight::from_per_tsid_token_sets(items));
  }
  DWA d;
  d.states.resize(num_states);
  for (std::uint32_t s = 0; s < num_states; ++s) {
    for (int k = 0; k < 12; ++k) {
      const std::uint32_t target = form == Narrow && k == 0 ? 0x20000 + s : rng() % kStates;
      d.add_transition(s, static_cast<std::int32_t>(rng() % kLabels), target, pool[rng() % pool.size()]);
    }
    d.add_transition(s, weighted_automata::kRuntimeDefaultLabel, rng() % kStates, pool[rng() % pool.size()]);
    if (s % 7 == 0) d.set_final_weight(s, pool[rng() % pool.size()]);
  }
  if (form == Chunks) return d;
  return std::move(d).share_exact_transition_rows_owned();
}

const PackedRuntimeDwa& runtime(Form form) {
  static std::map<int, PackedRuntimeDwa> built;
  auto it = built.find(form);
  if (it == built.end()) it = built.emplace(form, PackedRuntimeDwa::from_dwa(make_dwa(form)).value()).first;
  return it->second;
}

void lookups(benchmark::State& state, const PackedRuntimeDwa& r) {
  std::mt19937 rng(3);
  std::vector<std::pair<std::uint32_t, std::int32_t>> queries(4096);
  for (auto& q : queries) q = {rng() % kStates, static_cast<std::int32_t>(rng() % kLabels)};
  std::size_t i = 0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    const auto& [s, label] = queries[i++ & 4095];
    auto t = r.transition(s, label);
    if (!t) t = r.transition(s, weighted_automata::kRuntimeDefaultLabel);
    if (t) {
      if (auto set = t->second.token_set_for_tsid(label & 63)) sink += set->word_spans();
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}

void BM_Lookup(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  const PackedRuntimeDwa& r = runtime(form);
  lookups(state, r);
  if (form == Narrow && !r.owned_narrow) state.SkipWithError("narrow form not chosen");
}
BENCHMARK(BM_Lookup)->Arg(Chunks)->Arg(Narrow)->Arg(FlatU16)->Arg(Materialized);

// Bytes of the flat pools (token sets held by handle count their ranges).
template <class V>
double bytes_of(const V& v) {
  return static_cast<double>(v.size() * sizeof(typename V::value_type));
}
double form_bytes(const PackedRuntimeDwa& r) {
  double b = bytes_of(r.weights) + bytes_of(r.weight_token_ids) + bytes_of(r.rows) + bytes_of(r.states) +
             bytes_of(r.label_pool.values) + bytes_of(r.target_pool.values) + bytes_of(r.weight_id_pool.values) +
             3 * bytes_of(r.label_pool.spans) + bytes_of(r.token_set_locations);
  for (const auto& g : r.geometries) b += bytes_of(g);
  for (const auto& c : r.token_set_chunks) b += bytes_of(c.ranges) + bytes_of(c.spans);
  if (r.flat_token_ranges_u16) b += bytes_of(*r.flat_token_ranges_u16) + bytes_of(*r.flat_token_spans);
  if (r.materialized_token_sets) {
    for (const auto& s : *r.materialized_token_sets) b += static_cast<double>(s.num_ranges() * 8);
  }
  if (r.owned_narrow) {
    const auto& n = *r.owned_narrow;
    // The narrow form is what lookups read; the wide pools it keeps beside it
    // are counted too, since they stay in memory.
    b += bytes_of(n.token_ranges) + bytes_of(n.token_spans) + bytes_of(n.token_range_overflow_starts) +
         bytes_of(n.token_range_overflows) + bytes_of(n.transitions) + bytes_of(n.spans) + bytes_of(n.states) +
         bytes_of(n.weights) + bytes_of(n.weight_token_ids);
  }
  return b;
}

void BM_Build(benchmark::State& state) {
  const DWA d = make_dwa(static_cast<Form>(state.range(0)));
  for (auto _ : state) {
    auto r = PackedRuntimeDwa::from_dwa(d);
    benchmark::DoNotOptimize(r);
    state.counters["bytes"] = form_bytes(r.value());
  }
}
BENCHMARK(BM_Build)->Arg(Chunks)->Arg(Narrow)->Arg(FlatU16)->Arg(Materialized)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  const PackedRuntimeDwa& r = runtime(static_cast<Form>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = r.fast_wire_bytes();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Save)->Arg(Chunks)->Arg(Narrow)->Arg(FlatU16)->Arg(Materialized)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const auto bytes = runtime(static_cast<Form>(state.range(0))).fast_wire_bytes();
  for (auto _ : state) {
    auto r = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Load)->Arg(Chunks)->Arg(Narrow)->Arg(FlatU16)->Arg(Materialized)->Unit(benchmark::kMillisecond);

// A 20000-state automaton over the u16 flat pool, saved as DWF7.
const std::vector<std::uint8_t>& in_place_section() {
  static const std::vector<std::uint8_t> bytes =
      PackedRuntimeDwa::from_dwa(make_dwa(FlatU16, 20000)).value().fast_wire_bytes();
  return bytes;
}

void BM_LookupLoaded(benchmark::State& state) {
  static const PackedRuntimeDwa flat = [] {
    std::vector<std::uint8_t> bytes;
    runtime(Chunks).append_wide_fast_wire_bytes(bytes);
    return PackedRuntimeDwa::from_fast_wire_bytes(bytes).value();
  }();
  static const PackedRuntimeDwa narrow =
      PackedRuntimeDwa::from_fast_wire_bytes(runtime(Chunks).fast_wire_bytes()).value();
  static const PackedRuntimeDwa in_place = PackedRuntimeDwa::from_fast_wire_bytes(in_place_section()).value();
  static const PackedRuntimeDwa owned = PackedRuntimeDwa::from_dwa(make_dwa(FlatU16, 20000)).value();
  const PackedRuntimeDwa* forms[] = {&flat, &in_place, &owned, &narrow};
  const PackedRuntimeDwa& r = *forms[state.range(0)];
  lookups(state, r);
  if (state.range(0) == 1 && !r.backed) state.SkipWithError("DWF7 not read in place");
}
BENCHMARK(BM_LookupLoaded)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_LoadInPlace(benchmark::State& state) {
  const auto& bytes = in_place_section();
  for (auto _ : state) {
    auto r = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LoadInPlace)->Unit(benchmark::kMillisecond);

// A family over its own maps: 20k raw states in ~2k TSIDs, 100k tokens in
// ~6k internal tokens, 1000 weights.
artifact::MappedArtifact<std::map<std::uint32_t, Weight>> family(std::uint32_t seed) {
  std::mt19937 rng(seed);
  artifact::MappedArtifact<std::map<std::uint32_t, Weight>> f;
  std::vector<std::uint32_t> states(20000);
  for (std::uint32_t s = 0; s < states.size(); ++s) states[s] = s / 10;
  std::shuffle(states.begin(), states.end(), rng);
  f.id_map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(states, 2000);
  std::vector<std::uint32_t> tokens(100000);
  for (std::uint32_t k = 0; k < tokens.size(); ++k) tokens[k] = (k / 16 + rng() % 2) % 6250;
  f.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(tokens, 6250);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
    for (std::uint32_t t = rng() % 50; t < 2000; t += 1 + rng() % 200) {
      U32RangeSet s;
      const std::uint32_t a = rng() % 6000;
      s.insert(a, a + rng() % 200);
      items.emplace_back(t, std::move(s));
    }
    f.artifact.emplace(i, Weight::from_per_tsid_token_sets(items));
  }
  return f;
}

template <class F>
double family_bytes(const F& f) {
  std::vector<const Weight*> refs;
  artifact::append_weight_refs(f.artifact, refs);
  const auto [entries, ranges] = artifact::count_unique_storage_for_weight_refs(refs);
  const std::size_t ids =
      f.id_map.tokenizer_states.original_to_internal.size() + f.id_map.vocab_tokens.original_to_internal.size();
  return 12.0 * static_cast<double>(entries) + 8.0 * static_cast<double>(ranges) + 4.0 * static_cast<double>(ids);
}

void BM_Reconcile(benchmark::State& state) {
  const auto a = family(1);
  const auto b = family(2);
  for (auto _ : state) {
    auto p = artifact::pair_forced_common(a, b);
    state.counters["common_tsids"] = static_cast<double>(p.id_map.tokenizer_states.num_classes());
    state.counters["common_tokens"] = static_cast<double>(p.id_map.num_internal_tokens());
  }
  state.counters["bytes_before"] = family_bytes(a) + family_bytes(b);
  state.counters["bytes_after"] = family_bytes(artifact::pair_forced_common(a, b));
}
BENCHMARK(BM_Reconcile)->Unit(benchmark::kMillisecond);

void BM_Compact(benchmark::State& state) {
  const auto a = family(1);
  for (auto _ : state) {
    auto f = a;
    auto report = artifact::compact_dimensions_fast_with_stats(f);
    if (report.stats) {
      state.counters["token_ranges_before"] = static_cast<double>(report.stats->token_ranges_before);
      state.counters["token_ranges_after"] = static_cast<double>(report.stats->token_ranges_after);
      state.counters["tokens_after"] = static_cast<double>(report.stats->tokens_after);
      state.counters["tsids_after"] = static_cast<double>(report.stats->tsids_after);
    }
  }
  auto f = a;
  artifact::compact_dimensions_fast_with_stats(f);
  state.counters["bytes_before"] = family_bytes(a);
  state.counters["bytes_after"] = family_bytes(f);
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);

// The same family merged only (no layout): the baseline the sketch order is
// measured against.
void BM_CompactMergeOnly(benchmark::State& state) {
  const auto a = family(1);
  for (auto _ : state) {
    auto f = a;
    auto report = artifact::compact_dimensions_merge_only_fast_with_stats(f);
    if (report.stats) {
      state.counters["token_ranges_before"] = static_cast<double>(report.stats->token_ranges_before);
      state.counters["token_ranges_after"] = static_cast<double>(report.stats->token_ranges_after);
    }
  }
}
BENCHMARK(BM_CompactMergeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
