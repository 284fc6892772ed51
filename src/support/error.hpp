#pragma once

// The program's error value and the result type that carries either a value or an error.
//
// An Error is empty (no error), a shared sentinel (recognised by identity, never by text), or a
// text made where the failure arose, optionally wrapping a cause. Wrapping keeps the cause, so
// `err.Wrap("discover")` prints "discover: EOF" and still answers `Is(ErrEof)`.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// A shared error: one constexpr object per failure kind, compared by address.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// End of data, as the payload reader and streams report it.
inline constexpr Sentinel ErrEof{"EOF"};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // The shared error `s` itself (implicit, so a function can `return ErrCrc;`).
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor)

  // A new error known by its text only.
  static Error New(std::string text);
  // A new error from a {fmt} format.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  // "prefix: <this text>", keeping this error as the cause. Wrapping no error gives no error.
  Error Wrap(std::string_view prefix) const;
  // "<text>" keeping this error as the cause: for messages that put the cause elsewhere than at
  // the end. `text` must already contain the cause's text where wanted.
  Error WrapAs(std::string text) const;

  bool IsOk() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // True when this error is `s` or wraps it at any depth.
  bool Is(const Sentinel& s) const;
  // True when this error is the very same value as `other` (both empty counts as the same).
  bool Same(const Error& other) const { return node_ == other.node_; }

  // The message; empty for no error.
  std::string Text() const;
  // The cause one level down, or no error.
  Error Unwrap() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error, never both.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  Result(const Sentinel& s) : v_(Error(s)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that returns nothing but may fail.
using Status = Error;

}  // namespace support

template <>
struct fmt::formatter<support::Error> : fmt::formatter<std::string_view> {
  auto format(const support::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
