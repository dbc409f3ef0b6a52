#include "kestrix/artifact/id_maps.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::artifact {
namespace {

constexpr std::uint32_t X = kUnmapped;
using Ids = std::vector<std::uint32_t>;
using Members = std::vector<std::vector<std::uint32_t>>;

std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& v) {
    return v.message();
  }
  return "no failure";
}

TEST(ManyToOneIdMap, ConstructorsDeriveMembersAndNormaliseClassIdsPastTheCount) {
  ManyToOneIdMap m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({2, X, 0, 2, 7}, 3);
  EXPECT_EQ(m.original_to_internal, (Ids{2, X, 0, 2, X}));
  EXPECT_EQ(m.internal_to_originals, (Members{{2}, {}, {0, 3}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{2, X, 0}));
  EXPECT_EQ(m.class_of(4), X);
  EXPECT_EQ(m.class_of(99), X);

  ManyToOneIdMap r = ManyToOneIdMap::from_original_to_internal_with_representatives({1, 0, 1, 5}, 2, {1, 2});
  EXPECT_EQ(r.original_to_internal, (Ids{1, 0, 1, X}));
  EXPECT_EQ(r.internal_to_originals, (Members{{1}, {0, 2}}));
  EXPECT_EQ(r.representative_original_ids, (Ids{1, 2}));

  ManyToOneIdMap s = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives({0, 1, 2, 3}, {0, 1, 2});
  EXPECT_EQ(s.original_to_internal, (Ids{0, 1, 2, X}));
  EXPECT_EQ(s.internal_to_originals, (Members{{0}, {1}, {2}}));
}

TEST(ManyToOneIdMap, ComposeAndFill) {
  const ManyToOneIdMap first = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2, X, 1}, 3);
  const ManyToOneIdMap second = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({2, 0}, 4);
  ManyToOneIdMap c = first.compose(second);
  EXPECT_EQ(c.original_to_internal, (Ids{2, 0, X, X, 0}));  // middle id 2 lies past `second`
  EXPECT_EQ(c.num_classes(), 4u);
  EXPECT_EQ(c.internal_to_originals, (Members{{1, 4}, {}, {0}, {}}));

  ManyToOneIdMap full = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0}, 1);
  EXPECT_EQ(std::move(full).fill_unmapped_with_new_class().num_classes(), 1u);
  ManyToOneIdMap f = std::move(c).fill_unmapped_with_new_class();
  EXPECT_EQ(f.original_to_internal, (Ids{2, 0, 4, 4, 0}));
  EXPECT_EQ(f.internal_to_originals.back(), (Ids{2, 3}));
  EXPECT_EQ(f.representative_original_ids.back(), 2u);
}

TEST(ManyToOneIdMap, IsolateOriginal) {
  struct Case {
    const char* name;
    std::uint32_t original;
    Ids o2i;
    Members members;
    Ids reps;
  };
  // Start: class 0 = [0, 1, 2] (representative 0), class 1 = [3], id 4 unmapped.
  const Case cases[] = {
      {"the representative of three", 0, {2, 0, 0, 1, X}, {{2, 1}, {3}, {0}}, {2, 3, 0}},
      {"a middle member", 1, {0, 2, 0, 1, X}, {{0, 2}, {3}, {1}}, {0, 3, 1}},
      {"alone in its class", 3, {0, 0, 0, 1, X}, {{0, 1, 2}, {3}}, {0, 3}},
      {"unmapped", 4, {0, 0, 0, 1, X}, {{0, 1, 2}, {3}}, {0, 3}},
      {"out of range", 9, {0, 0, 0, 1, X}, {{0, 1, 2}, {3}}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManyToOneIdMap m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 0, 1, X}, 2);
    m.isolate_original(c.original);
    EXPECT_EQ(m.original_to_internal, c.o2i);
    EXPECT_EQ(m.internal_to_originals, c.members);
    EXPECT_EQ(m.representative_original_ids, c.reps);
  }
}

TEST(ManyToOneIdMap, ReorderByRepresentativeKeyIsStable) {
  ManyToOneIdMap m = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2, 3, X}, 4);
  // Keys by representative: 0 -> 5, 1 -> 1, 2 -> 5, 3 -> 0.
  const Ids key = {5, 1, 5, 0};
  m.reorder_internal_by_representative_key([&](std::uint32_t r) { return key[r]; });
  EXPECT_EQ(m.original_to_internal, (Ids{2, 1, 3, 0, X}));
  EXPECT_EQ(m.representative_original_ids, (Ids{3, 1, 0, 2}));
  EXPECT_EQ(m.internal_to_originals, (Members{{3}, {1}, {0}, {2}}));
}

TEST(InternalIdMap, DeferredSingletons) {
  InternalIdMap m;
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2}, 3);
  m.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>();
  EXPECT_EQ(m.num_internal_tokens(), 0u);
  EXPECT_EQ(m.max_internal_token_id(), 0u);

  m.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{5, 2});
  const InternalIdMap copy = m;
  EXPECT_EQ(copy.deferred_vocab_singleton_original_ids.get(), m.deferred_vocab_singleton_original_ids.get());
  EXPECT_EQ(m.num_internal_tokens(), 2u);
  EXPECT_EQ(m.max_internal_token_id(), 1u);
  m.materialize_deferred_vocab_singletons();
  EXPECT_FALSE(m.deferred_vocab_singleton_original_ids);
  EXPECT_EQ(m.vocab_tokens.original_to_internal, (Ids{X, X, 1, X, X, 0}));
  EXPECT_EQ(m.vocab_tokens.internal_to_originals, (Members{{5}, {2}}));
  EXPECT_EQ(m.vocab_tokens.representative_original_ids, (Ids{5, 2}));
  const InternalIdMap once = m;
  m.materialize_deferred_vocab_singletons();
  EXPECT_EQ(m, once);
  EXPECT_EQ(copy.num_internal_tokens(), 2u);
}

TEST(InternalIdMap, DebugRendering) {
  InternalIdMap m;
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, X}, 1);
  EXPECT_EQ(m.debug_string(),
            "InternalIdMap { tokenizer_states: ManyToOneIdMap { original_to_internal: [0, 4294967295], "
            "internal_to_originals: [[0]], representative_original_ids: [0] }, vocab_tokens: ManyToOneIdMap { "
            "original_to_internal: [], internal_to_originals: [], representative_original_ids: [] }, "
            "deferred_vocab_singleton_original_ids: None }");
}

TEST(GlobalScannerStateQuotient, ChecksTotality) {
  struct Case {
    const char* name;
    ManyToOneIdMap map;
    std::size_t raw_states;
    std::string message;  // prefix of the failure; empty: accepted
  };
  ManyToOneIdMap bad_rep = ManyToOneIdMap::from_original_to_internal_with_representatives({0, 0, 1}, 2, {0, 0});
  ManyToOneIdMap missing_rep = ManyToOneIdMap::from_original_to_internal_with_representatives({0, 0}, 1, {});
  const Case cases[] = {
      {"total", ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 0}, 2), 3, ""},
      {"short", ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1}, 2), 3,
       "global scanner-state quotient must cover every raw lexer state"},
      {"representative slots", missing_rep, 2,
       "global scanner-state quotient must have one representative slot per class"},
      {"a state left out", ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, X, 0}, 1), 3,
       "global scanner-state quotient omitted raw lexer state 1"},
      {"representative outside", bad_rep, 3, "global scanner-state quotient representative must belong to its class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        invariant_message([&] { (void)GlobalScannerStateQuotient::from_total_raw_state_map(c.map, c.raw_states); });
    if (c.message.empty()) {
      EXPECT_EQ(got, "no failure");
    } else {
      EXPECT_EQ(got.substr(0, c.message.size()), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrix::artifact
