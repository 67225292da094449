// The engine's error value and the result type every operation returns.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kelv {

// A failure: a fixed snake_case code and a human message. Nothing else.
struct EngineError {
  std::string code;
  std::string message;

  static EngineError make(std::string code, std::string message) {
    return EngineError{std::move(code), std::move(message)};
  }
  bool operator==(const EngineError&) const = default;
};

// Either a value or an EngineError. Operations return it; nothing is thrown
// across module boundaries.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(EngineError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const EngineError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  EngineError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, EngineError> v_;
};

// Success without a value.
struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}  // NOLINT
  Result(EngineError error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const EngineError& error() const& {
    assert(failed_);
    return error_;
  }
  EngineError&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  EngineError error_;
  bool failed_ = false;
};

}  // namespace kelv

// Unwraps a Result into `decl`, or returns its error from the enclosing
// function:  KELV_TRY(auto rows, load_rows(db));
#define KELV_CONCAT_INNER(a, b) a##b
#define KELV_CONCAT(a, b) KELV_CONCAT_INNER(a, b)
#define KELV_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                   \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define KELV_TRY(decl, expr) KELV_TRY_IMPL(KELV_CONCAT(kelv_try_, __LINE__), decl, expr)

// Returns the error of a Result<void> (or any Result) from the enclosing function.
#define KELV_CHECK(expr)                                   \
  do {                                                     \
    auto kelv_check_ = (expr);                             \
    if (!kelv_check_.ok()) return std::move(kelv_check_).error(); \
  } while (0)
