/*
 * Turns simdjson On-Demand values into owned Json trees, raw text or JsonValue fields, and words
 * the errors for failed reads. ToJson is the core: it recurses through ForEachField for objects
 * and a plain loop for arrays, while ReadMap and ReadAnyList reach it through ReadAny. On-Demand
 * parsing moves forward over the input, so read each value once and in document order; only peeks
 * such as type() may come before the real read.
 */
#include "sdk/claude/types/ondemand_decode.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>

namespace rezaza::sdk::claude::types::decode {
namespace {

std::string_view KindName(sj::value& v) {
  sj::json_type type;
  // get() returns an error code, so a true condition means failure here and throughout.
  if (v.type().get(type)) return "invalid JSON";
  switch (type) {
    case sj::json_type::array: return "array";
    case sj::json_type::object: return "object";
    case sj::json_type::number: return "number";
    case sj::json_type::string: return "text";
    case sj::json_type::boolean: return "boolean";
    case sj::json_type::null: return "null";
  }
  return "unknown";
}

// Strips the four characters JSON counts as white space, since a raw token can run on to the next
// one: "12 \n" becomes "12".
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Tries signed, then unsigned, then double, so 64-bit integers stay exact: 9007199254740993 would
// become 9007199254740992 as a double, and 18446744073709551615 fits only the unsigned branch.
base::Result<Json> NumberToJson(sj::value& v) {
  sj::number_type type;
  if (!v.get_number_type().get(type)) {
    if (type == sj::number_type::signed_integer) {
      std::int64_t n;
      if (!v.get_int64().get(n)) return Json(n);
    } else if (type == sj::number_type::unsigned_integer) {
      std::uint64_t n;
      if (!v.get_uint64().get(n)) return Json(n);
    }
  }
  double d;
  if (!v.get_double().get(d)) return Json(d);
  // Integers beyond 64 bits: read as the nearest double, as a float64 decoder would.
  std::string token(TrimRight(v.raw_json_token()));
  char* end = nullptr;
  d = std::strtod(token.c_str(), &end);
  // strtod must consume the whole token: for "12x" it stops at the x, short of the end, and the
  // number is refused.
  if (token.empty() || end != token.c_str() + token.size()) return base::Error("invalid JSON: bad number " + token);
  return Json(d);
}

}  // namespace

base::Error SyntaxError(simdjson::error_code code) {
  return base::Error(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

base::Error KindError(std::string_view key, std::string_view want, sj::value& v) {
  return base::Error(fmt::format("json: cannot decode \"{}\": want {}, got {}", key, want, KindName(v)));
}

// Containers need raw_json(), which runs to the closing bracket; raw_json_token() on an object
// would give only its opening brace. The view points into the parsed input and must not outlive
// it.
base::Result<std::string_view> RawText(sj::value& v) {
  sj::json_type type;
  if (auto code = v.type().get(type)) return SyntaxError(code);
  std::string_view raw;
  if (type == sj::json_type::object) {
    sj::object obj;
    if (auto code = v.get_object().get(obj)) return SyntaxError(code);
    if (auto code = obj.raw_json().get(raw)) return SyntaxError(code);
  } else if (type == sj::json_type::array) {
    sj::array arr;
    if (auto code = v.get_array().get(arr)) return SyntaxError(code);
    if (auto code = arr.raw_json().get(raw)) return SyntaxError(code);
  } else {
    raw = v.raw_json_token();
  }
  return TrimRight(raw);
}

base::Result<Json> ToJson(sj::value& v) {
  sj::json_type type;
  if (auto code = v.type().get(type)) return SyntaxError(code);
  switch (type) {
    case sj::json_type::object: {
      sj::object obj;
      if (auto code = v.get_object().get(obj)) return SyntaxError(code);
      std::vector<std::pair<std::string, Json>> items;
      base::Status status = ForEachField(obj, [&](std::string_view key, sj::value& value) -> base::Status {
        auto item = ToJson(value);
        if (!item) return item.error();
        // The key is copied because the view belongs to the parser's buffer, while the tree
        // outlives it.
        items.emplace_back(std::string(key), std::move(*item));
        return base::OkStatus();
      });
      if (!status) return status.error();
      // Keys in byte order; of duplicates the last one counts.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Json out = Json::object();
      // Reaches the vector under the ordered object, so appending skips the key search of a normal
      // insertion. That is sound only because the keys are sorted and duplicates are dropped
      // below.
      auto& fields = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      fields.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3; b:1 is skipped because the next key is
        // equal, leaving a:2, b:3.
        if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
        fields.emplace_back(std::move(items[i].first), std::move(items[i].second));
      }
      return out;
    }
    case sj::json_type::array: {
      sj::array arr;
      if (auto code = v.get_array().get(arr)) return SyntaxError(code);
      Json out = Json::array();
      for (auto element_result : arr) {
        sj::value element;
        if (auto code = std::move(element_result).get(element)) return SyntaxError(code);
        auto item = ToJson(element);
        if (!item) return item.error();
        out.push_back(std::move(*item));
      }
      return out;
    }
    case sj::json_type::number:
      return NumberToJson(v);
    case sj::json_type::string: {
      std::string_view s;
      if (auto code = v.get_string().get(s)) return SyntaxError(code);
      return Json(std::string(s));
    }
    case sj::json_type::boolean: {
      bool b;
      if (auto code = v.get_bool().get(b)) return SyntaxError(code);
      return Json(b);
    }
    case sj::json_type::null: {
      bool is_null;
      if (auto code = v.is_null().get(is_null)) return SyntaxError(code);
      // type() judges by the first character, so a malformed token starting with n can get this
      // far and must not pass as null.
      if (!is_null) return SyntaxError(simdjson::N_ATOM_ERROR);
      return Json(nullptr);
    }
  }
  return SyntaxError(simdjson::INCORRECT_TYPE);
}

base::Status ReadMap(sj::value& v, std::string_view key, JsonValue& out) {
  if (IsNull(v)) {
    out = JsonValue();
    return base::OkStatus();
  }
  sj::json_type type;
  // The kind is checked first because ReadAny accepts every kind.
  if (v.type().get(type) || type != sj::json_type::object) return KindError(key, "object", v);
  return ReadAny(v, key, out);
}

base::Status ReadAnyList(sj::value& v, std::string_view key, std::vector<JsonValue>& out) {
  if (IsNull(v)) {
    out.clear();
    return base::OkStatus();
  }
  sj::array arr;
  if (v.get_array().get(arr)) return KindError(key, "array", v);
  // Elements gather in a local list, so a failure midway leaves out as it was.
  std::vector<JsonValue> items;
  for (auto element_result : arr) {
    sj::value element;
    if (auto code = std::move(element_result).get(element)) return SyntaxError(code);
    JsonValue item;
    base::Status status = ReadAny(element, key, item);
    if (!status) return status;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return base::OkStatus();
}

}  // namespace rezaza::sdk::claude::types::decode
