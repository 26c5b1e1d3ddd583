// Result<T>: what a helper gives back when it can fail with an error text: a value, or the text
// of the error that prevented it. Result<void> carries only the error.
//
//   Result<Bytes> r = DoZip(&in);
//   if (!r.ok()) Log(r.error());
//   Use(r.value());
//
// A result must be looked at: the type is [[nodiscard]], and a caller that means to ignore a
// failure says so with a (void) cast. value() is the value of a success only; asking a failure
// for it is a bug and fails a CHECK. A helper that keeps what it got before failing (what was read
// before an error, say) says so, and its callers take that from partial(), which a failure without
// one leaves at T's default.
#pragma once

#include <string>
#include <utility>

#include "common/base/check.h"

namespace tarvek {

template <typename T>
class [[nodiscard]] Result {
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

  // The value of a success; CHECKs that this is one.
  const T& value() const& {
    CHECK(ok()) << "value() of a failed result: " << error_;
    return value_;
  }
  T& value() & {
    CHECK(ok()) << "value() of a failed result: " << error_;
    return value_;
  }
  T&& value() && {
    CHECK(ok()) << "value() of a failed result: " << error_;
    return std::move(value_);
  }

  // The value whatever the outcome: of a success, or what a failure kept (T's default when it
  // kept nothing).
  const T& partial() const& { return value_; }
  T&& partial() && { return std::move(value_); }

 private:
  T value_{};
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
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
