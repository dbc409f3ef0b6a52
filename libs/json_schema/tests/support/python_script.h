// Runs one of the tests' Python helper scripts with the interpreter CTest
// names in KESTRIX_TEST_PYTHON: the request goes in on standard input through
// a temporary file, the script's standard output comes back.
//
// A comparison with a Python checker may be skipped only when the checker
// cannot run here: no interpreter (the variable unset or empty, or the shell
// finding no such command) or no package (the scripts exit with
// kMissingPackageExit when an import fails). Any other failure of the script
// is a fault of the test, so it is reported as a test failure with the
// script's exit status and error output, never turned into a quiet skip.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kestrix::json_schema::testing {

// The exit status of a helper script whose Python package is not installed.
inline constexpr int kMissingPackageExit = 3;
// The shell's exit status when the interpreter command does not exist.
inline constexpr int kCommandNotFoundExit = 127;

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The interpreter, or nothing when the variable is unset or empty.
inline std::optional<std::string> test_python() {
  const char* p = std::getenv("KESTRIX_TEST_PYTHON");
  if (p == nullptr || *p == '\0') return std::nullopt;
  return std::string(p);
}

// One of this library's test scripts, by file name, found through the
// source directory CTest passes in KESTRIX_SOURCE_DIR.
inline std::filesystem::path test_script(const std::string& name) {
  const char* root = std::getenv("KESTRIX_SOURCE_DIR");
  const std::filesystem::path tests = std::filesystem::path("libs") / "json_schema" / "tests";
  return (root != nullptr && *root != '\0' ? std::filesystem::path(root) / tests : tests) / name;
}

// The script's standard output; nothing when the script cannot run here
// (no interpreter, or the script reports its package missing). Any other
// failure adds a test failure naming the script, its exit status and its
// error output, and also gives nothing, so the caller's skip cannot hide it.
inline std::optional<std::string> run_test_script(const std::filesystem::path& script, const std::string& request) {
  const auto python = test_python();
  if (!python) return std::nullopt;
  const std::string stem = "kestrix_" + script.stem().string() + "_" + std::to_string(::getpid());
  const auto input = std::filesystem::temp_directory_path() / (stem + ".json");
  const auto errors = std::filesystem::temp_directory_path() / (stem + ".err");
  std::ofstream(input, std::ios::binary) << request;
  const std::string command = shell_quote(*python) + " " + shell_quote(script.string()) + " < " +
                              shell_quote(input.string()) + " 2> " + shell_quote(errors.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  int status = -1;
  if (pipe != nullptr) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    status = ::pclose(pipe);
  }
  std::stringstream error_text;
  error_text << std::ifstream(errors, std::ios::binary).rdbuf();
  std::filesystem::remove(input);
  std::filesystem::remove(errors);
  if (status == 0) return out;
  const bool exited = status != -1 && WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : -1;
  if (exited && (code == kMissingPackageExit || code == kCommandNotFoundExit)) return std::nullopt;
  ADD_FAILURE() << "the test script " << script.string() << " failed ("
                << (exited ? "exit status " + std::to_string(code)
                           : status == -1 ? std::string("could not be started")
                                          : "ended by signal " + std::to_string(WTERMSIG(status)))
                << ")\n"
                << error_text.str();
  return std::nullopt;
}

}  // namespace kestrix::json_schema::testing
