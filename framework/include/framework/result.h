// The framework's result type: a value or an error text, never an exception across
// the framework's border. Applications convert at their edge.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumenfold::framework {

// Carries a value or an error back to the caller: fail() wraps the error in a Failure, which
// converts implicitly to the Result a function returns, and the caller tests ok() before reading
// value() or error().
template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

// Copies a literal into a string; the template above would keep a bare const char*.
inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <typename T, typename E = std::string>
class Result {
 public:
  // The index picks the alternative, so Result<std::string> can tell a text value from an error
  // text.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Throws std::bad_variant_access when an error is held.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // After success this returns the value-initialized error instead of throwing, unlike the general
  // template.
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace lumenfold::framework
