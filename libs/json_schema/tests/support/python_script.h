// Runs one of the tests' Python helper scripts with the interpreter CTest
// names in KESTRIX_TEST_PYTHON: the request goes in on standard input through
// a temporary file, the script's standard output comes back. Tests that
// compare against a Python package skip when this answers nothing.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kestrix::json_schema::testing {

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

// The script's standard output; nothing without an interpreter or when the
// script exits with a failure (a missing package, say).
inline std::optional<std::string> run_test_script(const std::filesystem::path& script, const std::string& request) {
  const auto python = test_python();
  if (!python) return std::nullopt;
  const auto input = std::filesystem::temp_directory_path() /
                     ("kestrix_" + script.stem().string() + "_" + std::to_string(::getpid()) + ".json");
  std::ofstream(input, std::ios::binary) << request;
  const std::string command =
      shell_quote(*python) + " " + shell_quote(script.string()) + " < " + shell_quote(input.string()) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  int status = -1;
  if (pipe != nullptr) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    status = ::pclose(pipe);
  }
  std::filesystem::remove(input);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace kestrix::json_schema::testing
