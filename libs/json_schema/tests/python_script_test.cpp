// The helper that runs the tests' Python checkers: a checker that cannot run
// here (no interpreter, no package) gives nothing and lets the caller skip;
// a checker that breaks in any other way fails the test that ran it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/env_guard.h"
#include "support/python_script.h"

namespace kestrix::json_schema::testing {
namespace {

namespace fs = std::filesystem;

// Writes `body` as a script in a fresh temporary directory.
fs::path write_script(const std::string& name, const std::string& body) {
  const fs::path dir = fs::temp_directory_path() / ("kestrix_python_script_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << body;
  return path;
}

TEST(PythonScript, OnlyAnAbsentInterpreterOrPackageIsASkip) {
  if (!test_python()) GTEST_SKIP() << "KESTRIX_TEST_PYTHON is unset";
  const struct {
    const char* name;
    const char* body;
    std::optional<std::string> output;  // nothing: the caller may skip
    const char* failure;                // the test failure it adds, or nullptr
  } cases[] = {
      {"echo.py", "import sys\nsys.stdout.write(sys.stdin.read().upper())\n", "REQUEST", nullptr},
      {"missing_package.py",
       "import sys\ntry:\n    import kestrix_no_such_package\nexcept ImportError:\n    sys.exit(3)\n", std::nullopt,
       nullptr},
      {"raises.py", "raise RuntimeError('checker bug')\n", std::nullopt, "exit status 1"},
      {"unguarded_import.py", "import kestrix_no_such_package\n", std::nullopt, "No module named"},
      {"other_exit.py", "import sys\nprint('partial')\nsys.exit(2)\n", std::nullopt, "exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = write_script(c.name, c.body);
    std::optional<std::string> out;
    if (c.failure != nullptr) {
      EXPECT_NONFATAL_FAILURE(out = run_test_script(script, "request"), c.failure);
    } else {
      out = run_test_script(script, "request");
    }
    EXPECT_EQ(out, c.output);
  }
  fs::remove_all(fs::temp_directory_path() / ("kestrix_python_script_test_" + std::to_string(::getpid())));
}

TEST(PythonScript, AnInterpreterThatDoesNotExistIsASkip) {
  const fs::path script = write_script("never_run.py", "print('ran')\n");
  ScopedEnv python("KESTRIX_TEST_PYTHON", "/nonexistent/kestrix-python");
  EXPECT_EQ(run_test_script(script, "{}"), std::nullopt);
  ScopedEnv unset("KESTRIX_TEST_PYTHON", std::nullopt);
  EXPECT_EQ(run_test_script(script, "{}"), std::nullopt);
  fs::remove_all(script.parent_path());
}

}  // namespace
}  // namespace kestrix::json_schema::testing
