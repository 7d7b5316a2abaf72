// SPDX-License-Identifier: Apache-2.0
// Result<T>: a value or a CoreError, returned by every fallible operation.
// OK costs no allocation. Ignoring an error on purpose takes ignore_error(),
// so every swallow can be found with grep. Builds with
// TOVRIN_CHECK_RESULTS abort when a Result is destroyed without its outcome
// having been looked at.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace tovrin {

namespace internal {

// Tracks whether the outcome of a Result was inspected (checked builds only).
class CheckFlag {
 public:
#ifdef TOVRIN_CHECK_RESULTS
  CheckFlag() = default;
  CheckFlag(const CheckFlag& other) : checked_(false) { other.checked_ = true; }
  CheckFlag(CheckFlag&& other) noexcept : checked_(other.checked_) {
    other.checked_ = true;
  }
  CheckFlag& operator=(const CheckFlag& other) {
    verify();
    checked_ = false;
    other.checked_ = true;
    return *this;
  }
  CheckFlag& operator=(CheckFlag&& other) noexcept {
    verify();
    checked_ = other.checked_;
    other.checked_ = true;
    return *this;
  }
  ~CheckFlag() { verify(); }
  void mark() const { checked_ = true; }

 private:
  void verify() const {
    if (!checked_) {
      std::fputs("tovrin: a Result was dropped without being checked\n",
                  stderr);
      std::abort();
    }
  }
  mutable bool checked_ = false;
#else
  void mark() const {}
#endif
};

}  // namespace internal

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const {
    flag_.mark();
    return v_.index() == 0;
  }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & {
    flag_.mark();
    return std::get<0>(v_);
  }
  const T& value() const& {
    flag_.mark();
    return std::get<0>(v_);
  }
  T&& value() && {
    flag_.mark();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok().
  const CoreError& error() const& {
    flag_.mark();
    return std::get<1>(v_);
  }
  CoreError&& error() && {
    flag_.mark();
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) && {
    flag_.mark();
    return v_.index() == 0 ? std::get<0>(std::move(v_)) : std::move(fallback);
  }

  // Drops an error deliberately.
  void ignore_error() const { flag_.mark(); }

 private:
  std::variant<T, CoreError> v_;
  internal::CheckFlag flag_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)) {}

  bool ok() const {
    flag_.mark();
    return !error_.has_value();
  }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const CoreError& error() const& {
    flag_.mark();
    return *error_;
  }
  CoreError&& error() && {
    flag_.mark();
    return std::move(*error_);
  }
  void ignore_error() const { flag_.mark(); }

 private:
  std::optional<CoreError> error_;
  internal::CheckFlag flag_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace tovrin

// Returns the error of `expr` (a Result) from the enclosing function.
#define TOVRIN_TRY(expr)                               \
  do {                                                 \
    auto&& tovrin_try_result_ = (expr);                \
    if (!tovrin_try_result_.ok())                      \
      return std::move(tovrin_try_result_).error();    \
  } while (0)

#define TOVRIN_CONCAT_INNER_(a, b) a##b
#define TOVRIN_CONCAT_(a, b) TOVRIN_CONCAT_INNER_(a, b)

// Declares `lhs` from the value of `expr`, or returns its error.
#define TOVRIN_ASSIGN_OR_RETURN(lhs, expr) \
  TOVRIN_ASSIGN_OR_RETURN_IMPL_(TOVRIN_CONCAT_(tovrin_r_, __LINE__), lhs, expr)
#define TOVRIN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()
