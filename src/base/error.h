// The error value of the whole code base: a message, an optional kind that callers test
// for, an optional typed detail and an optional cause. Errors are immutable and cheap to
// copy (the cause and the detail are shared).
#pragma once

#include <any>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace rezaza::base {

class Error {
 public:
  Error() = default;
  // An error with a message and no kind.
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error New(std::string message) { return Error(std::move(message)); }
  // An error of a kind (a short stable name such as "CLINotFoundError"); `HasKind`
  // finds it anywhere in a cause chain.
  static Error OfKind(std::string_view kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = std::string(kind);
    return e;
  }

  // The full text, as Go's Error() gives it: for a wrapped error "context: cause".
  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // Attaches a typed detail (exit code, offending line, ...); read it with `Detail<T>`.
  template <class T>
  Error WithDetail(T detail) const {
    Error e = *this;
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }
  template <class T>
  const T* Detail() const {
    return detail_ ? std::any_cast<T>(detail_.get()) : nullptr;
  }

  // Returns a copy that carries `cause` while keeping this error's own text.
  Error WithCause(Error cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

 private:
  friend Error Wrap(Error err, std::string_view context);

  std::string message_;
  std::string kind_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause"; the result has no kind of its own and keeps `err` as its cause.
Error Wrap(Error err, std::string_view context);

// An error whose text is the fmt-formatted `format`.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// True when `err` or any error in its cause chain has `kind`.
bool HasKind(const Error& err, std::string_view kind);
// The first error in the chain (itself included) that has `kind`, or null.
const Error* FindKind(const Error& err, std::string_view kind);
// The first detail of type T in the chain, or null.
template <class T>
const T* FindDetail(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const T* d = e->Detail<T>()) return d;
  }
  return nullptr;
}

inline std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.message(); }

}  // namespace rezaza::base

template <>
struct fmt::formatter<rezaza::base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const rezaza::base::Error& err, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", err.message());
  }
};
