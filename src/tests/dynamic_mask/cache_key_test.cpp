#include "runtime/dynamic_mask/cache_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/glr/ds/leveled_gss/acc_map.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "tests/dynamic_mask/front_fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;

TerminalsDisallowed acc_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  TerminalsDisallowed a;
  for (auto [s, t] : pairs) a = a.with_insert(s, t);
  return a;
}

Gss stack(std::vector<std::uint32_t> bottom_first, TerminalsDisallowed acc = {}) {
  return lg::from_single_stack<TerminalsDisallowed>(std::move(bottom_first), std::move(acc));
}

ConstraintState with_map(const std::shared_ptr<Constraint>& c, ParserStateMap::Entries entries) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  s.parser_states = ParserStateMap::from_sorted_entries(std::move(entries));
  return s;
}

DynamicMaskLookupQuery key_of(const ConstraintState& s) {
  auto q = dynamic_mask_lookup_query_for_vocab(s, *dynamic_mask_vocab_for_runtime(s.constraint()));
  EXPECT_TRUE(q.has_value());
  return q ? std::move(*q) : DynamicMaskLookupQuery{};
}

TEST(DynamicMaskCacheKey, EmptyMapHasNoEntriesAndHashZero) {
  const auto c = testing::json_constraint();
  const auto q = key_of(with_map(c, {}));
  EXPECT_EQ(q.first, 0u);
  EXPECT_TRUE(q.second.entries.empty());
  EXPECT_TRUE(q.second.matches_state(OwnedStateKey{}));
}

// Different texts that leave equal maps (same lexer states, same stacks)
// share one key; the owned copy of one matches the other.
TEST(DynamicMaskCacheKey, EqualMapsGiveEqualKeys) {
  const auto c = testing::json_constraint();
  const auto a = key_of(testing::state_after(c, "{\"ab\":"));
  const auto b = key_of(testing::state_after(c, "{\"a\":"));
  EXPECT_EQ(a.first, b.first);
  EXPECT_TRUE(a.second.matches_state(b.second.to_owned_state_key()));
  EXPECT_TRUE(b.second.matches_state(a.second.to_owned_state_key()));
}

TEST(DynamicMaskCacheKey, StackOrderDoesNotChangeTheKey) {
  const auto c = testing::json_constraint();
  const Gss x = stack({0, 2}, acc_of({{4, 7}}));
  const Gss y = stack({0, 5, 9});
  const Gss z = stack({0, 2, 6});
  const auto a = key_of(with_map(c, {{0, lg::merge(lg::merge(x, y), z)}}));
  const auto b = key_of(with_map(c, {{0, lg::merge(z, lg::merge(y, x))}}));
  EXPECT_EQ(a.first, b.first);
  EXPECT_TRUE(a.second.matches_state(b.second.to_owned_state_key()));
  EXPECT_EQ(a.second.paths.size(), 3u);
}

// Every component of the key matters: the lexer state, the stack values, the
// disallowed pairs, the number of stacks, the number of entries.
TEST(DynamicMaskCacheKey, KeyDiffersWhenAnyComponentDiffers) {
  const auto c = testing::json_constraint();
  const ParserStateMap::Entries base = {{0, stack({0, 2}, acc_of({{4, 7}}))}};
  const auto base_key = key_of(with_map(c, base));
  const OwnedStateKey base_owned = base_key.second.to_owned_state_key();
  struct Case {
    const char* what;
    ParserStateMap::Entries entries;
  };
  const std::vector<Case> cases = {
      {"lexer state", {{1, stack({0, 2}, acc_of({{4, 7}}))}}},
      {"stack value", {{0, stack({0, 3}, acc_of({{4, 7}}))}}},
      {"stack length", {{0, stack({0, 2, 2}, acc_of({{4, 7}}))}}},
      {"disallowed state", {{0, stack({0, 2}, acc_of({{5, 7}}))}}},
      {"disallowed terminal", {{0, stack({0, 2}, acc_of({{4, 8}}))}}},
      {"extra disallowed pair", {{0, stack({0, 2}, acc_of({{4, 7}, {4, 8}}))}}},
      {"no disallowed pair", {{0, stack({0, 2})}}},
      {"extra stack", {{0, lg::merge(stack({0, 2}, acc_of({{4, 7}})), stack({0, 1}))}}},
      {"extra entry", {{0, stack({0, 2}, acc_of({{4, 7}}))}, {3, stack({0, 2}, acc_of({{4, 7}}))}}},
  };
  for (const Case& k : cases) {
    const auto q = key_of(with_map(c, k.entries));
    EXPECT_NE(q.first, base_key.first) << k.what;
    EXPECT_FALSE(q.second.matches_state(base_owned)) << k.what;
    EXPECT_FALSE(base_key.second.matches_state(q.second.to_owned_state_key())) << k.what;
  }
}

// With observation classes, lexer states whose parser admits one terminal
// are keyed by how that terminal can be observed from them: two states of
// one class share a key entry. Any disallowed pair keeps the exact state.
TEST(DynamicMaskCacheKey, ObservationClassesMergeEquivalentLexerStates) {
  const auto c = testing::json_constraint();
  c->ignore_terminal.reset();  // the ignore terminal would bypass the parser
  auto vocab = std::make_shared<DynamicMaskVocab>(dynamic_mask_vocab_for_runtime(*c)->clone());
  std::vector<std::uint32_t> classes(c->tokenizer->num_states(), 0);
  classes[3] = 7;
  classes[5] = 7;
  classes[6] = 8;
  vocab->terminal_observation_classes = std::make_shared<const std::vector<std::pair<std::uint32_t, SharedU32>>>(
      std::vector<std::pair<std::uint32_t, SharedU32>>{{testing::kColon, make_shared_u32(classes)}});
  c->dynamic_mask_vocab = vocab;
  ASSERT_EQ(dynamic_mask_vocab_for_runtime(*c).get(), vocab.get());

  // After `{"a"` the parser admits only the colon.
  const Gss key_read = testing::state_after(c, "{\"a\"").parser_states.begin()->second;
  const auto one = key_of(with_map(c, {{3, key_read}}));
  const auto both = key_of(with_map(c, {{3, key_read}, {5, key_read}}));
  ASSERT_EQ(one.second.entries.size(), 1u);
  EXPECT_EQ(one.second.entries[0].key,
            (DynamicMaskLexerStateKey{DynamicMaskLexerStateKey::TerminalObservation{testing::kColon, 7, false}}));
  EXPECT_EQ(both.first, one.first);
  EXPECT_EQ(both.second.entries.size(), 1u);
  EXPECT_NE(key_of(with_map(c, {{6, key_read}})).first, one.first);  // another class

  const Gss guarded = lg::apply<TerminalsDisallowed>(key_read, [](const TerminalsDisallowed&) {
    return acc_of({{3, testing::kStr}});
  });
  const auto exact = key_of(with_map(c, {{3, guarded}}));
  EXPECT_EQ(exact.second.entries[0].key, (DynamicMaskLexerStateKey{DynamicMaskLexerStateKey::Exact{3}}));
}

TEST(DynamicMaskCacheKey, DeepOrWideStatesGetNoKey) {
  const auto c = testing::json_constraint();
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  const auto deep = [&](std::size_t depth) {
    std::vector<std::uint32_t> states(depth, 1);
    states[0] = 0;
    Gss g = stack(states);
    EXPECT_EQ(g.max_depth(), depth);
    return dynamic_mask_lookup_query_for_vocab(with_map(c, {{0, g}}), *vocab).has_value();
  };
  EXPECT_TRUE(deep(256));
  EXPECT_FALSE(deep(257));

  // Stacks are counted over all entries together: one GSS of 2048 stacks
  // under two lexer states is 4096 stacks; one more is too many.
  Gss wide = stack({0, 1});
  for (std::uint32_t i = 2; i <= 2048; ++i) wide = lg::merge(wide, stack({0, i}));
  const Gss wider = lg::merge(wide, stack({0, 5000}));
  EXPECT_TRUE(dynamic_mask_lookup_query_for_vocab(with_map(c, {{0, wide}, {1, wide}}), *vocab).has_value());
  EXPECT_FALSE(dynamic_mask_lookup_query_for_vocab(with_map(c, {{0, wide}, {1, wider}}), *vocab).has_value());
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
