#include "kestrix/base/pool.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"

namespace kestrix::base {
namespace {

// The pool the calling thread currently works in, kept per thread by the
// observers of our arenas (nesting-safe: a thread is in one arena at a time).
thread_local const ThreadPool* t_current_pool = nullptr;

}  // namespace

struct ThreadPool::Arena : oneapi::tbb::task_arena {
  using task_arena::task_arena;
};

// Names worker threads as they join the arena and tracks which pool the
// thread is working in.
struct ThreadPool::Observer : oneapi::tbb::task_scheduler_observer {
  Observer(oneapi::tbb::task_arena& arena, const ThreadPool* pool, std::string prefix)
      : task_scheduler_observer(arena), pool_(pool), prefix_(std::move(prefix)) {
    observe(true);
  }
  ~Observer() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;  // external threads are tracked by install()
    t_current_pool = pool_;
    if (!prefix_.empty()) {
      const int index = oneapi::tbb::this_task_arena::current_thread_index();
      std::string name = fmt::format("{}{}", prefix_, index);
      name.resize(std::min<std::size_t>(name.size(), 15));  // the kernel's limit
      pthread_setname_np(pthread_self(), name.c_str());
    }
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker) t_current_pool = nullptr;
  }

  const ThreadPool* pool_;
  std::string prefix_;
};

ThreadPool::ThreadPool(std::size_t threads, std::string name_prefix)
    : threads_(std::max<std::size_t>(threads, 1)), name_prefix_(std::move(name_prefix)) {
  arena_ = std::make_unique<Arena>(static_cast<int>(threads_));
  arena_->initialize();
  observer_ = std::make_unique<Observer>(*arena_, this, name_prefix_);
}

ThreadPool::~ThreadPool() {
  observer_.reset();
  arena_.reset();
}

std::unique_ptr<ThreadPool> ThreadPool::create(std::size_t threads, std::string name_prefix) {
  return std::unique_ptr<ThreadPool>(new ThreadPool(threads, std::move(name_prefix)));
}

bool ThreadPool::current_thread_in_pool() const { return t_current_pool == this; }

const ThreadPool* ThreadPool::enter_current(const ThreadPool* pool) {
  const ThreadPool* previous = t_current_pool;
  t_current_pool = pool;
  return previous;
}

bool thread_in_any_pool() { return t_current_pool != nullptr; }

void ThreadPool::execute(detail::ErasedCall call) {
  const bool snapshot = thread_reads_environment_snapshot();
  // task_arena::execute carries exceptions back to the caller itself.
  arena_->execute([&] {
    SnapshotEnvironmentScope env(snapshot);
    struct Enter {
      const ThreadPool* previous;
      explicit Enter(const ThreadPool* p) : previous(enter_current(p)) {}
      ~Enter() { enter_current(previous); }
    } enter(this);
    call();
  });
}

namespace detail {

void isolate_call(ErasedCall call) { oneapi::tbb::this_task_arena::isolate([&] { call(); }); }

void join_calls(ErasedCall a, ErasedCall b) {
  if (!thread_in_any_pool()) {
    process_pool().install([&] { join_calls(a, b); });
    return;
  }
  std::exception_ptr ea, eb;
  const bool snapshot = thread_reads_environment_snapshot();
  oneapi::tbb::task_group group;
  // Both sides catch everything so the group is never cancelled: a failing
  // side must not stop the other one.
  group.run([&] {
    SnapshotEnvironmentScope env(snapshot);
    try {
      b();
    } catch (...) {
      eb = std::current_exception();
    }
  });
  try {
    a();
  } catch (...) {
    ea = std::current_exception();
  }
  group.wait();
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
}

}  // namespace detail

std::size_t available_parallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

ThreadPool& process_pool() {
  // Created once, never destroyed: worker threads may outlive static
  // destruction order at process exit.
  static ThreadPool* pool = [] {
    std::size_t n = available_parallelism();
    if (auto v = env_get("KESTRIX_POOL_THREADS")) {
      if (auto parsed = parse_u64(*v); parsed && *parsed > 0) n = *parsed;
    }
    return ThreadPool::create(n).release();
  }();
  return *pool;
}

std::optional<std::size_t> compile_pool_size(std::optional<std::string> compile_threads,
                                             std::optional<std::string> pool_threads,
                                             std::size_t available) {
  if (compile_threads) {
    if (auto n = parse_u64(*compile_threads); n && *n > 0) return static_cast<std::size_t>(*n);
  }
  if (pool_threads) {
    if (auto n = parse_u64(*pool_threads); n && *n > 0) return std::nullopt;
  }
  if (available <= 1) return std::nullopt;
  return std::min<std::size_t>(available, 10);
}

ThreadPool* compile_thread_pool() {
  static ThreadPool* pool = []() -> ThreadPool* {
    auto size = compile_pool_size(env_get("KESTRIX_COMPILE_THREADS"), env_get("KESTRIX_POOL_THREADS"),
                                  available_parallelism());
    if (!size) return nullptr;
    try {
      return ThreadPool::create(*size).release();
    } catch (...) {
      return nullptr;  // a pool that cannot be built is simply absent
    }
  }();
  return pool;
}

ThreadPool* single_thread_compile_pool() {
  static ThreadPool* pool = []() -> ThreadPool* {
    try {
      return ThreadPool::create(1).release();
    } catch (...) {
      return nullptr;
    }
  }();
  return pool;
}

ThreadPool& dedicated_pool(std::string_view name, std::size_t threads) {
  static std::mutex mutex;
  static auto* pools = new std::map<std::string, ThreadPool*, std::less<>>();
  std::lock_guard lock(mutex);
  auto it = pools->find(name);
  if (it == pools->end()) {
    it = pools->emplace(std::string(name), ThreadPool::create(threads, std::string(name) + "-").release()).first;
  }
  return *it->second;
}

bool macro_parallelism_disabled() { return env_flag_enabled("KESTRIX_DISABLE_MACRO_PARALLELISM"); }

std::string macro_fanout_line(std::string_view label, const std::vector<double>& item_ms) {
  std::vector<double> sorted = item_ms;
  std::sort(sorted.begin(), sorted.end(), [](double x, double y) {
    // IEEE total order: negative zero before positive zero, NaNs at the ends.
    auto key = [](double d) {
      std::int64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(x) < key(y);
  });
  const std::size_t n = sorted.size();
  double total = -0.0;
  for (double v : sorted) total += v;
  const double max = sorted.back();
  const double mean = total / static_cast<double>(n);
  const double p50 = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  std::size_t k = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  k = std::max<std::size_t>(std::min(k, n), 1);
  const double p90 = sorted[k - 1];
  const double ideal = max > 0 ? total / max : 0.0;
  return DiagLine(diag_prefix::kProfile, "macro_fanout")
      .kv("label", label)
      .kv("count", n)
      .ms("total_work_ms", total)
      .ms("max_item_ms", max)
      .ms("mean_ms", mean)
      .ms("p50_ms", p50)
      .ms("p90_ms", p90)
      .fixed("ideal_parallelism", ideal, 2)
      .text();
}

void report_macro_item_timings(std::string_view label, const std::vector<double>& item_ms) {
  if (item_ms.empty() || !macro_parallelism_disabled()) return;
  if (!env_present("KESTRIX_PROFILE_COMPILE") && !env_present("KESTRIX_PROFILE_COMPILE_SUMMARY") &&
      !env_present("KESTRIX_PROFILE_COMPOSE")) {
    return;
  }
  const std::string line = macro_fanout_line(label, item_ms) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kestrix::base
