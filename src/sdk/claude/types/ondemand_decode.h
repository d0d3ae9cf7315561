// Strict field readers over simdjson On-Demand values, with the decoding rules of the
// CLI's records: JSON null leaves a field at its empty value, a value of the wrong JSON kind
// fails, an integer field refuses fractions and exponents. Internal to the types folder
// (the parser headers are heavy; only the decoding files include this).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/error.h"
#include "base/result.h"
#include "sdk/claude/types/json_value.h"

namespace rezaza::sdk::claude::types::decode {

namespace sj = simdjson::ondemand;

// "invalid JSON: <parser's text>".
base::Error SyntaxError(simdjson::error_code code);
// `json: cannot decode "<key>": want <want>, got <kind>`.
base::Error KindError(std::string_view key, std::string_view want, sj::value& v);

// The JSON text of `v` without surrounding white space; consumes `v`.
base::Result<std::string_view> RawText(sj::value& v);

// The whole value as JSON (object keys in ascending byte order, the last of duplicate keys
// kept; integers stay integers).
base::Result<Json> ToJson(sj::value& v);

// Calls fn(key, value) for every field of `obj` in order; the first failure is returned.
template <class Fn>
base::Status ForEachField(sj::object& obj, Fn&& fn) {
  for (auto field_result : obj) {
    sj::field field;
    if (auto code = std::move(field_result).get(field)) return SyntaxError(code);
    std::string_view key;
    if (auto code = field.unescaped_key().get(key)) return SyntaxError(code);
    sj::value value = field.value();
    base::Status status = fn(key, value);
    if (!status) return status;
  }
  return base::OkStatus();
}

// True when `v` is JSON null (a syntax error counts as not null; the reader then reports it).
inline bool IsNull(sj::value& v) {
  bool is_null = false;
  return !v.is_null().get(is_null) && is_null;
}

inline base::Status ReadString(sj::value& v, std::string_view key, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) {
    if (IsNull(v)) return base::OkStatus();
    return KindError(key, "text", v);
  }
  out.assign(s);
  return base::OkStatus();
}

inline base::Status ReadOptString(sj::value& v, std::string_view key, std::optional<std::string>& out) {
  std::string_view s;
  if (v.get_string().get(s)) {
    if (IsNull(v)) {
      out.reset();
      return base::OkStatus();
    }
    return KindError(key, "text", v);
  }
  out.emplace(s);
  return base::OkStatus();
}

inline base::Status ReadInt64(sj::value& v, std::string_view key, std::int64_t& out) {
  if (IsNull(v)) return base::OkStatus();
  sj::number_type type;
  if (v.get_number_type().get(type) || type == sj::number_type::floating_point_number) {
    return KindError(key, "integer", v);
  }
  std::int64_t n;
  if (v.get_int64().get(n)) return KindError(key, "integer", v);
  out = n;
  return base::OkStatus();
}

inline base::Status ReadOptInt64(sj::value& v, std::string_view key, std::optional<std::int64_t>& out) {
  if (IsNull(v)) {
    out.reset();
    return base::OkStatus();
  }
  std::int64_t n = 0;
  base::Status status = ReadInt64(v, key, n);
  if (status) out = n;
  return status;
}

inline base::Status ReadDouble(sj::value& v, std::string_view key, double& out) {
  double d;
  if (v.get_double().get(d)) {
    if (IsNull(v)) return base::OkStatus();
    return KindError(key, "number", v);
  }
  out = d;
  return base::OkStatus();
}

inline base::Status ReadOptDouble(sj::value& v, std::string_view key, std::optional<double>& out) {
  if (IsNull(v)) {
    out.reset();
    return base::OkStatus();
  }
  double d = 0;
  base::Status status = ReadDouble(v, key, d);
  if (status) out = d;
  return status;
}

inline base::Status ReadBool(sj::value& v, std::string_view key, bool& out) {
  bool b;
  if (v.get_bool().get(b)) {
    if (IsNull(v)) return base::OkStatus();
    return KindError(key, "boolean", v);
  }
  out = b;
  return base::OkStatus();
}

inline base::Status ReadOptBool(sj::value& v, std::string_view key, std::optional<bool>& out) {
  if (IsNull(v)) {
    out.reset();
    return base::OkStatus();
  }
  bool b = false;
  base::Status status = ReadBool(v, key, b);
  if (status) out = b;
  return status;
}

// Any JSON value; null gives an absent value.
inline base::Status ReadAny(sj::value& v, std::string_view key, JsonValue& out) {
  auto json = ToJson(v);
  if (!json) return base::Wrap(json.error(), key);
  out = JsonValue(std::move(*json));
  return base::OkStatus();
}

// A JSON object (a "map" field); null gives an absent value, another kind fails.
base::Status ReadMap(sj::value& v, std::string_view key, JsonValue& out);

// A list of any values; null gives an empty list, another kind fails.
base::Status ReadAnyList(sj::value& v, std::string_view key, std::vector<JsonValue>& out);

}  // namespace rezaza::sdk::claude::types::decode
