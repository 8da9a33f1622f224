#pragma once
// Result<T>: a value or an Error, returned by every operation that can fail. Nothing in this
// project throws across a unit's interface. Plain values; safe to use from any thread.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane {

enum class ErrorKind {
  kInternal,  // A failure with no more specific kind (I/O, a peer's refusal, ...).
  kNotFound,  // The thing asked for does not exist.
  kInvalid,   // The input cannot be used.
  kConflict,  // What is on disk stands in the way (a directory where a file is written).
};

// An error with a human-readable message. Messages chain as "context: cause".
struct Error {
  ErrorKind Kind = ErrorKind::kInternal;
  std::string Message;
};

inline Error MakeError(std::string message, ErrorKind kind = ErrorKind::kInternal) {
  return Error{kind, std::move(message)};
}

// Returns an error whose message is "context: <cause's message>", keeping the cause's kind.
inline Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message;
  return Error{cause.Kind, std::move(message)};
}

// A strict subset of std::expected<T, Error>.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // REQUIRES: has_value().
  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !has_value().
  const Error& error() const {
    assert(!has_value());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }

  // REQUIRES: !has_value().
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

// The success value of Result<void>, for symmetry in return statements.
inline Result<void> Ok() { return Result<void>(); }

}  // namespace corvane
