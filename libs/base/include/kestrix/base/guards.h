// Typed unwinds for broken internal invariants and compile resource limits,
// and the guards that turn them back into error values.
//
// Both failures arise deep inside compile and parse code, far below any
// function that returns an error value. Rather than thread results through
// every layer, the detecting code throws one of the two payload types below
// and a guard near the boundary converts it. Raising prints nothing. The
// payloads deliberately do not derive from std::exception so that no generic
// handler in between can swallow them: a catch site recognises them by type.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrix/base/error.h"
#include "kestrix/base/result.h"

namespace kestrix::base {

class InternalInvariantViolation {
 public:
  explicit InternalInvariantViolation(std::string message) : message_(std::move(message)) {}
  const std::string& message() const& { return message_; }
  std::string&& message() && { return std::move(message_); }

 private:
  std::string message_;
};

class CompilationResourceLimit {
 public:
  explicit CompilationResourceLimit(std::string message) : message_(std::move(message)) {}
  const std::string& message() const& { return message_; }
  std::string&& message() && { return std::move(message_); }

 private:
  std::string message_;
};

[[noreturn]] void fail_internal_invariant(std::string message);
[[noreturn]] void fail_compilation_resource_limit(std::string message);

namespace detail {
template <class F>
using invoke_result_t = std::invoke_result_t<F>;
}

// Runs f. Returns its value, or the message of a CompilationResourceLimit it
// raised. Every other exception passes through unchanged.
template <class F>
auto catch_compilation_resource_limit(F&& f) -> Result<detail::invoke_result_t<F>, std::string> {
  using R = detail::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return Result<void, std::string>();
    } else {
      return Result<R, std::string>(std::forward<F>(f)());
    }
  } catch (CompilationResourceLimit& limit) {
    return Err<std::string>{std::move(limit).message()};
  }
}

namespace detail {
template <class R>
struct guarded_result {
  using type = Result<R, Error>;
};
template <class T>
struct guarded_result<Result<T, Error>> {
  using type = Result<T, Error>;
};
}  // namespace detail

// The guard of the public compile entry points: a resource limit becomes
// Error Compilation "resource limit exceeded: {}", an invariant violation
// becomes Error InternalInvariant with the message unchanged. When the work
// itself returns Result<T, Error>, that result comes back unchanged (not
// nested). Any other exception passes through.
template <class F>
auto catch_internal_invariant(F&& f) -> typename detail::guarded_result<detail::invoke_result_t<F>>::type {
  using R = detail::invoke_result_t<F>;
  using Out = typename detail::guarded_result<R>::type;
  struct Outcome {
    bool invariant = false;
    std::string message;
    std::optional<Out> value;
  };
  auto limited = catch_compilation_resource_limit([&]() -> Outcome {
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return Outcome{false, {}, Out()};
      } else {
        return Outcome{false, {}, Out(std::forward<F>(f)())};
      }
    } catch (InternalInvariantViolation& violation) {
      return Outcome{true, std::move(violation).message(), std::nullopt};
    }
  });
  if (!limited.ok()) {
    return Err<Error>{Error::compilation("resource limit exceeded: " + limited.error())};
  }
  Outcome& outcome = limited.value();
  if (outcome.invariant) return Err<Error>{Error::internal_invariant(std::move(outcome.message))};
  return std::move(*outcome.value);
}

}  // namespace kestrix::base
