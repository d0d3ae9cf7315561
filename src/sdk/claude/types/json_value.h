// JsonValue: the "any" and "map" fields of the driver's records.
//
// A JsonValue is either absent (Go's nil: a missing key or JSON null) or holds one JSON
// value. Objects decoded from the CLI keep their keys in ascending byte order (as a Go map
// is written back); objects built by callers keep the order they were built in. A
// JsonValue is immutable and cheap to copy (copies share the value); safe from any thread.
// Reading the value needs <nlohmann/json.hpp> at the use site.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace rezaza::sdk::claude::types {

using Json = nlohmann::ordered_json;

class JsonValue {
 public:
  // Absent.
  JsonValue() = default;
  // Holds `value`; a JSON null gives an absent value.
  JsonValue(const Json& value);  // NOLINT: implicit, so that callers can pass a Json
  JsonValue(Json&& value);       // NOLINT

  // Parses JSON text (Go's rules and error texts); "null" gives an absent value.
  static base::Result<JsonValue> Parse(std::string_view text);

  bool has_value() const { return value_ != nullptr; }
  // True when absent or holding an empty object or array (the "omitted when empty" test of
  // map and list fields).
  bool empty() const;
  bool is_object() const;
  bool is_string() const;
  bool is_array() const;

  // The held value; a JSON null when absent.
  const Json& get() const;
  // Compact JSON text as Go writes it; "null" when absent.
  std::string Dump() const;

 private:
  std::shared_ptr<const Json> value_;
};

// Equal when both are absent or both hold equal JSON.
bool operator==(const JsonValue& a, const JsonValue& b);

}  // namespace rezaza::sdk::claude::types
