#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "kestrix/base/error.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"

namespace kestrix::base {
namespace {

TEST(ErrorTest, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Error::grammar_parse("x"), "Grammar parse error: x", "GrammarParse(\"x\")"},
      {Error::compilation("y"), "Compilation error: y", "Compilation(\"y\")"},
      {Error::internal_invariant("z"), "Internal compiler invariant violated: z", "InternalInvariant(\"z\")"},
      {Error::serialization("a\"b"), "Serialization error: a\"b", "Serialization(\"a\\\"b\")"},
      {Error::state("l1\nl2"), "Constraint state error: l1\nl2", "State(\"l1\\nl2\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(static_cast<int>(ErrorKind::State), 4);
}

TEST(GuardsTest, ResourceLimitGuardPassesValuesAndTakesLimits) {
  auto ok = catch_compilation_resource_limit([] { return 7; });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 7);

  // A value that is itself an error result comes back as the success value.
  auto nested = catch_compilation_resource_limit([]() -> Result<int> { return err("inner"); });
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested.value().error(), "inner");

  const char* borrowed = "too many states";
  auto limited = catch_compilation_resource_limit([&]() -> int { fail_compilation_resource_limit(borrowed); });
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), "too many states");

  EXPECT_THROW(catch_compilation_resource_limit([]() -> int { fail_internal_invariant("broken"); }),
               InternalInvariantViolation);
}

TEST(GuardsTest, CatchInternalInvariantMapsEachPayload) {
  auto limit = catch_internal_invariant([]() -> int { fail_compilation_resource_limit("m"); });
  ASSERT_FALSE(limit.ok());
  EXPECT_EQ(limit.error(), Error::compilation("resource limit exceeded: m"));
  EXPECT_EQ(limit.error().display(), "Compilation error: resource limit exceeded: m");

  auto invariant = catch_internal_invariant([]() -> int { fail_internal_invariant("m2"); });
  ASSERT_FALSE(invariant.ok());
  EXPECT_EQ(invariant.error(), Error::internal_invariant("m2"));
  EXPECT_EQ(invariant.error().display(), "Internal compiler invariant violated: m2");

  // An ordinary failure passes through both catches with its own type.
  EXPECT_THROW(catch_internal_invariant([]() -> int { throw std::out_of_range("index"); }), std::out_of_range);
  EXPECT_THROW(catch_internal_invariant([]() -> int { stop("stopped"); }), Stop);

  // A work result that carries an Error reaches the caller unchanged.
  auto parse = catch_internal_invariant([]() -> Fallible<int> { return Err{Error::grammar_parse("bad")}; });
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error(), Error::grammar_parse("bad"));

  auto fine = catch_internal_invariant([] { return std::string("done"); });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value(), "done");

  auto nothing = catch_internal_invariant([] {});
  EXPECT_TRUE(nothing.ok());
}

TEST(GuardsTest, LimitRaisedInsideAParallelTaskReachesTheGuard) {
  auto pool = ThreadPool::create(4);
  std::atomic<bool> other_side_finished{false};
  auto result = catch_internal_invariant([&]() -> int {
    return pool->install([&] {
      auto [a, b] = join([]() -> int { fail_compilation_resource_limit("gss nodes"); },
                         [&] {
                           other_side_finished = true;
                           return 1;
                         });
      return a + b;
    });
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "resource limit exceeded: gss nodes");
  EXPECT_TRUE(other_side_finished.load());
}

TEST(GuardsTest, RaisingPrintsNothing) {
  testing::internal::CaptureStderr();
  (void)catch_internal_invariant([]() -> int { fail_internal_invariant("quiet"); });
  (void)catch_internal_invariant([]() -> int { fail_compilation_resource_limit("quiet"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestrix::base
