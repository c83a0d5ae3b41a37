#pragma once

// The engine's failures as values. An Error holds the full reason a user sees, such as
// "[Errno 2] No such file or directory: 'Photos/a.jpg'", and which code of which system, if
// any, lies behind it.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quorvel {

enum class ErrorKind : std::uint8_t {
  None,     // the engine's own reason: no system call behind it
  Errno,    // an errno of the C runtime
  Windows,  // a Windows error code
};

struct Error {
  ErrorKind kind = ErrorKind::None;
  int code = 0;  // of that kind; 0 for None
  std::string message;

  static Error own(std::string message) { return {ErrorKind::None, 0, std::move(message)}; }
  static Error from_errno(int err, std::string message) {
    return {ErrorKind::Errno, err, std::move(message)};
  }
  static Error from_windows(int code, std::string message) {
    return {ErrorKind::Windows, code, std::move(message)};
  }
  bool is_errno(int err) const { return kind == ErrorKind::Errno && code == err; }
};

// A value or the reason it could not be had.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorvel
