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

// Tag type so that Result<std::string> can tell a value from an error.
struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

// Ok, or an error carrying the message that reaches the user verbatim.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : message_(std::move(e.message)) {}
  static Status ok() { return Status(); }
  static Status error(std::string message) {
    Status s;
    s.message_ = std::move(message);
    return s;
  }
  bool is_ok() const { return !message_.has_value(); }
  explicit operator bool() const { return is_ok(); }
  const std::string& message() const { return *message_; }

 private:
  std::optional<std::string> message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(Status s) : v_(std::in_place_index<1>, Error{s.message()}) {}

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
  Status status() const { return is_ok() ? Status::ok() : Status::error(message()); }

 private:
  std::variant<T, Error> v_;
};

namespace internal {
inline const std::string& message_of(const Status& s) { return s.message(); }
template <typename T>
const std::string& message_of(const Result<T>& r) { return r.message(); }
}  // namespace internal

}  // namespace quelmar::util

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define QM_RETURN_IF_ERROR(expr)                                                   \
  do {                                                                              \
    auto&& _qm_status = (expr);                                                     \
    if (!_qm_status.is_ok())                                                        \
      return ::quelmar::util::Error{::quelmar::util::internal::message_of(_qm_status)}; \
  } while (0)

#define QM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                            \
  if (!tmp.is_ok()) return ::quelmar::util::Error{tmp.message()}; \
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
