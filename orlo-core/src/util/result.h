#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "util/error.h"

namespace orlo {

// Either a value or an Error. Engine operations return these instead of throwing.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace orlo

#define ORLO_CONCAT_INNER(a, b) a##b
#define ORLO_CONCAT(a, b) ORLO_CONCAT_INNER(a, b)

// ORLO_TRY(auto x, expr): evaluates expr (a Result); returns its error from the
// enclosing function, else binds its value to the declaration.
#define ORLO_TRY(decl, expr) ORLO_TRY_IMPL(ORLO_CONCAT(orlo_try_, __LINE__), decl, expr)
#define ORLO_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr); \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

// ORLO_CHECK(expr): returns the error of a Result<void> (or any Result) from the enclosing function.
#define ORLO_CHECK(expr) \
  do { \
    auto orlo_check_result = (expr); \
    if (!orlo_check_result.ok()) return std::move(orlo_check_result).error(); \
  } while (0)
