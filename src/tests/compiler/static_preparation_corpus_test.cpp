// The static and vocabulary-partition preparation pipelines over real
// grammars: the grammars lark ships and the schemas of the JSON Schema Test
// Suite. Every normaliser is present, so neither pipeline stops for a
// missing one, and with KESTRIX_VALIDATE_COMPILER_NORMALIZATION on the live
// normaliser agrees with its plain reference on every grammar.
//
// Needs KESTRIX_TEST_PYTHON (with lark) and KESTRIX_SHARED_DATA; each part
// skips without its corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/compiler/grammar_preparation.h"
#include "kestrix/glr/analysis/normalization.h"
#include "kestrix/import/front_door.h"

namespace kestrix::compiler {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ValidationOn {
 public:
  ValidationOn() { ::setenv("KESTRIX_VALIDATE_COMPILER_NORMALIZATION", "1", 1); }
  ~ValidationOn() { ::unsetenv("KESTRIX_VALIDATE_COMPILER_NORMALIZATION"); }
};

// Runs both pipelines; returns "" or the resource-limit message. Any other
// stop (a missing normaliser, a reference mismatch) fails the test.
std::string prepare_both(const grammar::GrammarDef& g, const std::string& what) {
  const grammar::GrammarNormalizers n = available_grammar_normalizers();
  try {
    const grammar::GrammarDef prepared = grammar::prepare_grammar_transforms_only(g, n);
    EXPECT_FALSE(glr::analysis::has_indirect_left_recursion(prepared.rules)) << what;
    grammar::prepare_grammar_for_vocab_partition(g, n);
  } catch (const base::CompilationResourceLimit& e) {
    return e.message();
  } catch (const base::InternalInvariantViolation& e) {
    ADD_FAILURE() << what << ": " << e.message().substr(0, 2000);
  }
  return "";
}

TEST(StaticPreparationCorpus, LarkGrammars) {
  // The grammars lark ships (most are refused by our reader, see its tests)
  // and the Lark grammars of the peer benchmarks.
  std::vector<fs::path> dirs;
  if (const char* py = std::getenv("KESTRIX_TEST_PYTHON"); py != nullptr && *py != '\0') {
    if (const auto dir = run(std::string("'") + py + "' -c 'import lark, os; print(os.path.dirname(lark.__file__))'")) {
      dirs.push_back(fs::path(dir->substr(0, dir->find_last_not_of('\n') + 1)) / "grammars");
    }
  }
  if (const char* src = std::getenv("KESTRIX_SOURCE_DIR")) dirs.push_back(fs::path(src) / "bench" / "peers" / "grammars");
  if (dirs.empty()) GTEST_SKIP() << "neither KESTRIX_TEST_PYTHON with lark nor KESTRIX_SOURCE_DIR is set";
  const ValidationOn validation;
  std::size_t prepared = 0;
  for (const fs::path& dir : dirs) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".lark") continue;
      auto lowered = import::lower_factored_named_grammar(read_file(entry.path()), import::parse_lark_to_named, nullptr, {});
      if (!lowered.ok()) continue;  // refused by the reader (its own tests say which)
      EXPECT_EQ(prepare_both(lowered.value(), entry.path().string()), "") << entry.path();
      ++prepared;
    }
  }
  EXPECT_GE(prepared, 1u);
}

TEST(StaticPreparationCorpus, JsonSchemaTestSuite) {
  const char* root = std::getenv("KESTRIX_SHARED_DATA");
  if (root == nullptr) GTEST_SKIP() << "KESTRIX_SHARED_DATA is not set";
  const fs::path suite = fs::path(root) / "json-schema-test-suite" / "tests";
  if (!fs::is_directory(suite)) GTEST_SKIP() << "no JSON Schema Test Suite under " << suite;
  const ValidationOn validation;
  const import::Transform transform = import::prepare_json_schema_named;
  std::size_t prepared = 0;
  std::size_t limited = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suite)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const auto groups = nlohmann::ordered_json::parse(read_file(entry.path()), nullptr, false);
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object() || !group.contains("schema")) continue;
      const std::string text = group["schema"].dump();
      auto lowered = import::lower_factored_named_grammar(text, import::parse_json_schema_to_named, &transform, {});
      if (!lowered.ok()) continue;
      const std::string limit = prepare_both(lowered.value(), entry.path().string() + " " + text.substr(0, 200));
      if (!limit.empty()) {
        EXPECT_TRUE(limit.starts_with("resource limit exceeded: ")) << limit;
        ++limited;
      }
      ++prepared;
    }
  }
  EXPECT_GT(prepared, 300u);
  EXPECT_EQ(limited, 0u);
}

}  // namespace
}  // namespace kestrix::compiler
