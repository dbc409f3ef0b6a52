#include "kestrix/glr/table/unit_inline_budget.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrix::glr::table {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UnitInlineBudget, LimitsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint64_t max_ms;
  };
  const Case cases[] = {{"0", 5000}, {"soon", 5000}, {" 7", 5000}, {"7 ", 5000}, {"+7", 7},
                        {"", 5000},  {"-3", 5000},   {"99999999999999999999", 5000}, {"12", 12}};
  for (const Case& c : cases) {
    const EnvVar ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", c.value);
    EXPECT_EQ(UnitInlineLimits::from_env().max_ms, c.max_ms) << "'" << c.value << "'";
  }
  const EnvVar cells("KESTRIX_UNIT_REDUCTION_INLINE_MAX_CELLS", "0");
  const EnvVar iterations("KESTRIX_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "1");
  const UnitInlineLimits l = UnitInlineLimits::from_env();
  EXPECT_EQ(l.max_cells, 2000000u);
  EXPECT_EQ(l.max_iterations, 1u);
  EXPECT_EQ(l.max_synthetic_states, 4096u);
  EXPECT_EQ(l.max_stack_effect_visits, 100000u);
}

TEST(UnitInlineBudget, CountersAllowTheirLimitAndTheFirstReasonStays) {
  UnitInlineLimits limits;
  limits.max_cells = 3;
  limits.max_iterations = 1;
  UnitInlineBudget b(limits);
  EXPECT_TRUE(b.count_cell());
  EXPECT_TRUE(b.count_cell());
  EXPECT_TRUE(b.count_cell());
  EXPECT_EQ(b.reason(), UnitInlineAbort::None);
  EXPECT_FALSE(b.count_cell());
  EXPECT_EQ(b.reason(), UnitInlineAbort::Cells);
  EXPECT_EQ(unit_inline_abort_name(b.reason()), "cells");
  // A second limit passed later does not replace the first reason.
  EXPECT_TRUE(b.count_iteration());
  EXPECT_FALSE(b.count_iteration());
  EXPECT_EQ(b.reason(), UnitInlineAbort::Cells);
  // A visit gives up once a reason is set, without changing it.
  EXPECT_FALSE(b.count_visit());
  EXPECT_EQ(b.reason(), UnitInlineAbort::Cells);
  EXPECT_EQ(b.stack_effect_visits(), 1u);
}

TEST(UnitInlineBudget, VisitRuleAndJobCopies) {
  UnitInlineLimits limits;
  limits.max_stack_effect_visits = 2;
  UnitInlineBudget b(limits);
  UnitInlineBudget job = b.fresh_copy();
  EXPECT_TRUE(job.count_visit());
  EXPECT_TRUE(job.count_visit());
  EXPECT_FALSE(job.count_visit());
  EXPECT_EQ(job.reason(), UnitInlineAbort::StackEffectVisits);
  // The pass budget is untouched until the job's counts are folded in.
  EXPECT_EQ(b.reason(), UnitInlineAbort::None);
  EXPECT_FALSE(b.add_visits(job.stack_effect_visits()));
  EXPECT_EQ(unit_inline_abort_name(b.reason()), "stack_effect_visits");

  // The clock: a start far in the past fails the check.
  UnitInlineLimits quick;
  quick.max_ms = 1;
  UnitInlineBudget late(quick, UnitInlineBudget::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(late.check_clock());
  EXPECT_EQ(late.reason(), UnitInlineAbort::ElapsedMs);
}

}  // namespace
}  // namespace kestrix::glr::table
