// A tool call's arguments, read by type: a string counts only when the JSON value is a
// string, a number only when it is a JSON number, a boolean only when it is true or false;
// any other value counts as absent, as does a missing member. Integers are the number cut
// toward zero (and held within the 64-bit range).
//
// Threads: a read-only view, safe from any thread while the object lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace rezaza::mcp {

class Arguments {
 public:
  // `object` is a JSON object (an empty one for a call without arguments) and must outlive
  // this view.
  explicit Arguments(const base::json::Value& object) : object_(object) {}

  std::optional<std::string> String(std::string_view name) const;
  std::optional<double> Number(std::string_view name) const;
  std::optional<std::int64_t> Integer(std::string_view name) const;
  std::optional<bool> Bool(std::string_view name) const;

  const base::json::Value& object() const { return object_; }

 private:
  const base::json::Value* find(std::string_view name) const;

  const base::json::Value& object_;
};

}  // namespace rezaza::mcp
