// The mask road's parse rules and profile output: bool_env, the profile
// generation switch (rule and the lines it turns on), and the profile-line
// writers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "runtime/mask/profile.h"
#include "runtime/mask/switches.h"
#include "tests/mask/fixtures.h"

namespace kestrix::runtime::mask::testing {
namespace {

using base::testing::ScopedEnv;

TEST(MaskSwitches, BoolEnvRule) {
  const char* name = "KESTRIX_TEST_MASK_BOOL_ENV";
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},     {" Yes\t", true}, {"1", true},     {"ON", true}, {"true", true},
      {"2", false},          {"enabled", false}, {"0", false},  {"yes please", false},
  };
  for (const Case& k : cases) {
    ScopedEnv env(name, k.value);
    EXPECT_EQ(profile::bool_env(name), k.on) << k.value.value_or("<unset>");
  }
}

TEST(MaskSwitches, ProfileGenerationRule) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> generation;
  };
  const Case cases[] = {
      {"5", 5},          {"+5", 5},          {"0", 0},          {"18446744073709551615", UINT64_MAX},
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"-5", std::nullopt}, {"5a", std::nullopt},
      {" 5", std::nullopt}, {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(switches::parse_profile_generation(k.value), k.generation) << k.value.value_or("<unset>");
    ScopedEnv env("KESTRIX_PROFILE_DYNAMIC_STATE_CACHE_GENERATION", k.value);
    EXPECT_EQ(switches::profile_dynamic_state_cache_generation(), k.generation) << k.value.value_or("<unset>");
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The selected generation prints one computed and one cached request with
// their clear lines; another generation prints nothing.
TEST(MaskSwitches, DynamicStateCacheLinesForTheSelectedGenerationOnly) {
  if (std::getenv("KESTRIX_DISABLE_DYNAMIC_MASK_CACHE") != nullptr) GTEST_SKIP() << "the cache is disabled";
  const auto c = pairs_with_end();
  ScopedEnv env("KESTRIX_PROFILE_DYNAMIC_STATE_CACHE_GENERATION", "+1");
  ConstraintState s = state_after(c, "");
  ::testing::internal::CaptureStderr();
  (void)s.mask();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "generation 0 is not selected";
  ASSERT_TRUE(s.commit_token(0).ok());
  ASSERT_EQ(s.generation, 1u);
  ::testing::internal::CaptureStderr();
  (void)s.mask();
  (void)s.mask();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  const std::vector<std::string> prefixes = {
      "[kestrix/profile][dynamic_state_cache] generation=1 local_hit=false local_us=",
      "[kestrix/profile][dynamic_state_cache] generation=1 clear_us=",
      "[kestrix/profile][dynamic_state_cache] generation=1 local_hit=true local_us=",
      "[kestrix/profile][dynamic_state_cache] generation=1 clear_us=",
  };
  ASSERT_EQ(lines.size(), prefixes.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
  }
  EXPECT_NE(lines[0].find(" dynamic_us="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" store_us="), std::string::npos) << lines[0];
}

TEST(MaskProfile, LineWritersGoToStdoutAndTheNamedFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrix_mask_profile_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "lines.txt";
  const char* file_var = "KESTRIX_TEST_MASK_PROFILE_FILE";
  {
    ScopedEnv env(file_var, path.string());
    ::testing::internal::CaptureStdout();
    profile::emit_line_with_optional_file("first line", file_var);
    profile::emit_line_with_optional_file("second line", file_var);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first line\nsecond line\n");
  }
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "first line\nsecond line\n");
  {
    // An unwritable path: the line still reaches stdout, nothing fails.
    ScopedEnv env(file_var, (dir / "missing" / "x.txt").string());
    ::testing::internal::CaptureStdout();
    profile::emit_line_with_optional_file("third", file_var);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "third\n");
  }
  {
    // The fast-conversion line goes only to its file: nowhere when unset.
    ScopedEnv env("KESTRIX_PROFILE_MASK_FAST_CONVERSION_FILE", std::nullopt);
    ::testing::internal::CaptureStdout();
    profile::emit_mask_fast_conversion_profile_line("fast");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrix::runtime::mask::testing
