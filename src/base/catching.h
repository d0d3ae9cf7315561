// Turns an exception from a throwing library (nlohmann/json, yaml-cpp, std::filesystem
// overloads without error_code, ...) into an Error on the line that can throw:
//
//   auto doc = RZ_TRY(base::Catching("parse settings", [&] { return YAML::Load(text); }));
//
// The result holds fn's value, or an Error "what: <exception's what()>" ("what: unknown
// exception" for a non-std exception). A function that returns a Result gives that Result
// as it is (not a Result of a Result); one that returns void gives a Status.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace rezaza::base {

namespace catching_detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

inline Error Describe(std::string_view what, const char* why) {
  std::string message(what);
  message += ": ";
  message += why;
  return Error(std::move(message));
}
}  // namespace catching_detail

template <class Fn>
auto Catching(std::string_view what, Fn&& fn) {
  using Ret = std::remove_cvref_t<std::invoke_result_t<Fn&>>;
  using Out = std::conditional_t<catching_detail::IsResult<Ret>::value, Ret, Result<Ret>>;
  try {
    if constexpr (std::is_void_v<Ret>) {
      fn();
      return Out();
    } else {
      return Out(fn());
    }
  } catch (const std::exception& e) {
    return Out(catching_detail::Describe(what, e.what()));
  } catch (...) {
    return Out(catching_detail::Describe(what, "unknown exception"));
  }
}

}  // namespace rezaza::base
