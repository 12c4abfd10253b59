#pragma once

// The ground floor every package stands on: errors as values (Error, Result, Status), wrapped
// with a step phrase so the cause's words survive for the error classification.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnel::base {

// Kinds survive wrapping so callers can test for them without parsing text.
enum class ErrorKind {
  None,
  NoRows,
  Canceled,
  DeadlineExceeded,
  NotExist,
  Exist,
  Permission,
  Closed,
  Invalid,
  Unsupported,
  AddrInUse,
  // Refused because the thing is in use by another task (a pair that already runs a job).
  Busy,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None, int sysErrno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sysErrno) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The errno of the system call at the root, 0 when there was none.
  int sysErrno() const { return errno_; }

  // "step: cause", keeping the kind and errno of the cause.
  Error wrap(std::string_view step) const;

  // wrap with a step built by fmt: wrapf("open {}", path) gives "open PATH: cause".
  template <typename... Args>
  Error wrapf(fmt::format_string<Args...> step, Args&&... args) const {
    return wrap(fmt::format(step, std::forward<Args>(args)...));
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  int errno_ = 0;
};

// std::expected that may not be dropped: a call whose error nobody reads does not compile.
// A call that drops one on purpose says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected(Error(std::move(message), kind));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected(error);
}

// An Error from errno, with the system's text ("no such file or directory") and a kind
// derived from the number.
Error errnoError(int err);
// "prefix: <errno text>"
Error errnoError(int err, std::string_view prefix);

}  // namespace varnel::base

// Propagates the error of an expression, wrapped with a step phrase.
#define VN_TRY_WRAP(expr, step)                              \
  do {                                                       \
    if (auto vn_status_ = (expr); !vn_status_)               \
      return std::unexpected(vn_status_.error().wrap(step)); \
  } while (0)

// Returns the error of an expression (a Status, a Result or any std::expected) unchanged.
#define VN_TRY(expr)                                                                       \
  do {                                                                                     \
    if (auto vn_status_ = (expr); !vn_status_) return std::unexpected(vn_status_.error()); \
  } while (0)

// Declares var from the value of a Result expression, or returns its error unchanged.
#define VN_ASSIGN(var, expr)                                         \
  auto var##_result_ = (expr);                                       \
  if (!var##_result_) return std::unexpected(var##_result_.error()); \
  auto var = std::move(*var##_result_)
