// The static road over real grammars: the grammars lark ships, the JSON
// grammars of the peer benchmarks and the schemas of the JSON Schema Test
// Suite.
//
// The static and vocabulary-partition preparation pipelines: every
// normaliser is present, so neither pipeline stops for a missing one, and
// with KESTRIX_VALIDATE_COMPILER_NORMALIZATION on the live normaliser agrees
// with its plain reference on every grammar.
//
// The parser templates of the prepared grammar's LR table: every terminal
// gets a template (no reduction cycle) on the table road and a program on
// the native road, with KESTRIX_VALIDATE_COMPILER_TEMPLATES on (so the two
// roads are compared inside the compile), and on the stacks the runtime
// reaches from the start by short terminal strings both give exactly the
// stacks the GLR runtime reaches by shifting the terminal, and the
// completion template applies exactly where the runtime finishes.
//
// Needs KESTRIX_TEST_PYTHON (with lark) and KESTRIX_SHARED_DATA; each part
// skips without its corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/grammar_preparation.h"
// The grammar-analysis header before the GSS headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/analysis/normalization.h"
#include "kestrix/glr/parser/admission.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/import/front_door.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/completion.h"
#include "kestrix/parser_dwa/templates/native/compile_selected.h"
#include "kestrix/parser_dwa/templates/native/program_compiler.h"
#include "kestrix/parser_dwa/templates/native/table_index.h"
#include "kestrix/parser_dwa/templates/validate.h"
#include "template_stack_effects.h"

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

// The directories of Lark grammars: those lark ships (most are refused by
// our reader, see its tests) and the JSON grammars of the peer benchmarks.
std::vector<fs::path> lark_grammar_dirs() {
  std::vector<fs::path> dirs;
  if (const char* py = std::getenv("KESTRIX_TEST_PYTHON"); py != nullptr && *py != '\0') {
    if (const auto dir = run(std::string("'") + py + "' -c 'import lark, os; print(os.path.dirname(lark.__file__))'")) {
      dirs.push_back(fs::path(dir->substr(0, dir->find_last_not_of('\n') + 1)) / "grammars");
    }
  }
  if (const char* src = std::getenv("KESTRIX_SOURCE_DIR")) dirs.push_back(fs::path(src) / "bench" / "peers" / "grammars");
  return dirs;
}

// Calls `each(grammar, name)` for every Lark grammar the reader accepts.
template <class Each>
void for_each_lark_grammar(const std::vector<fs::path>& dirs, const Each& each) {
  for (const fs::path& dir : dirs) {
    if (!fs::is_directory(dir)) continue;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".lark") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      auto lowered = import::lower_factored_named_grammar(read_file(file), import::parse_lark_to_named, nullptr, {});
      if (!lowered.ok()) continue;  // refused by the reader (its own tests say which)
      each(lowered.value(), file.string());
    }
  }
}

std::optional<fs::path> schema_suite_dir() {
  const char* root = std::getenv("KESTRIX_SHARED_DATA");
  if (root == nullptr) return std::nullopt;
  const fs::path suite = fs::path(root) / "json-schema-test-suite" / "tests";
  if (!fs::is_directory(suite)) return std::nullopt;
  return suite;
}

// Calls `each(grammar, name)` for every schema of the suite the reader
// accepts.
template <class Each>
void for_each_suite_schema(const fs::path& suite, const Each& each) {
  const import::Transform transform = import::prepare_json_schema_named;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(suite)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const auto groups = nlohmann::ordered_json::parse(read_file(file), nullptr, false);
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object() || !group.contains("schema")) continue;
      const std::string text = group["schema"].dump();
      auto lowered = import::lower_factored_named_grammar(text, import::parse_json_schema_to_named, &transform, {});
      if (!lowered.ok()) continue;
      each(lowered.value(), file.string() + " " + text.substr(0, 200));
    }
  }
}

TEST(StaticPreparationCorpus, LarkGrammars) {
  const std::vector<fs::path> dirs = lark_grammar_dirs();
  if (dirs.empty()) GTEST_SKIP() << "neither KESTRIX_TEST_PYTHON with lark nor KESTRIX_SOURCE_DIR is set";
  const ValidationOn validation;
  std::size_t prepared = 0;
  for_each_lark_grammar(dirs, [&](const grammar::GrammarDef& g, const std::string& name) {
    EXPECT_EQ(prepare_both(g, name), "") << name;
    ++prepared;
  });
  EXPECT_GE(prepared, 1u);
}

TEST(StaticPreparationCorpus, JsonSchemaTestSuite) {
  const auto suite = schema_suite_dir();
  if (!suite) GTEST_SKIP() << "KESTRIX_SHARED_DATA is not set or holds no JSON Schema Test Suite";
  const ValidationOn validation;
  std::size_t prepared = 0;
  std::size_t limited = 0;
  for_each_suite_schema(*suite, [&](const grammar::GrammarDef& g, const std::string& name) {
    const std::string limit = prepare_both(g, name);
    if (!limit.empty()) {
      EXPECT_TRUE(limit.starts_with("resource limit exceeded: ")) << limit;
      ++limited;
    }
    ++prepared;
  });
  EXPECT_GT(prepared, 300u);
  EXPECT_EQ(limited, 0u);
}

namespace pt = parser_dwa::templates;
using pt::testing::Stack;
using pt::testing::StackSet;

// Stacks sampled for the oracle: those the runtime holds after prefixes of
// terminal strings of at most four terminals from the start, breadth first
// in a fixed order, at most `cap` of them (a bounded sample keeps the whole
// corpus to a few seconds).
std::vector<Stack> sample_stacks(const glr::table::GLRTable& t, std::size_t cap) {
  std::vector<Stack> out{{0}};
  StackSet seen{{0}};
  std::size_t level_begin = 0;
  for (int len = 0; len < 4 && out.size() < cap; ++len) {
    const std::size_t level_end = out.size();
    for (std::size_t i = level_begin; i < level_end && out.size() < cap; ++i) {
      for (std::uint32_t term = 0; term < t.num_terminals && out.size() < cap; ++term) {
        for (const Stack& r : pt::testing::runtime_shift(t, out[i], term)) {
          if (out.size() < cap && seen.insert(r).second) out.push_back(r);
        }
      }
    }
    level_begin = level_end;
  }
  return out;
}

struct TemplateTally {
  std::size_t grammars = 0;  // reached an LR table
  std::size_t terminals = 0;
  std::size_t stacks = 0;
  std::size_t not_normal = 0;  // refused by the table build's normal-form check
  std::size_t limited = 0;     // stopped by a resource limit
};

// Builds the templates of the prepared grammar's LR table on both roads and
// compares them with the runtime on sampled stacks.
void check_templates(const grammar::GrammarDef& g, const std::string& what, TemplateTally& tally) {
  try {
    const grammar::GrammarDef prepared = grammar::prepare_grammar_transforms_only(g, available_grammar_normalizers());
    const auto analysis = glr::analysis::AnalyzedGrammar::from_grammar_def(prepared);
    if (!analysis.check_dynamic_table_build_normal_form().ok()) {
      ++tally.not_normal;
      return;
    }
    const auto t =
        glr::table::GLRTable::build_with_default_construction(analysis, glr::table::GlrTableConstruction::Lalr);
    ++tally.grammars;
    tally.terminals += t.num_terminals;

    // The table road.
    const auto chars = pt::try_characterize_terminals(t);
    ASSERT_TRUE(chars.ok()) << what << ": " << chars.error();
    const pt::Templates templates = pt::Templates::from_characterizations(chars.value());
    ASSERT_EQ(templates.dfas.size(), t.num_terminals) << what;
    for (const auto& [term, dfa] : templates.dfas) {
      ASSERT_TRUE(dfa.compute_is_acyclic()) << what << " terminal " << term;
    }
    const auto completion = pt::characterize_completion_domain(t);
    ASSERT_TRUE(completion.ok()) << what << ": " << completion.error();
    const finite_automata::DFA completion_dfa = pt::compile_template_dfa(completion.value());
    const auto completion_program = pt::compile_completion_template(t);
    ASSERT_TRUE(completion_program.ok()) << what << ": " << completion_program.error();

    // The native road: a program for every terminal, each one well formed.
    const auto index = pt::native::NativeTableIndex::create(t, std::vector<bool>(t.num_terminals, true));
    ASSERT_TRUE(index.ok()) << what << ": " << index.error();
    const auto prepare = [&](artifact::CommitTemplateDfas p) -> base::Result<artifact::CommitTemplateDfas, std::string> {
      const auto v = pt::ValidatedTemplate::create(p);
      if (!v.ok()) return base::err(v.error());
      if (auto a = v.value().validate_alphabet(t.num_states); !a.ok()) return base::err(a.error());
      return p;
    };
    const auto selection = pt::native::compile_selected<artifact::CommitTemplateDfas>(
        index.value(), pt::native::ProgramCompiler::from_env(), prepare);
    ASSERT_TRUE(selection.ok()) << what << ": " << selection.error().to_string();
    std::map<std::uint32_t, const artifact::CommitTemplateDfas*> programs;
    for (const auto& group : selection.value().groups) {
      for (std::uint32_t term : group.terminals) programs[term] = group.program.get();
    }
    ASSERT_EQ(programs.size(), t.num_terminals) << what;

    // Both roads against the runtime.
    for (const Stack& s : sample_stacks(t, 64)) {
      ++tally.stacks;
      const std::string where = fmt::format("{} stack {}", what, s);
      for (std::uint32_t term = 0; term < t.num_terminals; ++term) {
        const StackSet runtime = pt::testing::runtime_shift(t, s, term);
        std::string fault;
        EXPECT_EQ(pt::testing::apply_template(templates.dfas.at(term), s, fault), runtime)
            << where << " terminal " << term;
        EXPECT_EQ(fault, "") << where << " terminal " << term;
        EXPECT_EQ(pt::testing::apply_phase_form(*programs.at(term), s), runtime)
            << where << " native program of terminal " << term;
      }
      std::string fault;
      const StackSet finished = pt::testing::apply_template(completion_dfa, s, fault);
      EXPECT_EQ(fault, "") << where;
      EXPECT_EQ(!finished.empty(), glr::parser::stacks_finished(t, pt::testing::gss_of({s}))) << where;
      EXPECT_EQ(pt::testing::apply_phase_form(completion_program.value(), s), finished) << where;
    }
  } catch (const base::CompilationResourceLimit& e) {
    ADD_FAILURE() << what << ": " << e.message();
    ++tally.limited;
  } catch (const base::InternalInvariantViolation& e) {
    // The self-checks (the native road against the table road) stop here.
    ADD_FAILURE() << what << ": " << e.message().substr(0, 2000);
  }
}

void print_tally(const char* corpus, const TemplateTally& tally) {
  std::printf("[templates] %s: %zu grammars checked (%zu terminals, %zu sampled stacks); "
              "%zu refused by the table build's normal form, %zu stopped by a resource limit\n",
              corpus, tally.grammars, tally.terminals, tally.stacks, tally.not_normal, tally.limited);
}

TEST(StaticTemplateCorpus, LarkGrammars) {
  const std::vector<fs::path> dirs = lark_grammar_dirs();
  if (dirs.empty()) GTEST_SKIP() << "neither KESTRIX_TEST_PYTHON with lark nor KESTRIX_SOURCE_DIR is set";
  const base::testing::ScopedEnv validation("KESTRIX_VALIDATE_COMPILER_TEMPLATES", "1");
  TemplateTally tally;
  for_each_lark_grammar(dirs, [&](const grammar::GrammarDef& g, const std::string& name) {
    check_templates(g, name, tally);
  });
  print_tally("lark grammars", tally);
  EXPECT_GE(tally.grammars, 1u);
}

TEST(StaticTemplateCorpus, JsonSchemaTestSuite) {
  const auto suite = schema_suite_dir();
  if (!suite) GTEST_SKIP() << "KESTRIX_SHARED_DATA is not set or holds no JSON Schema Test Suite";
  const base::testing::ScopedEnv validation("KESTRIX_VALIDATE_COMPILER_TEMPLATES", "1");
  TemplateTally tally;
  for_each_suite_schema(*suite, [&](const grammar::GrammarDef& g, const std::string& name) {
    check_templates(g, name, tally);
  });
  print_tally("JSON Schema Test Suite", tally);
  EXPECT_GT(tally.grammars, 300u);
}

}  // namespace
}  // namespace kestrix::compiler
