#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrix/base/diag.h"
#include "kestrix/base/file_append.h"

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

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A new profile file is private to write (0644 under a zero umask), and a
// symbolic link in the file's place is refused whether it points at a file
// or at nothing: the target is neither written nor created.
TEST(DiagTest, AppendCreatesWithMode0644AndRefusesSymbolicLinks) {
  const std::string dir = testing::TempDir() + "kestrix_diag_append_" + std::to_string(::getpid()) + "/";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string target = dir + "target.txt";
  {
    std::ofstream(target) << "kept\n";
  }
  ASSERT_EQ(::symlink(target.c_str(), (dir + "to_file").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "absent.txt").c_str(), (dir + "dangling").c_str()), 0);

  const ::mode_t old_mask = ::umask(0);
  const bool created = append_line_to_file(dir + "new.txt", "[kestrix/profile][a] n=1");
  const bool appended = append_line_to_file(dir + "new.txt", "[kestrix/profile][b] n=2");
  ::umask(old_mask);
  EXPECT_TRUE(created);
  EXPECT_TRUE(appended);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(dir + "new.txt"), "[kestrix/profile][a] n=1\n[kestrix/profile][b] n=2\n");

  const struct {
    const char* link;
  } links[] = {{"to_file"}, {"dangling"}};
  for (const auto& c : links) {
    SCOPED_TRACE(c.link);
    EXPECT_FALSE(append_line_to_file(dir + c.link, "[kestrix/profile][x]"));
    // The line written through the variable falls back to standard output.
    setenv("KESTRIX_TEST_DIAG_FILE", (dir + c.link).c_str(), 1);
    testing::internal::CaptureStdout();
    DiagLine(diag_prefix::kProfile, "y").to_file_or_stdout("KESTRIX_TEST_DIAG_FILE");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[kestrix/profile][y]\n");
    unsetenv("KESTRIX_TEST_DIAG_FILE");
  }
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_NE(::access((dir + "absent.txt").c_str(), F_OK), 0);

  for (const char* name : {"new.txt", "target.txt", "to_file", "dangling"}) std::remove((dir + name).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kestrix::base
