// The shared error record and the result type returned across module
// boundaries.
//
// An `Error` carries a numeric code and a message for people. Code 0 means
// success, 100400..100499 are client errors and 100500..100599 server errors.
// Codes that the API server sends pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korva {

using VisualScope = std::int64_t;

namespace code {
inline constexpr std::int64_t kOK = 0;
inline constexpr std::int64_t kBadRequest = 100400;
inline constexpr std::int64_t kUnauthorized = 100401;
inline constexpr std::int64_t kForbidden = 100403;
inline constexpr std::int64_t kNotFound = 100404;
inline constexpr std::int64_t kDecode = 100499;
inline constexpr std::int64_t kInternal = 100500;
inline constexpr std::int64_t kEnvelope = 100550;
}  // namespace code

struct Error {
  ::korva::VisualScope VisualScope = 1;  // 1 on every error the agent makes
  std::int64_t Errcode = 0;
  std::string Errmsg;
  // Never set by the agent; kept so errors read from JSON keep their shape.
  std::shared_ptr<const Error> Parent;
  // A failure that had no code of its own (a run's exit status, a system
  // call's error) and was never converted on purpose: the console answers
  // it as such (Response::FromError). Not serialised, not compared.
  bool Plain = false;

  Error() = default;
  Error(std::int64_t code, std::string message) : Errcode(code), Errmsg(std::move(message)) {}

  const std::string& message() const { return Errmsg; }
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("VisualScope", s.VisualScope);
    v("Errcode", s.Errcode);
    v("Errmsg", s.Errmsg);
  }

  bool IsOK() const { return Errcode == code::kOK; }
  bool IsClient() const { return Errcode >= 100400 && Errcode <= 100499; }
  bool IsServer() const { return Errcode >= 100500 && Errcode <= 100599; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.VisualScope == b.VisualScope && a.Errcode == b.Errcode && a.Errmsg == b.Errmsg;
  }
};

// Any failure that is not already an `Error` becomes (1, 100500, text),
// marked plain until a layer converts it.
inline Error FromError(std::string_view text) {
  Error err(code::kInternal, std::string(text));
  err.Plain = true;
  return err;
}
// Converts: the error as it is, no longer plain.
inline Error FromError(const Error& err) {
  Error out = err;
  out.Plain = false;
  return out;
}

// Value or error. Cheap to move; accessing the wrong alternative is a
// programming error (checked by std::get).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace korva
