#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"

namespace kestrix::base {
namespace {

constexpr const char* kVar = "KESTRIX_TEST_SETTING";

// Sets (or unsets, for nullopt) the test variable for the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::optional<std::string> value, const char* name = kVar) : name_(name) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EnvTest, SwitchReaders) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
    bool by_default;
  };
  const Case cases[] = {
      {std::nullopt, false, true}, {" FALSE ", false, false}, {"no", false, false}, {"0", false, false},
      {"", false, false},          {"Off", false, false},     {"2", true, true},    {"yes", true, true},
      {"disable", true, true},     {" 1 ", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(env_flag_enabled(kVar), c.enabled);
    EXPECT_EQ(env_flag_enabled_by_default(kVar), c.by_default);
  }
}

TEST(EnvTest, StrictFlag) {
  {
    ScopedEnv env(std::nullopt);
    EXPECT_TRUE(env_flag(kVar, true));
    EXPECT_FALSE(env_flag(kVar, false));
  }
  for (const char* v : {"1", "TRUE", " On ", "yes"}) {
    ScopedEnv env{std::string(v)};
    EXPECT_TRUE(env_flag(kVar, false)) << v;
  }
  for (const char* v : {"0", "False", "no", "OFF"}) {
    ScopedEnv env{std::string(v)};
    EXPECT_FALSE(env_flag(kVar, true)) << v;
  }
  struct Bad {
    const char* value;
    const char* message;
  };
  const Bad bad[] = {
      {"nope", "invalid KESTRIX_TEST_SETTING=\"nope\"; expected one of 1/0, true/false, yes/no, or on/off"},
      {"", "invalid KESTRIX_TEST_SETTING=\"\"; expected one of 1/0, true/false, yes/no, or on/off"},
      {" Maybe ", "invalid KESTRIX_TEST_SETTING=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off"},
  };
  for (const auto& b : bad) {
    ScopedEnv env(std::string(b.value));
    try {
      env_flag(kVar, false);
      ADD_FAILURE() << "no stop for " << b.value;
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), b.message);
    }
  }
}

TEST(EnvTest, WordRules) {
  struct Case {
    std::optional<std::string> value;
    bool true_word_folded;
    bool true_word_exact;
    bool on_unless_off;
    bool present;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false, false},
      {"", false, false, false, true},
      {"0", false, false, false, true},
      {"false", false, false, false, true},
      {"no", false, false, true, true},
      {" TRUE ", true, false, true, true},
      {"true", true, true, true, true},
      {"on", true, true, true, true},
      {"2", false, false, true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(env_true_word(kVar), c.true_word_folded);
    EXPECT_EQ(env_true_word(kVar, WordCase::Exact), c.true_word_exact);
    EXPECT_EQ(env_on_unless_off_word(kVar), c.on_unless_off);
    EXPECT_EQ(env_present(kVar), c.present);
  }
}

TEST(EnvTest, Numbers) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t u;
    std::int64_t i;
  };
  const Case cases[] = {
      {std::nullopt, 42, -1},
      {"17", 17, 17},
      {" +8 ", 8, 8},
      {"-3", 42, -3},
      {"", 42, -1},
      {"+", 42, -1},
      {"12x", 42, -1},
      {"18446744073709551616", 42, -1},  // overflow counts as unparsable
      {"++1", 42, -1},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(env_u64(kVar, 42), c.u);
    EXPECT_EQ(env_i64(kVar, -1), c.i);
  }
  ScopedEnv env(std::string(" 2.5 "));
  EXPECT_DOUBLE_EQ(env_f64(kVar, 1.0), 2.5);
}

TEST(EnvTest, NonUnicodeValueCountsAsUnset) {
  ScopedEnv env(std::string("\xff\xfe"));
  EXPECT_FALSE(env_get(kVar).has_value());
  EXPECT_TRUE(env_flag_enabled_by_default(kVar));
  EXPECT_EQ(env_u64(kVar, 5), 5u);
  EXPECT_TRUE(env_present(kVar));
}

TEST(EnvTest, PartitionSelectors) {
  struct Case {
    std::optional<std::string> value;
    bool p0;
    bool p2;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"", true, true},     {"1", true, true},        {"TRUE", true, true},
      {"0", false, false},          {"false", false, false}, {"p2", false, true}, {"p0, p2", true, true},
      {"p1,p3", false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const PartitionSelector s = env_partition_selector(kVar);
    EXPECT_EQ(s.selects("p0"), c.p0);
    EXPECT_EQ(s.selects("p2"), c.p2);
  }
}

TEST(EnvTest, OnceCellKeepsFirstAnswer) {
  auto read = [] { return env_once([] { return env_u64("KESTRIX_TEST_ONCE", 1); }); };
  {
    ScopedEnv env(std::string("5"), "KESTRIX_TEST_ONCE");
    EXPECT_EQ(read(), 5u);
  }
  ScopedEnv env(std::string("9"), "KESTRIX_TEST_ONCE");
  EXPECT_EQ(read(), 5u);
  EXPECT_EQ(env_u64("KESTRIX_TEST_ONCE", 1), 9u);
}

TEST(EnvTest, SnapshotReadersIgnoreLaterChanges) {
  ScopedEnv env(std::string("before"));
  capture_environment_snapshot();
  setenv(kVar, "after", 1);
  std::optional<std::string> seen;
  std::thread worker([&] {
    SnapshotEnvironmentScope scope;
    seen = env_get(kVar);
  });
  worker.join();
  EXPECT_EQ(seen, "before");
  EXPECT_EQ(env_get(kVar), "after");  // live readers see the change
}

}  // namespace
}  // namespace kestrix::base
