// A small result type: a value or an error, never an exception across a module border.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace lumenfold {

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <typename T, typename E = std::string>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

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
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

// Refusals of the program's own that travel beside errno values, as negative
// numbers, and that os_error_text words like the system's errors.
inline constexpr int kNulInFileName = -1;    // the system would cut the name short there
inline constexpr int kNotARegularFile = -2;  // a device, a pipe or a socket
inline constexpr int kFileTooLarge = -3;     // beyond the size the reader accepts

// The operating system's description of an error number, as users of the program
// see it everywhere: "No such file or directory (os error 2)".
inline std::string os_error_text(int error_number) {
  switch (error_number) {
    case kNulInFileName: return "file name contained an unexpected NUL byte";
    case kNotARegularFile: return "not a regular file but a device, a pipe or a socket";
    case kFileTooLarge: return "the file is too large";
    default: break;
  }
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace lumenfold
