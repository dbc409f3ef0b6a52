// Thread pools and fork-join.
//
// Parallel work is fork-join on oneTBB's work-stealing scheduler. A
// ThreadPool is a task arena of fixed concurrency; its workers may carry
// names ("kestrix-p0-{}"). There is a process-wide pool, the compile pool,
// a one-thread compile pool for tiny compiles, and dedicated named pools
// created on first use.
//
// Joins never cancel: both sides always run to their end, then the first
// side's exception is rethrown if it failed, else the second's. Exceptions
// reach the joining thread as the same objects with the same type, so the
// guards of guards.h see a limit raised on a worker.
//
// A thread that waits inside a once-cell or under a lock must not steal
// unrelated work that needs the same cell or lock; such waits go through
// isolate().
//
// The scheduler's headers stay out of this one (it is included nearly
// everywhere, and they pull in the x86 intrinsics): the templates below pass
// their callables to pool.cpp through a type-erased reference.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/env.h"

namespace kestrix::base {

namespace detail {
// A callable passed by reference to code that is not a template: calls
// `*static_cast<F*>(context)`.
struct ErasedCall {
  void (*call)(void*);
  void* context;
  void operator()() const { call(context); }
};
template <class F>
ErasedCall erase_call(F& f) {
  return {[](void* c) { (*static_cast<F*>(c))(); }, static_cast<void*>(std::addressof(f))};
}

// The result of a callable run through an ErasedCall: a value, a reference
// or nothing.
template <class R>
class CallResult {
 public:
  template <class F>
  void run(F&& f) {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
    } else if constexpr (std::is_reference_v<R>) {
      pointer_ = std::addressof(std::forward<F>(f)());
    } else {
      value_.emplace(std::forward<F>(f)());
    }
  }
  R take() {
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_reference_v<R>) {
      return static_cast<R>(*pointer_);
    } else {
      return std::move(*value_);
    }
  }

 private:
  struct Empty {};
  std::conditional_t<std::is_void_v<R> || std::is_reference_v<R>, Empty, std::optional<R>> value_;
  std::conditional_t<std::is_reference_v<R>, std::remove_reference_t<R>*, Empty*> pointer_ = nullptr;
};

// Runs `call` isolated (see isolate()).
void isolate_call(ErasedCall call);
// Runs both calls as join() describes; each call catches its own exceptions.
void join_calls(ErasedCall a, ErasedCall b);
}  // namespace detail

class ThreadPool {
 public:
  // A pool of `threads` concurrency (the thread that enters it counts as one).
  // Workers are named "{name_prefix}{index}" when a prefix is given.
  static std::unique_ptr<ThreadPool> create(std::size_t threads, std::string name_prefix = {});
  ~ThreadPool();

  std::size_t num_threads() const { return threads_; }

  // Runs f inside the pool and returns its value: directly when the calling
  // thread already works in this pool, else the caller enters the pool and
  // blocks until f finishes. Exceptions pass through.
  template <class F>
  auto install(F&& f) -> std::invoke_result_t<F>;

  // Whether the calling thread is currently working inside this pool.
  bool current_thread_in_pool() const;

 private:
  ThreadPool(std::size_t threads, std::string name_prefix);
  // Runs `call` inside the pool on the calling thread, marked as working in
  // it and reading the environment as the caller does.
  void execute(detail::ErasedCall call);
  // Marks the calling thread as working in `pool`; returns the previous one.
  static const ThreadPool* enter_current(const ThreadPool* pool);
  struct Arena;
  struct Observer;
  std::size_t threads_;
  std::string name_prefix_;
  std::unique_ptr<Arena> arena_;
  std::unique_ptr<Observer> observer_;
};

// The process-wide pool, sized by KESTRIX_POOL_THREADS when that parses to a
// positive number, else by the machine's available parallelism.
ThreadPool& process_pool();

// Sizing rule of the compile pool: KESTRIX_COMPILE_THREADS when it parses to
// a positive number; else none when KESTRIX_POOL_THREADS (the process-wide
// pool's thread count) parses to a positive number; else min(available, 10)
// when available parallelism exceeds 1; else none. Values are trimmed and may
// carry a leading '+'; unparsable ones count as unset.
std::optional<std::size_t> compile_pool_size(std::optional<std::string> compile_threads,
                                             std::optional<std::string> pool_threads,
                                             std::size_t available_parallelism);

// The compile pool (nullptr when none is configured) and the one-thread pool
// for tiny compiles; each is created once per process on first use.
ThreadPool* compile_thread_pool();
ThreadPool* single_thread_compile_pool();

// A dedicated pool named "{name}-{index}" per worker, created on first use
// with `threads` threads; later calls return the same pool whatever they ask.
ThreadPool& dedicated_pool(std::string_view name, std::size_t threads);

// Runs f so that the calling thread, while f waits, only takes work that f
// itself spawned (never outer tasks that might need the lock or cell held).
template <class F>
auto isolate(F&& f) -> std::invoke_result_t<F> {
  detail::CallResult<std::invoke_result_t<F>> result;
  auto run = [&] { result.run(std::forward<F>(f)); };
  detail::isolate_call(detail::erase_call(run));
  return result.take();
}

std::size_t available_parallelism();

namespace detail {
template <class F>
using join_value_t = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                        std::invoke_result_t<F>>;

template <class F>
join_value_t<F> call_for_join(F& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    f();
    return {};
  } else {
    return f();
  }
}
}  // namespace detail

// Fork-join of a and b on the pool the caller works in (the process-wide
// pool when called from outside every pool): a runs on the calling thread, b
// is offered to idle workers and run by the caller after a if nobody took it.
// Void results come back as std::monostate.
template <class A, class B>
auto join(A&& a, B&& b) -> std::pair<detail::join_value_t<A>, detail::join_value_t<B>>;

// The compile pipeline's pairing point: serial (timing each side for the
// fan-out report) when `parallel` is false or macro parallelism is disabled,
// else join().
bool macro_parallelism_disabled();
void report_macro_item_timings(std::string_view label, const std::vector<double>& item_ms);
// The macro_fanout line for the given timings (without the line end).
std::string macro_fanout_line(std::string_view label, const std::vector<double>& item_ms);

template <class A, class B>
auto macro_join_if(bool parallel, std::string_view label, A&& a, B&& b)
    -> std::pair<detail::join_value_t<A>, detail::join_value_t<B>> {
  if (!parallel || macro_parallelism_disabled()) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    auto ra = detail::call_for_join(a);
    const auto t1 = clock::now();
    auto rb = detail::call_for_join(b);
    const auto t2 = clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    report_macro_item_timings(label, {ms(t1 - t0), ms(t2 - t1)});
    return {std::move(ra), std::move(rb)};
  }
  return join(std::forward<A>(a), std::forward<B>(b));
}

template <class A, class B>
auto macro_join(std::string_view label, A&& a, B&& b) {
  return macro_join_if(true, label, std::forward<A>(a), std::forward<B>(b));
}

// ---------------------------------------------------------------------------

template <class F>
auto ThreadPool::install(F&& f) -> std::invoke_result_t<F> {
  if (current_thread_in_pool()) return std::forward<F>(f)();
  // Exceptions reach the caller through execute() itself.
  detail::CallResult<std::invoke_result_t<F>> result;
  auto run = [&] { result.run(std::forward<F>(f)); };
  execute(detail::erase_call(run));
  return result.take();
}

bool thread_in_any_pool();

template <class A, class B>
auto join(A&& a, B&& b) -> std::pair<detail::join_value_t<A>, detail::join_value_t<B>> {
  using RA = detail::join_value_t<A>;
  using RB = detail::join_value_t<B>;
  std::optional<RA> ra;
  std::optional<RB> rb;
  auto run_a = [&] { ra.emplace(detail::call_for_join(a)); };
  auto run_b = [&] { rb.emplace(detail::call_for_join(b)); };
  detail::join_calls(detail::erase_call(run_a), detail::erase_call(run_b));
  return {std::move(*ra), std::move(*rb)};
}

}  // namespace kestrix::base
