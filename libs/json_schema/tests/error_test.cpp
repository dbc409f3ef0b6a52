#include "kestrix/json_schema/error.h"

#include <gtest/gtest.h>

namespace kestrix::json_schema {
namespace {

TEST(SchemaImportError, AtPrefixesTheLocation) {
  EXPECT_EQ(SchemaImportError::at("#/properties/a", "schema must be a boolean or object").message,
            "#/properties/a: schema must be a boolean or object");
  EXPECT_EQ(SchemaImportError::at(std::string("#"), std::string_view("x")).message, "#: x");
}

TEST(JsonNameProvenanceSidecar, ProjectionKeepsPredicatesAndTerminalRulesOnly) {
  grammar::NamedGrammar g;
  g.rules.push_back({"start", grammar::GrammarExpr::ref("KEY"), false, false});
  g.rules.push_back({"KEY", grammar::GrammarExpr::literal("k"), true, false});
  JsonNameProvenanceSidecar sidecar;
  sidecar.predicates.resize(2);
  sidecar.rule_provenance.emplace("start", JsonNameRuleProvenance{});
  sidecar.rule_provenance.emplace("KEY", JsonNameRuleProvenance{});
  const auto projected = sidecar.projected_to_named_grammar(g);
  EXPECT_EQ(projected.predicates.size(), 2u);
  ASSERT_EQ(projected.rule_provenance.size(), 1u);
  EXPECT_TRUE(projected.rule_provenance.contains("KEY"));
  EXPECT_EQ(JsonNameProvenanceSidecar{}.projected_to_named_grammar(g), JsonNameProvenanceSidecar{});
}

}  // namespace
}  // namespace kestrix::json_schema
