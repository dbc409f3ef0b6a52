#include "kestrix/artifact/mapped_artifact.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::artifact {
namespace {

constexpr std::uint32_t X = kUnmapped;
using Ids = std::vector<std::uint32_t>;
using weight::U32RangeSet;

Weight tagged(std::uint32_t tag) { return Weight::from_uniform({tag, tag}, U32RangeSet{{0, 0}}); }

std::vector<std::uint32_t> tags(const std::vector<const Weight*>& refs) {
  std::vector<std::uint32_t> out;
  for (const Weight* w : refs) out.push_back(w->entries()[0].start);
  return out;
}

TEST(WeightRefs, FixedOrderPerArtifact) {
  DWA d = DWA::with_start_state();
  d.add_state();
  d.add_transition(0, 5, 1, tagged(5));
  d.add_transition(0, 0, 1, tagged(0));
  d.add_transition(0, static_cast<std::int32_t>(0x80000003u), 1, tagged(3));  // a push label
  d.set_final_weight(0, tagged(9));
  d.set_final_weight(1, tagged(10));
  EXPECT_EQ(tags(weight_refs(d)), (Ids{9, 3, 0, 5, 10}));

  NWA n;
  n.add_state();
  n.set_final_weight(0, tagged(9));
  n.add_transition(0, 2, 7, tagged(27));
  n.add_transition(0, 2, 4, tagged(24));
  n.add_transition(0, 1, 3, tagged(13));
  n.add_epsilon(0, 0, tagged(99));
  EXPECT_EQ(tags(weight_refs(n)), (Ids{9, 13, 27, 24, 99}));

  std::map<std::int32_t, Weight> m = {{2, tagged(2)}, {-1, tagged(1)}};
  std::pair<std::vector<TerminalAutomaton>, std::map<std::int32_t, Weight>> pair{{}, m};
  pair.first.push_back(TerminalAutomaton::nwa(n));
  pair.first.push_back(TerminalAutomaton::dwa(d));
  EXPECT_EQ(tags(weight_refs(pair)), (Ids{9, 13, 27, 24, 99, 9, 3, 0, 5, 10, 1, 2}));
  // Both lists name the same slots.
  auto mut = weight_refs_mut(pair);
  auto ro = weight_refs(pair);
  ASSERT_EQ(mut.size(), ro.size());
  for (std::size_t i = 0; i < ro.size(); ++i) EXPECT_EQ(static_cast<const Weight*>(mut[i]), ro[i]);
  EXPECT_TRUE(weight_refs(DWA()).empty());
  EXPECT_TRUE(weight_refs(std::map<std::uint32_t, Weight>()).empty());
}

TEST(WeightRefs, RewritingASharedRowLeavesTheOtherAutomaton) {
  DWA d = DWA::with_start_state();
  d.add_state();
  d.add_transition(0, 1, 1, tagged(1));
  d.add_transition(1, 1, 1, tagged(1));
  DWA shared = std::move(d).share_exact_transition_rows_owned();
  DWA other = shared;
  for (Weight* w : weight_refs_mut(shared)) *w = tagged(7);
  EXPECT_EQ(tags(weight_refs(other)), (Ids{1, 1}));
  EXPECT_EQ(tags(weight_refs(shared)), (Ids{7, 7}));
}

InternalIdMap states_and_tokens(Ids states, Ids tokens) {
  auto mk = [](Ids o2i) {
    std::uint32_t n = 0;
    for (std::uint32_t c : o2i) {
      if (c != X) n = std::max(n, c + 1);
    }
    return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), n);
  };
  InternalIdMap m;
  m.tokenizer_states = mk(std::move(states));
  m.vocab_tokens = mk(std::move(tokens));
  return m;
}

std::set<std::pair<std::uint32_t, std::uint32_t>> denote(const Weight& w, InternalIdMap map) {
  map.materialize_deferred_vocab_singletons();
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto& states = map.tokenizer_states.internal_to_originals;
  const auto& tokens = map.vocab_tokens.internal_to_originals;
  for (const weight::WeightEntry& e : w.entries()) {
    for (std::uint64_t t = e.start; t <= e.end && t < states.size(); ++t) {
      for (const ds::U32Range& r : e.value.ranges()) {
        for (std::uint64_t k = r.start; k <= r.end && k < tokens.size(); ++k) {
          for (std::uint32_t s : states[t]) {
            for (std::uint32_t o : tokens[k]) out.emplace(s, o);
          }
        }
      }
    }
  }
  return out;
}

using Meaning = std::vector<std::set<std::pair<std::uint32_t, std::uint32_t>>>;

template <class T>
Meaning meaning(const T& artifact, const InternalIdMap& map) {
  Meaning out;
  for (const Weight* w : weight_refs(artifact)) out.push_back(denote(*w, map));
  return out;
}

std::vector<MappedArtifact<DWA>> three_dwas() {
  const std::vector<InternalIdMap> maps = {
      states_and_tokens({0, 0, 1, 1}, {0, 1, 1, 2}),
      states_and_tokens({0, 1, 1, X}, {0, 0, 1, 1, 1}),
      states_and_tokens({0, 0, 0, 1, 2}, {0, 1, 2}),
  };
  std::vector<MappedArtifact<DWA>> out;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    DWA d = DWA::with_start_state();
    d.add_state();
    d.add_transition(0, 1, 1, Weight::from_uniform({0, 1}, U32RangeSet{{0, 1}}));
    d.add_transition(1, 2, 0, Weight::from_uniform({1, 1}, U32RangeSet{{1, 1}}));
    d.set_final_weight(1, Weight::all());
    out.push_back({std::move(d), maps[i]});
  }
  out[1].id_map.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{4, 0});
  return out;
}

TEST(MappedArtifact, ReconcileVecKeepsEveryMeaning) {
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve);
    std::vector<MappedArtifact<DWA>> items = three_dwas();
    std::vector<Meaning> want;
    for (const auto& item : items) want.push_back(meaning(item.artifact, item.id_map));
    auto out = preserve ? reconcile_vec_preserving_unmapped_tokenizer(std::move(items)) : reconcile_vec(std::move(items));
    ASSERT_EQ(out.artifact.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // The full weight is symbolic: the general rewrite turns it into the
      // image of the local domain, so only the other slots are compared.
      Meaning got = meaning(out.artifact[i], out.id_map);
      got.erase(got.begin() + 1);
      Meaning w = want[i];
      w.erase(w.begin() + 1);
      EXPECT_EQ(got, w) << i;
    }
  }
}

TEST(MappedArtifact, SingleItemsAndEqualMapsRewriteNothing) {
  std::vector<MappedArtifact<DWA>> one = three_dwas();
  one.resize(1);
  const InternalIdMap map = one[0].id_map;
  const auto before = weight_refs(one[0].artifact);
  std::vector<const void*> ids;
  for (const Weight* w : before) ids.push_back(reinterpret_cast<const void*>(w->ptr_key()));
  auto out = reconcile_vec(std::move(one));
  EXPECT_EQ(out.id_map, map);
  auto after = weight_refs(out.artifact);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(reinterpret_cast<const void*>(after[i]->ptr_key()), ids[i]);

  std::string message;
  try {
    (void)reconcile_vec(std::vector<MappedArtifact<DWA>>{});
  } catch (const base::InternalInvariantViolation& v) {
    message = v.message();
  }
  EXPECT_EQ(message, "MappedArtifact::reconcile_vec called with empty inputs");

  auto items = three_dwas();
  MappedArtifact<DWA> a = items[0];
  MappedArtifact<DWA> b = items[0];
  b.id_map.vocab_tokens.representative_original_ids.assign(b.id_map.vocab_tokens.num_classes(), 0);
  auto p = pair_forced_common(std::move(a), std::move(b));
  EXPECT_EQ(p.id_map, items[0].id_map);
}

TEST(MappedArtifact, PairsAndRemapIntoExistingCommon) {
  auto items = three_dwas();
  for (bool forced : {true, false}) {
    SCOPED_TRACE(forced);
    MappedArtifact<DWA> a = items[0];
    MappedArtifact<DWA> c = items[2];
    const Meaning wa = meaning(a.artifact, a.id_map);
    const Meaning wc = meaning(c.artifact, c.id_map);
    auto p = forced ? pair_forced_common(std::move(a), std::move(c)) : pair_into_common(std::move(a), std::move(c));
    Meaning ga = meaning(p.artifact.first, p.id_map);
    Meaning gc = meaning(p.artifact.second, p.id_map);
    ga.erase(ga.begin() + 1);
    gc.erase(gc.begin() + 1);
    Meaning xa = wa;
    Meaning xc = wc;
    xa.erase(xa.begin() + 1);
    xc.erase(xc.begin() + 1);
    EXPECT_EQ(ga, xa);
    EXPECT_EQ(gc, xc);
    auto back = split_vec(MappedArtifact<std::vector<DWA>>{{p.artifact.first, p.artifact.second}, p.id_map});
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].id_map, p.id_map);
    // Onto a finer map that already exists.
    MappedArtifact<DWA> again = items[0];
    const Meaning w0 = meaning(again.artifact, again.id_map);
    auto moved = remap_into_existing_common(std::move(again), p.id_map);
    EXPECT_EQ(moved.id_map, p.id_map);
    Meaning g0 = meaning(moved.artifact, moved.id_map);
    g0.erase(g0.begin() + 1);
    Meaning x0 = w0;
    x0.erase(x0.begin() + 1);
    EXPECT_EQ(g0, x0);
  }
}

}  // namespace
}  // namespace kestrix::artifact
