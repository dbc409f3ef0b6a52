// Every schema of the public JSON Schema test suite either loads into a
// schema tree or is refused with one of the loader's own messages; none
// crashes. The suite is shared test data found through KESTRIX_SHARED_DATA.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema {
namespace {

namespace fs = std::filesystem;

// The message part after "{location}: " of every refusal the loader has.
const char* const kMessagePatterns[] = {
    R"(schema must be a boolean or object)",
    R"(Unimplemented keys: \[.*\])",
    R"(type must be a string or string array)",
    R"(type\[\d+\] must be a string)",
    R"(unsupported JSON Schema type ".*")",
    R"((enum|anyOf|oneOf|allOf|required|prefixItems) must be an array)",
    R"((properties|patternProperties|dependencies|dependentRequired) must be an object)",
    R"(oneOf constraints with mixed \$ref and inline branches are not supported)",
    R"(required\[\d+\] must be a string)",
    R"(schema dependencies are not supported)",
    R"(dependencies entries must be arrays or schemas)",
    R"(property dependency must be an array)",
    R"(property dependency\[\d+\] must be a string)",
    R"((minProperties|maxProperties|minItems|maxItems|minLength|maxLength) must be a non-negative integer)",
    R"((minimum|maximum|multipleOf) must be a number)",
    R"((pattern|format) must be a string)",
    R"((exclusiveMinimum|exclusiveMaximum) must be a bool or number)",
    R"(multipleOf must be positive)",
    R"(cannot use tuple-form items together with prefixItems)",
    R"(JSON nesting exceeds the depth limit of \d+)",
};

// The pattern index a refusal matches, or -1.
int classify(const std::string& message) {
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    for (const char* p : kMessagePatterns) out.emplace_back(std::string(R"(^[#<].*: )") + p + "$");
    return out;
  }();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (std::regex_match(message, patterns[i])) return static_cast<int>(i);
  }
  return -1;
}

std::vector<fs::path> suite_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JsonSchemaTestSuite, EverySchemaLoadsOrIsRefusedWithALoaderMessage) {
  const char* shared = std::getenv("KESTRIX_SHARED_DATA");
  if (!shared) GTEST_SKIP() << "KESTRIX_SHARED_DATA is not set";
  const fs::path root = fs::path(shared) / "json-schema-test-suite" / "tests";
  if (!fs::is_directory(root)) GTEST_SKIP() << root << " is absent";

  std::size_t loaded = 0;
  std::size_t refused = 0;
  std::map<int, std::size_t> by_message;
  for (const auto& file : suite_files(root)) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Json groups = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(groups.is_discarded()) << file;
    ASSERT_TRUE(groups.is_array()) << file;
    for (const auto& group : groups) {
      ASSERT_TRUE(group.contains("schema")) << file;
      const auto r = load_document(group["schema"]);
      if (r) {
        ++loaded;
        EXPECT_EQ(r.value().root.location, "#");
        continue;
      }
      ++refused;
      const int kind = classify(r.error().message);
      EXPECT_GE(kind, 0) << file << " / " << group.value("description", "") << ": " << r.error().message;
      ++by_message[kind];
    }
  }
  RecordProperty("loaded", static_cast<int>(loaded));
  RecordProperty("refused", static_cast<int>(refused));
  std::ostringstream summary;
  summary << "JSON Schema test suite: " << loaded << " loaded, " << refused << " refused";
  for (const auto& [kind, n] : by_message) {
    summary << "; " << n << " x " << (kind >= 0 ? kMessagePatterns[kind] : "<unknown>");
  }
  std::cout << summary.str() << "\n";
  // The suite exercises mostly supported keywords: a loader that refused
  // the bulk of it would be broken, whatever its messages say.
  EXPECT_GT(loaded, 4 * refused);
}

// Random documents built from the keywords the loader knows, with values of
// every JSON kind in every position: each loads or is refused with one of
// the loader's messages. The seed is fixed, so a failure reproduces.
class RandomSchemas {
 public:
  explicit RandomSchemas(std::uint32_t seed) : rng_(seed) {}

  Json value(int depth) {
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return static_cast<std::uint64_t>(pick(5));
      case 3:
        return -static_cast<std::int64_t>(pick(5)) - 1;
      case 4:
        return std::vector<double>{0.0, 2.0, 0.5, -1.5, 1e300}[pick(5)];
      case 5:
        return name();
      case 6:
      case 7:
        return schema(depth - 1);
      default: {
        Json list = Json::array();
        for (int i = pick(4); i > 0; --i) list.push_back(pick(2) ? schema(depth - 1) : value(depth - 1));
        return list;
      }
    }
  }

  Json schema(int depth) {
    if (pick(8) == 0) return pick(2) == 0;
    Json out = Json::object();
    for (int i = pick(4); i > 0; --i) {
      const std::string key = keyword();
      if (key == "properties" || key == "patternProperties" || key == "$defs" || key == "dependencies") {
        Json map = Json::object();
        for (int j = pick(3); j > 0; --j) map[name()] = depth > 0 && pick(4) ? schema(depth - 1) : value(0);
        out[key] = std::move(map);
      } else if (key == "$ref") {
        out[key] = pick(4) ? Json(ref()) : value(depth);
      } else {
        out[key] = value(depth);
      }
    }
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  std::string name() {
    static const char* const kNames[] = {"a", "b", "x/y", "~", "", "null", "string", "object", "#a", "const"};
    return kNames[pick(10)];
  }
  std::string ref() {
    static const char* const kRefs[] = {"#", "#/$defs/a", "#/properties/a", "#/$defs/b", "#a", "#/items", "x.json#/y",
                                        "#/properties/x~1y", "#/enum/0"};
    return kRefs[pick(9)];
  }
  std::string keyword() {
    static const char* const kKeywords[] = {
        "type", "const", "enum", "anyOf", "oneOf", "allOf", "not", "properties", "required", "dependencies",
        "dependentRequired", "patternProperties", "propertyNames", "additionalProperties", "minProperties",
        "maxProperties", "items", "prefixItems", "additionalItems", "minItems", "maxItems", "minLength", "maxLength",
        "pattern", "format", "minimum", "maximum", "multipleOf", "exclusiveMinimum", "exclusiveMaximum", "$ref",
        "$defs", "definitions", "$id", "id", "contains", "default", "title"};
    return kKeywords[pick(38)];
  }
  std::mt19937 rng_;
};

TEST(JsonSchemaLoad, RandomDocumentsLoadOrAreRefusedCleanly) {
  RandomSchemas gen(20261216);
  std::size_t loaded = 0;
  for (int i = 0; i < 3000; ++i) {
    const Json doc = gen.schema(5);
    const auto r = load_document(doc);
    if (r) {
      ++loaded;
      continue;
    }
    EXPECT_GE(classify(r.error().message), 0) << doc.dump() << "\n" << r.error().message;
  }
  EXPECT_GT(loaded, 500u);  // both outcomes are exercised
}

}  // namespace
}  // namespace kestrix::json_schema
