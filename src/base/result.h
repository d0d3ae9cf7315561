// Result<T>: a value or an Error. A thin [[nodiscard]] layer over std::expected so that
// dropping a result is a compile error (-Werror=unused-result), and so that an Error
// converts to any Result implicitly (`return base::Error("bad input");`).
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace rezaza::base {

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Error& err) : Base(std::unexpect, err) {}          // NOLINT: implicit
  Result(Error&& err) : Base(std::unexpect, std::move(err)) {}    // NOLINT: implicit
  Result(std::unexpected<Error> err) : Base(std::move(err)) {}    // NOLINT: implicit

  bool ok() const { return this->has_value(); }
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace rezaza::base
