// Result<T>: what a helper gives back when it can fail with an error text: a value, or the text
// of the error that prevented it. Result<void> carries only the error.
//
//   Result<Bytes> r = DoZip(&in);
//   if (!r.ok()) Log(r.error());
//
// A failed result may still carry a value where the helper says so (what was read before an
// error, say); otherwise its value is T's default.
#pragma once

#include <string>
#include <utility>

namespace tarvek {

template <typename T>
class Result {
 public:
  // Success with a value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, so helpers `return value;`
  Result() = default;

  // A failure with its error text ("unknown error" when the text is empty) and, where the helper
  // says so, the value it got before failing.
  static Result Failure(std::string error, T partial = T{}) {
    Result r(std::move(partial));
    r.error_ = error.empty() ? "unknown error" : std::move(error);
    return r;
  }

  bool ok() const { return error_.empty(); }
  // Empty on success.
  const std::string& error() const { return error_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  T value_{};
  std::string error_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  static Result Failure(std::string error) {
    Result r;
    r.error_ = error.empty() ? "unknown error" : std::move(error);
    return r;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace tarvek
