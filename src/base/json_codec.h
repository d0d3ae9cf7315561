// Record encoding and strict decoding after Go's encoding/json. This is the serialization
// header: it includes the full nlohmann/json header, so include it only from the few files
// per folder that hold to_json / DecodeJson functions.
//
// Encoding a record: build the object in the record's field order.
//   void to_json(json::Value& j, const Item& item) {
//     j = json::Value::object();
//     json::Put(j, "server", item.server);
//     json::PutOmitEmpty(j, "arguments", item.arguments);   // a RawJson
//     json::Put(j, "labels", json::SortedObject(item.labels)); // an unordered map
//   }
// std::map members come out in ascending key order by themselves; std::optional is null when
// empty (Go's nil pointer or nil slice); a Time is its RFC 3339 text with fraction; a
// std::chrono duration is its count of nanoseconds (Go's time.Duration).
//
// Decoding a record: one DecodeJson per record type, found by argument-dependent lookup.
//   struct Item { static constexpr std::string_view kJsonTypeName = "codex.Item"; ... };
//   void DecodeJson(json::ObjectDecoder& d, Item& item) {
//     d.Field("server", item.server).Field("arguments", item.arguments);
//   }
//   Result<Item> item = json::Decode<Item>(value);   // or json::DecodeText<Item>(line)
// The rules are Go's: a member of the wrong kind fails with Go's text ("json: cannot
// unmarshal string into Go struct field Item.server of type int") while the other members
// are still read and the first failure is returned; integer fields refuse fractions,
// exponents and values out of range; null leaves a value as it is (and empties optionals,
// lists, maps and Values); unknown keys are ignored; a key matches a field ignoring ASCII
// case, and of several matching members the last one counts.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/raw_json.h"
#include "base/result.h"
#include "base/time_value.h"
#include "base/try.h"

NLOHMANN_JSON_NAMESPACE_BEGIN
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
};
template <class Rep, class Period>
struct adl_serializer<std::chrono::duration<Rep, Period>> {
  template <class J>
  static void to_json(J& j, const std::chrono::duration<Rep, Period>& d) {
    j = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
};
NLOHMANN_JSON_NAMESPACE_END

namespace rezaza::base {

// A Time in JSON: RFC 3339 with up to nine fraction digits (Go's Time.MarshalJSON).
void to_json(json::Value& j, const Time& t);

namespace json {

// ---- Encoding -------------------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsChronoDuration : std::false_type {};
template <class Rep, class Period>
struct IsChronoDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// Go's omitempty test: false, 0, "", an empty list or map, an empty optional (nil pointer),
// an empty RawJson, a zero duration, and a Value that is null, an empty object or array, or
// a byte string without bytes.
// Records and times are never empty, as in Go.
template <class T>
bool IsEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (IsOptional<U>::value) {
    return !v.has_value();
  } else if constexpr (IsChronoDuration<U>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<U, Value>) {
    // A byte string (Go's []byte, a raw member, a literal number) is empty without bytes.
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()) ||
           (v.is_binary() && v.get_binary().empty());
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// obj[key] = v.
template <class T>
void Put(Value& obj, std::string_view key, const T& v) {
  obj[std::string(key)] = v;
}
// obj[key] = v unless v is empty (Go's omitempty).
template <class T>
void PutOmitEmpty(Value& obj, std::string_view key, const T& v) {
  if (!IsEmpty(v)) Put(obj, key, v);
}

// An object of the map's entries with keys in ascending byte order, as Go writes a map.
template <class Map>
Value SortedObject(const Map& m) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& entry : m) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  Value obj = Value::object();
  for (const auto* entry : entries) obj[std::string(entry->first)] = entry->second;
  return obj;
}

// Puts the members of every object inside `v` in ascending key order, as Go writes a
// decoded map[string]any back.
void SortKeysDeep(Value& v);

// ---- Decoding -------------------------------------------------------------------------

// The state of one decode: where in the document it is (for Go's error texts) and the first
// failure.
class DecodeContext {
 public:
  // Records Go's UnmarshalTypeError: `what` is the JSON kind ("string", "number 1.5"),
  // `go_type` the target's type name ("int", "[]string").
  void FailType(std::string_view what, std::string_view go_type);
  // Records an error of another kind (a bad time text, a caller's own check).
  void Fail(Error err);
  const std::optional<Error>& error() const { return error_; }

  void PushField(std::string_view key) { fields_.emplace_back(key); }
  void PopField() { fields_.pop_back(); }
  // Sets the innermost record's type name and returns the previous one.
  std::string_view EnterRecord(std::string_view go_type);
  void LeaveRecord(std::string_view previous) { record_ = previous; }

 private:
  std::vector<std::string> fields_;
  std::string_view record_;
  std::optional<Error> error_;
};

// The object being read by a record's DecodeJson.
class ObjectDecoder {
 public:
  ObjectDecoder(const Value& object, DecodeContext& cx) : object_(object), cx_(cx) {}

  // Reads member `key` into `out` when the object has it.
  template <class T>
  ObjectDecoder& Field(std::string_view key, T& out);

  // The member that field `key` reads (Go's matching: the last member whose key equals
  // `key` ignoring ASCII case), or null.
  const Value* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const Value& object() const { return object_; }
  DecodeContext& context() { return cx_; }
  // Fails the whole decode with the caller's own error (the first failure wins).
  void Fail(Error err) { cx_.Fail(std::move(err)); }

 private:
  const Value& object_;
  DecodeContext& cx_;
};

template <class T>
concept JsonRecord = requires(ObjectDecoder& d, T& t) { DecodeJson(d, t); };

// Go's name of the type a C++ field stands for, as decode errors print it.
template <class T>
std::string GoTypeName();

// The JSON kind of a value as Go's errors name it: "string", "number", "bool", "array",
// "object", "null".
std::string_view KindName(const Value& v);

// The value a decoder reads: `v` itself, or for a raw or literal-number node the value its
// bytes hold. False when those bytes do not parse (the failure is recorded in `cx`).
class Resolved {
 public:
  Resolved(const Value& v, DecodeContext& cx);
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  explicit operator bool() const { return value_ != nullptr; }
  const Value& operator*() const { return *value_; }
  const Value* operator->() const { return value_; }

 private:
  Value scratch_;
  const Value* value_;
};

// The decoders of single values. Each leaves `out` unchanged for null (except where said)
// and records a failure in `cx` for a value of the wrong kind.
void DecodeValue(const Value& v, std::string& out, DecodeContext& cx);
void DecodeValue(const Value& v, bool& out, DecodeContext& cx);
void DecodeValue(const Value& v, double& out, DecodeContext& cx);
void DecodeValue(const Value& v, float& out, DecodeContext& cx);
// Any value; null sets null. Raw and literal-number nodes stay as they are.
void DecodeValue(const Value& v, Value& out, DecodeContext& cx);
// Any value, as its exact bytes when it was kept raw; null gives the bytes "null".
void DecodeValue(const Value& v, RawJson& out, DecodeContext& cx);
// RFC 3339 text.
void DecodeValue(const Value& v, Time& out, DecodeContext& cx);

// An integer without fraction or exponent, within [min, max]; false (and a failure recorded
// unless the value is null) otherwise.
bool DecodeSigned(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                  std::string_view go_type, DecodeContext& cx);
bool DecodeUnsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view go_type,
                    DecodeContext& cx);

template <std::integral I>
  requires(!std::is_same_v<I, bool>)
void DecodeValue(const Value& v, I& out, DecodeContext& cx) {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t n = 0;
    if (DecodeSigned(v, n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), GoTypeName<I>(), cx)) {
      out = static_cast<I>(n);
    }
  } else {
    std::uint64_t n = 0;
    if (DecodeUnsigned(v, n, std::numeric_limits<I>::max(), GoTypeName<I>(), cx)) out = static_cast<I>(n);
  }
}

// A duration is an integer count of nanoseconds (Go's time.Duration).
template <class Rep, class Period>
void DecodeValue(const Value& v, std::chrono::duration<Rep, Period>& out, DecodeContext& cx) {
  std::int64_t n = 0;
  if (DecodeSigned(v, n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                   "time.Duration", cx)) {
    out = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(std::chrono::nanoseconds(n));
  }
}

// null empties the optional; anything else is decoded into its (new or present) value.
template <class T>
void DecodeValue(const Value& v, std::optional<T>& out, DecodeContext& cx) {
  Resolved r(v, cx);
  if (!r) return;
  if (r->is_null()) return out.reset();
  if (!out) out.emplace();
  DecodeValue(*r, *out, cx);
}

// null empties the list; an array replaces its elements.
template <class T>
void DecodeValue(const Value& v, std::vector<T>& out, DecodeContext& cx) {
  Resolved r(v, cx);
  if (!r) return;
  if (r->is_null()) return out.clear();
  if (!r->is_array()) return cx.FailType(KindName(*r), GoTypeName<std::vector<T>>());
  out.clear();
  out.reserve(r->size());
  for (const Value& item : *r) {
    out.emplace_back();
    DecodeValue(item, out.back(), cx);
  }
}

template <class M>
void DecodeMap(const Value& v, M& out, DecodeContext& cx) {
  Resolved r(v, cx);
  if (!r) return;
  if (r->is_null()) return out.clear();
  if (!r->is_object()) return cx.FailType(KindName(*r), GoTypeName<M>());
  // Go adds to a map that already holds entries, replacing the values of repeated keys.
  for (const auto& [key, item] : r->items()) {
    typename M::mapped_type elem{};
    DecodeValue(item, elem, cx);
    out.insert_or_assign(key, std::move(elem));
  }
}
template <class T, class C, class A>
void DecodeValue(const Value& v, std::map<std::string, T, C, A>& out, DecodeContext& cx) {
  DecodeMap(v, out, cx);
}
template <class T, class H, class E, class A>
void DecodeValue(const Value& v, std::unordered_map<std::string, T, H, E, A>& out, DecodeContext& cx) {
  DecodeMap(v, out, cx);
}

template <JsonRecord T>
void DecodeValue(const Value& v, T& out, DecodeContext& cx) {
  Resolved r(v, cx);
  if (!r || r->is_null()) return;
  const std::string type = GoTypeName<T>();
  if (!r->is_object()) return cx.FailType(KindName(*r), type);
  // Go names the record without its package in "Go struct field Item.key".
  const std::string_view bare = std::string_view(type).substr(std::string_view(type).rfind('.') + 1);
  const std::string_view previous = cx.EnterRecord(bare);
  ObjectDecoder d(*r, cx);
  DecodeJson(d, out);
  cx.LeaveRecord(previous);
}

template <class T>
ObjectDecoder& ObjectDecoder::Field(std::string_view key, T& out) {
  if (const Value* member = Find(key)) {
    cx_.PushField(key);
    DecodeValue(*member, out, cx_);
    cx_.PopField();
  }
  return *this;
}

// Decodes `v` into a fresh T.
template <class T>
Result<T> Decode(const Value& v) {
  T out{};
  DecodeContext cx;
  DecodeValue(v, out, cx);
  if (cx.error()) return *cx.error();
  return out;
}
// Decodes `v` into `out` (Go's Unmarshal into a filled value: members not in `v` stay).
template <class T>
Status DecodeTo(const Value& v, T& out) {
  DecodeContext cx;
  DecodeValue(v, out, cx);
  if (cx.error()) return *cx.error();
  return OkStatus();
}
// Go's json.Unmarshal: the syntax check first, then the decode.
template <class T>
Result<T> DecodeText(std::string_view text, const ParseOptions& options = {}) {
  Value v = RZ_TRY(Parse(text, options));
  return Decode<T>(v);
}

template <class T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(8 * sizeof(U));
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<U, RawJson>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<U, Time>) {
    return "time.Time";
  } else if constexpr (IsChronoDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsOptional<U>::value) {
    return "*" + GoTypeName<typename U::value_type>();
  } else if constexpr (requires { typename U::mapped_type; typename U::key_type; }) {
    return "map[string]" + GoTypeName<typename U::mapped_type>();
  } else if constexpr (requires { typename U::value_type; }) {
    return "[]" + GoTypeName<typename U::value_type>();
  } else if constexpr (requires { U::kJsonTypeName; }) {
    return std::string(U::kJsonTypeName);
  } else {
    return "struct";
  }
}

}  // namespace json
}  // namespace rezaza::base
