// Error values: a readable text, with the wrapping operation's words in front
// of its cause ("gateway dial: connection refused").
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/base/text.h"

namespace qm {

struct Error {
  std::string message;

  template <class... Args>
  static Error format(std::string_view fmt, const Args&... args) {
    return Error{qm::format(fmt, args...)};
  }
};

// Either a value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation without a value: no error means success.
using Status = std::optional<Error>;

}  // namespace qm
