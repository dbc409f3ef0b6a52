// The loop steps shared by the string and object lowerings.
#include <gtest/gtest.h>

#include <thread>

#include "../src/lowering_steps.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;

TEST(LoweringSteps, KeyColonAlternativesSkipAndKeepNameOrder) {
  Lowerer lowerer;
  const auto got = named_key_colon_alternatives(lowerer, {"c", "a", "b"}, {"b", "zz"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], lowerer.lower_literal_key_colon_with_prefix("", "a"));
  EXPECT_EQ(got[1], lowerer.lower_literal_key_colon_with_prefix("", "c"));
  EXPECT_TRUE(named_key_colon_alternatives(lowerer, {}, {"a"}).empty());
}

TEST(LoweringSteps, LiteralCharactersOnePerCharacter) {
  std::vector<std::string> seen;
  const auto got = literal_chars_at_string_start("a\xc3\xa9\xf0\x9f\x98\x80", [&](std::string_view c, JsonStringCompatMode) {
    seen.emplace_back(c);
    return GrammarExpr::literal(std::string(c));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "\xc3\xa9", "\xf0\x9f\x98\x80"}));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(literal_chars_at_string_start("", [](std::string_view, JsonStringCompatMode) {
                return GrammarExpr::epsilon();
              }).empty());
}

// Records the terminal adders' calls in order, as the string lowering's
// adders would register terminals.
struct RecordingTerminals {
  std::vector<std::string> calls;
  GrammarExpr add(std::string what) {
    calls.push_back(what);
    return GrammarExpr::ref(what);
  }
  GrammarExpr add_string_pattern_anchored_start_terminal(std::string p, bool end) {
    return add("start:" + p + (end ? "$" : ""));
  }
  GrammarExpr add_string_pattern_open_middle_terminal(std::string p) { return add("open:" + p); }
  GrammarExpr add_string_pattern_prefix_chunk_terminal() { return add("chunk"); }
  GrammarExpr add_string_pattern_middle_terminal(std::string p) { return add("middle:" + p); }
  GrammarExpr add_string_pattern_end_terminal(bool end) { return add(end ? "end$" : "end"); }
};

TEST(LoweringSteps, SplitPatternPartsByAnchoringAndMode) {
  for (bool chunked : {false, true}) {
    RecordingTerminals terminals;
    std::vector<GrammarExpr> out{GrammarExpr::literal("kept")};
    append_split_pattern_part_exprs({{"^a", true, false}, {"b", false, true}}, chunked, terminals, out);
    ASSERT_EQ(out.size(), 3u) << chunked;
    EXPECT_EQ(out[1], GrammarExpr::ref("start:^a")) << chunked;
    if (!chunked) {
      EXPECT_EQ(terminals.calls, (std::vector<std::string>{"start:^a", "open:b", "end$"}));
      EXPECT_EQ(out[2], GrammarExpr::sequence({GrammarExpr::ref("open:b"), GrammarExpr::ref("end$")}));
    } else {
      EXPECT_EQ(terminals.calls, (std::vector<std::string>{"start:^a", "chunk", "middle:b", "end$"}));
      EXPECT_EQ(out[2], GrammarExpr::sequence({GrammarExpr::literal("\""),
                                               GrammarExpr::quantified(GrammarExpr::ref("chunk"),
                                                                       grammar::Quantifier::zero_or_more()),
                                               GrammarExpr::ref("middle:b"), GrammarExpr::ref("end$")}));
    }
  }
}

ObjectSchema object_of(const char* text) {
  auto a = load_assertions(Json::parse(text), "#");
  EXPECT_TRUE(a.ok());
  return a.ok() && a.value().object ? *a.value().object : ObjectSchema{};
}

TEST(LoweringSteps, FixedPropertyItemsSelectionAndSwitches) {
  const ObjectSchema object = object_of(R"({"properties": {"x": true, "y": true, "z": true}, "required": ["y", "w"]})");
  using Item = std::tuple<std::string, bool, bool, bool>;
  auto lower = [](const PropertySchema& p, const std::vector<PatternPropertySchema>&, bool required, bool first,
                  bool second) -> SchemaResult<Item> { return Item{p.name, required, first, second}; };
  auto all = fixed_property_items<Item>(object, false, true, false, nullptr, nullptr, lower);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value(), (std::vector<Item>{{"x", false, true, false}, {"y", true, false, false}, {"z", false, true, false}}));
  const std::set<std::string> second_names{"y"};
  auto required_only = fixed_property_items<Item>(object, true, true, true, nullptr, &second_names, lower);
  ASSERT_TRUE(required_only.ok());
  EXPECT_EQ(required_only.value(), (std::vector<Item>{{"y", true, false, true}}));

  int calls = 0;
  auto failing = fixed_property_items<Item>(object, false, false, false, nullptr, nullptr,
                                            [&](const PropertySchema& p, const std::vector<PatternPropertySchema>&,
                                                bool, bool, bool) -> SchemaResult<Item> {
                                              ++calls;
                                              if (p.name == "y") return schema_err("#/properties/y: bad");
                                              return Item{p.name, false, false, false};
                                            });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message, "#/properties/y: bad");
  EXPECT_EQ(calls, 2);
}

TEST(LoweringSteps, PayloadChunksComeBackInIndexOrder) {
  Lowerer parent;
  parent.install_json_builtins();
  constexpr std::size_t kChunks = 9;
  auto results = lower_payload_chunks(parent, kChunks, [](std::size_t index, Lowerer& fragment) {
    // Later chunks finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(kChunks - index));
    std::string name = fragment.fresh_rule_name("payload");
    fragment.add_terminal_rule(name, lit(std::to_string(index)));
    return SchemaResult<std::vector<GrammarExpr>>(std::vector<GrammarExpr>{r(name)});
  });
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results.value().size(), kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    const auto& chunk = results.value()[i];
    const std::string expected = "payload_" + std::to_string(1'000'000'000ull + 1'000'000ull * i);
    EXPECT_EQ(chunk.alternatives, std::vector<GrammarExpr>{r(expected)}) << i;
    ASSERT_FALSE(chunk.rules.empty()) << i;
    EXPECT_EQ(chunk.rules.back().name, expected) << i;
    EXPECT_TRUE(chunk.terminal_classes.contains(expected)) << i;
  }
}

TEST(LoweringSteps, PayloadChunkFailureIsTheLowestFailingChunk) {
  Lowerer parent;
  parent.install_json_builtins();
  for (int round = 0; round < 5; ++round) {
    auto results = lower_payload_chunks(parent, 8, [](std::size_t index, Lowerer&) -> SchemaResult<std::vector<GrammarExpr>> {
      if (index == 3 || index == 6) return schema_err("chunk " + std::to_string(index));
      return std::vector<GrammarExpr>{};
    });
    ASSERT_FALSE(results.ok());
    EXPECT_EQ(results.error().message, "chunk 3");
  }
  auto none = lower_payload_chunks(parent, 0, [](std::size_t, Lowerer&) -> SchemaResult<std::vector<GrammarExpr>> {
    return std::vector<GrammarExpr>{};
  });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

}  // namespace
}  // namespace kestrix::json_schema
