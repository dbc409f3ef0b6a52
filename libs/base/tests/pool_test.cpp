#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "kestrix/base/once_cell.h"
#include "kestrix/base/pool.h"

namespace kestrix::base {
namespace {

TEST(PoolTest, CompilePoolSizing) {
  using O = std::optional<std::string>;
  struct Case {
    O compile_threads;
    O pool_threads;
    std::size_t available;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"4", "8", 16, 4},                     // the compile setting wins over the pool's
      {" +3 ", std::nullopt, 16, 3},
      {"0", std::nullopt, 16, 10},           // zero falls through to the next rule
      {"x", std::nullopt, 6, 6},             // unparsable falls through
      {"", std::nullopt, 6, 6},
      {std::nullopt, "8", 16, std::nullopt},  // the pool's own count: no compile pool
      {std::nullopt, "0", 16, 10},
      {std::nullopt, std::nullopt, 16, 10},
      {std::nullopt, std::nullopt, 1, std::nullopt},
      {"99999999999999999999999", std::nullopt, 4, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile_pool_size(c.compile_threads, c.pool_threads, c.available), c.expected)
        << c.compile_threads.value_or("<unset>") << " / " << c.pool_threads.value_or("<unset>");
  }
}

TEST(PoolTest, JoinReturnsBothResults) {
  auto [a, b] = join([] { return 1; }, [] { return std::string("two"); });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "two");
  auto [v, w] = join([] {}, [] { return 3; });
  (void)v;
  EXPECT_EQ(w, 3);
}

TEST(PoolTest, JoinRunsBothSidesAndFirstFailureWins) {
  std::atomic<int> finished{0};
  try {
    join([&]() -> int { ++finished; throw std::runtime_error("first"); },
         [&]() -> int {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           ++finished;
           throw std::logic_error("second");
         });
    FAIL() << "join did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(finished.load(), 2);

  // When only the second side fails, its exception comes back with its type.
  EXPECT_THROW(join([] { return 0; }, []() -> int { throw std::out_of_range("b"); }), std::out_of_range);
}

TEST(PoolTest, NestedJoinsComputeTheSameAsSerial) {
  std::function<long(int)> fib = [&](int n) -> long {
    if (n < 12) return n < 2 ? n : fib(n - 1) + fib(n - 2);
    auto [x, y] = join([&] { return fib(n - 1); }, [&] { return fib(n - 2); });
    return x + y;
  };
  auto pool = ThreadPool::create(4);
  EXPECT_EQ(pool->install([&] { return fib(22); }), 17711);
}

TEST(PoolTest, InstallRunsInsideThePool) {
  auto pool = ThreadPool::create(2);
  EXPECT_FALSE(pool->current_thread_in_pool());
  EXPECT_TRUE(pool->install([&] { return pool->current_thread_in_pool(); }));
  // Re-entering from inside runs directly.
  EXPECT_EQ(pool->install([&] { return pool->install([] { return 5; }); }), 5);
  EXPECT_FALSE(pool->current_thread_in_pool());
}

TEST(PoolTest, DedicatedPoolWorkersCarryTheirNames) {
  ThreadPool& pool = dedicated_pool("kestrix-test", 3);
  EXPECT_EQ(&pool, &dedicated_pool("kestrix-test", 7));
  std::mutex m;
  std::set<std::string> names;
  pool.install([&] {
    for (int round = 0; round < 50 && names.size() < 2; ++round) {
      join([&] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
           [&] {
             char buf[16] = {};
             pthread_getname_np(pthread_self(), buf, sizeof buf);
             std::lock_guard lock(m);
             names.insert(buf);
           });
    }
  });
  bool saw_worker = false;
  for (const auto& n : names) saw_worker |= n.rfind("kestrix-test-", 0) == 0;
  EXPECT_TRUE(saw_worker) << "no worker named kestrix-test-*";
}

TEST(PoolTest, MacroJoinSerialModeReportsTimings) {
  setenv("KESTRIX_DISABLE_MACRO_PARALLELISM", " YES ", 1);
  setenv("KESTRIX_PROFILE_COMPILE_SUMMARY", "0", 1);  // presence is enough
  testing::internal::CaptureStderr();
  std::thread::id a_thread, b_thread;
  auto [a, b] = macro_join("pair", [&] { a_thread = std::this_thread::get_id(); return 1; },
                           [&] { b_thread = std::this_thread::get_id(); return 2; });
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
  unsetenv("KESTRIX_PROFILE_COMPILE_SUMMARY");
  EXPECT_EQ(a + b, 3);
  EXPECT_EQ(a_thread, std::this_thread::get_id());
  EXPECT_EQ(b_thread, std::this_thread::get_id());
  EXPECT_EQ(err.rfind("[kestrix/profile][macro_fanout] label=pair count=2 total_work_ms=", 0), 0u) << err;

  // "0", "off" and blanks leave pairs parallel, so nothing is reported.
  for (const char* v : {"0", " Off ", "", "FALSE", "no"}) {
    setenv("KESTRIX_DISABLE_MACRO_PARALLELISM", v, 1);
    EXPECT_FALSE(macro_parallelism_disabled()) << v;
  }
  unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
}

TEST(PoolTest, MacroFanoutFigures) {
  EXPECT_EQ(macro_fanout_line("L", {5.0, 1.0, 3.0}),
            "[kestrix/profile][macro_fanout] label=L count=3 total_work_ms=9.000 max_item_ms=5.000 "
            "mean_ms=3.000 p50_ms=3.000 p90_ms=5.000 ideal_parallelism=1.80");
  EXPECT_EQ(macro_fanout_line("L", {2.0, 4.0}),
            "[kestrix/profile][macro_fanout] label=L count=2 total_work_ms=6.000 max_item_ms=4.000 "
            "mean_ms=3.000 p50_ms=3.000 p90_ms=4.000 ideal_parallelism=1.50");
  EXPECT_EQ(macro_fanout_line("z", {0.0, 0.0}),
            "[kestrix/profile][macro_fanout] label=z count=2 total_work_ms=0.000 max_item_ms=0.000 "
            "mean_ms=0.000 p50_ms=0.000 p90_ms=0.000 ideal_parallelism=0.00");
}

TEST(PoolTest, OnceCellInitialiserMayForkWithoutDeadlock) {
  // Tasks that all ask for one cell whose initialiser itself forks: without
  // isolation a waiting initialiser could steal a sibling task that blocks
  // on the same cell's lock.
  OnceCell<int> cell;
  auto pool = ThreadPool::create(4);
  std::atomic<int> total{0};
  pool->install([&] {
    std::function<void(int)> spread = [&](int depth) {
      if (depth == 0) {
        total += cell.get_or_init([&] {
          auto [x, y] = join([] { return 20; }, [] { return 22; });
          return x + y;
        });
        return;
      }
      join([&] { spread(depth - 1); }, [&] { spread(depth - 1); });
    };
    spread(5);
  });
  EXPECT_EQ(total.load(), 42 * 32);
}

}  // namespace
}  // namespace kestrix::base
