// Result<T, E>: the value of an operation that input can make fail.
//
// Failures that bad input can cause travel as values; broken invariants and
// resource limits unwind instead (see guards.h). E defaults to a message
// string, which is what most layers below the public boundary carry; the
// boundary uses kestrix::base::Error.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrix/base/stop.h"

namespace kestrix::base {

// Wraps an error so that Result<std::string, std::string> stays unambiguous.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> err(std::string message) { return Err<std::string>{std::move(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) stop("called value() on an error result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) stop("called value() on an error result");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) stop("called value() on an error result");
    return std::get<0>(std::move(v_));
  }
  E& error() & {
    if (ok()) stop("called error() on a success result");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (ok()) stop("called error() on a success result");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) stop("called error() on a success result");
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
  Result(Err<F> e) : error_(E(std::move(e.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (failed_) stop("called value() on an error result");
  }
  const E& error() const& {
    if (!failed_) stop("called error() on a success result");
    return error_;
  }
  E&& error() && {
    if (!failed_) stop("called error() on a success result");
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

}  // namespace kestrix::base
