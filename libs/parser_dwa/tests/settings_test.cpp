// The template switches and the serial fan-out timing line.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/parser_dwa/templates/settings.h"

namespace kestrix::parser_dwa::templates {
namespace {

// Sets (or, with nullptr, unsets) variables for one scope.
class Env {
 public:
  Env(std::vector<std::pair<const char*, const char*>> vars) : vars_(std::move(vars)) {
    for (auto [k, v] : vars_) v ? ::setenv(k, v, 1) : ::unsetenv(k);
  }
  ~Env() {
    for (auto [k, v] : vars_) ::unsetenv(k);
  }

 private:
  std::vector<std::pair<const char*, const char*>> vars_;
};

TEST(TemplateSettings, CommitTemplateDfasSwitches) {
  struct Case {
    const char* enable;
    const char* disable;
    bool on;
  };
  for (const Case& c : {Case{" On ", nullptr, true}, Case{"OFF", nullptr, false}, Case{"No", nullptr, false},
                        Case{"0", nullptr, false}, Case{"", nullptr, false}, Case{nullptr, nullptr, false},
                        Case{"1", "yes", false}, Case{"1", "0", true}}) {
    Env env({{"KESTRIX_ENABLE_COMMIT_TEMPLATE_DFAS", c.enable}, {"KESTRIX_DISABLE_COMMIT_TEMPLATE_DFAS", c.disable}});
    EXPECT_EQ(commit_template_dfas_enabled(), c.on) << (c.enable ? c.enable : "unset") << " / "
                                                    << (c.disable ? c.disable : "unset");
  }
  for (auto [value, flag] : {std::pair<const char*, std::optional<bool>>{nullptr, std::nullopt},
                             {"", false}, {"x", true}, {" FALSE ", false}}) {
    Env env({std::pair<const char*, const char*>{"KESTRIX_TEMPLATE_SETTINGS_TEST_FLAG", value}});
    EXPECT_EQ(env_flag("KESTRIX_TEMPLATE_SETTINGS_TEST_FLAG"), flag);
  }
}

TEST(TemplateSettings, FanOutTimingLine) {
  struct Case {
    const char* serial;
    const char* profile;
    std::vector<double> items;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"1", "0", {4, 1, 3, 2},
       "[kestrix/profile][macro_fanout] label=L count=4 total_work_ms=10.000 max_item_ms=4.000 mean_ms=2.500 "
       "p50_ms=2.500 p90_ms=4.000 ideal_parallelism=2.50"},
      {"1", "", {5},
       "[kestrix/profile][macro_fanout] label=L count=1 total_work_ms=5.000 max_item_ms=5.000 mean_ms=5.000 "
       "p50_ms=5.000 p90_ms=5.000 ideal_parallelism=1.00"},
      {"1", "", {0, 0},
       "[kestrix/profile][macro_fanout] label=L count=2 total_work_ms=0.000 max_item_ms=0.000 mean_ms=0.000 "
       "p50_ms=0.000 p90_ms=0.000 ideal_parallelism=0.00"},
      {"1", "", {}, std::nullopt},
      {nullptr, "1", {4, 1}, std::nullopt},  // parallel runs print nothing
      {"1", nullptr, {4, 1}, std::nullopt},  // nor runs without a profile switch
  };
  for (const Case& c : cases) {
    Env env({{"KESTRIX_DISABLE_MACRO_PARALLELISM", c.serial}, {"KESTRIX_PROFILE_COMPILE", c.profile},
             {"KESTRIX_PROFILE_COMPILE_SUMMARY", nullptr}, {"KESTRIX_PROFILE_COMPOSE", nullptr}});
    EXPECT_EQ(macro_item_timings_line("L", c.items), c.line);
  }
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
