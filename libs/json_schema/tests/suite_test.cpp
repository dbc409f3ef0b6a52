// Every schema of the shared JSON Schema Test Suite goes through the raw
// document passes (depth, coercion, preflight in both string modes) without
// crashing, and every refusal is one of the preflight's own messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrix/json_schema/coerce.h"
#include "kestrix/json_schema/preflight.h"

namespace kestrix::json_schema {
namespace {

namespace fs = std::filesystem;

bool is_preflight_message(const std::string& m) {
  for (const char* prefix : {"invalid patternProperties regex ", "can't determine if patternProperty regexes ",
                             "patternProperty regexes ", "schema too large: ", "JSON nesting exceeds the depth limit of "}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

TEST(JsonSchemaTestSuite, RawDocumentPassesNeverCrash) {
  const char* root = std::getenv("KESTRIX_SHARED_DATA");
  if (root == nullptr) GTEST_SKIP() << "KESTRIX_SHARED_DATA is not set";
  const fs::path suite = fs::path(root) / "json-schema-test-suite" / "tests";
  if (!fs::is_directory(suite)) GTEST_SKIP() << "no JSON Schema Test Suite under " << suite;
  std::size_t schemas = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suite)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const Json groups = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object() || !group.contains("schema")) continue;
      const Json& schema = group["schema"];
      ++schemas;
      ASSERT_TRUE(check_schema_depth(schema).ok()) << entry.path();
      const Json coerced = coerce_one_of_to_any_of_schema_node(schema);
      for (auto mode : {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat}) {
        auto r = preflight_schema(coerced, mode);
        if (!r.ok()) {
          EXPECT_TRUE(is_preflight_message(r.error().message)) << entry.path() << ": " << r.error().message;
        }
      }
    }
  }
  EXPECT_GT(schemas, 500u);
}

}  // namespace
}  // namespace kestrix::json_schema
