// Error values and results.
//
// Ordinary failures travel as values: an `Error` holds the text exactly as it is printed to
// users and logs, and an optional numeric code (a server error code, an HTTP status, an errno).
// `Result<T>` holds either a value or an error; `Result<void>` (alias `Status`) only an error or
// nothing. Both are cheap to move and safe to copy between tasks.
#ifndef TQ_KIT_ERROR_H_
#define TQ_KIT_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tq::kit {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, int64_t code) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  const std::optional<int64_t>& code() const { return code_; }

  // A new error whose text is `prefix + ": " + text()`, keeping the code.
  Error Wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + ": " + text_);
    e.code_ = code_;
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  std::optional<int64_t> code_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }

  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace tq::kit

#endif  // TQ_KIT_ERROR_H_
