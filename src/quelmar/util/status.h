// The error model below the binding: an operation returns its value or an error message; nothing throws
// across a subsystem boundary.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelmar::util {

// What kind of failure an error is, so that callers (and the binding's exception classes) never have to
// read its message to tell.
enum class ErrorCode : unsigned char {
  kUnknown = 0,       // the caller's default kind
  kInvalidArgument,   // the request itself is wrong
  kNotFound,          // a named table, column or object does not exist
  kIo,                // the file system failed (sys_errno tells how)
  kCorruption,        // stored bytes do not decode, or a table's state is damaged
  kInterrupted,       // stopped by a signal
  kOutOfRange,        // a number does not fit
  kBusy,              // held by another process or call
  kWrongType,         // a value of a type the operation does not take
};

// Tag type so that Result<std::string> can tell a value from an error. `sys_errno` and `path` are set
// for failures of the operating system, so that they reach the caller as the matching OS error.
struct Error {
  Error() = default;
  explicit Error(std::string message_, ErrorCode code_ = ErrorCode::kUnknown, int sys_errno_ = 0, std::string path_ = {})
      : message(std::move(message_)), code(code_), sys_errno(sys_errno_), path(std::move(path_)) {}

  std::string message;
  ErrorCode code = ErrorCode::kUnknown;
  int sys_errno = 0;
  std::string path;
  bool operator==(const Error&) const = default;
};

inline Error err(std::string message) { return Error{std::move(message)}; }
// A stored failure passed on as it is, its kind kept.
inline Error err(Error e) { return e; }
inline Error err(ErrorCode code, std::string message) { return Error{std::move(message), code}; }
// A failure of the operating system on `path` (errno `sys_errno`), with `message` as its text.
inline Error os_err(int sys_errno, std::string path, std::string message) {
  return Error{std::move(message), ErrorCode::kIo, sys_errno, std::move(path)};
}

// Ok, or an error carrying the message that reaches the user verbatim.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}
  static Status ok() { return Status(); }
  static Status error(std::string message) { return Status(Error{std::move(message)}); }
  bool is_ok() const { return !error_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  const std::string& message() const { return error_->message; }
  const Error& detail() const { return *error_; }
  ErrorCode code() const { return error_ ? error_->code : ErrorCode::kUnknown; }

 private:
  std::optional<Error> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(Status s) : v_(std::in_place_index<1>, s.detail()) {}

  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& message() const { return std::get<1>(v_).message; }
  const Error& detail() const { return std::get<1>(v_); }
  ErrorCode code() const { return is_ok() ? ErrorCode::kUnknown : detail().code; }
  Status status() const { return is_ok() ? Status::ok() : Status(detail()); }

 private:
  std::variant<T, Error> v_;
};

namespace internal {
inline const Error& error_of(const Status& s) { return s.detail(); }
template <typename T>
const Error& error_of(const Result<T>& r) { return r.detail(); }
}  // namespace internal

}  // namespace quelmar::util

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define QM_RETURN_IF_ERROR(expr)                                                   \
  do {                                                                              \
    auto&& _qm_status = (expr);                                                     \
    if (!_qm_status.is_ok())                                                        \
      return ::quelmar::util::Error(::quelmar::util::internal::error_of(_qm_status));  \
  } while (0)

#define QM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                            \
  if (!tmp.is_ok()) return ::quelmar::util::Error(tmp.detail()); \
  lhs = std::move(tmp).value()

// `QM_ASSIGN_OR_RETURN(auto x, f());` declares x from the value of f() or returns its error.
#define QM_ASSIGN_OR_RETURN(lhs, expr) QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(_qm_result_, __LINE__), lhs, expr)

// Internal invariants (never user input): a broken one is a bug, reported and fatal.
#define QM_CHECK(cond)                                                                      \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "quelmar: internal invariant failed: %s at %s:%d\n", #cond,      \
                   __FILE__, __LINE__);                                                     \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
