// Every schema of the public JSON Schema test suite either loads into a
// schema tree or is refused with one of the loader's own messages; none
// crashes. The suite is shared test data found through KESTRIX_SHARED_DATA.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

}  // namespace
}  // namespace kestrix::json_schema
