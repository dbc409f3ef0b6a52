#include "kestrix/json_schema/import.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/env_guard.h"

namespace kestrix::json_schema {
namespace {

using testing::ScopedEnv;

// The compatibility mode is a per-thread value fixed when a thread first
// reads it, so each import that depends on it runs on a fresh thread.
SchemaResult<grammar::NamedGrammar> import_on_fresh_thread(const Json& document, const char* compat) {
  ScopedEnv mode("KESTRIX_JSON_STRING_COMPAT", compat);
  std::optional<SchemaResult<grammar::NamedGrammar>> out;
  std::thread([&] { out.emplace(schema_to_named_grammar(document)); }).join();
  return std::move(*out);
}

std::string nested_not(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"not": )";
  s += "true";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(JsonSchemaImport, TheFirstFailingStageGivesTheError) {
  ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", std::nullopt);
  struct Case {
    std::string schema;
    std::string message;
  } cases[] = {
      {nested_not(100000), "#: JSON nesting exceeds the depth limit of 256"},
      {R"({"type": "array", "contains": {}, "minContains": 1})", R"(#: Unimplemented keys: ["contains", "minContains"])"},
  };
  for (const auto& c : cases) {
    auto r = import_on_fresh_thread(Json::parse(c.schema), "0");
    ASSERT_FALSE(r.ok()) << c.schema.substr(0, 80);
    EXPECT_EQ(r.error().message, c.message) << c.schema.substr(0, 80);
  }
}

// Overlapping property patterns are refused only in the compatibility mode,
// and the size limit is tested before them, so an oversized document never
// reaches the quadratic pattern work.
TEST(JsonSchemaImport, PatternCheckOnlyInTheCompatibilityModeAndAfterTheSizeLimit) {
  ScopedEnv allow("KESTRIX_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  const Json doc = Json::parse(R"({"patternProperties": {"a": {}, "ab": {}}})");
  const std::string overlap = "patternProperty regexes /a/ and /ab/ are not disjoint";
  {
    ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", std::nullopt);
    auto compat = import_on_fresh_thread(doc, "1");
    ASSERT_FALSE(compat.ok());
    EXPECT_EQ(compat.error().message, overlap);
    auto standard = import_on_fresh_thread(doc, "0");
    EXPECT_TRUE(standard.ok() || standard.error().message != overlap);
  }
  ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", "2");
  auto r = import_on_fresh_thread(doc, "1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("schema too large: nodes=4 limit=2")) << r.error().message;
}

// The oneOf coercion rewrites the document that preflight reads: branches
// under "oneOf" are walked either way, so an overlap inside one is found
// with the coercion on and off.
TEST(JsonSchemaImport, CoercedCopyIsWhatLaterStagesRead) {
  ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", std::nullopt);
  const Json doc = Json::parse(R"({"oneOf": [{"patternProperties": {"x": {}, "xy": {}}}, {"type": "null"}]})");
  for (const char* coerce : {"1", "0"}) {
    ScopedEnv switch_("KESTRIX_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", coerce);
    auto r = import_on_fresh_thread(doc, "1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "patternProperty regexes /x/ and /xy/ are not disjoint") << coerce;
  }
}

TEST(JsonSchemaImport, AFailedImportPrintsNoProfileLine) {
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  auto r = import_on_fresh_thread(Json::parse(R"({"minContains": 1})"), "0");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err.find("[json_schema_import]"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrix::json_schema
