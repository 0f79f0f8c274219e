// Failures travel as values: an Error carries the exact text the program
// prints, and Result<T> holds either a value or that Error.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace utils {

// Errors a caller reacts to rather than reports: told apart by kind, so a
// change of wording can never change what the program does.
enum class ErrorKind {
  Ordinary,
  ServerClosed,      // serving ended because the server was shut down
  EndOfInput,        // the input ended before anything was read
  DeadlineExceeded,  // a wait ran out of time
};

struct Error {
  std::string message;
  int code = 0;  // errno or another numeric cause when there is one; 0 otherwise
  ErrorKind kind = ErrorKind::Ordinary;

  Error() = default;
  explicit Error(std::string text, int cause = 0) : message(std::move(text)), code(cause) {}
  Error(ErrorKind k, std::string text) : message(std::move(text)), kind(k) {}

  const std::string& Text() const { return message; }
  bool operator==(const Error& other) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace utils
