#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrix/base/diag.h"

namespace kestrix::base {
namespace {

TEST(DiagTest, LineShape) {
  DiagLine line(diag_prefix::kProfile, "compile_summary");
  line.kv("states", 12).kv("mode", "dfa").ms("total_ms", 3.2141).fixed("ratio", 1.0 / 3.0, 2);
  EXPECT_EQ(line.text(), "[kestrix/profile][compile_summary] states=12 mode=dfa total_ms=3.214 ratio=0.33");
  EXPECT_EQ(DiagLine(diag_prefix::kBuildEvent).kv("pid", 7).text(), "[kestrix-build-event] pid=7");
}

TEST(DiagTest, FileVariableAppendsElseStdout) {
  const std::string path = testing::TempDir() + "kestrix_diag_test.txt";
  std::remove(path.c_str());
  setenv("KESTRIX_TEST_DIAG_FILE", path.c_str(), 1);
  DiagLine(diag_prefix::kProfile, "a").kv("n", 1).to_file_or_stdout("KESTRIX_TEST_DIAG_FILE");
  DiagLine(diag_prefix::kProfile, "b").kv("n", 2).to_file_or_stdout("KESTRIX_TEST_DIAG_FILE");
  unsetenv("KESTRIX_TEST_DIAG_FILE");
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "[kestrix/profile][a] n=1\n[kestrix/profile][b] n=2\n");

  testing::internal::CaptureStdout();
  DiagLine(diag_prefix::kProfile, "c").to_file_or_stdout("KESTRIX_TEST_DIAG_FILE");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[kestrix/profile][c]\n");
}

}  // namespace
}  // namespace kestrix::base
