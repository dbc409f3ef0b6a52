#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {
namespace {

BitSet bits(std::uint64_t len, std::vector<std::uint32_t> ids) { return BitSet::from_sparse_u32(len, ids); }

// A DFA over `groups` groups from rows and finalizer lists.
DFA make(std::size_t groups, const std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>& rows,
         const std::vector<std::vector<std::uint32_t>>& fins) {
  DFA d(rows.size());
  d.ensure_group_capacity(groups);
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    for (auto [b, t] : rows[s]) d.add_transition(s, b, t);
    d.overwrite_state_metadata(s, bits(groups, fins[s]), BitSet(groups));
  }
  return d;
}

std::vector<std::uint64_t> futures_of(const DFA& d, std::uint32_t s) {
  return d.state(s).possible_future_group_ids.to_vec();
}

TEST(DfaModel, EmptyDfaHasNoDerivedValues) {
  DFA d(0);
  EXPECT_EQ(d.num_groups(), 0u);
  EXPECT_FALSE(d.min_match_byte_len().has_value());
  EXPECT_EQ(d.transition_count(), 0u);
  EXPECT_FALSE(d.has_epsilon_transitions());
}

TEST(DfaModel, MutatorsFollowTheirRules) {
  DFA d(1);
  d.ensure_group_capacity(3);
  const std::uint32_t s = d.add_state();
  EXPECT_EQ(d.state(s).finalizers.len(), 3u);
  d.add_transition(0, 'a', 1);
  d.add_transition(0, 'a', 0);
  ASSERT_EQ(d.state(0).transitions.size(), 1u);
  EXPECT_EQ(d.step(0, 'a'), 0u);
  EXPECT_FALSE(d.step(7, 'a').has_value());
  d.add_epsilon_transition(0, 1);
  d.add_epsilon_transition(0, 1);
  EXPECT_EQ(d.state(0).epsilon_targets.size(), 1u);
  (void)d.derived_stats();
  (void)d.structural_hash();
  d.add_epsilon_transition(9, 1);
  EXPECT_FALSE(d.stats_cached());
  EXPECT_FALSE(d.hash_cached());

  d.overwrite_state_metadata(1, bits(3, {2}), BitSet(3));
  d.ensure_group_capacity(5);
  EXPECT_EQ(d.state(1).finalizers, bits(5, {2}));
  EXPECT_EQ(d.num_groups(), 5u);
  EXPECT_EQ(d.clear_finalizers_for_state(1), bits(5, {2}));
  EXPECT_EQ(d.state(1).finalizers, BitSet(5));
  EXPECT_THROW(d.clone_state(9), base::Stop);
}

TEST(DfaModel, CellsFollowWhatTheyDependOn) {
  DFA d = make(1, {{{'a', 1}}, {}}, {{}, {0}});
  EXPECT_EQ(d.min_match_byte_len(), 1u);
  (void)d.derived_stats();
  d.set_possible_future_group_ids(0, bits(1, {0}));
  EXPECT_TRUE(d.min_len_cached());
  EXPECT_TRUE(d.stats_cached());
  d.overwrite_state_metadata(0, bits(1, {}), bits(1, {0}));
  EXPECT_TRUE(d.stats_cached());
  EXPECT_FALSE(d.min_len_cached());
  // Filled cells take no part in equality or hashing.
  DFA e = d;
  (void)d.structural_hash();
  EXPECT_EQ(d, e);
  EXPECT_EQ(d.structural_hash(), e.structural_hash());
  DFA f = make(1, {{{'b', 1}}, {}}, {{}, {0}});
  EXPECT_NE(f.structural_hash(), make(1, {{{'a', 1}}, {}}, {{}, {0}}).structural_hash());
}

TEST(DfaWire, ByteExactForms) {
  DFA empty(0);
  EXPECT_EQ(empty.to_record_bytes()->size(), 16u);

  DFA one(1);
  one.add_transition(0, 97, 1);
  one.overwrite_state_metadata(0, BitSet(2), BitSet(2));
  base::RecordWriter w;
  ASSERT_TRUE(one.write_record(w).ok());
  // 8 (count) + one state of 61 bytes + 8 (group count).
  EXPECT_EQ(w.size(), 8u + 61u + 8u);
  EXPECT_EQ(one.record_size().value(), w.size());
}

TEST(DfaWire, EpsilonEdgesTravelAsMetadataStates) {
  DFA d(2);
  d.add_epsilon_transition(0, 1);
  auto bytes = d.to_record_bytes().value();
  base::RecordReader r(bytes);
  EXPECT_EQ(r.u64(), 4u);  // two real states, one metadata state, the trailer
  EXPECT_EQ(d.record_size().value(), bytes.size());
  // State records: real (40), real (40), metadata (40 + 4 pairs), trailer (40 + 4 pairs).
  std::vector<std::uint8_t> metadata(bytes.begin() + 8 + 80, bytes.begin() + 8 + 80 + 8 + 20);
  const std::vector<std::uint8_t> expected = {4, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0x45, 0x53, 0x50, 0x45,
                                              2, 0, 0, 0, 0, 3, 1, 0, 0, 0};
  EXPECT_EQ(metadata, expected);
  auto back = DFA::from_record_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), d);
}

TEST(DfaWire, ManyEpsilonTargetsSplitIntoChunks) {
  DFA d(300);
  for (std::uint32_t t = 1; t <= 254; ++t) d.add_epsilon_transition(0, t);
  auto bytes = d.to_record_bytes().value();
  base::RecordReader r(bytes);
  EXPECT_EQ(r.u64(), 300u + 2u + 1u);
  EXPECT_EQ(d.record_size().value(), bytes.size());
  // The trailer is the last state record before the group count: four pairs,
  // the last one (3, m = 2).
  const std::size_t trailer_pairs_end = bytes.size() - 8 - 16 - 16;
  EXPECT_EQ(bytes[trailer_pairs_end - 5], 3);
  EXPECT_EQ(bytes[trailer_pairs_end - 4], 2);
  auto back = DFA::from_record_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), d);
}

TEST(DfaWire, DeadTargetCannotBeWritten) {
  DFA d(1);
  d.add_transition(0, 1, kDeadTarget);
  EXPECT_EQ(d.to_record_bytes().error(), "lexer DFA contains the reserved dead transition target");
  EXPECT_FALSE(d.record_size().ok());
}

// Builds raw wire bytes: each state as (pairs, finalizer len), groups none.
std::vector<std::uint8_t> wire(const std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>& states,
                               std::uint64_t set_len = 0, std::uint64_t first_word = 0) {
  base::RecordWriter w;
  w.u64(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    w.u64(states[i].size());
    for (auto [b, t] : states[i]) {
      w.u8(b);
      w.u32(t);
    }
    for (int k = 0; k < 2; ++k) {
      const bool real = set_len > 0 && i == 0;
      w.u64(real ? 1 : 0);
      if (real) w.u64(first_word);
      w.u64(real ? set_len : 0);
    }
  }
  w.u64(0);
  return std::move(w).take();
}

constexpr std::uint32_t kM = 0x45505345u;
constexpr std::uint32_t kT = 0x45505354u;

TEST(DfaWire, MalformedMetadataIsRefused) {
  using P = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  const P real{};
  const P trailer{{0, kDeadTarget}, {1, kT}, {2, 2}, {3, 1}};
  struct Case {
    std::vector<P> states;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}}, P{{0, kDeadTarget}, {1, kT}, {2, 2}, {3, 1}, {4, 0}}},
       "malformed lexer epsilon metadata trailer"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}}, P{{0, kDeadTarget}, {1, kT}, {3, 2}, {4, 1}}},
       "lexer epsilon metadata trailer omitted real-state count"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}}, P{{0, kDeadTarget}, {1, kT}, {2, 2}, {4, 1}}},
       "lexer epsilon metadata trailer omitted metadata-state count"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}}, P{{0, kDeadTarget}, {1, kT}, {2, 1}, {3, 1}}},
       "lexer epsilon metadata counts do not match serialized state count"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}}, trailer}, "malformed lexer epsilon metadata state"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {3, 0}, {4, 1}}, trailer}, "lexer epsilon metadata omitted source state"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 2}, {3, 1}}, trailer},
       "lexer epsilon metadata source is out of range"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}, {5, 0}}, trailer},
       "lexer epsilon metadata target slots are not contiguous"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 2}}, trailer},
       "lexer epsilon metadata target is out of range"},
      {{real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}, {4, 1}}, trailer},
       "lexer epsilon metadata contains a duplicate edge"},
      {{P{{7, 2}}}, "lexer DFA transition target 2 of state 0 is out of range for 1 states"},
  };
  for (const Case& c : cases) {
    auto r = DFA::from_record_bytes(wire(c.states));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  // Duplicates across two chunks of one source are refused too.
  auto across = DFA::from_record_bytes(wire({real, real, P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}},
                                             P{{0, kDeadTarget}, {1, kM}, {2, 0}, {3, 1}},
                                             P{{0, kDeadTarget}, {1, kT}, {2, 2}, {3, 2}}}));
  EXPECT_NE(across.error().find("lexer epsilon metadata contains a duplicate edge"), std::string::npos);
  // Markers before a last ordinary state are just states: no epsilon edges.
  auto plain = DFA::from_record_bytes(wire({P{{0, 1}}, P{{0, 0}}}));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(plain->has_epsilon_transitions());
  // Group sets must be as long as the group table.
  auto bad_len = DFA::from_record_bytes(wire({real}, 3, 1));
  EXPECT_NE(bad_len.error().find("group sets of length 3"), std::string::npos) << bad_len.error();
  // Truncated input fails in the reader.
  auto bytes = wire({P{{0, 0}}});
  bytes.pop_back();
  EXPECT_FALSE(DFA::from_record_bytes(bytes).ok());
}

TEST(DfaWire, JsonKeepsFullByteSets) {
  const std::string text =
      R"({"states": [{"transitions": {"entries": [[97, 0]]}, "finalizers": {"words": [1], "len": 1},)"
      R"( "possible_future_group_ids": {"words": [1], "len": 1}}],)"
      R"( "group_id_to_u8set": [{"lo": 0, "hi": 340282366920938463463374607431768211455}]})";
  auto d = DFA::from_json_text(text);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->group_id_to_u8set()[0], U8Set::from_range(128, 255));
  EXPECT_EQ(d->step(0, 97), 0u);
  auto bad = DFA::from_json_text(R"({"states": [{"transitions": {"entries": [[97, 4]]}, "finalizers": {"words": [], "len": 0},)"
                                 R"( "possible_future_group_ids": {"words": [], "len": 0}}], "group_id_to_u8set": []})");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(DFA::from_json_text(R"({"states": []})").error(), "missing field `group_id_to_u8set`");
}

TEST(DfaFutures, StrategiesGiveTheDefinedSets) {
  DFA a = make(1, {{{'a', 1}}, {}}, {{}, {0}});
  a.recompute_possible_futures();
  EXPECT_EQ(futures_of(a, 0), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(futures_of(a, 1).empty());

  DFA self = make(2, {{{'a', 0}}, {}}, {{0}, {}});
  self.recompute_possible_futures();
  EXPECT_EQ(futures_of(self, 0), std::vector<std::uint64_t>{0});

  DFA chain = make(2, {{{'a', 1}}, {{'b', 2}}, {}}, {{}, {0}, {1}});
  chain.recompute_possible_futures();
  EXPECT_EQ(futures_of(chain, 0), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(futures_of(chain, 1), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(futures_of(chain, 2).empty());

  DFA cycle = make(2, {{{'x', 1}}, {{'a', 2}}, {{'b', 1}}}, {{}, {}, {1}});
  cycle.recompute_possible_futures();
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(futures_of(cycle, s), std::vector<std::uint64_t>{1});

  DFA eps = make(1, {{}, {{'a', 2}}, {}, {}}, {{}, {}, {0}, {0}});
  eps.add_epsilon_transition(0, 1);
  eps.add_epsilon_transition(3, 2);
  eps.recompute_possible_futures();
  EXPECT_EQ(futures_of(eps, 0), std::vector<std::uint64_t>{0});
  EXPECT_EQ(futures_of(eps, 1), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(futures_of(eps, 3).empty());

  DFA none(0);
  none.recompute_possible_futures();
  EXPECT_EQ(none, DFA(0));
}

TEST(DfaFutures, ShortestMatch) {
  EXPECT_EQ(make(1, {{}}, {{0}}).min_match_byte_len(), 0u);
  DFA eps = make(1, {{}, {}}, {{}, {0}});
  eps.add_epsilon_transition(0, 1);
  EXPECT_EQ(eps.min_match_byte_len(), 0u);
  EXPECT_EQ(make(1, {{{'a', 1}, {'c', 2}}, {{'b', 2}}, {}}, {{}, {}, {0}}).min_match_byte_len(), 1u);
  EXPECT_FALSE(make(1, {{}, {}}, {{}, {0}}).min_match_byte_len().has_value());
}

TEST(DfaEpsilon, Closures) {
  DFA plain(6);
  EXPECT_TRUE(plain.epsilon_closure({}).empty());
  const std::vector<std::uint32_t> in{5, 2, 5};
  EXPECT_EQ(plain.epsilon_closure(in), (StateList{2, 5}));
  const std::vector<std::uint32_t> missing{7};
  EXPECT_TRUE(DFA(3).epsilon_closure(missing).empty());

  DFA chain(4);
  chain.add_epsilon_transition(0, 1);
  chain.add_epsilon_transition(1, 2);
  chain.add_epsilon_transition(0, 3);
  const std::uint32_t zero = 0;
  EXPECT_EQ(chain.epsilon_closure({&zero, 1}), (StateList{0, 1, 2, 3}));
  auto table = chain.all_singleton_epsilon_closures();
  EXPECT_FALSE(table.is_dense());
  auto l0 = table.index(0), l1 = table.index(1);
  EXPECT_EQ(std::vector<std::uint32_t>(l0.begin(), l0.end()), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(l1.begin(), l1.end()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(table.get(4).has_value());
  EXPECT_THROW(table.index(4), base::Stop);

  DFA one(7);
  one.add_epsilon_transition(4, 6);
  one.add_epsilon_transition(4, 2);
  auto sparse = one.all_singleton_epsilon_closures();
  auto l4 = sparse.index(4), l6 = sparse.index(6);
  EXPECT_EQ(std::vector<std::uint32_t>(l4.begin(), l4.end()), (std::vector<std::uint32_t>{2, 4, 6}));
  EXPECT_EQ(std::vector<std::uint32_t>(l6.begin(), l6.end()), std::vector<std::uint32_t>{6});

  DFA cyc(3);
  cyc.add_epsilon_transition(0, 1);
  cyc.add_epsilon_transition(1, 0);
  cyc.add_epsilon_transition(2, 0);
  auto dense = cyc.all_singleton_epsilon_closures();
  EXPECT_TRUE(dense.is_dense());
  for (std::uint32_t s = 0; s < 3; ++s) {
    auto got = dense.index(s);
    auto want = cyc.epsilon_closure({&s, 1});
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), std::vector<std::uint32_t>(want.begin(), want.end()));
  }
  EXPECT_FALSE(dense.get(3).has_value());
}

TEST(DfaEpsilon, StepAll) {
  DFA d(4);
  d.add_transition(0, 'x', 1);
  d.add_transition(3, 'x', 1);
  d.add_epsilon_transition(1, 2);
  const std::uint32_t zero = 0;
  EXPECT_TRUE(d.step_all({&zero, 1}, 'y').empty());
  EXPECT_EQ(d.step_all({&zero, 1}, 'x'), (StateList{1, 2}));
  const std::vector<std::uint32_t> both{0, 3};
  EXPECT_EQ(d.step_all(both, 'x'), (StateList{1, 2}));
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

// Every truncation and every single-byte change of a valid record either
// reads back or fails cleanly; the sanitizer build checks that nothing reads
// out of bounds on the way.
TEST(DfaWire, DamagedRecordsFailCleanly) {
  DFA d(3);
  d.ensure_group_capacity(2);
  d.add_transition(0, 'a', 1);
  d.add_transition(1, 'b', 2);
  d.add_epsilon_transition(0, 2);
  d.add_epsilon_transition(2, 1);
  const auto bytes = d.to_record_bytes().value();
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(DFA::from_record_bytes(std::span(bytes).first(cut)).ok()) << cut;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t delta : {1, 0x80, 0xFF}) {
      auto damaged = bytes;
      damaged[i] = static_cast<std::uint8_t>(damaged[i] + delta);
      auto r = DFA::from_record_bytes(damaged);
      if (!r.ok()) continue;
      // Whatever loads satisfies the invariants the library relies on.
      for (const DFAState& st : r->states()) {
        for (const auto& [b, t] : st.transitions) EXPECT_LT(t, r->num_states());
        for (std::uint32_t t : st.epsilon_targets) EXPECT_LT(t, r->num_states());
        EXPECT_EQ(st.finalizers.len(), r->num_groups());
      }
      r->recompute_possible_futures();
      (void)r->min_match_byte_len();
    }
  }
}

}  // namespace
}  // namespace kestrix::lexer
