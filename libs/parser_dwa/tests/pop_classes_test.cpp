// POP label classes: interning (labels handed out downwards, equal classes
// shared, empty classes none), the domain errors, and the validation of
// classed stack automata.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/parser_dwa/pop_classes.h"
#include "kestrix/parser_dwa/stack_labels.h"

namespace kestrix::parser_dwa {
namespace {

TEST(PopLabelClasses, InterningAndDomainErrors) {
  auto table = PopLabelClasses::create(10).value();
  struct Case {
    std::uint32_t lo, hi;
    std::vector<std::uint32_t> excluded;
    std::optional<std::int32_t> label;  // when it succeeds
    std::string error;
  };
  const std::vector<Case> cases = {
      {2, 6, {5, 3, 3}, 0x7ffffffd, ""},
      {2, 6, {3, 5}, 0x7ffffffd, ""},  // the same class again
      {2, 6, {}, 0x7ffffffc, ""},
      {4, 4, {}, std::nullopt, ""},      // empty scope
      {2, 4, {2, 3}, std::nullopt, ""},  // everything excluded
      {2, 6, {6}, std::nullopt, "POP complement excludes an out-of-domain symbol"},
      {6, 2, {}, std::nullopt, "POP class domain outside parser alphabet"},
      {0, 11, {}, std::nullopt, "POP class domain outside parser alphabet"},
      {0, 10, {}, 0x7ffffffb, ""},
  };
  for (const Case& c : cases) {
    const auto got = table.intern_scoped_complement(c.lo, c.hi, c.excluded);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.label) << c.lo << ".." << c.hi;
    }
  }
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.contains(0, 4));
  EXPECT_FALSE(table.contains(0, 5));
  EXPECT_FALSE(table.contains(0, 6));

  EXPECT_TRUE(PopLabelClasses::create(0x7ffffffd).ok());
  EXPECT_EQ(PopLabelClasses::create(0x7ffffffe).error(), "POP alphabet collides with reserved labels");
  auto full = PopLabelClasses::create(0x7ffffffd).value();
  const std::vector<std::uint32_t> none;
  EXPECT_EQ(full.intern_scoped_complement(0, 5, none).value(), 0x7ffffffd);
  EXPECT_EQ(full.intern_scoped_complement(0, 6, none).error(), "POP classes collide with the concrete alphabet");
  EXPECT_EQ(full.size(), 1u);
}

TEST(PopLabelClasses, ValidatesClassedAutomata) {
  auto table = PopLabelClasses::create(10).value();
  const std::vector<std::uint32_t> none;
  ASSERT_TRUE(table.intern_scoped_complement(0, 10, none).ok());
  ASSERT_TRUE(table.intern_scoped_complement(1, 10, none).ok());
  const auto one_edge = [](std::int32_t label, std::uint32_t target) {
    weighted_automata::NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.start_states = {0};
    nwa.add_transition(0, label, target, weight::Weight());
    return nwa;
  };
  for (std::int32_t label : {0, 9, push_label(0), push_label(9), 0x7ffffffd, 0x7ffffffc}) {
    EXPECT_TRUE(table.validate(one_edge(label, 1)).ok()) << label;
  }
  for (std::int32_t label : {10, 0x7ffffffb, push_label(10), kDefaultLabel, 0x7fffffff}) {
    const auto r = table.validate(one_edge(label, 1));
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_EQ(r.error(), "classed stack program contains an unknown label");
  }
  EXPECT_EQ(table.validate(one_edge(3, 2)).error(), "classed stack program transition leaves its graph");

  weighted_automata::NWA empty;
  EXPECT_TRUE(table.validate(empty).ok());
  empty.start_states = {0};
  EXPECT_EQ(table.validate(empty).error(), "classed stack program has an invalid start state");

  auto epsilon = one_edge(3, 1);
  epsilon.add_epsilon(0, 5, weight::Weight());
  EXPECT_EQ(table.validate(epsilon).error(), "classed stack program epsilon leaves its graph");
}

}  // namespace
}  // namespace kestrix::parser_dwa
